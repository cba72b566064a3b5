#include "core/bytes.h"

#include <algorithm>
#include <cstring>

#include "core/crc32.h"

namespace shelfsim {

std::uint32_t load_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

namespace {

// Appends to a terminated text, cut where out ends (as snprintf cuts).
struct Appender {
  std::span<char> out;
  std::size_t used = 0;
  void put(char c) {
    if (used + 1 < out.size()) out[used++] = c;
  }
  void hex2(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    put(kDigits[b >> 4]);
    put(kDigits[b & 0xf]);
  }
  void decimal(std::size_t v) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
  void text(const char *s) {
    while (*s != '\0') put(*s++);
  }
  void hex8(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) hex2(static_cast<std::uint8_t>(v >> shift));
  }
};

// How many bytes from i on equal bytes[i] (at least 1): 32 at a time, then
// eight, as a block of a transfer is mostly one fill pattern (and its line
// is put together under the shelf's lock).
std::size_t run_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t b = bytes[i];
  std::uint64_t fill = 0;
  std::memset(&fill, b, sizeof fill);
  std::size_t end = i + 1;
  for (std::uint64_t w[4]; end + sizeof w <= bytes.size(); end += sizeof w) {
    std::memcpy(w, bytes.data() + end, sizeof w);
    if (((w[0] ^ fill) | (w[1] ^ fill) | (w[2] ^ fill) | (w[3] ^ fill)) != 0) break;
    if (end == i + 1) {
      // A run this long is most likely the block's one pattern to its end:
      // told by one comparison of the rest with itself a byte further on,
      // which the C library makes many bytes a step.
      const std::size_t from = end + sizeof w;
      if (from < bytes.size() && std::memcmp(bytes.data() + from - 1, bytes.data() + from, bytes.size() - from) == 0) {
        return bytes.size() - i;
      }
    }
  }
  for (std::uint64_t word = 0; end + sizeof word <= bytes.size(); end += sizeof word) {
    std::memcpy(&word, bytes.data() + end, sizeof word);
    if (word != fill) break;
  }
  while (end < bytes.size() && bytes[end] == b) ++end;
  return end - i;
}

}  // namespace

// Formatted by hand rather than by snprintf: the trace writes the bytes of
// every transfer, and a call of snprintf per byte cost more than the rest of
// the access.
std::optional<std::uint32_t> format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out,
                                          KnownCrc tail) {
  constexpr std::size_t kShown = 32;
  std::optional<std::uint32_t> summed;
  if (out.empty()) return summed;
  Appender a{out};
  std::size_t items = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (items == kShown) {
      a.text(" ... (");
      a.decimal(bytes.size());
      a.text(" bytes, crc32 ");
      if (tail.bytes > 0 && tail.bytes <= bytes.size()) {
        const std::size_t head = bytes.size() - tail.bytes;
        summed = head == 0 ? tail.crc : crc32_combine(crc32(bytes.first(head)), tail.crc, tail.bytes);
      } else {
        summed = crc32(bytes);
      }
      a.hex8(*summed);
      a.put(')');
      break;
    }
    // Most bytes of data differ from the next one: no run to look for.
    const std::size_t run = i + 1 < bytes.size() && bytes[i + 1] == bytes[i] ? run_at(bytes, i) : 1;
    if (items != 0) a.put(' ');
    a.hex2(bytes[i]);
    if (run >= 4) {
      a.put('*');
      a.decimal(run);
      i += run;
    } else {
      ++i;
    }
    ++items;
  }
  out[a.used] = '\0';
  return summed;
}

}  // namespace shelfsim
