// The shelf's boot loader and the factory's programming step, as the card's
// bridge plays them on the simulated shelf's flash.
//
// A card image (card/pack-image) is a 16-byte header, words big-endian: the
// magic "MCI1", the kernel's length, the gzip-compressed initramfs's
// length and the CRC-32 of both; then the kernel and the initramfs.
#ifndef CARD_BOOT_LOADER_H
#define CARD_BOOT_LOADER_H

#include <string>

namespace card_bridge {

// The boot loader's step: the image the boot parameter selects, its kernel
// and initramfs put into dir as files for the emulator. False, with one
// line for the operator, when the region holds no whole image (off), or
// when the image cannot be unpacked here.
bool load_from_flash(const std::string &dir, std::string &kernel, std::string &initrd, bool &off);

// The factory's programming step: when the flash holds no card image, IMAGE
// goes into bank 1 and bank 1 is selected. The image programmed so is
// remembered in the state directory (card-factory, its header), so that
// while the selected region still holds exactly that image a rebuilt IMAGE
// replaces it; an image that someone installed stays.
bool factory_program(const std::string &image_path, const std::string &state_dir);

}  // namespace card_bridge

#endif
