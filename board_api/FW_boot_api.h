// The boot loader's choice: which region of the boot flash the card starts
// from, on trial or not, and why. One set of plain functions over plain
// data, so that the boot loader, the field update tool, the simulated
// shelf's tools and the tests all decide alike.
//
// The parameter block (the 64 KiB erase block at flash offset 0x40000)
// holds four 16-bit words, high byte first, at its start:
//
//   word 0  0x40000  the boot parameter: its low two bits select the region
//                    (0 the whole image area, 2 bank 2, any other bank 1)
//   word 1  0x40002  confirmation: 0xffff (erased) while the selected image
//                    is on trial; any programmed value, 0x0000 as written,
//                    once the booted image has said it is up
//   word 2  0x40004  attempts used: the boot loader clears one bit, the
//                    lowest that is still set, at each boot on trial, so
//                    16 - popcount(word 2) boots have been tried
//   word 3  0x40006  attempts allowed: 0xffff (erased) means 3; otherwise
//                    its low four bits, 1 to 15 (0 counts as 1)
//
// NOR programming only clears bits: a boot on trial is counted, and a trial
// confirmed, without an erase, so neither can be lost or half done by a
// power cut that leaves the block erased. Every rewrite of the boot
// parameter (FW_FlashParameter, console commands 27 and 28) erases the
// whole block first, and an erased block reads as "bank 1 on trial, 3
// attempts": the bank a rewrite selects boots first, on trial, and an image
// that has never come up is never taken as confirmed.
//
// The boot loader boots the selected region when it holds a whole card
// image and either it is confirmed or attempts remain (marking one first).
// A selected region that holds no whole image, or a trial whose attempts
// are used up, makes it boot the other bank (bank 1 <-> bank 2; the other
// of the whole image area is bank 2) when that one holds a whole image. The
// card stays off only when neither does. The boot loader never erases and
// never writes word 0.
//
// A card image is a header, words big-endian, then the kernel and the
// gzip-compressed initramfs:
//   "MCI1": 0 magic, 4 kernel bytes, 8 initramfs bytes, 12 CRC-32 of the
//           payload (kernel and initramfs); 16 bytes in all.
//   "MCI2": as MCI1, then 16 the release, 32 bytes of text padded with
//           zero bytes; 48 bytes in all.
// The payload CRC-32 is the header's; the CRC-32 of the whole file (header
// included) is another number, and the tools name which one they show.
#ifndef FW_BOOT_API_H
#define FW_BOOT_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Regions, numbered as the boot parameter's low two bits select them.
FW_INT_CONSTANT(uint16_t, kBootRegionWhole, 0);
FW_INT_CONSTANT(uint16_t, kBootRegionBank1, 1);
FW_INT_CONSTANT(uint16_t, kBootRegionBank2, 2);
FW_INT_CONSTANT(uint16_t, kBootRegionNone, 0xffff);  // nothing booted
FW_INT_CONSTANT(int, kBootRegions, 3);

// The parameter block's words.
FW_INT_CONSTANT(int, kBootWordParameter, 0);
FW_INT_CONSTANT(int, kBootWordConfirm, 1);
FW_INT_CONSTANT(int, kBootWordAttemptsUsed, 2);
FW_INT_CONSTANT(int, kBootWordAttempts, 3);
FW_INT_CONSTANT(int, kBootWords, 4);
FW_INT_CONSTANT(uint16_t, kBootConfirmed, 0x0000);    // what a confirmation programs
FW_INT_CONSTANT(uint16_t, kBootDefaultAttempts, 3);   // word 3 erased
FW_INT_CONSTANT(uint16_t, kBootMaxAttempts, 15);

// The card's RAM: an initramfs that unpacks to more than this is not
// bootable.
FW_CONSTANT(uint32_t, kBootCardRamBytes, 128u << 20);

// Card image headers.
FW_INT_CONSTANT(uint32_t, kBootHeaderV1Bytes, 16);
FW_INT_CONSTANT(uint32_t, kBootHeaderV2Bytes, 48);
FW_INT_CONSTANT(uint32_t, kBootReleaseBytes, 32);

// What a region holds, as the boot loader sees it.
FW_INT_CONSTANT(int, kBootImageWhole, 0);       // a whole card image, its CRC-32 right
FW_INT_CONSTANT(int, kBootImageErased, 1);      // every byte reads 0xff
FW_INT_CONSTANT(int, kBootImageRaw, 2);         // programmed, but no card image header
FW_INT_CONSTANT(int, kBootImageBadLengths, 3);  // a header whose lengths do not fit the region
FW_INT_CONSTANT(int, kBootImageBroken, 4);      // the payload's CRC-32 differs from the header's
FW_INT_CONSTANT(int, kBootImageTooLarge, 5);    // the initramfs unpacks to more than the card's RAM
FW_INT_CONSTANT(int, kBootImageUnreadable, 6);  // the flash could not be read
FW_INT_CONSTANT(int, kBootImageKinds, 7);

// A region's image, as FW_BootInspect finds it.
typedef struct boot_image boot_image;
struct boot_image {
  int kind;                  // kBootImage...
  uint32_t version;          // 1 or 2 for a card image header, else 0
  uint32_t header_bytes;     // 16 or 48
  uint32_t kernel_bytes;
  uint32_t initramfs_bytes;  // compressed
  uint32_t unpacked_bytes;   // the initramfs's size as its gzip trailer gives it
  uint32_t image_bytes;      // header and payload
  uint32_t header_crc32;     // the payload CRC-32 the header gives
  uint32_t payload_crc32;    // the payload CRC-32 as read (kind whole or broken)
  char release[kBootReleaseBytes + 1];  // version 2: the release text, else empty
};

// Reads n bytes of a region from image byte at on (laid out as the image
// copy lays an image out) into buffer. Returns 0, or -1 when the read fails
// or the region ends before.
typedef int (*boot_read)(void *context, uint32_t at, uint8_t *buffer, uint32_t n);

// Looks at a region of capacity bytes through read: erased throughout, raw
// bytes, or a card image whose header fits and whose payload CRC-32 and
// unpacked initramfs size are checked. Fills *image; returns image->kind.
int FW_BootInspect(boot_read read, void *context, uint32_t capacity, boot_image *image);

// Parses a card image header from the first bytes of an image (n of them).
// Returns 0 and fills *image (kind whole: the CRC-32 is not checked here)
// or -1 when the bytes are no card image header (image->kind raw) or its
// lengths do not fit capacity (kind bad lengths) or n is short of it.
int FW_BootParseHeader(const uint8_t *bytes, uint32_t n, uint32_t capacity, boot_image *image);

// Why a boot went as it went.
FW_INT_CONSTANT(int, kBootPlain, 0);     // the selected region, confirmed
FW_INT_CONSTANT(int, kBootTrial, 1);     // the selected region, on trial (an attempt marked)
FW_INT_CONSTANT(int, kBootFallback, 2);  // the other bank: the selected one is not bootable
FW_INT_CONSTANT(int, kBootLast, 3);      // the selected region's trial is spent, but nothing else boots
FW_INT_CONSTANT(int, kBootOff, 4);       // no region holds a whole image
FW_INT_CONSTANT(int, kBootTrialSpent, kBootImageKinds);  // reason: attempts used up unconfirmed

typedef struct boot_choice boot_choice;
struct boot_choice {
  uint16_t selected;          // the region the boot parameter selects
  uint16_t booted;            // the region booted, kBootRegionNone when off
  int why;                    // kBootPlain ... kBootOff
  int reason;                 // fallback or off: what the selected region holds, or kBootTrialSpent
  int other_kind;             // off: what the other bank holds
  int on_trial;               // the selected image is not confirmed
  uint16_t attempts;          // attempts allowed
  uint16_t attempts_used;     // before this boot
  uint16_t attempts_left;     // after this boot
  int mark;                   // the boot loader programs word 2 with attempts_word before booting
  uint16_t attempts_word;
};

// The boot loader's choice from the parameter block's four words and what
// each region holds (kinds indexed by region number). A pure function.
void FW_BootChoose(const uint16_t words[kBootWords], const int kinds[kBootRegions], boot_choice *choice);

// The other bank of a region (bank 1 <-> bank 2; the whole image area's is
// bank 2).
uint16_t FW_BootOtherRegion(uint16_t region);

// "bank 1", "bank 2", "the whole image area".
const char *FW_BootRegionName(uint16_t region);
// "erased throughout", "no card image there", ...; for kBootTrialSpent
// "not confirmed after its attempts".
const char *FW_BootKindText(int kind);
// "plain", "trial", "fallback", "last", "off": the words of the kernel
// command line.
const char *FW_BootWhyWord(int why);

// The boot loader's one line for the operator, without a line end, into
// text (size bytes): for example "boot loader: bank 2: erased throughout;
// booting bank 1". Empty for a plain boot. Returns the length.
int FW_BootLine(const boot_choice *choice, char *text, uint32_t size);

// What the boot loader tells the booted kernel, e.g.
// "morvin.boot=2 morvin.why=trial morvin.left=2", into text. Returns the
// length.
int FW_BootCommandLine(const boot_choice *choice, char *text, uint32_t size);

// What a kernel command line says of the boot: fills *region, *why and
// *left. Returns 0, or -1 when it carries no boot loader word (*region is
// then kBootRegionNone).
int FW_BootFromCommandLine(const char *cmdline, uint16_t *region, int *why, uint16_t *left);

#ifdef __cplusplus
}
#endif

#endif
