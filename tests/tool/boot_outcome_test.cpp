// What the boot loader boots, as a table: the selected region and what it
// holds, the other bank's state, and the parameter block's trial state, on
// a shelf in-process (boot_view::choose, the boot loader's one line and the
// attempt it marks), then a few of the same through `shelfsim flash boot` as
// a process. The card images are small synthetic ones: a patterned kernel
// and a real gzip stream of a few bytes, whose trailer is forged where an
// initramfs must unpack to more than the card's RAM.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "FW_boot_api.h"
#include "boot_view.h"
#include "flash.h"
#include "flash_images.h"
#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using shelfsim::Flash;
using testing_support::Bytes;
using testing_support::ShelfTest;
namespace boot_view = shelfsim::boot_view;
using Region = boot_view::Region;

// What a region is given to hold.
enum class Holds { kErased, kWhole, kWholeV1, kRaw, kBrokenCrc, kCutShort, kBadLengths, kTooLarge, kRamSized };

const Bytes kInitramfs = {'0', '7', '0', '7', '0', '1', ' ', 'c', 'a', 'r', 'd', '\n'};

Bytes contents(Holds holds, std::uint32_t seed) {
  const Bytes kernel = testing_support::pattern(3000 + seed, seed, true);
  switch (holds) {
    case Holds::kErased: return {};
    case Holds::kWhole: return testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs), "rel");
    case Holds::kWholeV1: return testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs), nullptr);
    case Holds::kRaw: return testing_support::pattern(5000, seed, true);
    case Holds::kBrokenCrc: {
      Bytes image = testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs), "rel");
      image[48 + 100] ^= 0x10;  // a kernel byte
      return image;
    }
    case Holds::kCutShort: {
      // A copy that stopped: the image's bytes from 2000 on still erased.
      Bytes image = testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs), "rel");
      std::fill(image.begin() + 2000, image.end(), std::uint8_t{0xff});
      return image;
    }
    case Holds::kBadLengths: {
      // The kernel's length runs past the end of any region.
      Bytes image = testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs), "rel");
      image[4] = 0x01;
      return image;
    }
    case Holds::kTooLarge:
      return testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs, (128u << 20) + 1), "rel");
    case Holds::kRamSized:
      return testing_support::card_image(kernel, testing_support::gzip_stored(kInitramfs, 128u << 20), "rel");
  }
  return {};
}

// The parameter block's words 1 to 3.
struct Block {
  std::uint16_t confirm;
  std::uint16_t used;
  std::uint16_t allowed;
};
constexpr Block kPlain{0x0000, 0xffff, 0xffff};
constexpr Block kErasedBlock{0xffff, 0xffff, 0xffff};  // on trial, 3 attempts, none used
constexpr Block kTrialTwoUsed{0xffff, 0xfffc, 0xffff};
constexpr Block kTrialSpent{0xffff, 0xfff8, 0xffff};
constexpr Block kTrialOneOfFive{0xffff, 0xfffe, 0x0005};
constexpr Block kTrialZeroAllowed{0xffff, 0xffff, 0x0000};  // counts as one
constexpr Block kTrialHigherBitCleared{0xffff, 0xfff7, 0xffff};

void set_block(std::uint16_t parameter, const Block &block) {
  Flash &flash = shelfsim::models().flash;
  flash.set_word(Flash::kParameterOffset, parameter);
  flash.set_word(Flash::kParameterOffset + 2, block.confirm);
  flash.set_word(Flash::kParameterOffset + 4, block.used);
  flash.set_word(Flash::kParameterOffset + 6, block.allowed);
}

// The image area erased, then selected's contents in the region the
// parameter selects and other's in the other bank.
void lay_out(std::uint16_t parameter, Holds selected, Holds other) {
  auto bytes = shelfsim::models().flash.writable();
  std::fill(bytes.begin() + 0x80000, bytes.end(), std::uint8_t{0xff});
  const Region region = boot_view::region(parameter);
  testing_support::put_image(region, contents(selected, 1));
  const Region other_bank = region == Region::kBank2 ? Region::kBank1 : Region::kBank2;
  testing_support::put_image(other_bank, contents(other, 2));
}

struct Row {
  const char *name;
  std::uint16_t parameter;
  Holds selected;
  Holds other;
  Block block;
  std::uint16_t booted;
  const char *line;
  std::uint16_t used_after;  // word 2 after the boot
};

constexpr std::uint16_t kNone = kBootRegionNone;

const Row kRows[] = {
    // The selected region holds a whole card image.
    {"Bank1Plain", 0x0001, Holds::kWhole, Holds::kErased, kPlain, 1, "", 0xffff},
    {"Bank1Mci1Plain", 0x0001, Holds::kWholeV1, Holds::kWhole, kPlain, 1, "", 0xffff},
    {"Bank2PlainBank1Raw", 0x0002, Holds::kWhole, Holds::kRaw, kPlain, 2, "", 0xffff},
    {"ErasedBlockBank1OnTrial", 0xffff, Holds::kWhole, Holds::kWhole, kErasedBlock, 1,
     "boot loader: bank 1 on trial, attempt 1 of 3", 0xfffe},
    {"Bank2TrialLastAttempt", 0x0002, Holds::kWhole, Holds::kWhole, kTrialTwoUsed, 2,
     "boot loader: bank 2 on trial, attempt 3 of 3", 0xfff8},
    {"Bank1TrialOfFive", 0x0001, Holds::kWhole, Holds::kErased, kTrialOneOfFive, 1,
     "boot loader: bank 1 on trial, attempt 2 of 5", 0xfffc},
    {"LowBits3TrialZeroAllowedCountsOne", 0x0003, Holds::kWhole, Holds::kErased, kTrialZeroAllowed, 1,
     "boot loader: bank 1 on trial, attempt 1 of 1", 0xfffe},
    {"TrialClearsTheLowestSetBit", 0x0001, Holds::kWhole, Holds::kErased, kTrialHigherBitCleared, 1,
     "boot loader: bank 1 on trial, attempt 2 of 3", 0xfff6},
    {"RamSizedInitramfsBoots", 0x0002, Holds::kRamSized, Holds::kErased, kPlain, 2, "", 0xffff},
    {"WholeAreaPlain", 0x0000, Holds::kWhole, Holds::kErased, kPlain, 0, "", 0xffff},
    {"WholeAreaTrial", 0xfff0, Holds::kWhole, Holds::kErased, kErasedBlock, 0,
     "boot loader: the whole image area on trial, attempt 1 of 3", 0xfffe},
    // A spent trial: the other bank when it boots, else the selected once more.
    {"Bank2SpentFallsBack", 0x0002, Holds::kWhole, Holds::kWhole, kTrialSpent, 1,
     "boot loader: bank 2: not confirmed after 3 attempts; booting bank 1", 0xfff8},
    {"Bank2SpentBank1ErasedLast", 0x0002, Holds::kWhole, Holds::kErased, kTrialSpent, 2,
     "boot loader: bank 2: not confirmed after 3 attempts, but bank 1 holds no bootable image; booting bank 2",
     0xfff8},
    {"Bank1SpentBank2BrokenLast", 0x0001, Holds::kWhole, Holds::kBrokenCrc, kTrialSpent, 1,
     "boot loader: bank 1: not confirmed after 3 attempts, but bank 2 holds no bootable image; booting bank 1",
     0xfff8},
    // The selected region holds nothing bootable: the other bank, never
    // counted as an attempt of the selected one.
    {"Bank2ErasedFallsBack", 0x0002, Holds::kErased, Holds::kWhole, kPlain, 1,
     "boot loader: bank 2: erased throughout; booting bank 1", 0xffff},
    {"Bank2ErasedOnTrialFallsBackUncounted", 0x0002, Holds::kErased, Holds::kWhole, kErasedBlock, 1,
     "boot loader: bank 2: erased throughout; booting bank 1", 0xffff},
    {"Bank1BrokenCrc", 0x0001, Holds::kBrokenCrc, Holds::kWhole, kPlain, 2,
     "boot loader: bank 1: a broken card image (its CRC-32 differs from its header's); booting bank 2", 0xffff},
    {"Bank2CutShort", 0x0002, Holds::kCutShort, Holds::kWhole, kErasedBlock, 1,
     "boot loader: bank 2: a broken card image (its CRC-32 differs from its header's); booting bank 1", 0xffff},
    {"Bank1BadLengths", 0x0001, Holds::kBadLengths, Holds::kWhole, kTrialOneOfFive, 2,
     "boot loader: bank 1: a card image header with lengths that do not fit; booting bank 2", 0xfffe},
    {"Bank1InitramfsTooLarge", 0x0001, Holds::kTooLarge, Holds::kWholeV1, kErasedBlock, 2,
     "boot loader: bank 1: an initramfs that unpacks to more than the card's RAM; booting bank 2", 0xffff},
    {"Bank2RawFallsBack", 0x0002, Holds::kRaw, Holds::kWhole, kPlain, 1,
     "boot loader: bank 2: no card image there; booting bank 1", 0xffff},
    {"WholeAreaRawFallsBackToBank2", 0x0000, Holds::kRaw, Holds::kWhole, kPlain, 2,
     "boot loader: the whole image area: no card image there; booting bank 2", 0xffff},
    // Neither holds a whole card image: the card stays off.
    {"Bank1RawBank2Erased", 0x0001, Holds::kRaw, Holds::kErased, kPlain, kNone,
     "boot loader: no bootable image in bank 1 (no card image there) nor in bank 2 (erased throughout); the card "
     "stays off",
     0xffff},
    {"BothBroken", 0x0002, Holds::kBrokenCrc, Holds::kBadLengths, kErasedBlock, kNone,
     "boot loader: no bootable image in bank 2 (a broken card image (its CRC-32 differs from its header's)) nor in "
     "bank 1 (a card image header with lengths that do not fit); the card stays off",
     0xffff},
    {"BothErased", 0x0001, Holds::kErased, Holds::kErased, kTrialSpent, kNone,
     "boot loader: no bootable image in bank 1 (erased throughout) nor in bank 2 (erased throughout); the card stays "
     "off",
     0xfff8},
};

class BootOutcome : public ShelfTest, public ::testing::WithParamInterface<Row> {};

TEST_P(BootOutcome, BootsTheRegionSaysItsLineAndMarksTheAttempt) {
  const Row &row = GetParam();
  lay_out(row.parameter, row.selected, row.other);
  set_block(row.parameter, row.block);
  Flash &flash = models().flash;
  const Bytes before(flash.bytes().begin(), flash.bytes().end());

  const boot_view::Boot boot = boot_view::choose(flash);
  EXPECT_EQ(boot.choice.booted, row.booted);
  char line[256];
  FW_BootLine(&boot.choice, line, sizeof line);
  EXPECT_EQ(std::string(line), row.line);

  boot_view::mark_attempt(flash, boot.choice);
  EXPECT_EQ(flash.word(Flash::kParameterOffset + 4), row.used_after);
  // The boot loader writes nothing but the attempts word.
  Bytes after(flash.bytes().begin(), flash.bytes().end());
  after[Flash::kParameterOffset + 4] = before[Flash::kParameterOffset + 4];
  after[Flash::kParameterOffset + 5] = before[Flash::kParameterOffset + 5];
  EXPECT_TRUE(after == before);
}

INSTANTIATE_TEST_SUITE_P(Table, BootOutcome, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

using BootSequence = ShelfTest;

// An image on trial that never confirms: its attempts, then the other bank
// for good; confirmed after its second attempt instead, it boots plainly
// from then on and counts no more.
TEST_F(BootSequence, ATrialNeverConfirmedGoesBackAfterItsAttempts) {
  Flash &flash = models().flash;
  const auto boots = [&](int n) {
    std::string seen;
    for (int i = 0; i < n; ++i) {
      const boot_choice choice = boot_view::choose(flash).choice;
      seen += std::to_string(choice.booted) + FW_BootWhyWord(choice.why)[0] + std::to_string(choice.attempts_left) +
              " ";
      boot_view::mark_attempt(flash, choice);
    }
    return seen;
  };
  lay_out(0x0002, Holds::kWhole, Holds::kWhole);
  set_block(0x0002, kErasedBlock);
  EXPECT_EQ(boots(5), "2t2 2t1 2t0 1f0 1f0 ");

  set_block(0x0002, kErasedBlock);
  EXPECT_EQ(boots(2), "2t2 2t1 ");
  flash.set_word(Flash::kParameterOffset + 2, static_cast<std::uint16_t>(flash.word(Flash::kParameterOffset + 2) &
                                                                          kBootConfirmed));
  EXPECT_EQ(boots(3), "2p0 2p0 2p0 ");
  EXPECT_EQ(flash.word(Flash::kParameterOffset + 4), 0xfffc);
}

// The payload CRC-32 a card image's header gives, as `shelfsim flash boot`
// prints it.
std::string crc(const Bytes &image) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", image[12], image[13], image[14], image[15]);
  return text;
}

// A few rows through `shelfsim flash boot` as a user runs it: the first line
// names the region booted, the next says why, and the status says whether
// it holds the image given.
TEST_F(BootSequence, ShelfsimFlashBootSaysTheSame) {
  const std::string path = testing_support::state_dir() + "/new.img";
  const struct {
    const char *name;
    std::uint16_t parameter;
    Holds selected;
    Holds other;
    Block block;
    int status;
    std::vector<std::string> first;  // the output's first lines
    std::string image_line;          // the image file's line, after the regions'
  } cases[] = {
      {"Trial", 0x0002, Holds::kWhole, Holds::kWhole, kTrialOneOfFive, 0,
       {"boot parameter 0x0002: the boot loader starts bank 2",
        "bank 2 selected on trial: 1 of 5 attempts used; this boot is attempt 2, 3 left after it"},
       ": whole in bank 2"},
      {"SpentFallsBack", 0x0002, Holds::kWhole, Holds::kWhole, kTrialSpent, 1,
       {"boot parameter 0x0002: the boot loader starts bank 1",
        "bank 2 selected, but it is not confirmed after its 3 attempts: the boot loader falls back to bank 1"},
       ": not in bank 1: differs from image byte 0x7 (flash offset 0x080007) on"},
      {"Last", 0x0002, Holds::kWhole, Holds::kTooLarge, kTrialSpent, 0,
       {"boot parameter 0x0002: the boot loader starts bank 2",
        "bank 2 selected, but it is not confirmed after its 3 attempts, and bank 1 holds nothing bootable: bank 2 "
        "boots once more"},
       ": whole in bank 2"},
      {"BrokenFallsBack", 0x0001, Holds::kBrokenCrc, Holds::kWhole, kPlain, 1,
       {"boot parameter 0x0001: the boot loader starts bank 2",
        "bank 1 selected, but it holds a broken card image: the boot loader falls back to bank 2"},
       ": not in bank 2: differs from image byte 0x7 (flash offset 0x880007) on"},
      {"CutShortFallsBack", 0x0002, Holds::kCutShort, Holds::kWhole, kErasedBlock, 1,
       {"boot parameter 0x0002: the boot loader starts bank 1",
        "bank 2 selected, but it holds a broken card image: the boot loader falls back to bank 1",
        "  bank 1 holds a whole card image: release \"rel\", 3085 bytes, payload CRC-32 0x" + crc(contents(Holds::kWhole, 2)),
        "  bank 2 holds a card image cut short: 3084 bytes long, erased from image byte 0x7d0 on"},
       ": not in bank 1: differs from image byte 0x7 (flash offset 0x080007) on"},
      {"Off", 0x0001, Holds::kRaw, Holds::kErased, kPlain, 1,
       {"boot parameter 0x0001: the boot loader starts nothing: the card stays off",
        "nothing to boot: neither bank 1 (selected) nor bank 2 holds a whole card image",
        "  bank 1 holds raw bytes, no card image", "  bank 2 is erased throughout"},
       ": not in bank 1: differs from image byte 0x0 (flash offset 0x080000) on"},
  };
  // The image asked about is the selected region's whole card image.
  const Bytes image = contents(Holds::kWhole, 1);
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(c.parameter, c.selected, c.other);
    set_block(c.parameter, c.block);
    const tool_test::ToolRun r = tool_test::shelfsim({"flash", "boot", path});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> lines = tool_test::lines(r.out);
    ASSERT_GE(lines.size(), c.first.size() + 1) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first);
    EXPECT_EQ(lines.back(), path + c.image_line);
    // Looking marks no attempt.
    EXPECT_EQ(models().flash.word(Flash::kParameterOffset + 4), c.block.used);
  }
}

}  // namespace

namespace {

// Raw bytes boot nothing, yet `shelfsim flash boot IMAGE` still answers for
// them: the selected region holds those bytes whole (status 0), and the
// first lines say that the card stays off.
TEST_F(BootSequence, RawBytesBootNothingButAreStillFoundWhole) {
  const std::string path = testing_support::state_dir() + "/raw.img";
  lay_out(0x0002, Holds::kRaw, Holds::kRaw);
  set_block(0x0002, kPlain);
  const Bytes raw = contents(Holds::kRaw, 1);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(raw.data(), 1, raw.size(), f), raw.size());
  std::fclose(f);
  tool_test::ToolRun r = tool_test::shelfsim({"flash", "boot", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = tool_test::lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "boot parameter 0x0002: the boot loader starts nothing: the card stays off");
  EXPECT_EQ(lines.back(), path + ": whole in bank 2, which does not boot");
  // Asked nothing, the same shelf answers that nothing boots.
  r = tool_test::shelfsim({"flash", "boot"});
  EXPECT_EQ(r.status, 1) << r.out;
}

}  // namespace
