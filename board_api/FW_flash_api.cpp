// Boot flash: word reads and command records through the flash node, and the
// image copy, bank erase and boot parameter update built on them. The steps
// of a safe install are a unit of their own (FW_flash_update.cpp), so that a
// program that uses only these links none of them.
#include "FW_flash_api.h"

#include "FW_flash_layout.h"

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

// ---- Flash layout (FW_flash_layout.h) -----------------------------------------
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
constexpr std::uint32_t kFlashChunkBytes = flash_layout::kChunkBytes;
constexpr std::uint8_t kFlashErasedByte = flash_layout::kErasedByte;

// The boot parameter names what the last copy wrote; the boot loader looks
// at its low two bits only.
constexpr std::uint16_t kBootWholeImage = 0;
constexpr std::uint16_t kBootBank1 = 1;
constexpr std::uint16_t kBootBank2 = 2;
constexpr std::uint16_t kBootBankMask = 0x3;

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

int send_record(const flash_command &record) { return FW_WriteFlash(kFlashBase, 1, &record); }

int send_erase(std::uint32_t start, std::uint32_t blocks) {
  return flash_layout::send_erase(send_record, start, blocks);
}

int erase_area(std::span<const flash_extent> area) { return flash_layout::erase_area(send_record, area); }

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
