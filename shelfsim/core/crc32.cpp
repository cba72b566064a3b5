#include "core/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace shelfsim {

namespace {
// CRC-32 (IEEE), eight bytes a step (slicing-by-8): every flash program
// record is summed for the trace, so this sits on the image copy's path.
// Table k holds the CRC of a byte followed by k zero bytes, as the
// processor's words hold it: byte-swapped on a big-endian one, whose CRC
// register is kept byte-swapped too, so that either takes the data a
// 32-bit word at a time as memory holds it instead of putting each word
// together byte by byte.
constexpr bool kBigEndian = std::endian::native == std::endian::big;
constexpr std::uint32_t swapped(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00U) | ((v << 8) & 0xff0000U) | (v << 24);
}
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
  if (kBigEndian) {
    for (auto &table : t) {
      for (std::uint32_t &entry : table) entry = swapped(entry);
    }
  }
  return t;
}();

// Byte k (in memory order) of a word as loaded, and the register without
// its first byte.
constexpr std::uint32_t byte_of(std::uint32_t w, int k) {
  return (kBigEndian ? w >> (24 - 8 * k) : w >> (8 * k)) & 0xffU;
}
constexpr std::uint32_t past_first(std::uint32_t r) { return kBigEndian ? r << 8 : r >> 8; }
std::uint32_t byte_step(std::uint32_t r, std::uint8_t b) {
  return kCrcTables[0][byte_of(r, 0) ^ b] ^ past_first(r);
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
  for (; n > 0 && reinterpret_cast<std::uintptr_t>(p) % 4 != 0; --n, ++p) crc = byte_step(crc, *p);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint32_t w[2];
    std::memcpy(w, __builtin_assume_aligned(p, 4), sizeof w);
    const std::uint32_t lo = w[0] ^ crc;
    const std::uint32_t hi = w[1];
    crc = t[7][byte_of(lo, 0)] ^ t[6][byte_of(lo, 1)] ^ t[5][byte_of(lo, 2)] ^ t[4][byte_of(lo, 3)] ^
          t[3][byte_of(hi, 0)] ^ t[2][byte_of(hi, 1)] ^ t[1][byte_of(hi, 2)] ^ t[0][byte_of(hi, 3)];
  }
  for (; n > 0; --n, ++p) crc = byte_step(crc, *p);
  return ~(kBigEndian ? swapped(crc) : crc);
}

}  // namespace shelfsim
