// The boot loader's choice over the parameter block and the regions'
// images; see FW_boot_api.h for the block's layout.
#include "FW_boot_api.h"

#include <cstdio>
#include <cstring>

namespace {

// Works out which flash region to boot and reports that choice. FW_BootInspect reads one region
// through the caller's callback, lets FW_BootParseHeader judge the header, then checks the
// payload, which gives one kind per region. FW_BootChoose combines those kinds with the parameter
// words into a boot_choice. FW_BootLine turns that into a readable line, and FW_BootCommandLine
// into words that FW_BootFromCommandLine parses back. Nothing here writes flash: the new attempts
// word of a trial is only handed back in the choice.
constexpr std::uint8_t kMagicV1[4] = {'M', 'C', 'I', '1'};
constexpr std::uint8_t kMagicV2[4] = {'M', 'C', 'I', '2'};
// Must be no smaller than kBootHeaderV2Bytes, since FW_BootInspect reads the header into the same
// buffer.
constexpr std::uint32_t kChunkBytes = 4096;

std::uint32_t be32(const std::uint8_t *p) {
  // Each byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t *p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// CRC-32 (the Ethernet and zlib polynomial), a nibble at a time: the boot
// loader's check reads at flash speed, and 64 bytes of table keep it small.
constexpr std::uint32_t kCrcNibble[16] = {
    0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
    0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c, 0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};

// Can be fed chunk by chunk: the inversion on entry undoes the one on the previous exit, so
// passing the last result back in continues the same CRC. The first call takes 0.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t *data, std::uint32_t n) {
  std::uint32_t c = ~crc;
  for (std::uint32_t i = 0; i < n; ++i) {
    c ^= data[i];
    // The low nibble goes first, as the table is for the bit-reflected polynomial.
    c = (c >> 4) ^ kCrcNibble[c & 15];
    c = (c >> 4) ^ kCrcNibble[c & 15];
  }
  return ~c;
}

int popcount16(std::uint16_t w) {
  int n = 0;
  // Each pass clears the lowest set bit, so the loop runs once per set bit.
  for (; w != 0; w = static_cast<std::uint16_t>(w & (w - 1))) ++n;
  return n;
}

struct KindText {
  int kind;
  const char *text;
};
// Searched by code, so the order is free. kBootTrialSpent comes from FW_BootChoose, not from an
// inspection, but shares the codes because a choice's reason can hold either.
constexpr KindText kKindTexts[] = {
    {kBootImageWhole, "a whole card image"},
    {kBootImageErased, "erased throughout"},
    {kBootImageRaw, "no card image there"},
    {kBootImageBadLengths, "a card image header with lengths that do not fit"},
    {kBootImageBroken, "a broken card image (its CRC-32 differs from its header's)"},
    {kBootImageTooLarge, "an initramfs that unpacks to more than the card's RAM"},
    {kBootImageUnreadable, "the flash cannot be read there"},
    {kBootTrialSpent, "not confirmed after its attempts"},
};

// Indexed directly by the why code, so the order must follow those codes, with kBootOff last.
constexpr const char *kWhyWords[] = {"plain", "trial", "fallback", "last", "off"};

// snprintf's result kept within the buffer.
int clamp_length(int n, std::uint32_t size) {
  if (n < 0) return 0;
  if (size == 0) return 0;
  // snprintf returns the length it wanted: 80 characters into a 64-byte buffer give 63, what is
  // really there before the terminator.
  return static_cast<std::uint32_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

}  // namespace

extern "C" {

uint16_t FW_BootOtherRegion(uint16_t region) {
  // The whole area has bank 2 as its alternative, just as bank 1 does.
  return region == kBootRegionBank2 ? kBootRegionBank1 : kBootRegionBank2;
}

const char *FW_BootRegionName(uint16_t region) {
  switch (region) {
    case kBootRegionWhole: return "the whole image area";
    case kBootRegionBank1: return "bank 1";
    case kBootRegionBank2: return "bank 2";
    default: break;
  }
  return "no region";
}

const char *FW_BootKindText(int kind) {
  for (const KindText &k : kKindTexts) {
    if (k.kind == kind) return k.text;
  }
  return "an unknown state";
}

const char *FW_BootWhyWord(int why) {
  return why >= 0 && why <= kBootOff ? kWhyWords[why] : "off";
}

int FW_BootParseHeader(const uint8_t *bytes, uint32_t n, uint32_t capacity, boot_image *image) {
  std::memset(image, 0, sizeof *image);
  // Set first, so that each early return for a short or unknown header leaves the kind as raw.
  image->kind = kBootImageRaw;
  if (n < kBootHeaderV1Bytes) return -1;
  if (std::memcmp(bytes, kMagicV1, 4) == 0) {
    image->version = 1;
    image->header_bytes = kBootHeaderV1Bytes;
  } else if (std::memcmp(bytes, kMagicV2, 4) == 0) {
    if (n < kBootHeaderV2Bytes) return -1;
    image->version = 2;
    image->header_bytes = kBootHeaderV2Bytes;
    std::uint32_t len = 0;
    while (len < kBootReleaseBytes && bytes[16 + len] != 0) ++len;
    for (std::uint32_t i = 0; i < len; ++i) {
      const std::uint8_t c = bytes[16 + i];
      // Bytes outside printable ASCII become '?', so the release text cannot carry control
      // characters into output.
      image->release[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    image->release[len] = '\0';
  } else {
    return -1;
  }
  image->kernel_bytes = be32(bytes + 4);
  image->initramfs_bytes = be32(bytes + 8);
  image->header_crc32 = be32(bytes + 12);
  // Summed in 64 bits: a kernel length of 0xffffffff plus 18 would wrap to 17 in 32 bits and pass
  // the capacity check.
  const std::uint64_t total = std::uint64_t{image->header_bytes} + image->kernel_bytes + image->initramfs_bytes;
  // A gzip member is at least 18 bytes: header and trailer.
  if (image->kernel_bytes == 0 || image->initramfs_bytes < 18 || total > capacity) {
    image->kind = kBootImageBadLengths;
    return -1;
  }
  image->image_bytes = static_cast<std::uint32_t>(total);
  // Provisional: only the header has been judged. FW_BootInspect may still lower it after reading
  // the payload.
  image->kind = kBootImageWhole;
  return 0;
}

int FW_BootInspect(boot_read read, void *context, uint32_t capacity, boot_image *image) {
  std::uint8_t chunk[kChunkBytes];
  const std::uint32_t head = capacity < kBootHeaderV2Bytes ? capacity : kBootHeaderV2Bytes;
  if (read(context, 0, chunk, head) != 0) {
    std::memset(image, 0, sizeof *image);
    image->kind = kBootImageUnreadable;
    return image->kind;
  }
  if (FW_BootParseHeader(chunk, head, capacity, image) != 0) {
    if (image->kind != kBootImageRaw) return image->kind;
    // No header: erased throughout, or other bytes.
    for (std::uint32_t at = 0; at < capacity;) {
      const std::uint32_t n = capacity - at < kChunkBytes ? capacity - at : kChunkBytes;
      if (read(context, at, chunk, n) != 0) {
        image->kind = kBootImageUnreadable;
        return image->kind;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        // The kind is still raw here, so the first byte other than 0xff settles it.
        if (chunk[i] != 0xff) return image->kind;
      }
      at += n;
    }
    image->kind = kBootImageErased;
    return image->kind;
  }
  std::uint32_t crc = 0;
  const std::uint32_t end = image->image_bytes;
  // The CRC covers the kernel and initramfs, not the header.
  for (std::uint32_t at = image->header_bytes; at < end;) {
    const std::uint32_t n = end - at < kChunkBytes ? end - at : kChunkBytes;
    if (read(context, at, chunk, n) != 0) {
      image->kind = kBootImageUnreadable;
      return image->kind;
    }
    crc = crc_update(crc, chunk, n);
    at += n;
    // The gzip trailer's last word is the unpacked size (modulo 2^32).
    if (at == end && n >= 4) image->unpacked_bytes = le32(chunk + n - 4);
  }
  // The size word may straddle two chunks: a payload of 8194 bytes ends in a chunk of 2, too short
  // to hold it. It is then read on its own; a stored size of 0 also comes here and simply reads as
  // 0 again. The minimum initramfs length keeps end - 4 inside the image.
  if (image->unpacked_bytes == 0) {
    std::uint8_t tail[4];
    if (read(context, end - 4, tail, 4) != 0) {
      image->kind = kBootImageUnreadable;
      return image->kind;
    }
    image->unpacked_bytes = le32(tail);
  }
  image->payload_crc32 = crc;
  // Checked before the size, because a damaged payload's trailer says nothing reliable.
  if (crc != image->header_crc32) {
    image->kind = kBootImageBroken;
  } else if (image->unpacked_bytes > kBootCardRamBytes) {
    image->kind = kBootImageTooLarge;
  }
  return image->kind;
}

void FW_BootChoose(const uint16_t words[kBootWords], const int kinds[kBootRegions], boot_choice *choice) {
  std::memset(choice, 0, sizeof *choice);
  const std::uint16_t low = words[kBootWordParameter] & 3U;
  // Low bits 1 and 3 both select bank 1, so an erased word (0xffff) does too.
  const std::uint16_t selected = low == 0 ? kBootRegionWhole : low == 2 ? kBootRegionBank2 : kBootRegionBank1;
  const std::uint16_t other = FW_BootOtherRegion(selected);
  choice->selected = selected;
  choice->booted = kBootRegionNone;
  choice->on_trial = words[kBootWordConfirm] == 0xffff;
  const std::uint16_t allowed_word = words[kBootWordAttempts];
  // An erased word means the default; otherwise the low four bits count, with 0 raised to 1 so
  // that a trial gets at least one attempt.
  std::uint16_t allowed = allowed_word == 0xffff ? kBootDefaultAttempts : allowed_word & 15U;
  if (allowed == 0) allowed = 1;
  choice->attempts = allowed;
  const std::uint16_t used_word = words[kBootWordAttemptsUsed];
  // Each cleared bit is one used attempt: 0xfffc means 2.
  choice->attempts_used = static_cast<std::uint16_t>(16 - popcount16(used_word));
  choice->attempts_word = used_word;
  const bool selected_whole = kinds[selected] == kBootImageWhole;
  const bool other_whole = kinds[other] == kBootImageWhole;
  const bool spent = choice->on_trial && choice->attempts_used >= allowed;
  if (selected_whole && !spent) {
    choice->booted = selected;
    if (choice->on_trial) {
      choice->why = kBootTrial;
      choice->mark = 1;
      // Clears the lowest set bit, 0xfffc becoming 0xfff8. Bits only go from 1 to 0, which flash
      // can take without an erase. mark tells the caller that this word is to be stored.
      choice->attempts_word = static_cast<std::uint16_t>(used_word & (used_word - 1));
      // Cannot go below 0, since an unspent trial has used fewer than allowed: 3 allowed and 2
      // used leave 0 after this boot.
      choice->attempts_left = static_cast<std::uint16_t>(allowed - choice->attempts_used - 1);
    } else {
      choice->why = kBootPlain;
    }
    return;
  }
  // A whole image gets this far only when its trial is spent.
  choice->reason = selected_whole ? kBootTrialSpent : kinds[selected];
  if (other_whole) {
    choice->booted = other;
    choice->why = kBootFallback;
    return;
  }
  // With no whole image in the other region, a spent trial is booted again rather than nothing,
  // and no further attempt is marked.
  if (selected_whole) {
    choice->booted = selected;
    choice->why = kBootLast;
    return;
  }
  choice->why = kBootOff;
  choice->other_kind = kinds[other];
}

int FW_BootLine(const boot_choice *choice, char *text, uint32_t size) {
  if (size == 0) return 0;
  const char *sel = FW_BootRegionName(choice->selected);
  int n = 0;
  switch (choice->why) {
    case kBootPlain:
      text[0] = '\0';
      return 0;
    case kBootTrial:
      n = std::snprintf(text, size, "boot loader: %s on trial, attempt %u of %u", sel,
                        static_cast<unsigned>(choice->attempts_used + 1), static_cast<unsigned>(choice->attempts));
      break;
    case kBootFallback:
      if (choice->reason == kBootTrialSpent) {
        n = std::snprintf(text, size, "boot loader: %s: not confirmed after %u attempts; booting %s", sel,
                          static_cast<unsigned>(choice->attempts), FW_BootRegionName(choice->booted));
      } else {
        n = std::snprintf(text, size, "boot loader: %s: %s; booting %s", sel, FW_BootKindText(choice->reason),
                          FW_BootRegionName(choice->booted));
      }
      break;
    case kBootLast:
      n = std::snprintf(text, size,
                        "boot loader: %s: not confirmed after %u attempts, but %s holds no bootable image; booting %s",
                        sel, static_cast<unsigned>(choice->attempts),
                        FW_BootRegionName(FW_BootOtherRegion(choice->selected)), sel);
      break;
    default:
      n = std::snprintf(text, size, "boot loader: no bootable image in %s (%s) nor in %s (%s); the card stays off",
                        sel, FW_BootKindText(choice->reason), FW_BootRegionName(FW_BootOtherRegion(choice->selected)),
                        FW_BootKindText(choice->other_kind));
      break;
  }
  return clamp_length(n, size);
}

int FW_BootCommandLine(const boot_choice *choice, char *text, uint32_t size) {
  if (size == 0) return 0;
  // 9 lies outside the digits 0 to 2 that FW_BootFromCommandLine accepts, so a choice without a
  // region is refused there.
  const unsigned region = choice->booted == kBootRegionNone ? 9U : choice->booted;
  const int n = std::snprintf(text, size, "morvin.boot=%u morvin.why=%s morvin.left=%u", region,
                              FW_BootWhyWord(choice->why), static_cast<unsigned>(choice->attempts_left));
  return clamp_length(n, size);
}

int FW_BootFromCommandLine(const char *cmdline, uint16_t *region, int *why, uint16_t *left) {
  *region = kBootRegionNone;
  *why = kBootOff;
  *left = 0;
  const char *boot = std::strstr(cmdline, "morvin.boot=");
  // The key must start the line or follow a space, so the tail of a longer word does not match.
  if (boot == nullptr || (boot != cmdline && boot[-1] != ' ')) return -1;
  const char digit = boot[12];
  if (digit < '0' || digit > '2') return -1;
  *region = static_cast<std::uint16_t>(digit - '0');
  if (const char *w = std::strstr(cmdline, "morvin.why="); w != nullptr) {
    w += 11;
    for (int i = 0; i <= kBootOff; ++i) {
      const std::size_t len = std::strlen(kWhyWords[i]);
      // The word must end here too, so a longer one with the same beginning is not taken. An
      // unknown word leaves kBootOff.
      if (std::strncmp(w, kWhyWords[i], len) == 0 && (w[len] == ' ' || w[len] == '\0' || w[len] == '\n')) {
        *why = i;
        break;
      }
    }
  }
  if (const char *l = std::strstr(cmdline, "morvin.left="); l != nullptr) {
    unsigned v = 0;
    // Stops after three significant digits, so the value is at most 999 and fits 16 bits: 1234
    // reads as 123.
    for (l += 12; *l >= '0' && *l <= '9' && v < 100; ++l) v = v * 10 + static_cast<unsigned>(*l - '0');
    *left = static_cast<std::uint16_t>(v);
  }
  return 0;
}

}  // extern "C"
