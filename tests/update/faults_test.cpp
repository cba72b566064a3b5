// morvin_update against the flash's faults: whatever fails, the bank
// selected before stays selected, and the message says what and where.
#include <string>
#include <vector>

#include "update_support.h"

namespace update_test {
namespace {

using Outcome = testing_support::Run;

// An install of a three-chunk image from bank 1 selected into bank 2 makes
// these flash accesses: 1 the boot parameter read, 2 the erase of bank 2,
// then a program record and a read back per chunk (3 and 4, 5 and 6, 7 and
// 8), 9 the parameter block's erase, 10 its program, 11 the read back.
struct FaultCase {
  const char *name;
  std::vector<std::string> faults;
  // The word IMAGE in it stands for the path of the image file, known only once the test has
  // written it.
  std::string message;  // standard error holds it
  // The raw word, which may differ from 1 although bank 1 is still what boots: 0xffff counts as
  // bank 1 too.
  std::uint16_t parameter_after;
};

// Three chunks of 0x2000 bytes, so the second starts at image byte 0x2000, flash offset 0x882000
// in bank 2, and the third at 0x4000, flash offset 0x884000.
constexpr std::size_t kImageBytes = 3 * 8192;
// It lies in the second chunk, at flash offset 0x880000 + 0x2345 = 0x882345. With every bit 0
// there, a cell stuck at 1 is sure to show up in the compare.
constexpr std::size_t kZeroByte = 0x2345;  // the image holds 0x00 there

class InstallFault : public UpdateTest, public ::testing::WithParamInterface<FaultCase> {};

// Each case installs into bank 2 with one fault armed and expects status 1, the message, and bank
// 1 both selected and unchanged byte for byte. The old image has another length and pattern than
// the new one, so a write into the wrong bank would be seen.
TEST_P(InstallFault, KeepsTheOldSelection) {
  const FaultCase &c = GetParam();
  const Bytes old_image = pattern(0x2001, 0x11);
  Bytes image = pattern(kImageBytes, 0xa5);
  image[kZeroByte] = 0x00;
  prepare(1, old_image);
  const std::string path = file(image);
  // Armed after the shelf and the file are ready, so that the at= counts refer to the accesses of
  // the install alone.
  arm(c.faults);
  const Outcome r = update({"install", path, "-q", "--raw"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string message = c.message;
  // The search starts again from the front after each replacement, so the path itself must not
  // contain IMAGE.
  for (std::size_t at; (at = message.find("IMAGE")) != std::string::npos;) message.replace(at, 5, path);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(flash().boot_parameter(), c.parameter_after);
  // Checked besides the raw word, because the boot loader's reading of it decides which bank
  // starts.
  EXPECT_EQ(boot_view::selected(flash()), Region::kBank1);
  EXPECT_TRUE(holds(Region::kBank1, old_image));
  EXPECT_EQ(testing_support::unclosed_access(testing_support::node_accesses(trace())), "");
}

// The closing line when an install fails before it touches the parameter block, so the parameter
// is still the 1 set at the start.
const std::string kKept = "install: nothing selected: bank 1 stays selected (boot parameter 0x0001)";

// Faults name 16-bit words and messages name bytes, so word 0x441000 is flash offset 0x882000 and
// word 0x20000 is 0x040000. An at= number picks an access from the list above FaultCase: 5 is the
// second chunk's program record, 6 its read back, 8 the third chunk's read back. In the last case
// bit 1 cannot hold the 2 of bank 2, which reads back as 0x0000, while the old value 1 needs only
// bit 0 and is there again afterwards.
INSTANTIATE_TEST_SUITE_P(
    Faults, InstallFault,
    ::testing::Values(
        FaultCase{"EraseFails", {"flash erase-fail block=200"}, "install: bank 2: the erase failed (from flash offset 0x880000): /dev/tz58_flash_drv: the command record was "
                                                                "refused: Input/output error (flash offset 0x880000)\n"
                                                                "morvin_update: " + kKept, 1},
        FaultCase{"ProgramFails", {"flash program-fail word=0x441000"},
                  "install: bank 2: programming failed at flash offset 0x882000 (image byte 0x2000): /dev/tz58_flash_drv: the "
                  "command record was refused: Input/output error (flash offset 0x882000)\nmorvin_update: " + kKept, 1},
        FaultCase{"RecordDoesNotTake", {"flash short-write=0 at=5"},
                  "install: bank 2 differs from IMAGE at image byte 0x2000 (flash offset 0x882000)", 1},
        FaultCase{"CellDoesNotProgram", {"flash stuck word=0x4411a2 bit=4 level=1"},
                  "install: bank 2 differs from IMAGE at image byte 0x2345 (flash offset 0x882345): 0x00 expected, 0x10 found\n"
                  "morvin_update: " + kKept, 1},
        FaultCase{"ShortReadBack", {"flash short-read=100 at=6"},
                  "install: bank 2: reading the flash back failed at flash offset 0x882000 (image byte 0x2000): /dev/tz58_flash_drv: "
                  "the read delivered 100 word(s), fewer than asked (flash offset 0x882000)", 1},
        FaultCase{"ReadBackFails", {"flash fail-read at=8"},
                  "install: bank 2: reading the flash back failed at flash offset 0x884000 (image byte 0x4000): /dev/tz58_flash_drv: "
                  "read failed: Input/output error (flash offset 0x884000)", 1},
        FaultCase{"ParameterUnreadable", {"flash short-read=0 at=1"}, "install: cannot read the boot parameter: /dev/tz58_flash_drv: the read delivered 0 word(s), fewer than "
                  "asked (flash offset 0x040000)", 1},
        // The parameter block erased but not programmed reads 0xffff, bank 1.
        FaultCase{"ParameterDoesNotProgram", {"flash program-fail word=0x20000"},
                  "install: bank 2 holds the image whole, but selecting it failed: /dev/tz58_flash_drv: the command record "
                  "was refused: Input/output error (flash offset 0x040000); boot parameter 0xffff: the boot loader "
                  "starts bank 1", 0xffff},
        FaultCase{"ParameterReadsBackOtherwise", {"flash stuck word=0x20000 bit=1 level=0"},
                  "install: bank 2 holds the image whole, but selecting it failed: /dev/tz58_flash_drv: the word reads back "
                  "as 0x0000 (flash offset 0x040000); boot parameter 0x0001: the boot loader starts bank 1", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Checks the simulated flash as much as the install: a cell stuck at 0 has to show in the stored
// byte and in the trace of both the erase and the programming.
TEST_F(UpdateTest, StuckCellInTheShelf) {
  // Bit 15 is the high byte's bit 7, at the even offset.
  arm({"flash stuck word=0x440000 bit=15 level=0"});
  // The first byte has bit 7 set, so the stuck cell turns 0xc3 into 0x43 and the read back
  // differs.
  const Bytes image{0xc3, 0x01, 0x02, 0x03};
  ASSERT_EQ(update({"install", file(image), "-q", "--raw"}).status, 1);
  EXPECT_EQ(flash().bytes()[0x880000], image[0] & 0x7f);
  // The erase left the cell at 0, and a 1 cannot be programmed over a 0.
  EXPECT_EQ(trace_starting("flash byte-offset=0x880000: 1 word(s) were not erased").size(), 1u);
  EXPECT_EQ(trace_starting("flash erase start=0x880000: 1 stuck bit(s) stay 0").size(), 1u);
  EXPECT_EQ(flash().boot_parameter(), 1);
}

// Three runs on one shelf, each with its own fault: the erase of the parameter block, the read of
// the bank to be selected, then every read. Bank 2 is selected throughout, so a selection of bank
// 1 that slipped through would show.
TEST_F(UpdateTest, SelectFaultsKeepTheSelection) {
  prepare(2, pattern(0x100, 0x02));
  put(Region::kBank1, pattern(0x100, 0x01));
  arm({"flash erase-fail block=4"});
  Outcome r = update({"select", "1", "--raw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("select: selecting bank 1 failed: /dev/tz58_flash_drv: the command record was refused: Input/output error "
                      "(flash offset 0x040000); boot parameter 0x0002: the boot loader starts bank 2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(flash().boot_parameter(), 2);
  // Read 1 is the boot parameter and read 2 the start of bank 1, so this fails the look at the
  // bank before anything is written.
  arm({"flash fail-read at=2"});
  r = update({"select", "1", "--raw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("select: bank 1 cannot be read: /dev/tz58_flash_drv: read failed: Input/output error (flash offset "
                      "0x080000)\nmorvin_update: select: nothing selected"), std::string::npos) << r.err;
  // Without at= every read fails, so status already stops at the boot parameter.
  arm({"flash fail-read"});
  r = update({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read the boot parameter"), std::string::npos) << r.err;
}

// With the node missing every subcommand says so on standard error, naming
// the node, the errno and the flash offset, and prints nothing among its
// results.
struct MissingCase {
  std::vector<std::string> args;
  // The part between the program's name and the node's name; the test adds the rest, which is the
  // same for every subcommand.
  std::string message;
};

class NodeMissing : public UpdateTest, public ::testing::WithParamInterface<MissingCase> {};

// An argument that is exactly IMAGE is replaced by the path of a real image file, so that the
// missing node is the only thing left to fail.
TEST_P(NodeMissing, IsNamedOnStandardError) {
  const MissingCase &c = GetParam();
  prepare(1, card_image(0x2000, 0x100, 0x11));
  std::vector<std::string> args = c.args;
  for (std::string &a : args) {
    if (a == "IMAGE") a = file(card_image(0x2000, 0x100, 0x12));
  }
  arm({"flash missing"});
  const Outcome r = update(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The expected text stops before the offset's digits, since the first access differs: the boot
  // parameter for most commands, the bank itself for verify.
  EXPECT_NE(r.err.find("morvin_update: " + c.message + ": /dev/tz58_flash_drv: open failed: No such file or directory (flash offset "),
            std::string::npos)
      << r.err;
}

// verify with --bank 1 is told its bank and needs no boot parameter, so its first failure is the
// read at 0x080000, where bank 1 starts.
INSTANTIATE_TEST_SUITE_P(
    Commands, NodeMissing,
    ::testing::Values(MissingCase{{"status"}, "status: cannot read the boot parameter"},
                      MissingCase{{"status", "--json"}, "status: cannot read the boot parameter"},
                      MissingCase{{"install", "IMAGE", "-q"}, "install: cannot read the boot parameter"},
                      MissingCase{{"select", "2"}, "select: cannot read the boot parameter"},
                      MissingCase{{"confirm"}, "confirm: cannot read the boot parameter"},
                      MissingCase{{"verify", "IMAGE", "--bank", "1", "-q"}, "verify: bank 1: reading the flash back failed at flash offset 0x080000 (image byte 0x0)"}));

}  // namespace
}  // namespace update_test
