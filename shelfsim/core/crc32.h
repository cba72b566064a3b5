// CRC-32 (IEEE 802.3): the trace sums long data with it.
#ifndef SHELFSIM_CORE_CRC32_H
#define SHELFSIM_CORE_CRC32_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace shelfsim {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The CRC-32 of two spans one after the other, from the CRC-32 of each and
// the second's length, without a look at their bytes.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_length);

}  // namespace shelfsim

#endif
