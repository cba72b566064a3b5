// The shelf's boot loader and the factory's programming step, as the card's
// bridge plays them on the simulated shelf's flash.
//
// A card image (card/pack-image) is a header, words big-endian, then the
// kernel and the gzip-compressed initramfs (FW_boot_api.h has the layout).
// The choice of the region to boot, on trial or not, is the board
// library's (FW_BootChoose), the same one the field update tool and
// shelfsim flash boot show.
#ifndef CARD_BOOT_LOADER_H
#define CARD_BOOT_LOADER_H

#include <string>

#include "FW_boot_api.h"

namespace card_bridge {

// One boot from the flash.
struct FlashBoot {
  boot_choice choice{};
  std::string line;     // the boot loader's one line; empty for a plain boot
  std::string kernel;   // the files for the emulator, in the boot's directory
  std::string initrd;
  std::string command;  // the kernel command line's words for the booted image
};

enum class Loaded {
  kBoot,    // boot.kernel and boot.initrd are ready
  kOff,     // no region holds a bootable image: the card stays off
  kFailed,  // the image cannot be unpacked here (said on standard error)
};

// The boot loader's step: chooses the region as the boot loader does,
// passing over one whose initramfs unpacks to more than the card's RAM
// (whatever its gzip trailer claims: the unpacking stops there), marks the
// attempt of a boot on trial, and puts the chosen image's kernel and
// initramfs into dir as files for the emulator. Never erases, never writes
// the boot parameter. boot.line is set whatever the outcome (kOff: the
// line that says so).
Loaded load_from_flash(const std::string &dir, FlashBoot &boot);

// The factory's programming step: when the flash holds no card image, IMAGE
// goes into bank 1 and bank 1 is selected, confirmed. The image programmed
// so is remembered in the state directory (card-factory, its header), so
// that while the selected region still holds exactly that image a rebuilt
// IMAGE replaces it; an image that someone installed stays.
bool factory_program(const std::string &image_path, const std::string &state_dir);

}  // namespace card_bridge

#endif
