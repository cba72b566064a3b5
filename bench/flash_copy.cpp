// Copies an image file into the boot flash with FW_FlashCopy, as a firmware
// tool built on the board library would.
//
//   bench_flash_copy IMAGE [PARTITION]
//
// PARTITION is 0 (the whole image area, the default) or 1 (the bank that is
// not selected). The exit status is 0 when the copy succeeded, else 1.
#include <cstdlib>

#include "FW_flash_api.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    return 2;
  }
  const int partition = argc == 3 ? std::atoi(argv[2]) : kFlashWholeImage;
  return FW_FlashCopy(argv[1], partition) == 0 ? 0 : 1;
}
