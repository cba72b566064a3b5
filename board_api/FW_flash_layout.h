// The boot flash's layout as the board library's flash units share it: the
// regions as runs of erase blocks, and the word order of the flash. Not an
// installed header; callers see the regions through FW_flash_api.h.
#ifndef FW_FLASH_LAYOUT_H
#define FW_FLASH_LAYOUT_H

#include "FW_flash_api.h"

#include <span>

#include <unistd.h>

namespace flash_layout {

// Byte offsets within the flash.
constexpr std::uint32_t kReservedOffset = 0x400000;  // 512 KiB kept out of both banks
constexpr std::uint32_t kReservedEnd = 0x480000;
constexpr std::uint32_t kBank2Offset = 0x880000;
constexpr std::uint32_t kEnd = 0x1000000;  // 16 MiB
constexpr std::uint32_t kParameterAddress = kFlashBase + kFlashParameterOffset;

constexpr std::uint32_t kChunkBytes = kFlashRecordWords * 2;
constexpr std::uint8_t kErasedByte = 0xff;

// A run of whole erase blocks, [start, end).
struct extent {
  std::uint32_t start;
  std::uint32_t end;
};

constexpr std::uint32_t extent_blocks(const extent &e) { return (e.end - e.start) / kFlashBlockBytes; }

constexpr std::uint32_t area_bytes(std::span<const extent> area) {
  std::uint32_t bytes = 0;
  for (const extent &e : area) {
    bytes += e.end - e.start;
  }
  return bytes;
}

// The areas an erase or a copy covers, in ascending order. Bank 1 and the
// whole image area step over the reserved stretch.
inline constexpr extent kWholeImageArea[] = {{kFlashImageOffset, kReservedOffset}, {kReservedEnd, kEnd}};
inline constexpr extent kBank1Area[] = {{kFlashImageOffset, kReservedOffset}, {kReservedEnd, kBank2Offset}};
inline constexpr extent kBank2Area[] = {{kBank2Offset, kEnd}};

static_assert(extent_blocks(kWholeImageArea[0]) == 56 && extent_blocks(kWholeImageArea[1]) == 184);
static_assert(extent_blocks(kBank1Area[1]) == 64 && extent_blocks(kBank2Area[0]) == 120);
static_assert(area_bytes(kWholeImageArea) == kFlashWholeCapacity);
static_assert(area_bytes(kBank1Area) == kFlashBankCapacity && area_bytes(kBank2Area) == kFlashBankCapacity);
// Full chunks end exactly where an extent ends, so no chunk straddles the
// reserved stretch.
static_assert((kReservedOffset - kFlashImageOffset) % kChunkBytes == 0);

constexpr std::uint32_t kBankBytes = area_bytes(kBank2Area);

// Flash words are high byte first.
inline void put_word(std::uint8_t *bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xff);
}

inline std::uint16_t get_word(const std::uint8_t *bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// A command record handed to the flash driver: 0, or -1 when it failed.
using record_sender = int (*)(const flash_command &record);

// An erase of blocks from start, handed over by send. The driver may accept
// an erase before the flash has finished it, so the main build gives every
// accepted erase a second before the next command.
inline int send_erase(record_sender send, std::uint32_t start, std::uint32_t blocks) {
  flash_command record{};
  record.operation = kFlashErase;
  record.erase_start = start;
  record.erase_count = blocks;
  if (send(record) != 0) {
    return -1;
  }
#ifndef MORVIN_EARLY_BUILD
  sleep(1);
#endif
  return 0;
}

// Erases every block of area, extent after extent.
inline int erase_area(record_sender send, std::span<const extent> area) {
  for (const extent &e : area) {
    if (send_erase(send, e.start, extent_blocks(e)) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace flash_layout

#endif
