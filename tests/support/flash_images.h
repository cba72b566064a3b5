// Test support: images for the boot flash and the flash prepared with one,
// for the tests of the image copy and of the field update tool.
#ifndef TESTS_FLASH_IMAGES_H
#define TESTS_FLASH_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boot_view.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A patterned image: neighbouring bytes and chunks differ, and two seeds
// differ from the first byte on. With no_erased_bytes no byte is 0xff (0x7f
// stands for it), so that the image ends where a bank's status says it ends.
Bytes pattern(std::size_t size, std::uint32_t seed, bool no_erased_bytes = false);

// image in region, laid out as a copy or an install lays it out.
void put_image(shelfsim::boot_view::Region region, const Bytes &image);

// The image area erased, image in the region that parameter selects, and
// the boot parameter set to it.
void prepare_flash(std::uint16_t parameter, const Bytes &image);

}  // namespace testing_support

#endif
