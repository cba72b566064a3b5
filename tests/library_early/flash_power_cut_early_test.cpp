// Power cuts at every access of an image copy, early build: the same cut
// points and the same outcomes as the main build's.
#include "../library/flash_power_cut.h"
