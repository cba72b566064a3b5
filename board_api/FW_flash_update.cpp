// Boot flash: the steps of a safe image install (program a bank without
// selecting it, compare, inspect, select on trial, confirm) as operations of
// their own. They print nothing: every node access is made here, and what
// failed (the step, errno, the flash offset) is kept for the caller
// (FW_FlashLastFault), so that a tool says it in its own words.
#include "FW_flash_api.h"

#include "FW_boot_api.h"
#include "FW_flash_layout.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using flash_extent = flash_layout::extent;
using flash_layout::area_bytes;
using flash_layout::extent_blocks;
using flash_layout::get_word;
using flash_layout::kBank1Area;
using flash_layout::kBank2Area;
using flash_layout::kBankBytes;
using flash_layout::kWholeImageArea;
using flash_layout::put_word;
constexpr std::uint32_t kFlashParameterAddress = flash_layout::kParameterAddress;
constexpr std::uint8_t kFlashErasedByte = flash_layout::kErasedByte;

static_assert(sizeof(off_t) >= 8, "the flash node needs 64-bit file offsets");

// ---- The flash node, without a word on standard output ---------------------

flash_fault last_fault{};

void note_fault(int step, int error, std::uint32_t offset, std::int64_t result) {
  last_fault.step = step;
  last_fault.error = error;
  last_fault.offset = offset;
  last_fault.result = result;
}

// One access: open, seek to the bus address, one transfer, close. offset is
// the flash offset the access is for (a record's target), kept on failure.
// Returns the transfer's result, or -1 after noting the failed step.
ssize_t node_access(int mode, std::uint32_t address, void *buffer, std::size_t count, std::uint32_t offset) {
  const int fd = open(kFlashNode, mode);
  if (fd < 0) {
    note_fault(kFlashStepOpen, errno, offset, fd);
    return -1;
  }
  const off_t wanted = static_cast<off_t>(address + kFlashSeekBias);
  const off_t position = lseek(fd, wanted, SEEK_SET);
  if (position != wanted) {
    const int error = position < 0 ? errno : 0;
    close(fd);
    note_fault(kFlashStepSeek, error, offset, position);
    return -1;
  }
  const ssize_t result = mode == O_RDONLY ? read(fd, buffer, count) : write(fd, buffer, count);
  const int error = errno;
  close(fd);
  if (result < 0) {
    note_fault(mode == O_RDONLY ? kFlashStepRead : kFlashStepWrite, error, offset, result);
    return -1;
  }
  return result;
}

// Reads count whole words at a flash offset; fewer than asked is a failure.
int read_whole_words(std::uint32_t address, int count, std::uint8_t *buffer) {
  const std::uint32_t offset = address - kFlashBase;
  // The driver takes the length in words and delivers two bytes per word.
  const ssize_t words = node_access(O_RDONLY, address, buffer, static_cast<std::size_t>(count), offset);
  if (words < 0) {
    return -1;
  }
  if (words < count) {
    note_fault(kFlashStepShortRead, 0, offset, words);
    return -1;
  }
  return 0;
}

// A length of 1 hands the driver one whole command record.
int send_record(const flash_command &record) {
  const std::uint32_t offset =
      record.operation == kFlashErase ? record.erase_start : record.program_start * 2;
  return node_access(O_WRONLY, kFlashBase, const_cast<flash_command *>(&record), 1, offset) < 0 ? -1 : 0;
}

int send_erase(std::uint32_t start, std::uint32_t blocks) {
  return flash_layout::send_erase(send_record, start, blocks);
}

int erase_area(std::span<const flash_extent> area) { return flash_layout::erase_area(send_record, area); }

// Reads until want bytes have arrived or the file ends, so that a pipe's
// short reads still give full chunks. Returns the bytes read, or -1.
ssize_t fill_chunk(int fd, std::uint8_t *data, std::uint32_t want) {
  std::uint32_t got = 0;
  while (got < want) {
    const ssize_t result = read(fd, data + got, want - got);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (result == 0) {
      break;
    }
    got += static_cast<std::uint32_t>(result);
  }
  return static_cast<ssize_t>(got);
}

constexpr std::uint32_t kInstallChunkBytes = kFlashRecordWords * 2;

// Slicing by eight: entry[k][n] is the CRC of byte n followed by k zero
// bytes, so that eight bytes take eight lookups instead of eight rounds.
// The entries are as the processor's words hold them (byte-swapped on a
// big-endian one, whose CRC register is kept byte-swapped too), so that
// the data is taken a 32-bit word at a time as memory holds it.
constexpr bool kBigEndian = std::endian::native == std::endian::big;

constexpr std::uint32_t swapped(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00U) | ((v << 8) & 0xff0000U) | (v << 24);
}

struct crc_table {
  std::uint32_t entry[8][256];
};

constexpr crc_table make_crc_table() {
  crc_table table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1U) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    }
    table.entry[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) {
      const std::uint32_t previous = table.entry[k - 1][n];
      table.entry[k][n] = (previous >> 8) ^ table.entry[0][previous & 0xffU];
    }
  }
  for (int k = 0; kBigEndian && k < 8; ++k) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      table.entry[k][n] = swapped(table.entry[k][n]);
    }
  }
  return table;
}
constexpr crc_table kCrcTable = make_crc_table();

// Byte k (in memory order) of a word as loaded.
constexpr std::uint32_t byte_of(std::uint32_t w, int k) {
  return (kBigEndian ? w >> (24 - 8 * k) : w >> (8 * k)) & 0xffU;
}

std::uint32_t byte_step(std::uint32_t c, std::uint8_t b) {
  return kCrcTable.entry[0][byte_of(c, 0) ^ b] ^ (kBigEndian ? c << 8 : c >> 8);
}

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t *data, std::uint32_t bytes) {
  std::uint32_t c = kBigEndian ? swapped(~crc) : ~crc;
  const auto &t = kCrcTable.entry;
  for (; bytes > 0 && reinterpret_cast<std::uintptr_t>(data) % 4 != 0; --bytes, ++data) {
    c = byte_step(c, *data);
  }
  for (; bytes >= 8; bytes -= 8, data += 8) {
    std::uint32_t w[2];
    std::memcpy(w, __builtin_assume_aligned(data, 4), sizeof w);
    const std::uint32_t low = c ^ w[0];
    c = t[7][byte_of(low, 0)] ^ t[6][byte_of(low, 1)] ^ t[5][byte_of(low, 2)] ^ t[4][byte_of(low, 3)] ^
        t[3][byte_of(w[1], 0)] ^ t[2][byte_of(w[1], 1)] ^ t[1][byte_of(w[1], 2)] ^ t[0][byte_of(w[1], 3)];
  }
  for (; bytes > 0; --bytes, ++data) {
    c = byte_step(c, *data);
  }
  return ~(kBigEndian ? swapped(c) : c);
}

// n erased bytes (0xff) taken into crc.
std::uint32_t crc_erased(std::uint32_t crc, std::uint32_t n) {
  static constexpr std::uint8_t kErasedRun[64] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (; n > 0; n -= n < sizeof kErasedRun ? n : static_cast<std::uint32_t>(sizeof kErasedRun)) {
    crc = crc_update(crc, kErasedRun, n < sizeof kErasedRun ? n : static_cast<std::uint32_t>(sizeof kErasedRun));
  }
  return crc;
}

// The extents of a region, numbered as the boot parameter selects them.
std::span<const flash_extent> region_area(std::uint16_t region) {
  switch (region) {
    case kFlashRegionWhole: return kWholeImageArea;
    case kFlashRegionBank1: return kBank1Area;
    case kFlashRegionBank2: return kBank2Area;
    default: return {};
  }
}

std::uint32_t region_offset(std::span<const flash_extent> area, std::uint32_t at) {
  for (const flash_extent &extent : area) {
    if (at < extent.end - extent.start) {
      return extent.start + at;
    }
    at -= extent.end - extent.start;
  }
  return kFlashBytes;
}

// The stretch of a region's flash to read for image byte image_byte with
// remaining bytes still wanted from it: from its even word on, at most one
// chunk, never across an extent's end; skip is the bytes before image_byte.
struct chunk_span {
  std::uint32_t offset;  // flash offset of the first word
  std::uint32_t skip;
  std::uint32_t span;  // bytes from offset, skip included
};

chunk_span chunk_at(std::span<const flash_extent> area, std::uint32_t image_byte, std::uint32_t remaining) {
  const std::uint32_t first = image_byte & ~1U;
  const std::uint32_t offset = region_offset(area, first);
  std::uint32_t extent_left = 0;
  for (const flash_extent &extent : area) {
    if (offset >= extent.start && offset < extent.end) {
      extent_left = extent.end - offset;
    }
  }
  const std::uint32_t skip = image_byte - first;
  std::uint32_t span = skip + remaining;
  span = span < kInstallChunkBytes ? span : kInstallChunkBytes;
  span = span < extent_left ? span : extent_left;
  return {offset, skip, span};
}

void fail(flash_transfer *result, int failure, std::uint32_t at, std::uint32_t offset) {
  result->failure = failure;
  result->at = at;
  result->offset = offset;
}

// The image's size when fd is a regular file, else -1 (a pipe tells it only
// at its end).
off_t known_size(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return -1;
  }
  return info.st_size;
}

std::uint32_t progress_total(off_t size) {
  return size < 0 ? 0 : static_cast<std::uint32_t>(size);
}

void report(flash_progress progress, void *context, int phase, std::uint32_t done, std::uint32_t total) {
  if (progress != nullptr) {
    progress(context, phase, done, total);
  }
}

}  // namespace

void FW_FlashLastFault(flash_fault *fault) {
  if (fault != nullptr) {
    *fault = last_fault;
  }
}

std::uint32_t FW_FlashCrc32(std::uint32_t crc, const std::uint8_t *data, std::uint32_t bytes) {
  return crc_update(crc, data, bytes);
}

std::uint32_t FW_FlashRegionOffset(std::uint16_t region, std::uint32_t at) {
  return region_offset(region_area(region), at);
}

int FW_FlashReadParameter(std::uint16_t *value) {
  std::uint8_t word[2] = {0, 0};
  if (value == nullptr || read_whole_words(kFlashParameterAddress, 1, word) != 0) {
    return -1;
  }
  *value = get_word(word);
  return 0;
}

int FW_FlashSelect(std::uint16_t bank) {
  if (bank != kFlashRegionBank1 && bank != kFlashRegionBank2) {
    return -1;
  }
  flash_command record{};
  record.operation = kFlashProgram;
  record.program_start = kFlashParameterOffset / 2;
  record.program_length = 1;
  put_word(record.data, bank);
  if (send_erase(kFlashParameterOffset, 1) != 0 || send_record(record) != 0) {
    return -1;
  }
  // The word that the boot loader will read is the one that counts.
  std::uint16_t read_back = 0;
  if (FW_FlashReadParameter(&read_back) != 0) {
    return -1;
  }
  if (read_back != bank) {
    note_fault(kFlashStepReadBack, 0, kFlashParameterOffset, read_back);
    return -1;
  }
  return 0;
}

int FW_FlashReadBootWords(std::uint16_t *words) {
  std::uint8_t bytes[2 * kBootWords] = {};
  if (words == nullptr || read_whole_words(kFlashParameterAddress, kBootWords, bytes) != 0) {
    return -1;
  }
  for (int i = 0; i < kBootWords; ++i) words[i] = get_word(bytes + 2 * i);
  return 0;
}

int FW_FlashSelectBoot(std::uint16_t region, std::uint16_t attempts) {
  if ((region != kFlashRegionBank1 && region != kFlashRegionBank2 && region != kFlashRegionWhole) ||
      attempts > kBootMaxAttempts) {
    return -1;
  }
  // The erased block already reads as bank 1 on trial; the one record then
  // programs the selection first, so that a power cut after the erase or
  // within the record leaves the new selection on trial, never confirmed.
  const std::uint16_t wanted[kBootWords] = {region, attempts == 0 ? kBootConfirmed : std::uint16_t{0xffff},
                                            0xffff, attempts == 0 ? std::uint16_t{0xffff} : attempts};
  if (send_erase(kFlashParameterOffset, 1) != 0) {
    return -1;
  }
  flash_command record{};
  record.operation = kFlashProgram;
  record.program_start = kFlashParameterOffset / 2;
  record.program_length = kBootWords;
  for (int i = 0; i < kBootWords; ++i) put_word(record.data + 2 * i, wanted[i]);
  if (send_record(record) != 0) {
    return -1;
  }
  std::uint16_t read_back[kBootWords] = {};
  if (FW_FlashReadBootWords(read_back) != 0) {
    return -1;
  }
  for (int i = 0; i < kBootWords; ++i) {
    if (read_back[i] != wanted[i]) {
      note_fault(kFlashStepReadBack, 0, kFlashParameterOffset + 2 * static_cast<std::uint32_t>(i), read_back[i]);
      return -1;
    }
  }
  return 0;
}

int FW_FlashConfirm(void) {
  std::uint16_t words[kBootWords] = {};
  if (FW_FlashReadBootWords(words) != 0) {
    return -1;
  }
  if (words[kBootWordConfirm] != 0xffff) {
    return 0;  // confirmed already
  }
  // Programming only clears bits: no erase, and a cut leaves either word.
  flash_command record{};
  record.operation = kFlashProgram;
  record.program_start = (kFlashParameterOffset + 2 * kBootWordConfirm) / 2;
  record.program_length = 1;
  put_word(record.data, kBootConfirmed);
  if (send_record(record) != 0 || FW_FlashReadBootWords(words) != 0) {
    return -1;
  }
  if (words[kBootWordConfirm] == 0xffff) {
    note_fault(kFlashStepReadBack, 0, kFlashParameterOffset + 2 * kBootWordConfirm, words[kBootWordConfirm]);
    return -1;
  }
  return 0;
}

// A chunk at a time; the bytes that read 0xff after the last programmed one
// join the CRC only when a programmed byte follows them.
int FW_FlashRegionStatus(std::uint16_t region, flash_region_status *status) {
  const std::span<const flash_extent> area = region_area(region);
  if (area.empty() || status == nullptr) {
    return -1;
  }
  std::uint8_t buffer[kInstallChunkBytes];
  flash_region_status found{area_bytes(area), 0, 0, 0};
  std::uint32_t at = 0;
  for (const flash_extent &extent : area) {
    for (std::uint32_t offset = extent.start; offset < extent.end; offset += kInstallChunkBytes) {
      if (read_whole_words(kFlashBase + offset, static_cast<int>(kFlashRecordWords), buffer) != 0) {
        return -1;
      }
      // Up to the chunk's last byte that is not erased-looking, if any:
      // the erased-looking bytes since the last programmed one first.
      std::uint32_t last = kInstallChunkBytes;
      while (last > 0 && buffer[last - 1] == kFlashErasedByte) {
        --last;
      }
      if (last > 0) {
        found.crc32 = crc_erased(found.crc32, at - found.used);
        found.crc32 = crc_update(found.crc32, buffer, last);
        found.used = at + last;
        found.end = offset + last - 1;
      }
      at += kInstallChunkBytes;
    }
  }
  *status = found;
  return 0;
}

int FW_FlashVerify(std::uint16_t region, std::uint32_t at, const std::uint8_t *data, std::uint32_t bytes,
                   flash_transfer *result) {
  const std::span<const flash_extent> area = region_area(region);
  if (area.empty() || result == nullptr || (data == nullptr && bytes != 0)) {
    if (result != nullptr) {
      fail(result, kFlashFailInvalid, at, kFlashBytes);
    }
    return -1;
  }
  const std::uint32_t capacity = area_bytes(area);
  if (at > capacity || bytes > capacity - at) {
    fail(result, kFlashFailTooLarge, capacity, kFlashBytes);
    return -1;
  }
  // Whole words from even offsets; a chunk never crosses an extent's end.
  std::uint8_t buffer[kInstallChunkBytes];
  std::uint32_t done = 0;
  while (done < bytes) {
    const std::uint32_t image_byte = at + done;
    const chunk_span c = chunk_at(area, image_byte, bytes - done);
    if (read_whole_words(kFlashBase + c.offset, static_cast<int>((c.span + 1) / 2), buffer) != 0) {
      fail(result, kFlashFailRead, image_byte, region_offset(area, image_byte));
      return -1;
    }
    const std::uint32_t skip = c.skip;
    const std::uint32_t compared = c.span - skip;
    const std::uint8_t *expected = data + done;
    for (std::uint32_t i = std::memcmp(buffer + skip, expected, compared) == 0 ? compared : 0; i < compared; ++i) {
      if (buffer[skip + i] != expected[i]) {
        fail(result, kFlashFailDiffers, image_byte + i, region_offset(area, image_byte + i));
        result->expected = expected[i];
        result->found = buffer[skip + i];
        return -1;
      }
    }
    done += compared;
  }
  return 0;
}

int FW_FlashVerifyFile(int fd, std::uint16_t region, flash_progress progress, void *context,
                       flash_transfer *result) {
  if (result == nullptr) {
    return -1;
  }
  *result = flash_transfer{};
  const std::span<const flash_extent> area = region_area(region);
  if (area.empty()) {
    fail(result, kFlashFailInvalid, 0, kFlashBytes);
    return -1;
  }
  const std::uint32_t capacity = area_bytes(area);
  const off_t size = known_size(fd);
  if (size > static_cast<off_t>(capacity)) {
    fail(result, kFlashFailTooLarge, capacity, kFlashBytes);
    return -1;
  }
  std::uint8_t chunk[kInstallChunkBytes];
  for (;;) {
    const std::uint32_t at = result->bytes;
    const ssize_t got = fill_chunk(fd, chunk, sizeof chunk);
    if (got < 0) {
      fail(result, kFlashFailFile, at, region_offset(area, at));
      return -1;
    }
    if (got == 0) {
      break;
    }
    if (static_cast<std::uint32_t>(got) > capacity - at) {
      fail(result, kFlashFailTooLarge, capacity, kFlashBytes);
      return -1;
    }
    if (FW_FlashVerify(region, at, chunk, static_cast<std::uint32_t>(got), result) != 0) {
      return -1;
    }
    result->bytes += static_cast<std::uint32_t>(got);
    result->crc32 = crc_update(result->crc32, chunk, static_cast<std::uint32_t>(got));
    report(progress, context, kFlashPhaseVerify, result->bytes, progress_total(size));
    if (static_cast<std::uint32_t>(got) < sizeof chunk) {
      break;
    }
  }
  if (result->bytes == 0) {
    fail(result, kFlashFailEmpty, 0, region_offset(area, 0));
    return -1;
  }
  return 0;
}

int FW_FlashProgramBank(int fd, std::uint16_t bank, flash_progress progress, void *context,
                        flash_transfer *result) {
  if (result == nullptr) {
    return -1;
  }
  *result = flash_transfer{};
  if (bank != kFlashRegionBank1 && bank != kFlashRegionBank2) {
    fail(result, kFlashFailInvalid, 0, kFlashBytes);
    return -1;
  }
  const std::span<const flash_extent> area = region_area(bank);
  const off_t size = known_size(fd);
  if (size == 0) {
    fail(result, kFlashFailEmpty, 0, region_offset(area, 0));
    return -1;
  }
  if (size > static_cast<off_t>(kBankBytes)) {
    fail(result, kFlashFailTooLarge, kBankBytes, kFlashBytes);
    return -1;
  }
  // The first chunk is read before the erase, so that an empty pipe or an
  // unreadable file leaves the flash untouched.
  flash_command record{};
  record.operation = kFlashProgram;
  ssize_t got = fill_chunk(fd, record.data, sizeof record.data);
  if (got < 0) {
    fail(result, kFlashFailFile, 0, region_offset(area, 0));
    return -1;
  }
  if (got == 0) {
    fail(result, kFlashFailEmpty, 0, region_offset(area, 0));
    return -1;
  }
  const std::uint32_t total = progress_total(size);
  report(progress, context, kFlashPhaseErase, 0, total);
  if (erase_area(area) != 0) {
    fail(result, kFlashFailErase, 0, area.front().start);
    return -1;
  }
  report(progress, context, kFlashPhaseErase, total, total);
  for (;;) {
    const std::uint32_t at = result->bytes;
    const std::uint32_t bytes = static_cast<std::uint32_t>(got);
    if (bytes > kBankBytes - at) {
      fail(result, kFlashFailTooLarge, kBankBytes, kFlashBytes);
      return -1;
    }
    // The rest of a short last chunk, including the byte that completes
    // an odd last word, is sent as erased flash.
    if (bytes < sizeof record.data) {
      std::memset(record.data + bytes, kFlashErasedByte, sizeof record.data - bytes);
    }
    const std::uint32_t offset = region_offset(area, at);
    record.program_start = offset / 2;
    record.program_length = (bytes + 1) / 2;
    if (send_record(record) != 0) {
      fail(result, kFlashFailProgram, at, offset);
      return -1;
    }
    // What the driver accepted is not yet what the cells hold.
    if (FW_FlashVerify(bank, at, record.data, bytes, result) != 0) {
      return -1;
    }
    result->bytes += bytes;
    result->crc32 = crc_update(result->crc32, record.data, bytes);
    report(progress, context, kFlashPhaseProgram, result->bytes, total);
    if (bytes < sizeof record.data) {
      break;
    }
    got = fill_chunk(fd, record.data, sizeof record.data);
    if (got < 0) {
      fail(result, kFlashFailFile, result->bytes, region_offset(area, result->bytes));
      return -1;
    }
    if (got == 0) {
      break;
    }
  }
  return 0;
}

int FW_FlashReadRegion(std::uint16_t region, std::uint32_t at, std::uint8_t *buffer, std::uint32_t bytes) {
  const std::span<const flash_extent> area = region_area(region);
  const std::uint32_t capacity = area_bytes(area);
  if (area.empty() || (buffer == nullptr && bytes != 0) || at > capacity || bytes > capacity - at) {
    return -1;
  }
  // Whole words from even offsets; a read never crosses an extent's end.
  std::uint8_t words[kInstallChunkBytes];
  std::uint32_t done = 0;
  while (done < bytes) {
    const chunk_span c = chunk_at(area, at + done, bytes - done);
    if (read_whole_words(kFlashBase + c.offset, static_cast<int>((c.span + 1) / 2), words) != 0) {
      return -1;
    }
    std::memcpy(buffer + done, words + c.skip, c.span - c.skip);
    done += c.span - c.skip;
  }
  return 0;
}

int FW_FlashCheckRegion(std::uint16_t region, std::uint32_t bytes, flash_region_check *check) {
  const std::span<const flash_extent> area = region_area(region);
  const std::uint32_t capacity = area_bytes(area);
  if (area.empty() || check == nullptr || bytes > capacity) {
    return -1;
  }
  flash_region_check found{0, capacity, kFlashBytes};
  std::uint8_t buffer[kInstallChunkBytes];
  std::uint32_t at = 0;
  for (const flash_extent &extent : area) {
    for (std::uint32_t offset = extent.start; offset < extent.end; offset += kInstallChunkBytes) {
      if (read_whole_words(kFlashBase + offset, static_cast<int>(kFlashRecordWords), buffer) != 0) {
        return -1;
      }
      const std::uint32_t held = at < bytes ? (bytes - at < kInstallChunkBytes ? bytes - at : kInstallChunkBytes) : 0;
      found.crc32 = crc_update(found.crc32, buffer, held);
      for (std::uint32_t i = held; i < kInstallChunkBytes && found.beyond == capacity; ++i) {
        if (buffer[i] != kFlashErasedByte) {
          found.beyond = at + i;
          found.beyond_offset = offset + i;
        }
      }
      at += kInstallChunkBytes;
    }
  }
  *check = found;
  return 0;
}
