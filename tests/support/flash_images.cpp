#include "flash_images.h"

#include <algorithm>

#include "sim.h"

namespace testing_support {

using shelfsim::Flash;

Bytes pattern(std::size_t size, std::uint32_t seed, bool no_erased_bytes) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto v = static_cast<std::uint8_t>(((static_cast<std::uint32_t>(i) * 0x9e3779b1U) >> 23) ^ seed);
    b[i] = no_erased_bytes && v == 0xff ? 0x7f : v;
  }
  return b;
}

void put_image(shelfsim::boot_view::Region region, const Bytes &image) {
  auto bytes = shelfsim::models().flash.bytes();
  for (std::size_t at = 0; at < image.size(); ++at) bytes[shelfsim::boot_view::offset(region, at)] = image[at];
}

void prepare_flash(std::uint16_t parameter, const Bytes &image) {
  Flash &flash = shelfsim::models().flash;
  auto bytes = flash.bytes();
  std::fill(bytes.begin() + 0x80000, bytes.end(), std::uint8_t{0xff});
  put_image(shelfsim::boot_view::region(parameter), image);
  flash.set_boot_parameter(parameter);
}

}  // namespace testing_support
