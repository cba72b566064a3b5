// The boot loader's view of the flash, for the tool and the card's boot:
// what the boot loader would start now. The flash itself knows nothing of
// images; this is how the boot loader and the image copy read it.
//
// "shelfsim flash boot [<image>...]" says what the boot loader would start
// now (choose, below): the region it boots and why, what each bank holds,
// and, for each image file given, whether the region booted holds it whole. The shelf keeps no record of what was
// written: only the one who writes an image knows where it ends and when it
// is complete, so the image to expect is named on the command line.
#ifndef SHELFSIM_TOOL_BOOT_VIEW_H
#define SHELFSIM_TOOL_BOOT_VIEW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FW_boot_api.h"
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

// The region's number as the boot parameter's low bits give it (and as the
// board library's boot functions index regions), and back.
std::uint16_t number(Region region);
Region from_number(std::uint16_t number);

// The parameter block's four words: the boot parameter, the confirmation,
// the attempts used and the attempts allowed (FW_boot_api.h).
std::array<std::uint16_t, kBootWords> parameter_words(const Flash &flash);

// What region holds, as the boot loader sees it (FW_BootInspect over the
// flash's bytes).
boot_image inspect(const Flash &flash, Region region);

// The boot loader's choice now: what each region holds and which one it
// boots, on trial or not, and why.
struct Boot {
  std::array<boot_image, kBootRegions> images;  // by region number
  boot_choice choice;
};
Boot choose(const Flash &flash);

// The boot loader's mark of one attempt of a boot on trial: the attempts
// word programmed as NOR programs it (bits only cleared). Nothing when the
// choice marks nothing.
void mark_attempt(Flash &flash, const boot_choice &choice);

}  // namespace shelfsim::boot_view

#endif
