// Bytes as the trace writes them, and the big-endian words of the state
// files.
#ifndef SHELFSIM_CORE_BYTES_H
#define SHELFSIM_CORE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace shelfsim {

// The CRC-32 of the last `bytes` bytes of a span, taken already (a device
// summed them for its own line).
struct KnownCrc {
  std::size_t bytes = 0;
  std::uint32_t crc = 0;
};

// Writes bytes in the trace's form into out (always terminated). Long data
// that does not compress is cut after 32 bytes and summed up with its length
// and CRC-32; a CRC-32 known of its tail is taken as it is, not again.
// Returns the CRC-32 of all the bytes when the text sums them up.
std::optional<std::uint32_t> format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out,
                                          KnownCrc tail = {});

std::uint32_t load_be32(const std::uint8_t *p);
void store_be32(std::uint8_t *p, std::uint32_t v);

}  // namespace shelfsim

#endif
