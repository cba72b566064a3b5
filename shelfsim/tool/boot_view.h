// The boot loader's view of the flash, for the tool and the card's boot:
// what the boot loader would start now. The flash itself knows nothing of
// images; this is how the boot loader and the image copy read it.
//
// "shelfsim flash boot [<image>...]" says what the boot loader would start
// now: the region the boot parameter selects and, for each image file given,
// whether that region holds it whole. The shelf keeps no record of what was
// written: only the one who writes an image knows where it ends and when it
// is complete, so the image to expect is named on the command line.
#ifndef SHELFSIM_TOOL_BOOT_VIEW_H
#define SHELFSIM_TOOL_BOOT_VIEW_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "models/flash.h"

namespace shelfsim::boot_view {

// What the boot loader starts: the boot parameter's low two bits choose the
// region, 2 bank 2, 0 the whole image area, any other value bank 1.
enum class Region : std::uint8_t { kBank1, kBank2, kWholeArea };
Region region(std::uint16_t parameter);
// The region the flash's boot parameter selects now.
Region selected(const Flash &flash);
const char *name(Region region);  // "bank 1", ...

// Whether region holds image whole, laid out from its start as the image
// copy lays it out (bank 1 and the whole image area step over the reserved
// stretch at 0x400000-0x47ffff). Returns kWhole when it does, else the first
// image byte that differs (the image's size when it does not fit).
inline constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
std::size_t holds(const Flash &flash, Region region, std::span<const std::uint8_t> image);
// The flash offset of image byte `at` in region (Flash::kBytes past its end).
std::size_t offset(Region region, std::size_t at);
// Whether every byte of region reads 0xff: the boot loader finds nothing to
// start there.
bool erased(const Flash &flash, Region region);

}  // namespace shelfsim::boot_view

#endif
