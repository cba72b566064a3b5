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
// Polynomials over GF(2), reflected as the CRC's register holds them: a
// times b modulo the CRC's polynomial.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1U << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1U) != 0 ? (b >> 1) ^ 0xedb88320U : b >> 1;
  }
  return product;
}

// x to the power 2^k, modulo the polynomial, for k from 0.
constexpr std::array<std::uint32_t, 64> kPowersOfX = [] {
  std::array<std::uint32_t, 64> t{};
  std::uint32_t p = 1U << 30;  // x
  for (std::uint32_t &power : t) {
    power = p;
    p = multiply(p, p);
  }
  return t;
}();
}  // namespace

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_length) {
  // Appending n bytes multiplies the first CRC by x^(8n); the second's own
  // CRC is added.
  std::uint32_t shift = 1U << 31;  // 1
  std::uint64_t bits = static_cast<std::uint64_t>(second_length) * 8;
  for (std::size_t k = 0; bits != 0; bits >>= 1, ++k) {
    if ((bits & 1U) != 0) shift = multiply(kPowersOfX[k], shift);
  }
  return multiply(shift, first) ^ second;
}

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
