// The tool's side of the boot flash: "shelfsim flash ...", the flash at a
// glance, its words, whole images in and out, and its faults.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "flash.h"
#include "tool.h"

namespace shelfsim::tool {

namespace {

// Shows the boot flash, moves words and images in and out of it, and arms its faults. command
// picks a branch by the first word and the number of words after it, checks numbers and ranges,
// and then works on flash.bytes() directly or calls a helper such as boot or arm. Offsets are
// counted in bytes from the start of the flash; this base is used only to print the bus address.
// Faults go to the shelf rather than the flash, and show reads them back from there. Status 0
// means done, while 1 and 2 tell kinds of failure apart, differently for boot than for the file
// commands.
constexpr std::uint32_t kBusBase = 0x1f800000;

// The flash layout the boot loader and the image copy share.
struct Region {
  std::size_t start;
  // Exclusive: the first byte after the region, which is why show prints end - 1.
  std::size_t end;
  const char *name;
};
// The regions adjoin, cover the 16 MiB without a gap and start on 64 KiB boundaries; show walks
// them in whole blocks and depends on that. Bank 1 lies in two parts around the reserved area, 56
// and 64 blocks, which together equal the 120 blocks of bank 2.
constexpr std::array<Region, 7> kRegions{{
    {0x000000, 0x040000, "boot loader"},
    {0x040000, 0x050000, "parameter block"},
    {0x050000, 0x080000, "unused"},
    {0x080000, 0x400000, "bank 1, first part"},
    {0x400000, 0x480000, "reserved"},
    {0x480000, 0x880000, "bank 1, second part"},
    {0x880000, 0x1000000, "bank 2"},
}};

bool is_erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xff; });
}

// What a boot parameter value selects, in words, e.g. "selects bank 2
// (boots from 0x880000); a bank copy goes to bank 1".
void describe_parameter(std::uint16_t value, std::span<char> out) {
  const char *selects = "";
  const char *copy_to = "bank 2";
  // Only the low two bits choose. An erased word, 0xffff, gives 3 and so falls to the default,
  // bank 1, with the remark about erasure added below.
  switch (value & 3U) {
    case 0: selects = "selects the whole image area (boots from 0x080000)"; break;
    case 1: selects = "selects bank 1 (boots from 0x080000)"; break;
    case 2:
      selects = "selects bank 2 (boots from 0x880000)";
      copy_to = "bank 1";
      break;
    default: selects = "low bits 3, not bank 2: selects bank 1 (boots from 0x080000)"; break;
  }
  // snprintf cuts the text to the buffer; the longest wording is about 110 characters, and both
  // callers pass 160.
  std::snprintf(out.data(), out.size(), "%s%s; a bank copy goes to %s", selects,
                value == 0xffff ? ", the word is erased" : "", copy_to);
}

}  // namespace

void show(Flash &flash, std::FILE *out) {
  char parameter[160];
  describe_parameter(flash.boot_parameter(), parameter);
  std::fprintf(out,
               "Flash: 16 MiB NOR at bus address 0x%08x (node offset 0x%08llx), %zu blocks of 64 KiB\n"
               "  boot parameter 0x%04x at 0x%06zx: %s\n",
               kBusBase, static_cast<unsigned long long>(Flash::kSeekBase), Flash::kBlocks,
               flash.boot_parameter(), Flash::kParameterOffset, parameter);
  for (const Region &r : kRegions) {
    const std::size_t blocks = (r.end - r.start) / Flash::kBlockBytes;
    std::size_t used = 0;
    std::size_t last = 0;
    // Blocks are visited upwards, so last ends up in the highest block that holds data.
    for (std::size_t b = r.start; b < r.end; b += Flash::kBlockBytes) {
      const auto block = flash.bytes().subspan(b, Flash::kBlockBytes);
      if (is_erased(block)) continue;
      ++used;
      // Searches backwards for the last byte that is not 0xff. There is one, since the block has
      // just been found not erased. The test i-- > 0 lets the unsigned index reach 0 without
      // wrapping.
      for (std::size_t i = Flash::kBlockBytes; i-- > 0;) {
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
    const std::uint8_t *first = flash.bytes().data() + r.start;
    std::size_t text = 0;
    while (text < 32 && first[text] >= 0x20 && first[text] < 0x7f) ++text;
    // Fewer than four printable bytes are taken for chance and not shown. The precision in %.*s is
    // needed because flash contents carry no terminating NUL.
    if (text >= 4) std::fprintf(out, ", starts \"%.*s\"", static_cast<int>(text), first);
    std::fprintf(out, "\n");
  }
  shelf().faults().for_each(Node::kFlash, "erase-fail", [&](const Fault &f) {
    if (const auto block = f.option("block")) {
      // The option is a block number; multiplied by the block size it gives the offset, so block 4
      // is 0x040000.
      std::fprintf(out, "  fault: an erase covering block %llu (0x%06llx) fails\n",
                   static_cast<unsigned long long>(*block),
                   static_cast<unsigned long long>(*block * Flash::kBlockBytes));
    } else {
      std::fprintf(out, "  fault: every erase fails\n");
    }
  });
  shelf().faults().for_each(Node::kFlash, "program-fail", [&](const Fault &f) {
    if (const auto word = f.option("word")) {
      // Word addresses count 16-bit words, so the byte offset is twice the address: word 0x20000
      // is offset 0x040000.
      std::fprintf(out, "  fault: a program covering word address 0x%llx (offset 0x%06llx) fails\n",
                   static_cast<unsigned long long>(*word),
                   static_cast<unsigned long long>(*word * 2));
    } else {
      std::fprintf(out, "  fault: every program fails\n");
    }
  });
}

namespace {

// write may take less than it was offered, so the loop moves on by what was taken. A result of 0
// counts as failure, which also keeps the loop from running forever.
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
  // The extra byte lets a caller tell a file that just fits from one that is too long. With a
  // limit of 65536, a file of 70000 bytes comes back as 65537, which is over the limit, without
  // being read to its end.
  out.assign(limit + 1, 0);
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const ssize_t n = real::read(fd, out.data() + got, out.size() - got);
    if (n < 0) ok = false;
    // 0 is the end of the file and leaves ok true; a negative result has already cleared it. Short
    // reads simply go round again.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  real::close(fd);
  out.resize(got);
  return ok;
}

// Arms an erase-fail or program-fail fault beside those already armed.
int arm(std::string_view kind, Args options, std::FILE *err) {
  const std::string_view key = kind == "erase-fail" ? "block" : "word";
  std::string line = "flash " + std::string(kind);
  for (std::string_view option : options) {
    std::uint64_t n = 0;
    // The number is parsed only to check it. The option goes into the fault line as the user typed
    // it, giving for example "flash erase-fail block=3".
    if (!option.starts_with(std::string(key) + "=") || !parse_number(option.substr(key.size() + 1), n)) {
      std::fprintf(err, "shelfsim flash %.*s: takes only %.*s=<n>\n", static_cast<int>(kind.size()),
                   kind.data(), static_cast<int>(key.size()), key.data());
      return 2;
    }
    line += " " + std::string(option);
  }
  // The new fault joins those already armed.
  char error[160] = {};
  if (!shelf().add_fault(line, error)) {
    std::fprintf(err, "shelfsim: %s\n", error);
    return 2;
  }
  return 0;
}

// What the boot loader would start: the region the boot parameter selects,
// and for each image file whether that region holds it whole. Status 0 when
// it holds one of them (or none was given), 1 when it holds none, 2 when a
// file cannot be read.
int boot(const Flash &flash, Args images, std::FILE *out, std::FILE *err) {
  const Flash::BootRegion region = flash.boot_region();
  const char *name = Flash::region_name(region);
  std::fprintf(out, "boot parameter 0x%04x: the boot loader starts %s\n", flash.boot_parameter(), name);
  // With no images there is nothing to miss, so the status is 0.
  bool found = images.empty();
  for (std::string_view image : images) {
    const std::string path(image);
    std::vector<std::uint8_t> data;
    if (!read_file(path, Flash::kBytes, data)) {
      std::fprintf(err, "shelfsim flash boot: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      // Stops at the first unreadable file; the lines printed for earlier images stand. Status 2
      // keeps this apart from 1, which answers that no image was found.
      return 2;
    }
    const std::size_t at = flash.holds(region, data);
    if (at == Flash::kWhole) {
      std::fprintf(out, "%s: whole in %s\n", path.c_str(), name);
      found = true;
    } else if (Flash::region_offset(region, at) >= Flash::kBytes) {
      std::fprintf(out, "%s: does not fit in %s\n", path.c_str(), name);
    } else {
      std::fprintf(out, "%s: not in %s: differs from image byte 0x%zx (flash offset 0x%06zx) on\n",
                   path.c_str(), name, at, Flash::region_offset(region, at));
    }
  }
  return found ? 0 : 1;
}

}  // namespace

int command(Flash &flash, Args args, std::FILE *out, std::FILE *err) {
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
                 "       shelfsim flash boot [<image>...]   what the boot loader would start: the region\n"
                 "                                          the boot parameter selects and whether it\n"
                 "                                          holds each image whole (status 1: none)\n"
                 "       shelfsim flash erase-fail [block=<n>]\n"
                 "                                          fault: an erase record covering block n fails\n"
                 "       shelfsim flash program-fail [word=<n>]\n"
                 "                                          fault: a program record covering word address\n"
                 "                                          n fails\n"
                 "Offsets are byte offsets in the flash (bus address - 0x1f800000). The faults are\n"
                 "also armed as 'shelfsim fault flash erase-fail block=<n>' and so on; without\n"
                 "block= or word= every record of that kind fails.\n");
    // Usage that was asked for goes to out and is a success; usage after a mistake goes to err and
    // returns 2.
    return to == out ? 0 : 2;
  };
  const std::string_view what = args.empty() ? "show" : args[0];
  // subspan(1) needs at least one element, so an empty list is passed on as it is.
  const auto rest = args.empty() ? args : args.subspan(1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (what == "show" && rest.empty()) {
    show(flash, out);
    return 0;
  }
  if (what == "help" || what == "--help") return usage(out);
  if (what == "parameter" && rest.size() <= 1) {
    if (rest.size() == 1) {
      // Checked before the cast, which would otherwise turn 0x10001 into 1.
      if (!parse_number(rest[0], a) || a > 0xffff) return usage(err);
      flash.set_boot_parameter(static_cast<std::uint16_t>(a));
    }
    char text[160];
    describe_parameter(flash.boot_parameter(), text);
    std::fprintf(out, "boot parameter 0x%04x: %s\n", flash.boot_parameter(), text);
    return 0;
  }
  if (what == "read" && (rest.size() == 1 || rest.size() == 2)) {
    b = 16;
    // The offset must be even because the flash is read in 16-bit words.
    if (!parse_number(rest[0], a) || a % 2 != 0 || a >= Flash::kBytes ||
        (rest.size() == 2 && !parse_number(rest[1], b))) {
      return usage(err);
    }
    // A count that runs past the end is shortened, not refused: from 0xfffffe the default 16
    // becomes 1.
    b = std::min<std::uint64_t>(b, (Flash::kBytes - a) / 2);
    for (std::uint64_t i = 0; i < b; ++i) {
      if (i % 8 == 0) std::fprintf(out, "%s0x%06llx:", i == 0 ? "" : "\n", static_cast<unsigned long long>(a + 2 * i));
      std::fprintf(out, " %04x", flash.word(a + 2 * i));
    }
    std::fprintf(out, "\n");
    return 0;
  }
  if (what == "dump" && (rest.size() == 1 || rest.size() == 3)) {
    a = 0;
    b = Flash::kBytes;
    if (rest.size() == 3 && (!parse_number(rest[1], a) || !parse_number(rest[2], b))) return usage(err);
    // Comparing b with the room left, after a is known to be in range, avoids the sum a + b, which
    // could wrap in 64 bits.
    if (a > Flash::kBytes || b > Flash::kBytes - a) {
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
    // The bytes go straight to the descriptor, so text still buffered in out has to leave first or
    // it could appear after them when the dump goes to standard output.
    std::fflush(out);
    const bool ok = write_all(fd, flash.bytes().data() + a, b);
    // Descriptor 1 belongs to the process, not to this command, and stays open.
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
    if (a >= Flash::kBytes) return usage(err);
    const std::string path(rest[0]);
    std::vector<std::uint8_t> data;
    if (!read_file(path, Flash::kBytes - a, data)) {
      std::fprintf(err, "shelfsim flash load: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    // read_file stops one byte past the room left, so this catches any longer file. It comes
    // before the copy, so a file that does not fit changes nothing.
    if (data.size() > Flash::kBytes - a) {
      std::fprintf(err, "shelfsim flash load: %s does not fit between 0x%llx and the end of the flash\n",
                   path.c_str(), static_cast<unsigned long long>(a));
      return 1;
    }
    // A plain overwrite: unlike programming NOR flash, it can turn 0 bits into 1, so no erase is
    // needed first. Bytes beyond the file's length keep their contents.
    std::copy(data.begin(), data.end(), flash.bytes().begin() + static_cast<std::ptrdiff_t>(a));
    return 0;
  }
  if (what == "erase" && (rest.size() == 1 || rest.size() == 2)) {
    b = 1;
    if (!parse_number(rest[0], a) || (rest.size() == 2 && !parse_number(rest[1], b))) return usage(err);
    // The room is divided into blocks instead of multiplying b, which could overflow. From
    // 0xff0000 one block is left, so a count of 2 is refused.
    if (a % Flash::kBlockBytes != 0 || a > Flash::kBytes || b > (Flash::kBytes - a) / Flash::kBlockBytes) {
      std::fprintf(err, "shelfsim flash erase: %llu block(s) from 0x%llx are not whole blocks inside the flash\n",
                   static_cast<unsigned long long>(b), static_cast<unsigned long long>(a));
      return 2;
    }
    std::fill_n(flash.bytes().begin() + static_cast<std::ptrdiff_t>(a), b * Flash::kBlockBytes, std::uint8_t{0xff});
    return 0;
  }
  if (what == "boot") return boot(flash, rest, out, err);
  // At most one option reaches arm; without one the fault has no block or word to narrow it.
  if ((what == "erase-fail" || what == "program-fail") && rest.size() <= 1) return arm(what, rest, err);
  return usage(err);
}

}  // namespace shelfsim::tool
