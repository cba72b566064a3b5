/*
 * Models a 16 MiB NOR flash as a byte image in a mapped state file, so attach() must succeed
 * before anything touches the bytes. Programs reach it through seek(), read() and write(); a write
 * hands over one command record, which is decoded and passed to erase() or program(). Both check
 * the range, then the shelf's armed faults, and change the image only after that, so a refused or
 * failing record leaves it as it was. The command-line tool works on the same image, but its load
 * and erase go straight to the bytes, past the record rules and the faults.
 */
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace shelfsim {

namespace {

constexpr std::uint32_t kBusBase = 0x1f800000;
constexpr std::size_t kImageOffset = 0x80000;
constexpr std::size_t kBank2Offset = 0x880000;

// The flash layout the boot loader and the image copy share, for show().
struct Region {
  // Byte offsets; end is one past the region's last byte. show() divides the difference by the
  // block size, so both ends must lie on block boundaries.
  std::size_t start;
  std::size_t end;
  const char *name;
};
constexpr std::array<Region, 7> kRegions{{
    {0x000000, 0x040000, "boot loader"},
    {0x040000, 0x050000, "parameter block"},
    {0x050000, 0x080000, "unused"},
    {0x080000, 0x400000, "bank 1, first part"},
    {0x400000, 0x480000, "reserved"},
    {0x480000, 0x880000, "bank 1, second part"},
    {0x880000, 0x1000000, "bank 2"},
}};

// The image the shelf leaves the factory with, in bank 1: a 40-byte header
// (name, payload size and CRC-32, both big-endian) and its payload.
constexpr char kImageName[] = "MORVIN NT R3.1 image, bank 1";
// The name and its terminating zero must fit: 28 characters and the zero take 29 bytes, and zeros
// pad the rest.
constexpr std::size_t kImageNameBytes = 32;
constexpr std::size_t kImagePayloadBytes = 0x1800;
constexpr char kBootLoaderName[] = "MORVIN NT boot loader 2.3";
constexpr std::size_t kBootLoaderBytes = 0x3000;

// Copies byte by byte because a record in the caller's buffer need not be aligned for a 32-bit
// load.
std::uint32_t load_native32(const std::uint8_t *p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);  // the record's fields are in the processor's order
  return v;
}

// The end is exclusive. read() deals with the position just past the last byte before it asks
// here.
bool in_window(std::uint64_t position) {
  return position >= Flash::kSeekBase && position < Flash::kSeekBase + Flash::kBytes;
}

bool is_erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xff; });
}

}  // namespace

// Fills a new or reset image. The erased value goes everywhere first, because the steps after it
// write only their own parts and the rest has to read as erased.
void Flash::defaults(std::span<std::uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xff});
  // Boot loader: its name, then code-like bytes.
  std::uint8_t *loader = bytes.data();
  std::memcpy(loader, kBootLoaderName, sizeof kBootLoaderName);
  // The shift adds 1 every 512 bytes, so the pattern does not simply repeat every 256: byte 0x200
  // comes out as 0x01, where the multiplication alone would give 0x00.
  for (std::size_t i = sizeof kBootLoaderName; i < kBootLoaderBytes; ++i) {
    loader[i] = static_cast<std::uint8_t>(i * 0x25 + (i >> 9));
  }
  // Bank 1 holds the image and the boot parameter selects it.
  std::uint8_t *image = bytes.data() + kImageOffset;
  std::fill(image, image + kImageNameBytes, std::uint8_t{0});
  std::memcpy(image, kImageName, sizeof kImageName);
  // The size sits at byte 32 of the header, the CRC at 36 and the payload at 40.
  std::uint8_t *payload = image + kImageNameBytes + 8;
  for (std::size_t i = 0; i < kImagePayloadBytes; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 0x3d + (i >> 7));
  }
  store_be32(image + kImageNameBytes, static_cast<std::uint32_t>(kImagePayloadBytes));
  // The payload must be complete by now, since the CRC is taken over the bytes in the image.
  // Changing the pattern above changes this value too.
  store_be32(image + kImageNameBytes + 4, crc32({payload, kImagePayloadBytes}));
  // The word 0x0001, high byte first; describe_parameter() reads its low two bits as bank 1.
  bytes[kParameterOffset] = 0x00;
  bytes[kParameterOffset + 1] = 0x01;
}

// The defaults go only into a file that map() has to create or replace; an existing flash file of
// the right size keeps its contents.
bool Flash::attach(const char *dir) { return state_.map(dir, "flash", kBytes, defaults); }
void Flash::factory_reset() { state_.reinit(defaults); }

// Takes a byte offset, not a word address, and checks no range: offset + 1 must still lie in the
// image. Words are big-endian, so the bytes 12 34 read as 0x1234.
std::uint16_t Flash::word(std::size_t offset) const {
  const std::uint8_t *p = bytes().data() + offset;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Overwrites both bytes outright, so unlike program() it can turn 0 bits back into 1.
void Flash::set_word(std::size_t offset, std::uint16_t value) {
  std::uint8_t *p = bytes().data() + offset;
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// ---- Node calls -------------------------------------------------------------

std::int64_t Flash::seek(std::uint64_t offset) {
  // A seek to the exact end is refused too, although a read that has advanced to that position
  // gets 0 as end of file.
  if (!in_window(offset)) {
    shelf_.trace().line("flash seek 0x%llx -> EINVAL (outside the window 0x%llx-0x%llx)",
                        static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(kSeekBase),
                        static_cast<unsigned long long>(kSeekBase + kBytes - 1));
    return -EINVAL;
  }
  return static_cast<std::int64_t>(offset);
}

// Length and result count 16-bit words, while the second member of Moved counts bytes. The driver
// returns the first to the program and advances the file position by the second.
Moved Flash::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  // Must come before the window test, which would turn the normal end of a sequential read into
  // EINVAL.
  if (position == kSeekBase + kBytes) return {0, 0};  // the end of the flash
  if (!in_window(position)) {
    shelf_.trace().line("flash read @0x%llx -> EINVAL (outside the window)",
                        static_cast<unsigned long long>(position));
    return {-EINVAL, 0};
  }
  const std::size_t offset = position - kSeekBase;
  if (offset % 2 != 0) {
    shelf_.trace().line("flash read @0x%llx -> EINVAL (odd position: the flash reads whole words)",
                        static_cast<unsigned long long>(position));
    return {-EINVAL, 0};
  }
  // Stops at the end of the flash: from offset 0xfffffa a request for 10 words gives 3, moves 6
  // bytes and leaves the position at the end.
  const std::size_t words = std::min(length, (kBytes - offset) / 2);
  const std::uint8_t *from = bytes().data() + offset;
  std::copy(from, from + 2 * words, buf);
  return {static_cast<long>(words), 2 * words};
}

// Takes one record per call. The length is 1 whatever the record's size, so buf must hold
// kRecordBytes; the driver looks at that much of the caller's memory beforehand.
Moved Flash::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  // After a good record the driver moves the position on by kRecordBytes, so a program has to seek
  // back to the window's start before the next one.
  if (position != kSeekBase || length != 1) {
    shelf_.trace().line(
        "flash write @0x%llx length=%zu -> EINVAL (a command record is one write of length 1 at 0x%llx)",
        static_cast<unsigned long long>(position), length,
        static_cast<unsigned long long>(kSeekBase));
    return {-EINVAL, 0};
  }
  const std::uint8_t operation = buf[0];
  Moved done;
  // Each operation has its own pair of fields: an erase takes its start and count from bytes 4 and
  // 8, a program its start and length from bytes 12 and 16.
  if (operation == 0) {
    done = erase(load_native32(buf + 4), load_native32(buf + 8));
  } else if (operation == 1) {
    done = program(load_native32(buf + 12), load_native32(buf + 16), buf + kRecordDataOffset);
  } else {
    shelf_.trace().line("flash record operation=%u -> EINVAL (neither erase (0) nor program (1))",
                        static_cast<unsigned>(operation));
    return {-EINVAL, 0};
  }
  // erase() and program() report success as 0. The program sees 1 instead, the length it asked to
  // write.
  if (done.result < 0) return done;
  return {1, kRecordBytes};
}

// Tells whether an armed fault hits one of the count blocks from start, and puts that block's
// number in block. An erase of 2 blocks from 0x80000 covers blocks 8 and 9, so a fault with
// block=9 hits it.
bool Flash::erase_fault(std::uint32_t start, std::uint32_t count, std::uint64_t &block) const {
  const std::uint64_t first = start / kBlockBytes;
  bool hit = false;
  shelf_.faults().for_each(Node::kFlash, "erase-fail", [&](const Fault &f) {
    // A fault without a block number takes the first block of this erase, so it hits whenever
    // count is at least 1.
    const std::uint64_t n = f.option("block").value_or(first);
    // The walk goes on over the remaining faults after a match; testing hit keeps the first one.
    if (!hit && n >= first && n < first + count) {
      hit = true;
      block = n;
    }
  });
  return hit;
}

// Works as erase_fault() does, but in word addresses: a program of 4 words from 0x40000 covers
// 0x40000 to 0x40003. The sum is made in 64 bits so that a start near the top of the 32-bit range
// does not wrap.
bool Flash::program_fault(std::uint32_t start, std::uint32_t length, std::uint64_t &word) const {
  bool hit = false;
  shelf_.faults().for_each(Node::kFlash, "program-fail", [&](const Fault &f) {
    const std::uint64_t n = f.option("word").value_or(start);
    if (!hit && n >= start && n < std::uint64_t{start} + length) {
      hit = true;
      word = n;
    }
  });
  return hit;
}

// Here start is a byte offset and count a number of blocks. A count of 0 within the flash
// succeeds, changes nothing and is still traced.
Moved Flash::erase(std::uint32_t start, std::uint32_t count) {
  const char *refusal = nullptr;
  // The end is worked out in 64 bits, since a large count times the block size would wrap in 32.
  // From 0xff0000, 2 blocks would end at 0x1010000 and are refused.
  if (start % kBlockBytes != 0) {
    refusal = "start not on a 64 KiB block";
  } else if (std::uint64_t{start} + std::uint64_t{count} * kBlockBytes > kBytes) {
    refusal = "past the end of the flash";
  }
  if (refusal != nullptr) {
    shelf_.trace().line("flash erase start=0x%x count=%u -> EINVAL (%s)", start, count, refusal);
    return {-EINVAL, 0};
  }
  std::uint64_t block = 0;
  // Asked before the fill, so an erase that fails on one block leaves all of its blocks unchanged.
  if (erase_fault(start, count, block)) {
    shelf_.trace().line("flash erase start=0x%x count=%u -> EIO (fault at block %llu, offset 0x%llx)",
                        start, count, static_cast<unsigned long long>(block),
                        static_cast<unsigned long long>(block * kBlockBytes));
    return {-EIO, 0};
  }
  std::uint8_t *from = bytes().data() + start;
  std::fill(from, from + std::size_t{count} * kBlockBytes, std::uint8_t{0xff});
  shelf_.trace().line("flash erase start=0x%x count=%u", start, count);
  return {0, 0};
}

// Here start is a word address, unlike in erase(): 0x40000 means byte offset 0x80000. The data
// bytes go into the image in the order the record holds them.
Moved Flash::program(std::uint32_t start, std::uint32_t length, const std::uint8_t *data) {
  // Has to come first: the length comes from the record, and format_bytes() below already reads
  // that many words of data.
  if (length == 0 || length > kMaxProgramWords) {
    shelf_.trace().line("flash program start=0x%x length=%u -> EINVAL (length not 1 to %zu)", start,
                        length, kMaxProgramWords);
    return {-EINVAL, 0};
  }
  const std::size_t bytes_given = std::size_t{length} * 2;
  char shown[256];
  format_bytes({data, bytes_given}, shown);
  if (2 * std::uint64_t{start} + bytes_given > kBytes) {
    shelf_.trace().line("flash program start=0x%x length=%u data=[%s] -> EINVAL (past the end of the flash)",
                        start, length, shown);
    return {-EINVAL, 0};
  }
  std::uint64_t failed = 0;
  if (program_fault(start, length, failed)) {
    shelf_.trace().line("flash program start=0x%x length=%u data=[%s] -> EIO (fault at word 0x%llx)",
                        start, length, shown, static_cast<unsigned long long>(failed));
    return {-EIO, 0};
  }
  // Programming only clears bits: a 1 over a 0 stays 0 until the block is
  // erased.
  std::uint8_t *to = bytes().data() + 2 * std::size_t{start};
  std::size_t unerased = 0;
  for (std::size_t i = 0; i < bytes_given; i += 2) {
    // Compared before the bytes are changed. Putting 0x3c over 0xf0 leaves 0x30, which differs
    // from 0x3c, so the word counts; programming the same value again does not.
    const bool kept_zeros = (to[i] & data[i]) != data[i] || (to[i + 1] & data[i + 1]) != data[i + 1];
    unerased += kept_zeros ? 1 : 0;
    to[i] &= data[i];
    to[i + 1] &= data[i + 1];
  }
  shelf_.trace().line("flash program start=0x%x length=%u data=[%s]", start, length, shown);
  // The record still succeeds; the extra trace line is the one sign that the flash now differs
  // from the data given.
  if (unerased != 0) {
    shelf_.trace().line("flash 0x%zx: %zu word(s) were not erased; their 0 bits stay 0",
                        2 * std::size_t{start}, unerased);
  }
  return {0, 0};
}

// ---- Tool -------------------------------------------------------------------

void Flash::describe_parameter(std::uint16_t value, std::span<char> out) {
  const char *selects = "";
  const char *copy_to = "bank 2";
  // Only the low two bits choose. An erased word, 0xffff, therefore lands in the default case and
  // selects bank 1, and only the value 2 turns the copy target round to bank 1.
  switch (value & 3U) {
    case 0: selects = "selects the whole image area (boots from 0x080000)"; break;
    case 1: selects = "selects bank 1 (boots from 0x080000)"; break;
    case 2:
      selects = "selects bank 2 (boots from 0x880000)";
      copy_to = "bank 1";
      break;
    default: selects = "low bits 3, not bank 2: selects bank 1 (boots from 0x080000)"; break;
  }
  std::snprintf(out.data(), out.size(), "%s%s; a bank copy goes to %s", selects,
                value == 0xffff ? ", the word is erased" : "", copy_to);
}

void Flash::show(std::FILE *out) {
  char parameter[160];
  describe_parameter(boot_parameter(), parameter);
  std::fprintf(out,
               "Flash: 16 MiB NOR at bus address 0x%08x (node offset 0x%08llx), %zu blocks of 64 KiB\n"
               "  boot parameter 0x%04x at 0x%06zx: %s\n",
               kBusBase, static_cast<unsigned long long>(kSeekBase), kBlocks, boot_parameter(),
               kParameterOffset, parameter);
  for (const Region &r : kRegions) {
    const std::size_t blocks = (r.end - r.start) / kBlockBytes;
    std::size_t used = 0;
    std::size_t last = 0;
    // Goes through the region block by block, so used counts blocks holding at least one byte
    // other than 0xff. With the defaults the boot loader region shows 1 such block, up to
    // 0x002fff.
    for (std::size_t b = r.start; b < r.end; b += kBlockBytes) {
      const auto block = bytes().subspan(b, kBlockBytes);
      if (is_erased(block)) continue;
      ++used;
      // Searches backwards from the block's end. Later blocks overwrite last, so it ends as the
      // highest offset with data in the region.
      for (std::size_t i = kBlockBytes; i-- > 0;) {
        if (block[i] != 0xff) {
          last = b + i;
          break;
        }
      }
    }
    std::fprintf(out, "  0x%06zx-0x%06zx %-20s %3zu %-7s ", r.start, r.end - 1, r.name, blocks,
                 blocks == 1 ? "block," : "blocks,");
    if (used == 0) {
      std::fprintf(out, "erased\n");
      continue;
    }
    std::fprintf(out, "%zu with data, up to 0x%06zx", used, last);
    // The first bytes, where they read as text (an image name, say).
    const std::uint8_t *first = bytes().data() + r.start;
    std::size_t text = 0;
    while (text < 32 && first[text] >= 0x20 && first[text] < 0x7f) ++text;
    // Runs shorter than 4 characters are left out, as they are as likely to be data. The precision
    // bounds the print, because the bytes need not end in a zero.
    if (text >= 4) std::fprintf(out, ", starts \"%.*s\"", static_cast<int>(text), first);
    std::fprintf(out, "\n");
  }
  shelf_.faults().for_each(Node::kFlash, "erase-fail", [&](const Fault &f) {
    if (const auto block = f.option("block")) {
      std::fprintf(out, "  fault: an erase covering block %llu (0x%06llx) fails\n",
                   static_cast<unsigned long long>(*block),
                   static_cast<unsigned long long>(*block * kBlockBytes));
    } else {
      std::fprintf(out, "  fault: every erase fails\n");
    }
  });
  shelf_.faults().for_each(Node::kFlash, "program-fail", [&](const Fault &f) {
    if (const auto word = f.option("word")) {
      std::fprintf(out, "  fault: a program covering word address 0x%llx (offset 0x%06llx) fails\n",
                   static_cast<unsigned long long>(*word),
                   static_cast<unsigned long long>(*word * 2));
    } else {
      std::fprintf(out, "  fault: every program fails\n");
    }
  });
}

namespace {

bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = real::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the whole file, or at most limit + 1 bytes of it.
bool read_file(const std::string &path, std::size_t limit, std::vector<std::uint8_t> &out) {
  const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The extra byte lets a caller recognise a file that is too long: its result is then larger than
  // limit, without reading the whole file.
  out.assign(limit + 1, 0);
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const ssize_t n = real::read(fd, out.data() + got, out.size() - got);
    // A read error ends the loop like the end of the file does, but makes the result false; the
    // bytes read so far stay in out.
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  real::close(fd);
  out.resize(got);
  return ok;
}

}  // namespace

// Adds one fault line, such as "flash erase-fail block=9", to the shelf's list. Returns 0, or 2
// when an option does not fit the kind or the shelf refuses the list.
int Flash::arm(std::string_view kind, std::span<const std::string_view> options, std::FILE *err) {
  const std::string_view key = kind == "erase-fail" ? "block" : "word";
  std::string line = "flash " + std::string(kind);
  for (std::string_view option : options) {
    std::uint64_t n = 0;
    if (!option.starts_with(std::string(key) + "=") || !parse_number(option.substr(key.size() + 1), n)) {
      std::fprintf(err, "shelfsim flash %.*s: takes only %.*s=<n>\n", static_cast<int>(kind.size()),
                   kind.data(), static_cast<int>(key.size()), key.data());
      return 2;
    }
    line += " " + std::string(option);
  }
  // The new fault joins those already armed.
  std::vector<std::string> lines;
  std::vector<std::uint8_t> text;
  // set_faults() is given the full list, so the lines already there are read back first. If the
  // file cannot be read, the list starts with the new fault alone.
  if (read_file(std::string(shelf_.dir()) + "/faults", 4096, text)) {
    std::string all(text.begin(), text.end());
    for (std::size_t at = 0; at < all.size();) {
      // A last line without a newline ends at the end of the text. Empty lines are skipped.
      const std::size_t nl = std::min(all.find('\n', at), all.size());
      if (nl > at) lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
  }
  lines.push_back(line);
  // The views point into the strings of lines, so lines must not change from here until
  // set_faults() returns.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  char error[160] = {};
  if (!shelf_.set_faults(views, error)) {
    std::fprintf(err, "shelfsim: %s\n", error);
    return 2;
  }
  return 0;
}

// Returns 0 on success, 1 when a file cannot be opened, read or written, and 2 for wrong arguments
// or ranges. Words that match no form below, extra ones included, fall through to the usage text.
int Flash::command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
  auto usage = [&](std::FILE *to) {
    std::fprintf(to,
                 "usage: shelfsim flash [show]              the flash at a glance\n"
                 "       shelfsim flash parameter [<word>]  the boot parameter and what it selects;\n"
                 "                                          with <word>, set it first\n"
                 "       shelfsim flash read <offset> [<words>]\n"
                 "                                          print words (16 by default) from a byte offset\n"
                 "       shelfsim flash dump <file>|- [<offset> <length>]\n"
                 "                                          write the flash, or a range of it, to a file\n"
                 "       shelfsim flash load <file> [<offset>]\n"
                 "                                          put a file into the flash at a byte offset (0 by\n"
                 "                                          default), replacing what was there\n"
                 "       shelfsim flash erase <offset> [<blocks>]\n"
                 "                                          erase 64 KiB blocks (1 by default)\n"
                 "       shelfsim flash erase-fail [block=<n>]\n"
                 "                                          fault: an erase record covering block n fails\n"
                 "       shelfsim flash program-fail [word=<n>]\n"
                 "                                          fault: a program record covering word address\n"
                 "                                          n fails\n"
                 "Offsets are byte offsets in the flash (bus address - 0x1f800000). The faults are\n"
                 "also armed as 'shelfsim fault flash erase-fail block=<n>' and so on; without\n"
                 "block= or word= every record of that kind fails.\n");
    // Help that was asked for goes to out and counts as success; the same text on err reports a
    // mistake.
    return to == out ? 0 : 2;
  };
  const std::string_view what = args.empty() ? "show" : args[0];
  const auto rest = args.empty() ? args : args.subspan(1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (what == "show" && rest.empty()) {
    show(out);
    return 0;
  }
  if (what == "help" || what == "--help") return usage(out);
  if (what == "parameter" && rest.size() <= 1) {
    if (rest.size() == 1) {
      if (!parse_number(rest[0], a) || a > 0xffff) return usage(err);
      set_boot_parameter(static_cast<std::uint16_t>(a));
    }
    char text[160];
    describe_parameter(boot_parameter(), text);
    std::fprintf(out, "boot parameter 0x%04x: %s\n", boot_parameter(), text);
    return 0;
  }
  if (what == "read" && (rest.size() == 1 || rest.size() == 2)) {
    b = 16;
    if (!parse_number(rest[0], a) || a % 2 != 0 || a >= kBytes ||
        (rest.size() == 2 && !parse_number(rest[1], b))) {
      return usage(err);
    }
    // Cuts the count at the end of the flash: from 0xfffffe the default of 16 becomes 1 word.
    b = std::min<std::uint64_t>(b, (kBytes - a) / 2);
    for (std::uint64_t i = 0; i < b; ++i) {
      if (i % 8 == 0) std::fprintf(out, "%s0x%06llx:", i == 0 ? "" : "\n", static_cast<unsigned long long>(a + 2 * i));
      std::fprintf(out, " %04x", word(a + 2 * i));
    }
    std::fprintf(out, "\n");
    return 0;
  }
  if (what == "dump" && (rest.size() == 1 || rest.size() == 3)) {
    a = 0;
    b = kBytes;
    if (rest.size() == 3 && (!parse_number(rest[1], a) || !parse_number(rest[2], b))) return usage(err);
    // The first test keeps kBytes - a from wrapping, and comparing b with that difference avoids a
    // sum that could overflow.
    if (a > kBytes || b > kBytes - a) {
      std::fprintf(err, "shelfsim flash dump: the range 0x%llx+0x%llx is not inside the flash (0x0-0xffffff)\n",
                   static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
      return 2;
    }
    const std::string path(rest[0]);
    const int fd = path == "-" ? 1 : real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(err, "shelfsim flash dump: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    // The dump goes directly to the descriptor, so text still buffered in out has to leave first
    // to keep its place when both are standard output.
    std::fflush(out);
    const bool ok = write_all(fd, bytes().data() + a, b);
    if (fd != 1) real::close(fd);
    if (!ok) {
      std::fprintf(err, "shelfsim flash dump: writing %s failed\n", path.c_str());
      return 1;
    }
    return 0;
  }
  if (what == "load" && (rest.size() == 1 || rest.size() == 2)) {
    a = 0;
    if (rest.size() == 2 && !parse_number(rest[1], a)) return usage(err);
    if (a >= kBytes) return usage(err);
    const std::string path(rest[0]);
    std::vector<std::uint8_t> data;
    // The limit is the room left after the offset, so one byte more than that is enough to prove
    // below that the file does not fit.
    if (!read_file(path, kBytes - a, data)) {
      std::fprintf(err, "shelfsim flash load: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    if (data.size() > kBytes - a) {
      std::fprintf(err, "shelfsim flash load: %s does not fit between 0x%llx and the end of the flash\n",
                   path.c_str(), static_cast<unsigned long long>(a));
      return 1;
    }
    // Copies over the old bytes without the AND of program(), so no erase is needed first. Bytes
    // past the file's end keep their values.
    std::copy(data.begin(), data.end(), bytes().begin() + static_cast<std::ptrdiff_t>(a));
    return 0;
  }
  if (what == "erase" && (rest.size() == 1 || rest.size() == 2)) {
    b = 1;
    if (!parse_number(rest[0], a) || (rest.size() == 2 && !parse_number(rest[1], b))) return usage(err);
    // From 0xff0000 only 1 block fits. Dividing the room left, instead of multiplying b, keeps a
    // huge count from overflowing, and the product used below is then within the flash.
    if (a % kBlockBytes != 0 || a > kBytes || b > (kBytes - a) / kBlockBytes) {
      std::fprintf(err, "shelfsim flash erase: %llu block(s) from 0x%llx are not whole blocks inside the flash\n",
                   static_cast<unsigned long long>(b), static_cast<unsigned long long>(a));
      return 2;
    }
    std::fill_n(bytes().begin() + static_cast<std::ptrdiff_t>(a), b * kBlockBytes, std::uint8_t{0xff});
    return 0;
  }
  if ((what == "erase-fail" || what == "program-fail") && rest.size() <= 1) return arm(what, rest, err);
  return usage(err);
}

}  // namespace shelfsim
