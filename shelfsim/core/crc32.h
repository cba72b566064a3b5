// CRC-32 (IEEE 802.3): the trace sums long data with it.
#ifndef SHELFSIM_CORE_CRC32_H
#define SHELFSIM_CORE_CRC32_H

#include <cstdint>
#include <span>

namespace shelfsim {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace shelfsim

#endif
