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

// ---- Safe image installs --------------------------------------------------------
// The steps of an A/B update as operations of their own, for callers that
// must never select an image that is not whole in the flash: program a bank
// without selecting it, compare a region with a buffer or an image file,
// read the boot parameter, select a bank and read the selection back, and
// tell what a region holds. They are a unit of their own: a program that
// uses only the operations above links none of them. None of them prints:
// what failed and where comes back in the result, and the node access that
// failed in FW_FlashLastFault.

// Regions, numbered as the boot parameter's low two bits select them.
FW_INT_CONSTANT(uint16_t, kFlashRegionWhole, 0);  // the whole image area, 15 MiB
FW_INT_CONSTANT(uint16_t, kFlashRegionBank1, 1);  // 7.5 MiB, stepping over 0x400000-0x47ffff
FW_INT_CONSTANT(uint16_t, kFlashRegionBank2, 2);  // 7.5 MiB from 0x880000
FW_CONSTANT(uint32_t, kFlashBankCapacity, 0x780000);
FW_CONSTANT(uint32_t, kFlashWholeCapacity, 0xf00000);
FW_CONSTANT(uint32_t, kFlashBytes, 0x1000000);  // past every region: "no such offset"

// What a program or compare pass did: the image bytes it went through and
// their CRC-32, and on failure which step failed, at which image byte and
// at which flash offset, with the bytes expected and found for a difference.
FW_INT_CONSTANT(int, kFlashDone, 0);
FW_INT_CONSTANT(int, kFlashFailInvalid, 1);    // a region or bank that does not exist
FW_INT_CONSTANT(int, kFlashFailFile, 2);       // the image file cannot be read
FW_INT_CONSTANT(int, kFlashFailEmpty, 3);      // the image holds no byte
FW_INT_CONSTANT(int, kFlashFailTooLarge, 4);   // the image does not fit the region
FW_INT_CONSTANT(int, kFlashFailErase, 5);      // an erase record failed
FW_INT_CONSTANT(int, kFlashFailProgram, 6);    // a program record failed
FW_INT_CONSTANT(int, kFlashFailRead, 7);       // a flash read failed or came back short
FW_INT_CONSTANT(int, kFlashFailDiffers, 8);    // the flash does not hold what was sent

typedef struct flash_transfer flash_transfer;
struct flash_transfer {
  int failure;       // kFlashDone or a kFlashFail... code
  uint32_t bytes;    // image bytes programmed and compared (or compared) whole
  uint32_t crc32;    // their CRC-32
  uint32_t at;       // on failure: the image byte (the chunk's first for a record)
  uint32_t offset;   // its flash offset (kFlashBytes when past the region)
  uint8_t expected;  // kFlashFailDiffers: the image's byte
  uint8_t found;     // and the flash's
};

// Phases reported to a progress function.
FW_INT_CONSTANT(int, kFlashPhaseErase, 0);    // done 0 before the erase, total after it
FW_INT_CONSTANT(int, kFlashPhaseProgram, 1);  // programming, each chunk read back and compared
FW_INT_CONSTANT(int, kFlashPhaseVerify, 2);   // comparing only
// Called after each chunk with the image bytes done and the image's size
// (0 when it is not known beforehand, a pipe); may be null.
typedef void (*flash_progress)(void *context, int phase, uint32_t done, uint32_t total);

// The last node access of these operations that failed: the step, errno
// and the flash offset it was for (a command record's erase or program
// start). An operation that returns -1 for a node access leaves it here;
// one that fails for its own reason (a bad argument, a difference) does
// not touch it.
FW_INT_CONSTANT(int, kFlashStepNone, 0);
FW_INT_CONSTANT(int, kFlashStepOpen, 1);       // the node did not open
FW_INT_CONSTANT(int, kFlashStepSeek, 2);       // the seek failed, or landed elsewhere (error 0)
FW_INT_CONSTANT(int, kFlashStepRead, 3);       // the read failed
FW_INT_CONSTANT(int, kFlashStepShortRead, 4);  // the read delivered fewer words than asked (error 0)
FW_INT_CONSTANT(int, kFlashStepWrite, 5);      // the command record was refused
FW_INT_CONSTANT(int, kFlashStepReadBack, 6);   // a parameter word reads back otherwise (error 0)

typedef struct flash_fault flash_fault;
struct flash_fault {
  int step;         // kFlashStep...
  int error;        // errno of the failed call; 0 where the call itself did not fail
  uint32_t offset;  // flash offset the access was for
  int64_t result;   // what the call returned: the seek's position, the words read, the word read back
};
void FW_FlashLastFault(flash_fault *fault);

// Updates a CRC-32 (the Ethernet and zlib polynomial) with bytes; start
// with 0.
uint32_t FW_FlashCrc32(uint32_t crc, const uint8_t *data, uint32_t bytes);

// The flash offset of image byte `at` in a region, kFlashBytes past its end
// (or for a region that does not exist).
uint32_t FW_FlashRegionOffset(uint16_t region, uint32_t at);

// Reads the boot parameter word into *value. Returns 0, or -1 when the read
// fails or delivers no whole word (*value untouched).
int FW_FlashReadParameter(uint16_t *value);

// Writes the boot parameter that selects bank 1 or 2 and reads it back.
// Returns 0 when the word reads back as bank; -1 for another bank number
// (nothing sent), a failed record, or a word that reads back otherwise.
int FW_FlashSelect(uint16_t bank);

// The parameter block's four words (FW_boot_api.h: the boot parameter, the
// confirmation, the attempts used and allowed) into words. Returns 0, or -1
// when the read fails or delivers fewer words.
int FW_FlashReadBootWords(uint16_t *words);

// Selects a region for the boot loader: erases the parameter block and
// programs the boot parameter with region and, with attempts 1 to 15, the
// image on trial for that many boots; with attempts 0 confirmed. Reads the
// words back. Returns 0 when they read back as written; -1 for a region or
// count out of range (nothing sent), a failed record or another read back.
int FW_FlashSelectBoot(uint16_t region, uint16_t attempts);

// Confirms the image on trial: programs the confirmation word (no erase).
// Returns 0 when it reads back confirmed (also when it was already), -1
// when a read or the record fails.
int FW_FlashConfirm(void);

// What a region holds: erased throughout (used 0), or programmed up to its
// image byte used - 1, the last that does not read 0xff, with the CRC-32 of
// the bytes before used. Returns 0, or -1 for a region that does not exist
// or a read that fails or comes back short.
typedef struct flash_region_status flash_region_status;
struct flash_region_status {
  uint32_t capacity;  // bytes the region holds
  uint32_t used;      // image bytes up to the last programmed one; 0: erased
  uint32_t end;       // flash offset of the last programmed byte (when used)
  uint32_t crc32;     // CRC-32 of the first used bytes
};
int FW_FlashRegionStatus(uint16_t region, flash_region_status *status);

// Compares bytes of data with the region from image byte at on. Returns 0
// when they are equal; -1 with result->failure kFlashFailDiffers and the
// first differing byte, kFlashFailRead, kFlashFailTooLarge (past the region)
// or kFlashFailInvalid. result->bytes and crc32 are not touched.
int FW_FlashVerify(uint16_t region, uint32_t at, const uint8_t *data, uint32_t bytes,
                   flash_transfer *result);

// Compares the region with the image read from fd (a file or a pipe, read
// to its end). Returns 0 when the region holds it whole from its start; -1
// with the reason in result (an empty image is never held whole).
int FW_FlashVerifyFile(int fd, uint16_t region, flash_progress progress, void *context,
                       flash_transfer *result);

// Reads bytes of a region from image byte at on (laid out as an install
// lays an image out) into buffer: the shape of FW_BootInspect's read
// callback. Returns 0, or -1 for a region that does not exist, a range past
// its end, or a read that fails or comes back short.
int FW_FlashReadRegion(uint16_t region, uint32_t at, uint8_t *buffer, uint32_t bytes);

// Reads a whole region once: the CRC-32 of its first bytes bytes, and the
// first image byte at or past bytes that is programmed (not 0xff), to tell
// whether the region holds anything beyond an image of that size.
typedef struct flash_region_check flash_region_check;
struct flash_region_check {
  uint32_t crc32;          // of image bytes 0 .. bytes - 1
  uint32_t beyond;         // first programmed image byte at or past bytes; the capacity when none
  uint32_t beyond_offset;  // its flash offset (kFlashBytes when none)
};
// Returns 0, or -1 for a region that does not exist, bytes past its
// capacity, or a read that fails or comes back short.
int FW_FlashCheckRegion(uint16_t region, uint32_t bytes, flash_region_check *check);

// Programs the image read from fd into bank 1 or 2 and does not select it:
// checks that the image is not empty and, for a regular file, that it fits,
// before the flash is touched; erases the bank; programs it a chunk at a
// time, reading each chunk back and comparing it with what was sent. The
// boot parameter is never written. Returns 0 when the whole image compared
// equal (result->bytes and crc32 then describe it); -1 with the reason in
// result. The caller selects the bank afterwards (FW_FlashSelectBoot).
int FW_FlashProgramBank(int fd, uint16_t bank, flash_progress progress, void *context,
                        flash_transfer *result);

#ifdef __cplusplus
}
#endif

#endif
