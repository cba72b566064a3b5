// Commands 01 to 05: a line card's type and version, its Utopia bus and its
// two LEDs, on both programs. Every card holds different register contents,
// so a command that reaches the wrong card or register shows in its output,
// in the trace or in the registers afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "linecards.h"
#include "shelf_test.h"
#include "tool.h"

namespace {

using shelfsim::LineCards;
using testing_support::help_list;
using testing_support::kInvalidCommand;
using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using testing_support::hex;
using testing_support::hostbus_read_trace;
using testing_support::hostbus_write_trace;
using testing_support::operator+;
using Lines = std::vector<std::string>;

// The bytes one card starts a test with. SetUp loads each field into its register, and
// expect_registers lists the fields in the same order so that a Register value can index them.
struct SlotContents {
  std::uint8_t type, version, utopia, led;
};
// LED control: card 0 green/red, 1 off/yellow, 2 yellow/green, 3 red/off,
// 4 red/yellow (system/DSL), with bits 3..0 all different.
constexpr SlotContents kContents[LineCards::kSlots] = {
    {0x0a, 0x03, 0x00, 0x9a},
    {0x0b, 0x12, 0x01, 0x3f},
    {0x2c, 0x07, 0xfe, 0xe5},
    {0x1c, 0x01, 0x01, 0x4c},
    {0x3d, 0x20, 0x00, 0x71},
};

// One byte in one register of one card. The same type serves to preload a register before a run
// and to state what it must hold afterwards.
struct Reg {
  std::size_t slot;
  LineCards::Register r;
  std::uint8_t value;
};

// The strings from here to kDslCard build on one another, and so does the case table below. They
// are initialised in the order they are defined in this file, so a string must stay below the ones
// it is made of.
const std::string kCard = "Input card number(0~4)>";
// The answer is the two-bit colour code itself, and the cases expect it in bits 7..6 for the
// system LED and in bits 5..4 for the DSL LED. Green, 2, is therefore 0x80 for the one and 0x20
// for the other. The leading newline ends the line of the question before, since the answers typed
// do not appear in the program's output.
const std::string kColour = "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>";
const std::string kUtopiaQuestion = "\nInput 0:enable or 1:disable>";
// Expected for a card number above 4. It stands where the result line would, so the newline in
// front again ends the last question's line.
const std::string kRefused = "\nInvalid value\n";
const std::string kType = "Get Lt card type...\n" + kCard;
const std::string kVersion = "Get Lt card version...\n" + kCard;
// A menu ends with its own newline and no question. The choice read after it adds the empty line
// that kUtopiaCard and its two fellows put before the card question.
const std::string kUtopiaMenu =
    "Lt card Utopia bus test...\n1 : Get Lt card Utopia bus status\n"
    "2 : Set Lt card Utopia bus enable or disable\n";
const std::string kSystemMenu =
    "Lt card system LED test...\n1 : Get Lt card system LED status\n2 : Set Lt card system LED\n";
const std::string kDslMenu =
    "Lt card DSL LED test...\n1 : Get Lt card DSL LED status\n2 : Set Lt card DSL LED\n";
// The menu, the line end after the choice, and the card question.
const std::string kUtopiaCard = kUtopiaMenu + "\n" + kCard;
const std::string kSystemCard = kSystemMenu + "\n" + kCard;
const std::string kDslCard = kDslMenu + "\n" + kCard;

// The whole trace of an access whose open fails: with no descriptor there is no lseek, no transfer
// and no close. A command that reads before it writes stops here too, so this one line also fits
// the set commands.
const Lines kNodeMissing = {"open hostbus O_RDWR -> -1 ENOENT"};

// Gives every test the same five different cards, and afterwards checks all their registers rather
// than just the one a command was aimed at.
class LineCardConsole : public ShelfTest {
 protected:
  // The base fixture goes first, then every slot is equipped and loaded. A case's own starting
  // bytes are set later, in the test body, and so replace the ones loaded here.
  void SetUp() override {
    ShelfTest::SetUp();
    for (std::size_t s = 0; s < LineCards::kSlots; ++s) {
      const SlotContents &c = kContents[s];
      cards().set_equipped(s, true);
      cards().set_reg(s, LineCards::kType, c.type);
      cards().set_reg(s, LineCards::kVersion, c.version);
      cards().set_reg(s, LineCards::kUtopia, c.utopia);
      cards().set_reg(s, LineCards::kLed, c.led);
    }
  }
  // Hands out the shelf's own model by reference, so a byte set here is the one the console
  // program then reads, and a byte the program writes can be checked here after the run.
  static LineCards &cards() { return models().line_cards; }
  // Every register holds its starting byte, but for those in changed.
  static void expect_registers(const std::vector<Reg> &changed) {
    // All slots are walked, changed or not, so that a write landing on the wrong card fails the
    // test even when the card aimed at looks right.
    for (std::size_t s = 0; s < LineCards::kSlots; ++s) {
      const SlotContents &c = kContents[s];
      // Indexed by Register below, so the enumerators must number type, version, Utopia and LED
      // from 0 in this order. The check loop runs to kRegisterCount, so a further register needs
      // an entry here as well, or the loop reads past the end of the array.
      std::uint8_t expected[] = {c.type, c.version, c.utopia, c.led};
      for (const Reg &reg : changed) {
        // The last entry for a register wins. With 0x5a and then 0x9a listed for card 2's LED
        // register, 0x9a is what the check demands.
        if (reg.slot == s) expected[reg.r] = reg.value;
      }
      for (std::size_t r = 0; r < LineCards::kRegisterCount; ++r) {
        EXPECT_EQ(cards().reg(s, static_cast<LineCards::Register>(r)), expected[r])
            << "card " << s << " " << LineCards::kRegisterNames[r];
      }
    }
  }
  // Builds the whole standard input of a run: the command as two digits, the answers, then q so
  // that the console ends. Command 3 with the answers "1\n1\n" becomes "03\n1\n1\nq\n".
  static std::string command_input(int command, const std::string &answers) {
    char word[8];
    std::snprintf(word, sizeof word, "%02d\n", command);
    return word + answers + "q\n";
  }
  // The console announces the number without the leading zero it was typed with: 03 gives
  // "Function 3 go".
  static std::string function_go(int command) {
    return "Function " + std::to_string(command) + " go\n";
  }
};

// ---- One table for the five commands ----------------------------------------
struct CommandCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores, as GoogleTest requires.
  const char *name;
  // Used twice: for the word typed and for the "Function N go" line expected in return.
  int command;
  // The cases expect the answer 12 to count as 1. A letter is answered first, x with the
  // invalid-command text and h with the help list, and then counts as 0: that is card 0 at a card
  // question, but a refused choice at a menu.
  std::string answers;  // the words of the dialogue, each on its line
  std::string output;   // what follows "Function N go\n"
  // Compared in full and in order. An empty trace is thus a demand of its own: a refused card
  // number or menu choice must not even open the node.
  Lines trace;          // every device access of the run
  std::vector<Reg> before = {};  // over the starting contents
  // Left empty where a command reads, is refused or fails, which makes the test insist that the
  // registers stay as they were.
  std::vector<Reg> after = {};   // registers the run changes (on top of before)
  // Handed to arm before the program starts. A fault such as "hostbus fail-write" still lets the
  // read in front of the write succeed, so a case can fail a set command halfway.
  std::vector<std::string> faults = {};
  // With a null pointer standard error must be empty. Otherwise it names the call that failed,
  // such as "open" or "read".
  const char *perror_word = nullptr;  // what the host-bus layer reports, if anything
};

// Each case runs once per program, so both programs are held to the same text, trace and
// registers.
class LineCardCommands : public LineCardConsole,
                         public ::testing::WithParamInterface<std::tuple<Program, CommandCase>> {};

// Registers and faults are put in place before the run, because the program meets them while it
// works through its input. After it, five things are compared: output, exit status, trace,
// standard error and every register. The exit status is 0 even where a device access failed, since
// a failed command only prints its error and the console goes on to read q.
TEST_P(LineCardCommands, Dialogue) {
  const auto &[program, c] = GetParam();
  for (const Reg &r : c.before) cards().set_reg(r.slot, r.r, r.value);
  arm(c.faults);
  const auto result = testing_support::run(program, command_input(c.command, c.answers));
  EXPECT_EQ(result.out, session({function_go(c.command) + c.output}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(trace(), c.trace);
  if (c.perror_word == nullptr) {
    EXPECT_EQ(result.err, "");
  } else {
    // A prefix test: rfind with position 0 can match at the start only. The text after the colon
    // is left open, but the next check allows no second line, so a failure must be reported
    // exactly once.
    EXPECT_EQ(result.err.rfind(std::string(c.perror_word) + ": ", 0), 0u) << result.err;
    EXPECT_EQ(testing_support::lines(result.err).size(), 1u) << result.err;
  }
  // The bytes the run changes are appended after the ones it started from, and expect_registers
  // lets the later entry win. In SystemSetGreen card 2 starts at 0x5a and must end at 0x9a.
  std::vector<Reg> expected = c.before;
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  expect_registers(expected);
}

// The addresses follow one pattern: 0x1f400000, plus 0x40000 for each card, plus 0x18000 for the
// type, 0x28000 for the version, 0x30000 for Utopia or 0x38000 for the LED control. Card 3's type
// is thus at 0x1f400000 + 0xc0000 + 0x18000 = 0x1f4d8000. An LED set reads the byte, replaces its
// two bits and writes it back: DslSetOff takes 0x9a, clears bits 5..4 and writes 0x8a, which
// leaves the system LED green.
const CommandCase kCommandCases[] = {
    // 01 and 02: type and version, shown in hex without leading zeros.
    {"TypeOfCard3", 1, "3\n", kType + "\nLt card 3 type : 1c\n", hostbus_read_trace(0x1f4d8000, 0x1c)},
    {"TypeAllOnes", 1, "3\n", kType + "\nLt card 3 type : ff\n", hostbus_read_trace(0x1f4d8000, 0xff),
     {{3, LineCards::kType, 0xff}}},
    {"TypeCardAnswer12IsCard1", 1, "12\n", kType + "\nLt card 1 type : b\n",
     hostbus_read_trace(0x1f458000, 0x0b)},
    {"TypeCardAnswerXIsCard0", 1, "x\n", kType + kInvalidCommand.data() + "\nLt card 0 type : a\n",
     hostbus_read_trace(0x1f418000, 0x0a)},
    {"TypeCard7Refused", 1, "7\n", kType + kRefused, {}},
    {"TypeNodeMissing", 1, "4\n", kType + "\nGet Lt card type function error\n", kNodeMissing, {}, {},
     {"hostbus missing"}, "open"},
    {"VersionOfCard0", 2, "0\n", kVersion + "\nLt card 0 version : 3\n", hostbus_read_trace(0x1f428000, 0x03)},
    {"VersionOfCard4", 2, "4\n", kVersion + "\nLt card 4 version : 20\n", hostbus_read_trace(0x1f528000, 0x20)},
    {"VersionCardAnswerHIsCard0", 2, "h\n", kVersion + help_list() + "\nLt card 0 version : 3\n",
     hostbus_read_trace(0x1f428000, 0x03)},
    {"VersionCard9Refused", 2, "9\n", kVersion + kRefused, {}},
    {"VersionReadFails", 2, "2\n", kVersion + "\nGet Lt card version function error\n",
     {"open hostbus O_RDWR", "lseek hostbus 0x1f4a8000 -> 0x1f4a8000",
      "read hostbus @0x1f4a8000 1 -> -1 EIO (fault)", "close hostbus"},
     {}, {}, {"hostbus fail-read"}, "read"},

    // 03: the Utopia bus, by bit 0 of the register and of the answer.
    {"UtopiaGetDisable", 3, "1\n1\n", kUtopiaCard + "\nLt card 1 Utopia status : disable\n",
     hostbus_read_trace(0x1f470000, 0x01)},
    {"UtopiaGetEnableByBit0", 3, "1\n2\n", kUtopiaCard + "\nLt card 2 Utopia status : enable\n",
     hostbus_read_trace(0x1f4b0000, 0xfe)},
    {"UtopiaSetEnable", 3, "2\n1\n2\n",
     kUtopiaCard + kUtopiaQuestion + "\nSet Lt card 1 Utopia status enable successful\n",
     hostbus_write_trace(0x1f470000, 0x00), {}, {{1, LineCards::kUtopia, 0x00}}},
    {"UtopiaSetDisable", 3, "2\n0\n1\n",
     kUtopiaCard + kUtopiaQuestion + "\nSet Lt card 0 Utopia status disable successful\n",
     hostbus_write_trace(0x1f430000, 0x01), {}, {{0, LineCards::kUtopia, 0x01}}},
    {"UtopiaGetNodeMissing", 3, "1\n0\n", kUtopiaCard + "\nGet Lt card Utopia bus status error\n",
     kNodeMissing, {}, {}, {"hostbus missing"}, "open"},
    {"UtopiaSetWriteFails", 3, "2\n4\n1\n", kUtopiaCard + kUtopiaQuestion + "\nSet Lt card Utopia bus error\n",
     {"open hostbus O_RDWR", "lseek hostbus 0x1f530000 -> 0x1f530000",
      "write hostbus @0x1f530000 1 -> -1 EIO (fault)", "close hostbus"},
     {}, {}, {"hostbus fail-write"}, "write"},
    {"UtopiaSetCard5Refused", 3, "2\n5\n1\n", kUtopiaCard + kUtopiaQuestion + kRefused, {}},
    {"UtopiaMenu3", 3, "3\n", kUtopiaMenu + "\n" + "Invalid value\n", {}},

    // 04: the system LED, bits 7..6 of the LED control register.
    {"SystemGetGreen", 4, "1\n0\n", kSystemCard + "\nLt card 0 system LED : GREEN\n",
     hostbus_read_trace(0x1f438000, 0x9a)},
    {"SystemGetOff", 4, "1\n1\n", kSystemCard + "\nLt card 1 system LED : TURN OFF\n",
     hostbus_read_trace(0x1f478000, 0x3f)},
    {"SystemGetYellow", 4, "1\n2\n", kSystemCard + "\nLt card 2 system LED : YELLOW\n",
     hostbus_read_trace(0x1f4b8000, 0xe5)},
    {"SystemGetRed", 4, "1\n3\n", kSystemCard + "\nLt card 3 system LED : RED\n",
     hostbus_read_trace(0x1f4f8000, 0x4c)},
    {"SystemSetOff", 4, "2\n0\n0\n", kSystemCard + kColour + "\nSet Lt card 0 system LED TURN OFF successful\n",
     hostbus_read_trace(0x1f438000, 0x9a) + hostbus_write_trace(0x1f438000, 0x1a), {}, {{0, LineCards::kLed, 0x1a}}},
    {"SystemSetRed", 4, "2\n1\n1\n", kSystemCard + kColour + "\nSet Lt card 1 system LED RED successful\n",
     hostbus_read_trace(0x1f478000, 0x3f) + hostbus_write_trace(0x1f478000, 0x7f), {}, {{1, LineCards::kLed, 0x7f}}},
    {"SystemSetGreen", 4, "2\n2\n2\n", kSystemCard + kColour + "\nSet Lt card 2 system LED GREEN successful\n",
     hostbus_read_trace(0x1f4b8000, 0x5a) + hostbus_write_trace(0x1f4b8000, 0x9a), {{2, LineCards::kLed, 0x5a}},
     {{2, LineCards::kLed, 0x9a}}},
    {"SystemSetYellow", 4, "2\n4\n3\n", kSystemCard + kColour + "\nSet Lt card 4 system LED YELLOW successful\n",
     hostbus_read_trace(0x1f538000, 0x71) + hostbus_write_trace(0x1f538000, 0xf1), {}, {{4, LineCards::kLed, 0xf1}}},
    {"SystemSetCardAnswerXIsCard0", 4, "2\nx\n3\n",
     kSystemCard + kInvalidCommand.data() + kColour + "\nSet Lt card 0 system LED YELLOW successful\n",
     hostbus_read_trace(0x1f438000, 0x9a) + hostbus_write_trace(0x1f438000, 0xda), {}, {{0, LineCards::kLed, 0xda}}},
    // Both questions are asked before the card number is refused.
    {"SystemSetCard7Refused", 4, "2\n7\n2\n", kSystemCard + kColour + kRefused, {}},
    {"SystemGetCard7Refused", 4, "1\n7\n", kSystemCard + kRefused, {}},
    // Without a good read of the shared register nothing is written.
    {"SystemSetReadFails", 4, "2\n2\n1\n", kSystemCard + kColour + "\nSet Lt card system LED error\n",
     {"open hostbus O_RDWR", "lseek hostbus 0x1f4b8000 -> 0x1f4b8000",
      "read hostbus @0x1f4b8000 1 -> -1 EIO (fault)", "close hostbus"},
     {}, {}, {"hostbus fail-read"}, "read"},
    {"SystemGetNodeMissing", 4, "1\n2\n", kSystemCard + "\nGet Lt card system LED status error\n",
     kNodeMissing, {}, {}, {"hostbus missing"}, "open"},
    {"SystemMenu3", 4, "3\n", kSystemMenu + "\nInvalid value\n", {}},
    {"SystemMenuX", 4, "x\n", kSystemMenu + kInvalidCommand.data() + "\nInvalid value\n", {}},

    // 05: the DSL LED, bits 5..4.
    {"DslGetRed", 5, "1\n0\n", kDslCard + "\nLt card 0 DSL LED : RED\n", hostbus_read_trace(0x1f438000, 0x9a)},
    {"DslGetYellow", 5, "1\n1\n", kDslCard + "\nLt card 1 DSL LED : YELLOW\n", hostbus_read_trace(0x1f478000, 0x3f)},
    {"DslGetGreen", 5, "1\n2\n", kDslCard + "\nLt card 2 DSL LED : GREEN\n", hostbus_read_trace(0x1f4b8000, 0xe5)},
    {"DslGetOff", 5, "1\n3\n", kDslCard + "\nLt card 3 DSL LED : TURN OFF\n", hostbus_read_trace(0x1f4f8000, 0x4c)},
    {"DslGetCardAnswer12IsCard1", 5, "1\n12\n", kDslCard + "\nLt card 1 DSL LED : YELLOW\n",
     hostbus_read_trace(0x1f478000, 0x3f)},
    {"DslSetOff", 5, "2\n0\n0\n", kDslCard + kColour + "\nSet Lt card 0 DSL LED TURN OFF successful\n",
     hostbus_read_trace(0x1f438000, 0x9a) + hostbus_write_trace(0x1f438000, 0x8a), {}, {{0, LineCards::kLed, 0x8a}}},
    {"DslSetRed", 5, "2\n3\n1\n", kDslCard + kColour + "\nSet Lt card 3 DSL LED RED successful\n",
     hostbus_read_trace(0x1f4f8000, 0x4c) + hostbus_write_trace(0x1f4f8000, 0x5c), {}, {{3, LineCards::kLed, 0x5c}}},
    {"DslSetGreen", 5, "2\n4\n2\n", kDslCard + kColour + "\nSet Lt card 4 DSL LED GREEN successful\n",
     hostbus_read_trace(0x1f538000, 0x71) + hostbus_write_trace(0x1f538000, 0x61), {}, {{4, LineCards::kLed, 0x61}}},
    {"DslSetYellowByAnswer7", 5, "2\n2\n7\n", kDslCard + kColour + "\nSet Lt card 2 DSL LED YELLOW successful\n",
     hostbus_read_trace(0x1f4b8000, 0x5a) + hostbus_write_trace(0x1f4b8000, 0x7a), {{2, LineCards::kLed, 0x5a}},
     {{2, LineCards::kLed, 0x7a}}},
    {"DslSetWriteFails", 5, "2\n2\n3\n", kDslCard + kColour + "\nSet Lt card DSL LED error\n",
     hostbus_read_trace(0x1f4b8000, 0xe5) + Lines{"open hostbus O_RDWR", "lseek hostbus 0x1f4b8000 -> 0x1f4b8000",
                                          "write hostbus @0x1f4b8000 1 -> -1 EIO (fault)", "close hostbus"},
     {}, {}, {"hostbus fail-write"}, "write"},
    {"DslSetNodeMissingAtRead", 5, "2\n1\n3\n", kDslCard + kColour + "\nSet Lt card DSL LED error\n",
     kNodeMissing, {}, {}, {"hostbus missing"}, "open"},
    {"DslGetCard8Refused", 5, "1\n8\n", kDslCard + kRefused, {}},
    {"DslMenuH", 5, "h\n", kDslMenu + help_list() + "\nInvalid value\n", {}},
};

// Combine crosses the programs with the cases, so a row added to the table is run on each program
// without further work.
INSTANTIATE_TEST_SUITE_P(Cases, LineCardCommands,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kCommandCases)),
                         [](const auto &info) {
                           // The suffix keeps the two programs' tests apart, as in TypeOfCard3 and
                           // TypeOfCard3_early; GoogleTest refuses duplicate names. The suffix is
                           // wrapped in std::string because two plain C strings cannot be joined
                           // with +.
                           return std::get<1>(info.param).name +
                                  std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

// ---- Only the low bits of the value answer count ----------------------------
// The Utopia answer on card 3 (0x01), the colour answers on card 1's LED
// control register (0x3f).
struct LowBitsCase {
  int command;
  int answer;
  // The whole byte expected on the bus and in the register, not just the two colour bits.
  std::uint8_t written;
  const char *success;
};

// Command 3 is checked against bit 0 of the answer, commands 4 and 5 against its bits 1..0.
class LowBits : public LineCardConsole,
                public ::testing::WithParamInterface<std::tuple<Program, LowBitsCase>> {};

TEST_P(LowBits, ActOnTheAnswersLowBits) {
  const auto &[program, c] = GetParam();
  const bool utopia = c.command == 3;
  // Card 3's Utopia byte 0x01 can be seen to change to 0x00. Card 1's LED byte 0x3f has every bit
  // outside the system LED's pair set, so a write that cleared a neighbour's bit would show.
  const std::size_t card = utopia ? 3 : 1;
  // The Utopia register of card 3 or the LED control register of card 1, placed as in the table
  // above.
  const std::uint32_t address = utopia ? 0x1f4f0000 : 0x1f478000;
  const std::string answers = "2\n" + std::to_string(card) + "\n" + std::to_string(c.answer) + "\n";
  const std::string head = c.command == 3 ? kUtopiaCard + kUtopiaQuestion
                           : c.command == 4 ? kSystemCard + kColour
                                            : kDslCard + kColour;
  const auto result = testing_support::run(program, command_input(c.command, answers));
  EXPECT_EQ(result.out, session({function_go(c.command) + head + c.success}));
  // A Utopia set writes its byte outright, with no read first, while an LED set must read the
  // register it shares with the other LED. Some rows write the byte that was there already, such
  // as 0x01 on card 3. The registers cannot show those writes, so the trace has to.
  EXPECT_EQ(trace(), utopia ? hostbus_write_trace(address, c.written)
                            : hostbus_read_trace(address, 0x3f) + hostbus_write_trace(address, c.written));
  expect_registers({{card, utopia ? LineCards::kUtopia : LineCards::kLed, c.written}});
}

// Answers beyond those the questions offer. For command 5 and answer 6 the low bits are 6 & 3 = 2,
// green; 0x3f with bits 5..4 cleared is 0x0f, and 2 << 4 added gives 0x2f. Answer 8 has both low
// bits clear and so turns the LED off.
const LowBitsCase kLowBitsCases[] = {
    {3, 2, 0x00, "\nSet Lt card 3 Utopia status enable successful\n"},
    {3, 3, 0x01, "\nSet Lt card 3 Utopia status disable successful\n"},
    {3, 4, 0x00, "\nSet Lt card 3 Utopia status enable successful\n"},
    {3, 5, 0x01, "\nSet Lt card 3 Utopia status disable successful\n"},
    {3, 6, 0x00, "\nSet Lt card 3 Utopia status enable successful\n"},
    {3, 7, 0x01, "\nSet Lt card 3 Utopia status disable successful\n"},
    {3, 8, 0x00, "\nSet Lt card 3 Utopia status enable successful\n"},
    {3, 9, 0x01, "\nSet Lt card 3 Utopia status disable successful\n"},
    {4, 4, 0x3f, "\nSet Lt card 1 system LED TURN OFF successful\n"},
    {4, 5, 0x7f, "\nSet Lt card 1 system LED RED successful\n"},
    {4, 6, 0xbf, "\nSet Lt card 1 system LED GREEN successful\n"},
    {4, 7, 0xff, "\nSet Lt card 1 system LED YELLOW successful\n"},
    {4, 8, 0x3f, "\nSet Lt card 1 system LED TURN OFF successful\n"},
    {4, 9, 0x7f, "\nSet Lt card 1 system LED RED successful\n"},
    {5, 4, 0x0f, "\nSet Lt card 1 DSL LED TURN OFF successful\n"},
    {5, 5, 0x1f, "\nSet Lt card 1 DSL LED RED successful\n"},
    {5, 6, 0x2f, "\nSet Lt card 1 DSL LED GREEN successful\n"},
    {5, 7, 0x3f, "\nSet Lt card 1 DSL LED YELLOW successful\n"},
    {5, 8, 0x0f, "\nSet Lt card 1 DSL LED TURN OFF successful\n"},
    {5, 9, 0x1f, "\nSet Lt card 1 DSL LED RED successful\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LowBits,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kLowBitsCases)),
                         [](const auto &info) {
                           // The rows carry no name, so one is made from command and answer, as in
                           // Command5Answer6_early. A pair may therefore stand in the table once
                           // only.
                           const LowBitsCase &c = std::get<1>(info.param);
                           return "Command" + std::to_string(c.command) + "Answer" + std::to_string(c.answer) +
                                  std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

// ---- A change outlives the program ------------------------------------------
class LineCardState : public LineCardConsole, public ::testing::WithParamInterface<Program> {};

// Two sets in one run and two gets in the next. The second set must keep what the first one wrote,
// and the later run has nothing but the register to take the colours from.
TEST_P(LineCardState, SetThenGetInALaterRun) {
  // Sets card 2's system LED to 3, yellow, then its DSL LED to 1, red. In 0xe5 bits 7..6 are
  // already 3; clearing bits 5..4 gives 0xc5, and red adds 0x10, hence 0xd5.
  ASSERT_EQ(testing_support::run(GetParam(), "04\n2\n2\n3\n05\n2\n2\n1\nq\n").status, 0);
  // 0xe5 with the system LED yellow (already) and the DSL LED red.
  EXPECT_EQ(cards().reg(2, LineCards::kLed), 0xd5);
  const auto result = testing_support::run(GetParam(), "04\n1\n2\n05\n1\n2\nq\n");
  EXPECT_EQ(result.out, session({function_go(4) + kSystemCard + "\nLt card 2 system LED : YELLOW\n",
                                 function_go(5) + kDslCard + "\nLt card 2 DSL LED : RED\n"}));

  // The shelf's own report shows the two colours.
  char *text = nullptr;
  std::size_t size = 0;
  // A stream that writes into memory, so that a report meant for a FILE can be compared as a
  // string.
  std::FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  shelfsim::tool::show(cards(), out);
  // The buffer pointer and its size are only sure to be up to date after a flush or close, so the
  // stream is closed before the string is built. The buffer then belongs to the caller, who frees
  // it once it is copied.
  std::fclose(out);
  const std::string shown(text, size);
  std::free(text);
  // Searched for rather than compared whole, since the report may hold more than this slot's line.
  // The closing newline in the text makes sure that the line ends there.
  EXPECT_NE(shown.find("slot 2: type 0x2c, version 0x07, Utopia bus enabled (0xfe), system LED yellow,"
                       " DSL LED red (LED control 0xd5)\n"),
            std::string::npos)
      << shown;
}

INSTANTIATE_TEST_SUITE_P(Programs, LineCardState, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
