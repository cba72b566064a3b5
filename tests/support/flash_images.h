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

// A gzip member that stores content in one uncompressed block: a real
// stream that gzip unpacks, small enough for a test. unpacked, when given,
// forges the trailer's size word (what the boot loader reads to know what
// the initramfs unpacks to).
Bytes gzip_stored(const Bytes &content, std::uint32_t unpacked = 0xffffffffU);

// A card image: the header ("MCI2" with release, or "MCI1" when release is
// null), the kernel and the compressed initramfs, the header's CRC-32 that
// of the two.
Bytes card_image(const Bytes &kernel, const Bytes &initramfs_gz, const char *release);

// A card image of exactly size bytes: a patterned kernel (seed, no 0xff
// byte) and a small initramfs, with release in an MCI2 header.
Bytes card_image(std::size_t size, std::uint32_t seed, const char *release = "test card");

}  // namespace testing_support

#endif
