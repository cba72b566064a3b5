// Bytes as the trace writes them, and the big-endian words of the state
// files.
#ifndef SHELFSIM_CORE_BYTES_H
#define SHELFSIM_CORE_BYTES_H

#include <cstdint>
#include <span>

namespace shelfsim {

// Writes bytes in the trace's form into out (always terminated). Long data
// that does not compress is cut after 32 bytes and summed up with its length
// and CRC-32.
void format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out);

std::uint32_t load_be32(const std::uint8_t *p);
void store_be32(std::uint8_t *p, std::uint32_t v);

}  // namespace shelfsim

#endif
