// Commands 26 (flash read), 27 (flash write) and 28 (flash erase) on both
// programs: their fixed targets, the records they send, and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "FW_flash_api.h"
#include "flash.h"
#include "flash_trace.h"
#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using testing_support::bytes_text;
using namespace testing_support::flash_trace;
using testing_support::operator+;
using Lines = std::vector<std::string>;

// The handlers' program records: ten words, every field they do not use
// zero.
flash_command program_record(std::uint32_t start, std::uint32_t length, std::array<std::uint16_t, 10> words) {
  // The words go in high byte first, so 2 becomes 00 02, the order the trace shows. Length counts
  // the words to program, but all ten words of the record are filled whatever it is: the main
  // build's record has length 1 and still carries ten 2s.
  flash_command r{};
  r.operation = kFlashProgram;
  r.program_start = start;
  r.program_length = length;
  for (std::size_t i = 0; i < words.size(); ++i) {
    r.data[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    r.data[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
  }
  return r;
}

// One line per word in lower-case hex without padding, so 0x000a gives "a" and 0x00ff gives "ff".
// A 16-bit word needs at most four digits, a line end and the terminator, which fits the eight
// bytes.
std::string word_lines(std::span<const std::uint16_t> words) {
  std::string out;
  for (std::uint16_t w : words) {
    char line[8];
    std::snprintf(line, sizeof line, "%x\n", w);
    out += line;
  }
  return out;
}

// A successful erase or write prints nothing beyond these two lines; a read adds its words after
// them.
const std::string kRead = "Function 26 go\nRead Flash test...\n";
const std::string kWrite = "Function 27 go\nWrite Flash test...\n";
const std::string kErase = "Function 28 go\nErase Flash test...\n";

// Twenty words at the start of the image area; the boot parameter word and
// the rest of its block hold something else, so a wrong target shows.
constexpr std::array<std::uint16_t, 20> kImageWords{0x000a, 0xffff, 0x1234, 0x0000, 0x00ff, 0xff00, 0x0001,
                                                    0xabcd, 0x8000, 0x7fff, 0x0010, 0x0100, 0x1000, 0xfffe,
                                                    0x5a5a, 0xa5a5, 0x0bad, 0xcafe, 0x00c0, 0xc000};

// Fills the flash model before each test, so that reads have known words to show and an erase of
// the parameter block leaves a visible change.
class FlashCommands : public ShelfTest {
 protected:
  void SetUp() override {
    // The override replaces the base set-up, so it has to call it, and does so before it touches
    // the flash.
    ShelfTest::SetUp();
    // Offsets are in bytes and each word takes two, so the twenty words fill 0x80000 to 0x80027.
    for (std::size_t i = 0; i < kImageWords.size(); ++i) flash().set_word(0x80000 + 2 * i, kImageWords[i]);
    flash().set_word(0x40010, 0x1357);
  }
  static shelfsim::Flash &flash() { return models().flash; }
};

// The order 28, 27, 26 matters: the erase brings the parameter to 0xffff, and only from there can
// programming leave exactly 2.
TEST_F(FlashCommands, MainBuildSelectsBank2ThroughTheBootParameter) {
  const auto result = testing_support::run(testing_support::main_program(), "28\n27\n26\nq\n");
  EXPECT_EQ(result.out, session({kErase, kWrite, kRead + word_lines(kImageWords)}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(flash().boot_parameter(), 0x0002);
  EXPECT_EQ(flash().word(0x40010), 0xffff) << "the whole parameter block is erased";
  // The trace shows bytes while the model is filled in words, so the image is split high byte
  // first. The transfer count of 20 in the read line is in words, for these 40 bytes.
  std::array<std::uint8_t, 40> image{};
  for (std::size_t i = 0; i < kImageWords.size(); ++i) {
    image[2 * i] = static_cast<std::uint8_t>(kImageWords[i] >> 8);
    image[2 * i + 1] = static_cast<std::uint8_t>(kImageWords[i]);
  }
  // No wait after either record: the waits belong to the bank operations.
  const Lines expected =
      record_sent("flash erase start=0x40000 count=1", erase_record(0x40000, 1)) +
      record_sent("flash program word-address=0x20000 words=1 data=[00 02]",
                  program_record(0x20000, 1, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2})) +
      Lines{"open flash O_RDONLY", "lseek flash 0xbf880000 -> 0xbf880000",
            "read flash @0xbf880000 20 -> 20 [" + bytes_text(image) + "]", "close flash"};
  // The whole trace is compared, so one extra access or a changed order fails the test. The
  // program record's word address 0x20000 is byte offset 0x40000, the block just erased.
  EXPECT_EQ(trace(), expected);
}

TEST_F(FlashCommands, EarlyBuildWorksAtOffset8MiB) {
  // Something in both blocks to erase, and a marker just past them.
  std::fill_n(flash().writable().begin() + 0x800000, 0x20000, std::uint8_t{0x00});
  // The filled range 0x800000 to 0x81ffff is the two blocks of the erase; this is the first word
  // after it and must survive.
  flash().set_word(0x820000, 0x4242);
  const auto result = testing_support::run(testing_support::early_program(), "28\n27\n26\nq\n");
  // The command reads twenty words but the write programs only ten, so the second half shows the
  // erased state.
  const std::array<std::uint16_t, 20> shown{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xffff, 0xffff, 0xffff, 0xffff,
                                            0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
  EXPECT_EQ(result.out, session({kErase, kWrite, kRead + word_lines(shown)}));
  EXPECT_EQ(result.status, 0);
  // The last word of the second block: an erase of only one block would leave it 0.
  EXPECT_EQ(flash().word(0x81fffe), 0xffff);
  EXPECT_EQ(flash().word(0x820000), 0x4242);
  EXPECT_EQ(flash().boot_parameter(), 0x0001) << "the boot parameter is not the early build's target";
  const Lines t = trace();
  // Ten lines for the two records, then open, seek, read and close. An assertion, because the
  // lines below index into the trace.
  ASSERT_EQ(t.size(), 14u);
  const Lines records =
      record_sent("flash erase start=0x800000 count=2", erase_record(0x800000, 2)) +
      record_sent("flash program word-address=0x400000 words=10 data=[00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 "
                  "00 08 00 09]",
                  program_record(0x400000, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Lines(t.begin(), t.begin() + 10), records);
  // The same base as in the main build: 0xbf800000 + 0x800000 here, 0xbf800000 + 0x80000 there.
  EXPECT_EQ(t[11], "lseek flash 0xc0000000 -> 0xc0000000");
  // The first three words are enough here, since the printed output has already checked all
  // twenty.
  EXPECT_TRUE(t[12].starts_with("read flash @0xc0000000 20 -> 20 [00 00 00 01 00 02")) << t[12];
}

// Command 27 does not erase first: programming only clears bits, so over the
// factory boot parameter 0x0001 the value 2 leaves 0x0000.
TEST_F(FlashCommands, WriteWithoutEraseOnlyClearsBits) {
  const auto result = testing_support::run(testing_support::main_program(), "27\nq\n");
  EXPECT_EQ(result.out, session({kWrite}));
  // Bit 0 is cleared because 2 has a 0 there, and bit 1 cannot rise from 0: 0x0001 & 0x0002 = 0.
  EXPECT_EQ(flash().boot_parameter(), 0x0000);
  EXPECT_EQ(trace_starting("flash"), (Lines{"flash program word-address=0x20000 words=1 data=[00 02]",
                                            "flash byte-offset=0x40000: 1 word(s) were not erased; their 0 bits stay 0"}));
}

struct FailureCase {
  const char *name;
  const char *command;
  const char *fault;
  std::string output;  // after "Function NN go\n"
};
// GoogleTest finds this overload by its argument and prints the case's name instead of its raw
// bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Each case runs as a pair of program and failure, on the flash as the base fixture filled it.
class FlashCommandFailures : public FlashCommands,
                             public ::testing::WithParamInterface<std::tuple<Program, FailureCase>> {};

TEST_P(FlashCommandFailures, TitleThenTheReasonThenTheCommandsLine) {
  const auto &[program, c] = GetParam();
  arm({c.fault});
  // A copy taken after the set-up and before the run, so that the later comparison with the model
  // covers every byte, not just the command's target.
  const std::vector<std::uint8_t> before(flash().bytes().begin(), flash().bytes().end());
  const auto result = testing_support::run(program, std::string(c.command) + "\nq\n");
  EXPECT_EQ(result.out, session({"Function " + std::to_string(std::stoi(c.command)) + " go\n" + c.output}));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), flash().bytes().begin())) << "the flash changed";
  const auto opens = trace_starting("open flash");
  const auto closes = trace_starting("close flash");
  // Refused opens also start with "open flash" but have nothing to close, so both kinds are taken
  // off: one refused open gives 1 - 1 - 0 = 0 closes, one that succeeded gives 1.
  EXPECT_EQ(closes.size(), opens.size() - trace_starting("open flash O_RDONLY -> -1").size() -
                               trace_starting("open flash O_WRONLY -> -1").size());
}

// The access layer's reason comes before the command's own line. A seek counts as failed when it
// lands anywhere but the address asked for, and the message shows where it landed: ffffffff is -1
// in hex, 1000 the forced position.
const FailureCase kFailures[] = {
    {"ReadNodeMissing", "26", "flash missing", "Read Flash test...\nopen error\nRead Flash error\n"},
    {"WriteNodeMissing", "27", "flash missing", "Write Flash test...\nopen error\nWrite Flash error\n"},
    {"EraseNodeMissing", "28", "flash missing", "Erase Flash test...\nopen error\nErase Flash error\n"},
    {"ReadSeekFails", "26", "flash fail-seek", "Read Flash test...\nlseek error address : ffffffff\nRead Flash error\n"},
    {"ReadSeekLandsElsewhere", "26", "flash seek-to=0x1000",
     "Read Flash test...\nlseek error address : 1000\nRead Flash error\n"},
    {"ReadFails", "26", "flash fail-read", "Read Flash test...\nRead form Flash error\nRead Flash error\n"},
    {"WriteFails", "27", "flash fail-write", "Write Flash test...\nWrite to Flash error:-1\nWrite Flash error\n"},
    {"EraseWriteFails", "28", "flash fail-write", "Erase Flash test...\nWrite to Flash error:-1\nErase Flash error\n"},
    {"ProgramRefused", "27", "flash program-fail", "Write Flash test...\nWrite to Flash error:-1\nWrite Flash error\n"},
    {"EraseRefused", "28", "flash erase-fail", "Erase Flash test...\nWrite to Flash error:-1\nErase Flash error\n"},
    // A read that delivers nothing shows the handler's own cleared buffer.
    {"ReadDeliversNothing", "26", "flash short-read=0", "Read Flash test...\n" + word_lines(std::array<std::uint16_t, 20>{})},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlashCommandFailures,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto &info) {
                           // Both programs run the same cases, and test names must be unique,
                           // hence the suffix. The std::string around it is needed because two C
                           // strings cannot be added.
                           return std::get<1>(info.param).name +
                                  std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

}  // namespace
