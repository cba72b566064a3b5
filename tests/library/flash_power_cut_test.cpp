// Power cuts at every access of an image copy, main build.
#include "flash_power_cut.h"
