// Boot flash: word reads, command records, and the image copy, bank erase
// and boot parameter operations built on them.
//
// The flash lies at bus address 0x1f800000 upwards; the node's seek offset
// is the bus address + 0xa0000000. Flash words are high byte first.
#ifndef FW_FLASH_API_H
#define FW_FLASH_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

FW_CONSTANT(const char *const, kFlashNode, "/dev/tz58_flash_drv");

FW_CONSTANT(uint32_t, kFlashBase, 0x1f800000);          // every command record goes here
FW_CONSTANT(uint32_t, kFlashSeekBias, 0xa0000000);
FW_CONSTANT(uint32_t, kFlashBlockBytes, 0x10000);        // erase block, 64 KiB
FW_CONSTANT(uint32_t, kFlashParameterOffset, 0x40000);  // boot parameter word
FW_CONSTANT(uint32_t, kFlashImageOffset, 0x80000);      // start of the image area
FW_INT_CONSTANT(size_t, kFlashRecordWords, 4096);

FW_INT_CONSTANT(uint8_t, kFlashErase, 0);
FW_INT_CONSTANT(uint8_t, kFlashProgram, 1);

// The order handed to the flash driver, exactly as it lies in memory. The
// 32-bit fields are in the processor's own byte order; the data words are
// high byte first.
typedef struct flash_command flash_command;
struct flash_command {
  uint8_t operation;        // kFlashErase or kFlashProgram
  uint8_t reserved[3];
  uint32_t erase_start;     // byte offset of the first block
  uint32_t erase_count;     // number of 64 KiB blocks
  uint32_t program_start;   // word address: byte offset / 2
  uint32_t program_length;  // words, 1 to 4096
  uint8_t data[kFlashRecordWords * 2];
};
static_assert(sizeof(flash_command) == 8212, "the driver takes an 8212-byte record");
static_assert(offsetof(flash_command, data) == 20, "data area follows the five fields");

// One global record of the driver's layout, zero at program start. No
// operation uses it; it stands for callers that keep a record of their own.
extern flash_command flash_option_info;

// Reads count 16-bit words from the flash bus address into buffer (2 x count
// bytes). Returns 0; -1 after "open error"; the position the seek reached
// when it does not land on the offset (-1 for a failed seek, and for one that
// reached 0, which would read as success); the read's result after "Read
// form Flash error".
int FW_ReadFlash(uint32_t address, int count, uint8_t *buffer);

// Writes count units from buffer at the flash bus address; the board uses it
// only to hand over one command record at kFlashBase with count 1. Returns
// as FW_ReadFlash does, with the write's result after "Write to Flash
// error:%d".
int FW_WriteFlash(uint32_t address, int count, const void *buffer);

// Partitions.
FW_INT_CONSTANT(int, kFlashWholeImage, 0);  // the whole image area
FW_INT_CONSTANT(int, kFlashBank, 1);        // a single bank

// Copies the image file at path over the whole image area (partition 0) or
// into the bank that is not selected (partition 1), then writes the boot
// parameter that selects it. Returns 0 or -1. Only the final update touches
// the boot parameter, so a copy that fails earlier leaves the old selection.
// An image larger than the target fails; when its size is known beforehand
// (a regular file), before the flash is touched at all.
// A bank copy goes to bank 1 when the boot parameter's low bits are 2 and
// to bank 2 otherwise, as the boot loader reads them, also when the whole
// image area is selected (low bits 0) and its image reaches into bank 2.
// When the boot parameter read delivers no whole word, the copy fails with
// "Read flash error" and the flash untouched.
int FW_FlashCopy(const char *path, int partition);

// Erases the whole image area (partition 0) or a bank (partition 1: bank 1,
// any other bank number means bank 2). Returns 0 or -1.
int FW_FlashErase(int partition, uint16_t bank);

// Rewrites the boot parameter word: erases the parameter block, then
// programs the value. Returns 0 or -1.
int FW_FlashParameter(uint16_t value);

#ifdef __cplusplus
}
#endif

#endif
