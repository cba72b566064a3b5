/*
 * Builds byte images for the boot flash and writes them straight into the flash model's memory. A
 * card image is put together from the inside out: a patterned kernel and a stored gzip member
 * first, then the header whose lengths and CRC-32 come from those two. prepare_flash erases before
 * it places the image, so nothing of an earlier, longer image is left behind it.
 */
#include "flash_images.h"

#include <algorithm>
#include <cstring>

#include "core/crc32.h"

#include "shelfsim.h"

namespace testing_support {

using shelfsim::Flash;

// Only the low eight bits of seed count, so seeds 1 and 257 give the same bytes. Seed 0 starts
// 0x00, 0x3c, 0x78.
Bytes pattern(std::size_t size, std::uint32_t seed, bool no_erased_bytes) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto v = static_cast<std::uint8_t>(((static_cast<std::uint32_t>(i) * 0x9e3779b1U) >> 23) ^ seed);
    b[i] = no_erased_bytes && v == 0xff ? 0x7f : v;
  }
  return b;
}

void put_image(shelfsim::boot_view::Region region, const Bytes &image) {
  auto bytes = shelfsim::models().flash.writable();
  for (std::size_t at = 0; at < image.size(); ++at) bytes[shelfsim::boot_view::offset(region, at)] = image[at];
}

void prepare_flash(std::uint16_t parameter, const Bytes &image) {
  Flash &flash = shelfsim::models().flash;
  auto bytes = flash.writable();
  std::fill(bytes.begin() + 0x80000, bytes.end(), std::uint8_t{0xff});
  put_image(shelfsim::boot_view::region(parameter), image);
  flash.set_boot_parameter(parameter);
}

namespace {

void put_be32(Bytes &b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_le32(Bytes &b, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

const Bytes kInitramfs = [] {
  const char text[] = "070701 an initramfs of a test card\n";
  return Bytes(text, text + sizeof text - 1);
}();

}  // namespace

Bytes gzip_stored(const Bytes &content, std::uint32_t unpacked) {
  // Header: magic, deflate, no flags, no time, no extra flags, Unix.
  Bytes gz{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  // A stored block has a 16-bit length, so content may hold at most 65535 bytes. 35 bytes give 23
  // 00 and the complement dc ff.
  const auto n = static_cast<std::uint16_t>(content.size());
  // One final stored block: its length and the length's complement.
  gz.insert(gz.end(), {0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
  gz.insert(gz.end(), content.begin(), content.begin() + n);
  put_le32(gz, shelfsim::crc32(content));
  put_le32(gz, unpacked == 0xffffffffU ? static_cast<std::uint32_t>(content.size()) : unpacked);
  return gz;
}

Bytes card_image(const Bytes &kernel, const Bytes &initramfs_gz, const char *release) {
  const char *magic = release != nullptr ? "MCI2" : "MCI1";
  Bytes image(magic, magic + 4);
  put_be32(image, static_cast<std::uint32_t>(kernel.size()));
  put_be32(image, static_cast<std::uint32_t>(initramfs_gz.size()));
  Bytes payload = kernel;
  payload.insert(payload.end(), initramfs_gz.begin(), initramfs_gz.end());
  put_be32(image, shelfsim::crc32(payload));
  if (release != nullptr) {
    char text[32] = {};
    // A short release is padded with zeros; one of 32 characters or more is cut and fills the
    // field without a terminator.
    std::strncpy(text, release, sizeof text);
    image.insert(image.end(), text, text + sizeof text);
  }
  image.insert(image.end(), payload.begin(), payload.end());
  return image;
}

Bytes card_image(std::size_t size, std::uint32_t seed, const char *release) {
  const Bytes initramfs = gzip_stored(kInitramfs);
  // The magic, two lengths and the CRC take 16 bytes, the release field 32 more. The 35-byte
  // initramfs text packs to 58 bytes, so size must be at least 106 with a release and 74 without,
  // or the unsigned subtraction below wraps.
  const std::size_t header = release != nullptr ? 48 : 16;
  return card_image(pattern(size - header - initramfs.size(), seed, true), initramfs, release);
}

}  // namespace testing_support
