// Numbers as the fault list and the tool write them.
#ifndef SHELFSIM_CORE_NUMBERS_H
#define SHELFSIM_CORE_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace shelfsim {

// A number in decimal or, with 0x, in hex; false when text is anything else
// or does not fit.
bool parse_number(std::string_view text, std::uint64_t &out);

}  // namespace shelfsim

#endif
