// The tool's side of the boot flash: "shelfsim flash ...", the flash at a
// glance, its words, whole images in and out, and its faults.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/shelf.h"
#include "tool/cli.h"
#include "models/flash.h"
#include "tool/boot_view.h"
#include "tool/device_tool.h"
#include "tool/tool_commands.h"

namespace shelfsim::tool {

namespace {

// Used here just for display, as the code itself works in flash offsets. Adding it to an offset
// gives the bus address, so offset 0x080000 is 0x1f880000 on the bus. kNotes spells the same
// number out in its text, so the two have to change together.
constexpr std::uint32_t kBusBase = 0x1f800000;

// The flash layout the boot loader and the image copy share.
struct Region {
  // Inclusive, while end is exclusive, so show() prints end - 1 as the last address. Both must be
  // multiples of Flash::kBlockBytes, because show() divides their difference to count blocks and
  // walks the region in whole blocks.
  std::size_t start;
  std::size_t end;
  const char *name;
};
// The regions join without a gap, each start being the end before it, and cover the 16 MiB: 4 + 1
// + 3 + 56 + 8 + 64 + 120 = 256 blocks of 64 KiB. Moving a boundary means editing both neighbours.
constexpr std::array<Region, 7> kRegions{{
    {0x000000, 0x040000, "boot loader"},
    {0x040000, 0x050000, "parameter block"},
    {0x050000, 0x080000, "unused"},
    {0x080000, 0x400000, "bank 1, first part"},
    {0x400000, 0x480000, "reserved"},
    {0x480000, 0x880000, "bank 1, second part"},
    {0x880000, 0x1000000, "bank 2"},
}};

// NOR flash reads 0xff where it is erased, so a single other byte makes the range count as used.
// An empty span gives true.
bool is_erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xff; });
}

// What a boot parameter value selects, in words, e.g. "selects bank 2
// (boots from 0x880000); a bank copy goes to bank 1".
void describe_parameter(std::uint16_t value, std::span<char> out) {
  const char *selects = "";
  const char *copy_to = "bank 2";
  // The low two bits alone decide. 0x1232 ends in binary 10 and selects bank 2, while 0xffff gives
  // 3 and lands in the default case, with the remark about the erased word added below.
  switch (value & 3U) {
    case 0: selects = "selects the whole image area (boots from 0x080000)"; break;
    case 1: selects = "selects bank 1 (boots from 0x080000)"; break;
    case 2:
      selects = "selects bank 2 (boots from 0x880000)";
      copy_to = "bank 1";
      break;
    default: selects = "low bits 3, not bank 2: selects bank 1 (boots from 0x080000)"; break;
  }
  // snprintf cuts the text at out.size(), so a short buffer loses words but is not overrun. Both
  // callers pass 160 characters, enough for the longest combination, the one for 0xffff.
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
  // The selection's trial state, from the block's words 1 to 3.
  boot_choice choice{};
  const std::array<int, kBootRegions> kinds{};
  const auto words = boot_view::parameter_words(flash);
  FW_BootChoose(words.data(), kinds.data(), &choice);
  if (choice.on_trial) {
    std::fprintf(out, "  selection on trial: %u of %u attempts used%s (words 1-3: 0x%04x 0x%04x 0x%04x)\n",
                 static_cast<unsigned>(choice.attempts_used), static_cast<unsigned>(choice.attempts),
                 choice.attempts_used >= choice.attempts ? ", none left" : "", words[kBootWordConfirm], words[kBootWordAttemptsUsed], words[kBootWordAttempts]);
  } else {
    std::fprintf(out, "  selection confirmed (word 1: 0x%04x)\n", words[kBootWordConfirm]);
  }
  for (const Region &r : kRegions) {
    const std::size_t blocks = (r.end - r.start) / Flash::kBlockBytes;
    std::size_t used = 0;
    std::size_t last = 0;
    for (std::size_t b = r.start; b < r.end; b += Flash::kBlockBytes) {
      const auto block = flash.bytes().subspan(b, Flash::kBlockBytes);
      if (is_erased(block)) continue;
      ++used;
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
    if (text >= 4) std::fprintf(out, ", starts \"%.*s\"", static_cast<int>(text), first);
    std::fprintf(out, "\n");
  }
  shelf().faults().for_each(Node::kFlash, "erase-fail", [&](const Fault &f) {
    if (const auto block = f.option("block")) {
      std::fprintf(out, "  fault: an erase covering block %llu (0x%06llx) fails\n",
                   static_cast<unsigned long long>(*block),
                   static_cast<unsigned long long>(*block * Flash::kBlockBytes));
    } else {
      std::fprintf(out, "  fault: every erase fails\n");
    }
  });
  shelf().faults().for_each(Node::kFlash, "program-fail", [&](const Fault &f) {
    if (const auto word = f.option("word")) {
      std::fprintf(out, "  fault: a program covering word address 0x%llx (offset 0x%06llx) fails\n",
                   static_cast<unsigned long long>(*word),
                   static_cast<unsigned long long>(*word * 2));
    } else {
      std::fprintf(out, "  fault: every program fails\n");
    }
  });
  shelf().faults().for_each(Node::kFlash, "stuck", [&](const Fault &f) {
    const std::uint64_t word = f.option("word").value_or(0);
    std::fprintf(out, "  fault: bit %llu of the word at word address 0x%llx (offset 0x%06llx) is stuck at %llu\n",
                 static_cast<unsigned long long>(f.option("bit").value_or(0)), static_cast<unsigned long long>(word),
                 static_cast<unsigned long long>(word * 2),
                 static_cast<unsigned long long>(f.option("level").value_or(0)));
  });
}

namespace {

// A count checked against what fits in the flash.
std::uint64_t fitting(cli::Args &args, std::string_view what, const cli::Range &range) {
  // Checked here and not through args.number(), so that the refusal can say why the limit is where
  // it is. The limit follows from the offset read before: from 0xff0000, dump can take 0x10000
  // bytes and erase 1 block.
  const std::string_view text = args.word(what);
  const auto n = cli::in_range(text, range);
  // An earlier mistake keeps its own message, because args is then no longer ok. The 0 returned on
  // failure is a filler, so callers must see args.end() succeed before they use the count.
  if (args.ok() && !n) {
    args.bad_value(what, text, cli::describe(range) + " (more would run past the end of the flash)");
  }
  return n.value_or(0);
}

std::string hex(std::uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
  return text;
}

// What a region holds, as a phrase after the region's name: "is erased
// throughout", "holds a whole card image: ...". The CRC-32 shown is the
// payload's (kernel and initramfs), the one a card image header gives.
std::string holding(const Flash &flash, boot_view::Region region, const boot_image &image) {
  char text[256];
  switch (image.kind) {
    case kBootImageWhole:
      if (image.version == 2) {
        std::snprintf(text, sizeof text, "holds a whole card image: release \"%s\", %u bytes, payload CRC-32 0x%08x",
                      image.release, image.image_bytes, image.payload_crc32);
      } else {
        std::snprintf(text, sizeof text,
                      "holds a whole card image: no release (an MCI1 header), %u bytes, payload CRC-32 0x%08x",
                      image.image_bytes, image.payload_crc32);
      }
      return text;
    case kBootImageErased: return "is erased throughout";
    case kBootImageRaw: return "holds raw bytes, no card image";
    case kBootImageBadLengths:
      std::snprintf(text, sizeof text,
                    "holds a card image header whose lengths do not fit (kernel %u bytes, initramfs %u bytes)",
                    image.kernel_bytes, image.initramfs_bytes);
      return text;
    case kBootImageBroken: {
      // An image whose last bytes still read erased was cut short (a copy
      // that stopped); any other CRC-32 mismatch is a broken image.
      std::size_t programmed = image.image_bytes;
      while (programmed > image.header_bytes &&
             flash.bytes()[boot_view::offset(region, programmed - 1)] == 0xff) {
        --programmed;
      }
      if (programmed < image.image_bytes) {
        std::snprintf(text, sizeof text,
                      "holds a card image cut short: %u bytes long, erased from image byte 0x%zx on",
                      image.image_bytes, programmed);
      } else {
        std::snprintf(text, sizeof text,
                      "holds a broken card image: payload CRC-32 0x%08x, its header says 0x%08x",
                      image.payload_crc32, image.header_crc32);
      }
      return text;
    }
    case kBootImageTooLarge:
      std::snprintf(text, sizeof text,
                    "holds a card image whose initramfs unpacks to %u bytes, more than the card's %u MiB of RAM",
                    image.unpacked_bytes, kBootCardRamBytes >> 20);
      return text;
    default: break;
  }
  return "cannot be read";
}

// Why the selected region is passed over, in short (the region's own line
// gives the details).
std::string passed_over(const boot_choice &c) {
  switch (c.reason) {
    case kBootTrialSpent: return "is not confirmed after its " + std::to_string(c.attempts) + " attempts";
    case kBootImageErased: return "is erased throughout";
    case kBootImageRaw: return "holds no card image";
    case kBootImageBadLengths: return "holds a card image whose lengths do not fit";
    case kBootImageBroken: return "holds a broken card image";
    case kBootImageTooLarge: return "holds a card image too large for the card's RAM";
    default: break;
  }
  return "cannot be read";
}

// What the boot loader does with the parameter block as it is, and why:
// the line after the first.
std::string why(const boot_choice &c) {
  const char *selected = FW_BootRegionName(c.selected);
  const char *other = FW_BootRegionName(FW_BootOtherRegion(c.selected));
  char text[400];
  switch (c.why) {
    case kBootPlain: std::snprintf(text, sizeof text, "%s selected and confirmed: a plain boot", selected); break;
    case kBootTrial:
      std::snprintf(text, sizeof text,
                    "%s selected on trial: %u of %u attempts used; this boot is attempt %u, %u left after it",
                    selected, static_cast<unsigned>(c.attempts_used), static_cast<unsigned>(c.attempts),
                    static_cast<unsigned>(c.attempts_used + 1), static_cast<unsigned>(c.attempts_left));
      break;
    case kBootFallback:
      std::snprintf(text, sizeof text, "%s selected, but it %s: the boot loader falls back to %s", selected,
                    passed_over(c).c_str(), FW_BootRegionName(c.booted));
      break;
    case kBootLast:
      std::snprintf(text, sizeof text, "%s selected, but it %s, and %s holds nothing bootable: %s boots once more",
                    selected, passed_over(c).c_str(), other, selected);
      break;
    default:
      std::snprintf(text, sizeof text, "nothing to boot: neither %s (selected) nor %s holds a whole card image",
                    selected, other);
      break;
  }
  return text;
}

// What the boot loader would start now (boot_view::choose): the region it
// boots and why, what each region holds, and for each image file whether
// the region booted holds it whole (the selected one when nothing boots).
// Status 0 when the region looked at holds one of the images, or when
// something boots and no image was given; 1 when it holds none of them, or
// nothing boots and no image was given; 2 when a file cannot be read. A
// region that holds an image that is no card image (raw bytes, as tests and
// other images have them) so still answers for those bytes. An empty image is never whole: it tells nothing of what
// the region holds.
int boot(const Flash &flash, Args images, std::FILE *out, std::FILE *err) {
  const boot_view::Boot b = boot_view::choose(flash);
  const bool off = b.choice.booted == kBootRegionNone;
  const boot_view::Region region = boot_view::from_number(off ? b.choice.selected : b.choice.booted);
  const char *name = boot_view::name(region);
  std::fprintf(out, "boot parameter 0x%04x: the boot loader starts %s\n", flash.boot_parameter(),
               off ? "nothing: the card stays off" : name);
  std::fprintf(out, "%s\n", why(b.choice).c_str());
  // The whole image area only when selected: it overlaps both banks.
  for (const std::uint16_t n : {kBootRegionWhole, kBootRegionBank1, kBootRegionBank2}) {
    if (n == kBootRegionWhole && b.choice.selected != kBootRegionWhole) continue;
    const boot_view::Region r = boot_view::from_number(n);
    std::fprintf(out, "  %s %s\n", boot_view::name(r), holding(flash, r, b.images[n]).c_str());
  }
  const bool erased = b.images[boot_view::number(region)].kind == kBootImageErased;
  bool found = images.empty();
  for (std::string_view image : images) {
    const std::string path = cli::input_name(image);
    std::vector<std::uint8_t> data;
    std::string error;
    if (!cli::read_input(image, Flash::kBytes, data, error)) {
      std::fprintf(err, "shelfsim flash boot: %s\n", error.c_str());
      return 2;
    }
    const std::size_t at = data.empty() || erased ? 0 : boot_view::holds(flash, region, data);
    if (data.empty()) {
      std::fprintf(out, "%s: empty, so never whole\n", path.c_str());
    } else if (erased) {
      std::fprintf(out, "%s: not in %s, which is erased throughout\n", path.c_str(), name);
    } else if (at == boot_view::kWhole) {
      std::fprintf(out, "%s: whole in %s%s\n", path.c_str(), name, off ? ", which does not boot" : "");
      found = true;
    } else if (boot_view::offset(region, at) >= Flash::kBytes) {
      std::fprintf(out, "%s: does not fit in %s\n", path.c_str(), name);
    } else {
      std::fprintf(out, "%s: not in %s: differs from image byte 0x%zx (flash offset 0x%06zx) on\n",
                   path.c_str(), name, at, boot_view::offset(region, at));
    }
  }
  return found && (!off || !images.empty()) ? 0 : 1;
}

// "parameter [WORD]".
int parameter(Flash &flash, cli::Args &args, const Call &call) {
  // Taken before number() consumes the word, since it also decides whether anything is written.
  const bool set = !args.empty();
  const auto value = set ? args.number("WORD", cli::kWord16) : 0;
  // Nothing is written until the whole command has been checked, so an extra word after a good
  // value leaves the parameter as it was.
  if (!args.end()) return args.fail();
  if (set) flash.set_boot_parameter(static_cast<std::uint16_t>(value));
  char text[160];
  describe_parameter(flash.boot_parameter(), text);
  std::fprintf(call.out, "boot parameter 0x%04x: %s\n", flash.boot_parameter(), text);
  return 0;
}

// The flash size in 16-bit words, 0x800000. It bounds WORDS whatever the offset is; read_words()
// deals with the part past the end.
constexpr std::uint64_t kWords = Flash::kBytes / 2;

// "read OFFSET [WORDS]".
int read_words(Flash &flash, cli::Args &args, const Call &call) {
  // Kept for the error message, as number() consumes the word and gives back just its value.
  const std::string_view offset_text = args.peek();
  const auto offset = args.number("OFFSET", {0, Flash::kBytes - 2, cli::Radix::kHex});
  if (args.ok() && offset % 2 != 0) {
    args.bad_value("OFFSET", offset_text, "an even byte offset from 0x0 to 0xfffffe (the flash reads whole words)");
  }
  const auto count = args.ok() && !args.empty() ? args.number("WORDS", {0, kWords}) : 16;
  if (!args.end()) return args.fail();
  // Cuts the count at the end of the flash without refusing it: from 0xfffffc with the default 16,
  // (0x1000000 - 0xfffffc) / 2 = 2 words are printed and 14 are reported as not shown.
  const std::uint64_t shown = std::min<std::uint64_t>(count, (Flash::kBytes - offset) / 2);
  for (std::uint64_t i = 0; i < shown; ++i) {
    // Eight words to a line, led by the offset of the first: from 0x40000 the second line starts
    // at 0x040010. The newline goes before a line, so the last one is ended after the loop.
    if (i % 8 == 0) {
      std::fprintf(call.out, "%s0x%06llx:", i == 0 ? "" : "\n", static_cast<unsigned long long>(offset + 2 * i));
    }
    std::fprintf(call.out, " %04x", flash.word(offset + 2 * i));
  }
  if (shown > 0) std::fprintf(call.out, "\n");
  // The words that exist are printed by now, yet the command still ends as a failure, so a caller
  // can tell that the output is short.
  if (shown < count) {
    return args.failure(std::to_string(count - shown) + (count - shown == 1 ? " word" : " words") +
                        " past the end of the flash (0xffffff) not shown");
  }
  return 0;
}

// "dump FILE|- [OFFSET LENGTH]".
int dump(Flash &flash, cli::Args &args, const Call &) {
  const std::string_view path = args.word("FILE");
  std::uint64_t offset = 0;
  std::uint64_t length = Flash::kBytes;
  // LENGTH is read whenever OFFSET is given, and its limit depends on it, so the order of the two
  // calls matters. OFFSET may equal the flash size, which leaves 0 as the sole LENGTH.
  if (args.ok() && !args.empty()) {
    offset = args.number("OFFSET", {0, Flash::kBytes, cli::Radix::kHex});
    length = fitting(args, "LENGTH", {0, Flash::kBytes - offset, cli::Radix::kHex});
  }
  if (!args.end()) return args.fail();
  std::string error;
  if (!cli::write_output(path, flash.bytes().subspan(offset, length), error)) return args.failure(error);
  return 0;
}

// "load FILE|- [OFFSET]".
int load(Flash &flash, cli::Args &args, const Call &) {
  const std::string_view path = args.word("FILE");
  const auto offset = args.ok() && !args.empty() ? args.number("OFFSET", {0, Flash::kBytes - 1, cli::Radix::kHex}) : 0;
  if (!args.end()) return args.fail();
  std::vector<std::uint8_t> data;
  std::string error;
  if (!cli::read_input(path, Flash::kBytes - offset, data, error)) return args.failure(error);
  if (data.size() > Flash::kBytes - offset) {
    return args.failure(cli::input_name(path) + " does not fit between " + hex(offset) +
                        " and the end of the flash (0xffffff)");
  }
  std::copy(data.begin(), data.end(), flash.writable().begin() + static_cast<std::ptrdiff_t>(offset));
  return 0;
}

// "erase OFFSET [BLOCKS]".
int erase(Flash &flash, cli::Args &args, const Call &) {
  const std::string_view offset_text = args.peek();
  const auto offset = args.number("OFFSET", {0, Flash::kBytes - Flash::kBlockBytes, cli::Radix::kHex});
  if (args.ok() && offset % Flash::kBlockBytes != 0) {
    args.bad_value("OFFSET", offset_text, "the start of a 64 KiB block: a multiple of 0x10000 from 0x0 to 0xff0000");
  }
  const auto blocks =
      args.ok() && !args.empty() ? fitting(args, "BLOCKS", {1, (Flash::kBytes - offset) / Flash::kBlockBytes}) : 1;
  if (!args.end()) return args.fail();
  std::fill_n(flash.writable().begin() + static_cast<std::ptrdiff_t>(offset), blocks * Flash::kBlockBytes,
              std::uint8_t{0xff});
  return 0;
}

// "boot [IMAGE|-...]": image files; standard input can be read once only.
int boot_images(Flash &flash, cli::Args &args, const Call &call) {
  const auto images = args.rest();
  args.skip_rest();
  // Checked before the first file is opened, so a refused command prints nothing about any image.
  if (std::count(images.begin(), images.end(), std::string_view("-")) > 1) {
    args.refuse("'-' (standard input) named more than once: it can be read once only");
    return args.fail();
  }
  return boot(flash, images, call.out, call.err);
}

// "erase-fail", "program-fail", "stuck": the fault joins those already
// armed, checked as every fault is.
int fault(Flash &, cli::Args &args, const Call &call) {
  // Rebuilds the fault's text from the subcommand's word and its options, for example "flash stuck
  // word=0x10 bit=3 level=1". Because the kind comes from call.word, one function serves the three
  // fault rows of the table.
  std::string line = "flash " + std::string(call.word);
  for (const std::string_view option : args.rest()) line += " " + std::string(option);
  args.skip_rest();
  std::array<char, 512> error{};
  if (!shelf().add_fault(line, error)) {
    // The reason without the fault's own name, which the message gives.
    std::string_view reason(error.data());
    if (reason.starts_with(line.substr(0, line.find(' ', 6)) + ": ")) reason.remove_prefix(line.find(' ', 6) + 2);
    args.refuse(reason);
    return args.fail();
  }
  return 0;
}

constexpr Subcommand<Flash> kSubcommands[] = {
    {"parameter", "[WORD]", parameter, "the boot parameter and what it selects;\nwith WORD, set it first"},
    {"read", "OFFSET [WORDS]", read_words, "print words (16 by default) from an even\nbyte offset"},
    {"dump", "FILE|- [OFFSET LENGTH]", dump, "the flash, or LENGTH bytes of it, to a file"},
    {"load", "FILE|- [OFFSET]", load,
     "a file's bytes into the flash at a byte\noffset (0 by default), as an external\nprogrammer would"},
    {"erase", "OFFSET [BLOCKS]", erase, "erase 64 KiB blocks (1 by default)"},
    {"boot", "[IMAGE|-...]", boot_images,
     "what the boot loader would start and why,\nwhat each bank holds, and whether the\n"
     "region booted holds each image whole\n(status 1: none of them, or with no image\nnothing boots; "
     "2: an image cannot be read); '-' once at most"},
    {"erase-fail", "[block=N]", fault, "fault: an erase record covering block N\n(0 to 255) fails"},
    {"program-fail", "[word=N]", fault, "fault: a program record covering word\naddress N (0x0 to 0x7fffff) fails"},
    {"stuck", "word=N bit=B level=L", fault,
     "fault: bit B (0 to 15) of the word at word\naddress N holds L (0 or 1) whatever is\n"
     "programmed or erased there"},
};

// The lines after the rows.
constexpr std::string_view kNotes =
    "Offsets are byte offsets in the flash (bus address - 0x1f800000), 0x0 to 0xffffff.\n"
    "The faults are also armed as 'shelfsim fault flash erase-fail block=N' and so on;\n"
    "without block= or word= every record of that kind fails.\n";

constexpr DeviceCommands<Flash> kCommands{.device = "flash", .show = show, .show_help = "the flash at a glance",
                                          .rows = kSubcommands, .column = 48, .notes = kNotes,
                                          .names_subcommand = true};

}  // namespace

int command(Flash &flash, Args words, std::FILE *out, std::FILE *err) {
  return run(kCommands, flash, words, out, err);
}

}  // namespace shelfsim::tool
