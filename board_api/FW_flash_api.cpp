// Boot flash: word reads and command records through the flash node, and the
// image copy, bank erase and boot parameter update built on them.
#include "FW_flash_api.h"

#include "FW_boot_api.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

flash_command flash_option_info{};

namespace {

// Every seek offset on the flash node lies above 0x7fffffff.
static_assert(sizeof(off_t) >= 8, "the flash node needs 64-bit file offsets");

// ---- Flash layout (byte offsets within the flash) ---------------------------
constexpr std::uint32_t kFlashReservedOffset = 0x400000;  // 512 KiB kept out of both banks
constexpr std::uint32_t kFlashReservedEnd = 0x480000;
constexpr std::uint32_t kFlashBank2Offset = 0x880000;
constexpr std::uint32_t kFlashEnd = 0x1000000;  // 16 MiB
constexpr std::uint32_t kFlashParameterAddress = kFlashBase + kFlashParameterOffset;

// The boot parameter names what the last copy wrote; the boot loader looks
// at its low two bits only.
constexpr std::uint16_t kBootWholeImage = 0;
constexpr std::uint16_t kBootBank1 = 1;
constexpr std::uint16_t kBootBank2 = 2;
constexpr std::uint16_t kBootBankMask = 0x3;

constexpr std::uint32_t kFlashChunkBytes = kFlashRecordWords * 2;
constexpr std::uint8_t kFlashErasedByte = 0xff;

// A run of whole erase blocks, [start, end).
struct flash_extent {
  std::uint32_t start;
  std::uint32_t end;
};

constexpr std::uint32_t extent_blocks(const flash_extent &extent) {
  return (extent.end - extent.start) / kFlashBlockBytes;
}

constexpr std::uint32_t area_bytes(std::span<const flash_extent> area) {
  std::uint32_t bytes = 0;
  for (const flash_extent &extent : area) {
    bytes += extent.end - extent.start;
  }
  return bytes;
}

// The areas an erase or a copy covers, in ascending order. Bank 1 and the
// whole image area step over the reserved stretch.
constexpr flash_extent kWholeImageArea[] = {{kFlashImageOffset, kFlashReservedOffset},
                                            {kFlashReservedEnd, kFlashEnd}};
constexpr flash_extent kBank1Area[] = {{kFlashImageOffset, kFlashReservedOffset},
                                       {kFlashReservedEnd, kFlashBank2Offset}};
constexpr flash_extent kBank2Area[] = {{kFlashBank2Offset, kFlashEnd}};

static_assert(extent_blocks(kWholeImageArea[0]) == 56 && extent_blocks(kWholeImageArea[1]) == 184);
static_assert(extent_blocks(kBank1Area[1]) == 64 && extent_blocks(kBank2Area[0]) == 120);
static_assert(area_bytes(kWholeImageArea) == 0xf00000);
static_assert(area_bytes(kBank1Area) == 0x780000 && area_bytes(kBank2Area) == 0x780000);
// Full chunks end exactly where an extent ends, so no chunk straddles the
// reserved stretch.
static_assert((kFlashReservedOffset - kFlashImageOffset) % kFlashChunkBytes == 0);

constexpr std::uint32_t kBankBytes = area_bytes(kBank2Area);

// Partition 0 is the whole image area; partition 1 is bank 1 for bank number
// 1 and bank 2 for any other. Any other partition has no area.
std::span<const flash_extent> flash_area(int partition, std::uint16_t bank) {
  if (partition == kFlashWholeImage) {
    return kWholeImageArea;
  }
  if (partition == kFlashBank) {
    if (bank == kBootBank1) {
      return kBank1Area;
    }
    return kBank2Area;
  }
  return {};
}

// ---- Flash node -----------------------------------------------------------------

// Opens the node and seeks to the offset that names address. The seek counts
// only when it lands on the offset; a failed seek (-1) never does, even for
// an offset of 0xffffffff. Returns 0 with *fd open, or the failure status
// with the node closed again. A position that reads as 0 would pass for
// success, so it is reported as -1.
int open_flash_at(std::uint32_t address, int mode, int *fd) {
  const std::uint32_t offset = address + kFlashSeekBias;
  const int node = open(kFlashNode, mode);
  if (node < 0) {
    std::printf("open error\n");
    return node;
  }
  const off_t position = lseek(node, static_cast<off_t>(offset), SEEK_SET);
  const std::uint32_t landed = static_cast<std::uint32_t>(position);
  if (position < 0 || landed != offset) {
    close(node);
    std::printf("lseek error address : %x\n", static_cast<unsigned>(landed));
    return landed == 0 ? -1 : static_cast<std::int32_t>(landed);
  }
  *fd = node;
  return 0;
}

// Reads count words at address into buffer; *words receives what the read
// returned, the words the driver delivered. Returns as FW_ReadFlash does.
int read_flash_words(std::uint32_t address, int count, std::uint8_t *buffer, ssize_t *words) {
  *words = 0;
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  const int status = open_flash_at(address, O_RDONLY, &fd);
  if (status != 0) {
    return status;
  }
  // The driver takes the length in words and delivers two bytes per word.
  const ssize_t result = read(fd, buffer, static_cast<std::size_t>(count));
  close(fd);
  if (result < 0) {
    std::printf("Read form Flash error\n");
    return static_cast<int>(result);
  }
  *words = result;
  return 0;
}

// Reads count words and fails (-1) unless all of them arrived: what a copy
// decides on must not rest on words the driver did not deliver.
int read_whole_words(std::uint32_t address, int count, std::uint8_t *buffer) {
  ssize_t words = 0;
  const int status = read_flash_words(address, count, buffer, &words);
  if (status != 0 || words < count) {
    return -1;
  }
  return 0;
}

// ---- Command records ------------------------------------------------------------

void put_word(std::uint8_t *bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xff);
}

std::uint16_t get_word(const std::uint8_t *bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

int send_record(const flash_command &record) { return FW_WriteFlash(kFlashBase, 1, &record); }

// The driver may accept an erase before the flash has finished it, so the
// main build gives every accepted erase a second before the next command.
int send_erase(std::uint32_t start, std::uint32_t blocks) {
  flash_command record{};
  record.operation = kFlashErase;
  record.erase_start = start;
  record.erase_count = blocks;
  if (send_record(record) != 0) {
    return -1;
  }
#ifndef MORVIN_EARLY_BUILD
  sleep(1);
#endif
  return 0;
}

// Erases every block of area, extent after extent.
int erase_area(std::span<const flash_extent> area) {
  for (const flash_extent &extent : area) {
    if (send_erase(extent.start, extent_blocks(extent)) != 0) {
      return -1;
    }
  }
  return 0;
}

// ---- Image copy -----------------------------------------------------------------

// Reads until want bytes have arrived or the file ends, so that a pipe's
// short reads still give full chunks. Returns the bytes read, or -1.
ssize_t fill_chunk(int fd, std::uint8_t *data, std::uint32_t want) {
  std::uint32_t got = 0;
  while (got < want) {
    const ssize_t result = read(fd, data + got, want - got);
    if (result < 0) {
      return -1;
    }
    if (result == 0) {
      break;
    }
    got += static_cast<std::uint32_t>(result);
  }
  return static_cast<ssize_t>(got);
}

// A regular file's size is known before anything is erased.
bool known_too_large(int fd, std::uint32_t capacity) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > static_cast<off_t>(capacity);
}

// Programs the file chunk by chunk over the area, extent after extent.
// Returns 0 when the file ended within the area, -1 when reading or a
// record failed or the file holds more than the area takes.
int program_area(int fd, std::span<const flash_extent> area) {
  flash_command record{};
  record.operation = kFlashProgram;
  for (const flash_extent &extent : area) {
    std::uint32_t offset = extent.start;
    while (offset < extent.end) {
      const std::uint32_t want =
          extent.end - offset < kFlashChunkBytes ? extent.end - offset : kFlashChunkBytes;
      const ssize_t got = fill_chunk(fd, record.data, want);
      if (got < 0) {
        return -1;
      }
      if (got == 0) {
        return 0;
      }
      std::uint32_t bytes = static_cast<std::uint32_t>(got);
      // A short chunk is the last one. The rest of its data area, including
      // the byte that completes an odd-length last word, reads as erased
      // flash, so programming that word leaves its second byte erased.
      if (bytes < sizeof record.data) {
        std::memset(record.data + bytes, kFlashErasedByte, sizeof record.data - bytes);
      }
      bytes += bytes % 2;
      record.program_start = offset / 2;
      record.program_length = bytes / 2;
      if (send_record(record) != 0) {
        return -1;
      }
      if (static_cast<std::uint32_t>(got) < want) {
        return 0;
      }
      offset += bytes;
    }
  }
  // The area is full: one more byte means the image does not fit.
  return read(fd, record.data, 1) == 0 ? 0 : -1;
}

// What an image copy writes, and the boot parameter that selects it once
// the copy is complete.
struct copy_target {
  std::span<const flash_extent> area;
  std::uint16_t parameter;
};

constexpr copy_target kWholeImageTarget = {kWholeImageArea, kBootWholeImage};
constexpr copy_target kBank1Target = {kBank1Area, kBootBank1};
constexpr copy_target kBank2Target = {kBank2Area, kBootBank2};

// A bank copy takes the bank that is not selected now, so the running image
// stays bootable until the new one is complete. The boot loader's rule: low
// bits 2 select bank 2, anything else means bank 2 is not selected. That
// holds for the whole image area too (0), whose image may run on into bank
// 2: the copy takes bank 2 all the same, and a caller that must keep such an
// image refuses the copy itself.
const copy_target &unselected_bank(std::uint16_t selected) {
  return (selected & kBootBankMask) == kBootBank2 ? kBank1Target : kBank2Target;
}

// Resolves what a copy of partition writes, with every check that comes
// before the flash is touched: the partition, the size of a regular file
// (both banks are the same size) and, for a bank, the selection in force.
int resolve_copy_target(int fd, int partition, copy_target *target) {
  if (partition == kFlashWholeImage) {
    if (known_too_large(fd, area_bytes(kWholeImageArea))) {
      return -1;
    }
    *target = kWholeImageTarget;
    return 0;
  }
  if (partition != kFlashBank) {
    std::printf("Invalid partition value\n");
    return -1;
  }
  if (known_too_large(fd, kBankBytes)) {
    return -1;
  }
  // A read that delivers no word leaves the selection unknown, and any
  // guess may name the bank the running image is in: nothing is erased.
  std::uint8_t word[2] = {0, 0};
  if (read_whole_words(kFlashParameterAddress, 1, word) != 0) {
    std::printf("Read flash error\n");
    return -1;
  }
  *target = unselected_bank(get_word(word));
  return 0;
}

// Erases the target and programs the file into it. *parameter receives the
// boot parameter that selects what was written.
int copy_image(int fd, int partition, std::uint16_t *parameter) {
  copy_target target{};
  if (resolve_copy_target(fd, partition, &target) != 0) {
    return -1;
  }
  if (erase_area(target.area) != 0) {
    return -1;
  }
  if (program_area(fd, target.area) != 0) {
    return -1;
  }
  *parameter = target.parameter;
  return 0;
}

}  // namespace

int FW_ReadFlash(std::uint32_t address, int count, std::uint8_t *buffer) {
  // A read that delivers fewer words than asked counts as done.
  ssize_t words = 0;
  return read_flash_words(address, count, buffer, &words);
}

int FW_WriteFlash(std::uint32_t address, int count, const void *buffer) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  const int status = open_flash_at(address, O_WRONLY, &fd);
  if (status != 0) {
    return status;
  }
  // A length of 1 hands the driver one whole command record.
  const ssize_t result = write(fd, buffer, static_cast<std::size_t>(count));
  close(fd);
  if (result < 0) {
    std::printf("Write to Flash error:%d\n", static_cast<int>(result));
    return static_cast<int>(result);
  }
  return 0;
}

int FW_FlashErase(int partition, std::uint16_t bank) {
  const std::span<const flash_extent> area = flash_area(partition, bank);
  if (area.empty()) {
    return -1;
  }
  return erase_area(area);
}

int FW_FlashParameter(std::uint16_t value) {
  if (send_erase(kFlashParameterOffset, 1) != 0) {
    return -1;
  }
  flash_command record{};
  record.operation = kFlashProgram;
  record.program_start = kFlashParameterOffset / 2;
  record.program_length = 1;
  put_word(record.data, value);
  return send_record(record) == 0 ? 0 : -1;
}

int FW_FlashCopy(const char *path, int partition) {
  const int fd = path == nullptr ? -1 : open(path, O_RDONLY);
  if (fd < 0) {
    std::printf("No such file\n");
    return -1;
  }
  std::uint16_t parameter = kBootWholeImage;
  const int status = copy_image(fd, partition, &parameter);
  close(fd);
  if (status != 0) {
    return -1;
  }
  // Selecting the new image comes last: until then the old selection stands.
  return FW_FlashParameter(parameter) == 0 ? 0 : -1;
}

// ---- Safe image installs ----------------------------------------------------------

namespace {

constexpr std::uint32_t kInstallChunkBytes = kFlashRecordWords * 2;

// Slicing by eight: entry[k][n] is the CRC of byte n followed by k zero
// bytes, so that eight bytes take eight lookups instead of eight rounds.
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
  return table;
}
constexpr crc_table kCrcTable = make_crc_table();

// The words are put together byte by byte, the same on either byte order.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t *data, std::uint32_t bytes) {
  std::uint32_t c = ~crc;
  const auto &t = kCrcTable.entry;
  for (; bytes >= 8; bytes -= 8, data += 8) {
    const std::uint32_t low = c ^ (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                   static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24);
    c = t[7][low & 0xffU] ^ t[6][(low >> 8) & 0xffU] ^ t[5][(low >> 16) & 0xffU] ^ t[4][low >> 24] ^
        t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (std::uint32_t i = 0; i < bytes; ++i) {
    c = t[0][(c ^ data[i]) & 0xffU] ^ (c >> 8);
  }
  return ~c;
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
  if (FW_FlashParameter(bank) != 0) {
    return -1;
  }
  // The word that the boot loader will read is the one that counts.
  std::uint16_t read_back = 0;
  if (FW_FlashReadParameter(&read_back) != 0 || read_back != bank) {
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
    if (read_back[i] != wanted[i]) return -1;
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
  return words[kBootWordConfirm] != 0xffff ? 0 : -1;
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
      for (std::uint32_t i = 0; i < kInstallChunkBytes; ++i) {
        if (buffer[i] == kFlashErasedByte) {
          continue;
        }
        // Fold in the erased-looking bytes since the last programmed one.
        for (std::uint32_t gap = found.used; gap < at + i; ++gap) {
          found.crc32 = crc_update(found.crc32, &kFlashErasedByte, 1);
        }
        found.crc32 = crc_update(found.crc32, buffer + i, 1);
        found.used = at + i + 1;
        found.end = offset + i;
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
    const std::uint32_t first = image_byte & ~1U;
    const std::uint32_t offset = region_offset(area, first);
    std::uint32_t extent_left = 0;
    for (const flash_extent &extent : area) {
      if (offset >= extent.start && offset < extent.end) {
        extent_left = extent.end - offset;
      }
    }
    const std::uint32_t wanted = image_byte - first + (bytes - done);
    std::uint32_t span = wanted < kInstallChunkBytes ? wanted : kInstallChunkBytes;
    span = span < extent_left ? span : extent_left;
    const std::uint32_t words = (span + 1) / 2;
    if (read_whole_words(kFlashBase + offset, static_cast<int>(words), buffer) != 0) {
      fail(result, kFlashFailRead, image_byte, region_offset(area, image_byte));
      return -1;
    }
    const std::uint32_t skip = image_byte - first;
    const std::uint32_t compared = span - skip;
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
  if (FW_FlashErase(kFlashBank, bank) != 0) {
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
