// The command shell: prompt loop, command words, help list, quitting and
// the end of the input, on both programs.
#include <gtest/gtest.h>

#include <string>

#include "shelf_test.h"

namespace {

using testing_support::help_list;
using testing_support::kInvalidCommand;
using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;

const std::string kSramOk = "Function 0 go\nSRAM check test...\nOK\n";
const std::string kDslMenu =
    "Lt card DSL LED test...\n1 : Get Lt card DSL LED status\n2 : Set Lt card DSL LED\n";
// Both cases that use this answer 9 to a prompt for 0 to 4. The prompt ends without a newline, so
// the refusal starts with one.
const std::string kEquipmentRefused =
    "Function 12 go\nGet Lt card equipment test...\nInput card number(0~4)>\nInvalid value\n";

// The offsets are not contiguous: the list goes from 0x09 to 0x0c and from 0x10 to 0x1f. Values
// are lower-case hex without padding, as in 0x02=c, and the text is compared exactly.
std::string dump() {
  return "Function 30 go\nTest...\n"
         "RD:0x00=80\nRD:0x01=31\nRD:0x02=c\nRD:0x03=5\nRD:0x04=40\nRD:0x05=0\nRD:0x06=1f\n"
         "RD:0x07=a5\nRD:0x08=3c\nRD:0x09=7\nRD:0x0c=9e\nRD:0x0d=1\nRD:0x0e=64\nRD:0x0f=c8\n"
         "RD:0x10=2\nRD:0x1f=ff\n";
}

// The name becomes part of the gtest name, so it must be unique in the table and hold only
// letters, digits or underscores.
struct ShellCase {
  const char *name;
  const char *input;
  std::string output;
};

// Each parameter pairs one program with one dialogue, so a new row in the table is run against
// every program.
class Shell : public ShelfTest, public ::testing::WithParamInterface<std::tuple<Program, ShellCase>> {};

TEST_P(Shell, Dialogue) {
  const auto &[program, c] = GetParam();
  const auto result = testing_support::run(program, c.input);
  EXPECT_EQ(result.out, c.output);
  // Refusals are expected on standard output with the rest of the dialogue. Even a refused word or
  // an input that just ends leaves this stream empty and the status at 0.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// These strings are built at static initialisation, so the constants they use must stay above the
// table. A row passes false to session() when its input ends without a quit word. In "12abc"
// followed by 9, the 9 answers the prompt of command 12 and is not a command. In "qx" followed by
// 00, the 00 never runs.
const ShellCase kShellCases[] = {
    {"CommandZeroRunsTheSramCheck", "00\nq\n", session({kSramOk})},
    {"ThirtyRunsTheRegisterDump", "30\nq\n", session({dump()})},
    {"ThirtyOneIsRefused", "31\nq\n", session({kInvalidCommand})},
    {"NinetyNineIsRefused", "99\nq\n", session({kInvalidCommand})},
    {"OneDigitIsRefused", "5\nq\n", session({kInvalidCommand})},
    {"TwoDigitsRunTheCommand", "05\n3\nq\n", session({"Function 5 go\n" + kDslMenu + "\nInvalid value\n"})},
    {"ThirdDigitIsIgnored", "123\n9\nq\n", session({kEquipmentRefused})},
    {"TrailingLettersAreIgnored", "12abc\n9\nq\n", session({kEquipmentRefused})},
    {"HelpList", "h\nq\n", session({help_list()})},
    {"HelpAfterADigit", "0h\nq\n", session({help_list()})},
    {"UpperCaseHIsNotHelp", "H\nq\n", session({kInvalidCommand})},
    {"UpperCaseQIsNotQuit", "Q\nq\n", session({kInvalidCommand})},
    {"Quit", "q\n", session({})},
    {"QuitWord", "quit\n", session({})},
    {"AnyWordStartingWithQ", "qx\n00\n", session({})},
    {"TwoWordsOnOneLine", "31 30\nq\n", session({kInvalidCommand, dump()})},
    {"BlankLinesAndTabsAreSkipped", "\n\n \t31\n\n\tq\n", session({kInvalidCommand})},
    // A long word is one word: its first characters count, the rest is
    // dropped and never becomes another command.
    {"LongWordIsOneWord", "abcdefghijklmnopqrst\nq\n", session({kInvalidCommand})},
    {"LongWordRunsOnce", "00000000000000000000\nq\n", session({kSramOk})},
    {"EndOfInputEndsTheShell", "31", session({kInvalidCommand}, false)},
    {"EmptyInput", "", session({}, false)},
    {"BytesAboveAsciiAreRefused", "\xb0\xb1\nq\n", session({kInvalidCommand})},
};

INSTANTIATE_TEST_SUITE_P(Cases, Shell,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kShellCases)),
                         [](const auto &info) {
                           // The suffix keeps the two runs of one dialogue apart, since gtest
                           // rejects duplicate names within a suite.
                           return std::get<1>(info.param).name + std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

// A dialogue whose answer never comes ends its command without touching
// the hardware, and the shell then ends too.
TEST_F(ShelfTest, EndOfInputInsideADialogueTouchesNothing) {
  for (const Program &program : testing_support::programs()) {
    SCOPED_TRACE(program.name);
    // The programs run in turn within one test, so the trace is emptied first. Otherwise accesses
    // from one run would be counted against the next.
    clear_trace();
    const auto result = testing_support::run(program, "25\n");
    // The output stops right at the prompt: no answer is echoed, no error is printed and no new
    // shell prompt follows.
    EXPECT_EQ(result.out, session({"Function 25 go\nSet GiGa PHY reset test...\nInput 0:reset or 1:normal>"}, false));
    EXPECT_EQ(result.status, 0);
    // The whole trace is compared, not just the writes, so merely opening a device would fail
    // here.
    EXPECT_EQ(trace(), std::vector<std::string>{});
  }
}

}  // namespace
