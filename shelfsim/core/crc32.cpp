#include "core/crc32.h"

#include <array>
#include <cstring>

namespace shelfsim {

namespace {
// CRC-32 (IEEE), eight bytes a step (slicing-by-8): every flash program
// record is summed for the trace, so this sits on the image copy's path.
// Table k holds the CRC of a byte followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Tables kCrcTables = [] {
  Tables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320U & (0U - (c & 1U)));
    t[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (std::size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xffU];
  }
  return t;
}();

// Four bytes as a little-endian word, whatever the processor's order.
std::uint32_t le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  const auto &t = kCrcTables;
  std::uint32_t crc = 0xffffffffU;
  const std::uint8_t *p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = le32(p) ^ crc;
    const std::uint32_t hi = le32(p + 4);
    crc = t[7][lo & 0xffU] ^ t[6][(lo >> 8) & 0xffU] ^ t[5][(lo >> 16) & 0xffU] ^ t[4][lo >> 24] ^
          t[3][hi & 0xffU] ^ t[2][(hi >> 8) & 0xffU] ^ t[1][(hi >> 16) & 0xffU] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xffU] ^ (crc >> 8);
  return ~crc;
}

}  // namespace shelfsim
