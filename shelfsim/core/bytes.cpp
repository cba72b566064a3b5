/*
 * Turns byte data into trace text, folding equal bytes and ending long data with a length and a
 * sum from crc32. The word helpers work by shifts, so the host's own byte order does not matter.
 */
#include "core/bytes.h"

#include <algorithm>
#include <cstdio>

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

void format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out) {
  constexpr std::size_t kShown = 32;
  std::size_t used = 0;
  auto put = [&](const char *format, auto... values) {
    if (used >= out.size()) return;
    const int n = std::snprintf(out.data() + used, out.size() - used, format, values...);
    // snprintf returns the length it wanted, so used is held on the terminator once the text is
    // cut.
    if (n > 0) used = std::min(out.size() - 1, used + static_cast<std::size_t>(n));
  };
  if (!out.empty()) out[0] = '\0';
  std::size_t items = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    if (items == kShown) {
      put(" ... (%zu bytes, crc32 %08x)", bytes.size(), static_cast<unsigned>(crc32(bytes)));
      return;
    }
    const char *sep = items == 0 ? "" : " ";
    // Three equal bytes stay aa aa aa, four become aa*4. Either form of item counts once towards
    // kShown.
    if (run >= 4) {
      put("%s%02x*%zu", sep, static_cast<unsigned>(bytes[i]), run);
      i += run;
    } else {
      put("%s%02x", sep, static_cast<unsigned>(bytes[i]));
      ++i;
    }
    ++items;
  }
}

}  // namespace shelfsim
