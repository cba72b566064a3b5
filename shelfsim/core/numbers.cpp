/*
 * Reads the whole text as one unsigned number: from_chars accepts no sign or leading space, and
 * characters left over, as in 12k, make it fail.
 */
#include "core/numbers.h"

#include <charconv>
#include <system_error>

namespace shelfsim {

bool parse_number(std::string_view text, std::uint64_t &out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace shelfsim
