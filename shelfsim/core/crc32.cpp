#include "core/crc32.h"

#include <array>

namespace shelfsim {

namespace {
// CRC-32 (IEEE), a byte at a time: every flash program record is summed for
// the trace, so this sits on the image copy's path.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320U & (0U - (c & 1U)));
    table[n] = c;
  }
  return table;
}();
}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xffU] ^ (crc >> 8);
  return ~crc;
}

}  // namespace shelfsim
