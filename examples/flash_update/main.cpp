// flash_update: puts a software image into the controller's boot flash and
// selects it.
//
//   flash_update <image file> <partition>
//
// Partition 1 copies the image into the bank that is not selected now, so
// that the running image stays bootable until the new one is complete, and
// then selects that bank. Partition 0 copies it over the whole image area.
// Exit status 0 when the image is in place and selected, 1 when the copy
// failed, 2 for a wrong command line.
//
// The minimal example of a program on the installed board library. It
// trusts FW_FlashCopy as it is (an empty file selects an erased bank, and
// nothing is read back); for updates in the field, morvin_update programs
// a bank, compares it and only then selects it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FW_flash_api.h"

namespace {

constexpr std::uint32_t kBootParameterAddress = kFlashBase + kFlashParameterOffset;

// The boot loader looks at the low two bits of the boot parameter only.
const char *selected(std::uint16_t parameter) {
  switch (parameter & 3U) {
    case 0: return "the whole image area";
    case 2: return "bank 2";
    default: return "bank 1";
  }
}

// Reads the boot parameter word (high byte first in the flash).
bool read_boot_parameter(std::uint16_t *parameter) {
  std::uint8_t word[2] = {0, 0};
  if (FW_ReadFlash(kBootParameterAddress, 1, word) != 0) {
    return false;
  }
  *parameter = static_cast<std::uint16_t>((word[0] << 8) | word[1]);
  return true;
}

void report_boot_parameter(const char *when) {
  std::uint16_t parameter = 0;
  if (read_boot_parameter(&parameter)) {
    std::printf("%s: boot parameter 0x%04x, %s selected\n", when, parameter, selected(parameter));
  } else {
    std::printf("%s: the boot parameter cannot be read\n", when);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[2], "0") != 0 && std::strcmp(argv[2], "1") != 0)) {
    std::fprintf(stderr,
                 "usage: flash_update <image file> <partition>\n"
                 "  partition 1: into the bank that is not selected, then select it\n"
                 "  partition 0: over the whole image area\n");
    return 2;
  }
  const char *image = argv[1];
  const int partition = argv[2][0] - '0';

  report_boot_parameter("before");
  std::printf("copying %s %s\n", image,
              partition == kFlashWholeImage ? "over the whole image area" : "into the bank not selected");
  std::fflush(stdout);
  const int status = FW_FlashCopy(image, partition);
  if (status != 0) {
    std::printf("copy failed (%d)\n", status);
  } else {
    std::printf("copy done\n");
  }
  report_boot_parameter("after");
  return status == 0 ? 0 : 1;
}
