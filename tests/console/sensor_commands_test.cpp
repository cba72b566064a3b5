// Commands 06 and 07 (temperature sensors) and 08 and 09 (inventory
// EEPROMs), on both programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "i2c.h"
#include "linecards.h"
#include "shelf_test.h"

namespace {

using shelfsim::I2cBus;
using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using Lines = std::vector<std::string>;

// What decode prints for a rejected character.
const std::string kInvalidCommand(testing_support::kInvalidCommand);

// Goes at the end of generated test names, so that the same case run on two programs gets two
// distinct names, as googletest requires within a suite.
std::string program_suffix(const Program &p) { return p.early ? "_early" : ""; }

// ---- Temperature sensors ----------------------------------------------------------
struct SensorCommand {
  // Becomes part of a googletest parameter name, so it may hold only letters, digits and
  // underscores.
  const char *name;
  const char *word;  // the command word
  int number;
  I2cBus::Sensor sensor;
  // Lacks the final register digit, which word_of appends.
  const char *device;  // the address word's mode and device digits, as traced
  std::string menu;
  std::string get_error;
  // Asked on the set path only; a get goes straight from the menu to the register question.
  std::string question;
  std::string set_error;
};
void PrintTo(const SensorCommand &c, std::ostream *os) { *os << c.name; }

const SensorCommand kNt{"Nt",
                        "06",
                        6,
                        I2cBus::Sensor::kNt,
                        "0x14e000",
                        "Nt card temperature test...\n1 : Get Nt card temperature status\n"
                        "2 : Set Nt card temperature\n",
                        "\nGet Nt card temperature status error\n",
                        "Input temperature(-125~125) 3 bytes number>",
                        "\nSet Nt card temperature error\n"};
const SensorCommand kLt{"Lt",
                        "07",
                        7,
                        I2cBus::Sensor::kLt,
                        "0x14f000",
                        "Lt card temperature test...\n1 : Get Lt card temperature status\n"
                        "2 : Set Lt card temperature\n",
                        "\nGet Lt card temperature status error\n",
                        "Input temperature(-125~125)>",
                        "\nSet Lt card temperature error\n"};
const SensorCommand kSensorCommands[] = {kNt, kLt};

// Neither register question ends in a newline, because the answer is not echoed: whatever the
// program prints next follows on the same line. Register 0 is offered for reading but not for
// setting.
constexpr const char *kGetRegisterQuestion = "Input Register Address 0:temperature, 2:tHYST, 3:tOS";
constexpr const char *kSetRegisterQuestion = "Input Register Address 2:tHYST, 3:tOS";

// The number is printed without its leading zero, so command word 06 gives "Function 6 go". The
// extra newline makes the blank line that closes the menu.
std::string head(const SensorCommand &c) {
  return "Function " + std::to_string(c.number) + " go\n" + c.menu + "\n";
}

// Appends the register as decimal text, so it must be a single digit: kNt with register 3 gives
// 0x14e0003.
std::string word_of(const SensorCommand &c, int reg) { return c.device + std::to_string(reg); }

// The i2c trace of a run that makes one transfer and closes without error. The word appears twice
// in the lseek line because a successful seek returns the offset it was given.
Lines one_transfer(const std::string &word, const std::string &transfer) {
  return {"open i2c O_RDWR", "lseek i2c " + word + " -> " + word, transfer, "close i2c"};
}

// The temperature word: three digits after an optional minus sign.
struct TemperatureWord {
  const char *name;
  const char *word;
  bool decode_message;  // decode rejects a character of the word
  bool refused;         // outside -125 to 125: nothing is written
  // Left at 0 in the refused rows, where the test does not look at it or at bytes.
  int degrees;
  // The two bytes sent to the sensor, high byte first: whole degrees in two's complement, then a
  // zero byte. -25 is 256 - 25 = 231, hence e7 00.
  const char *bytes;
};
void PrintTo(const TemperatureWord &c, std::ostream *os) { *os << c.name; }

// A rejected character does not cancel the command; what was decoded up to then is used. "25" runs
// out of digits and still sets 25, "-5" sets -5, and "+25" fails on its first character and sets
// 0. "1234" gives 123 with no complaint about the fourth digit.
const TemperatureWord kTemperatureWords[] = {
    {"MinusTwentyFive", "-025", false, false, -25, "e7 00"},
    {"Highest", "125", false, false, 125, "7d 00"},
    {"AboveHighest", "126", false, true, 0, ""},
    {"BelowLowest", "-126", false, true, 0, ""},
    {"OnlyThreeDigitsCount", "1234", false, false, 123, "7b 00"},
    {"TwoDigits", "25", true, false, 25, "19 00"},
    {"MinusOneDigit", "-5", true, false, -5, "fb 00"},
    {"PlusSignIsRejected", "+25", true, false, 0, "00 00"},
};

class TemperatureSet
    : public ShelfTest,
      public ::testing::WithParamInterface<std::tuple<Program, SensorCommand, TemperatureWord>> {};

TEST_P(TemperatureSet, Word) {
  const auto &[program, c, t] = GetParam();
  // The answers in order: the command word, 2 for set, the temperature, register 3, and q to leave
  // the shell.
  const auto result =
      testing_support::run(program, std::string(c.word) + "\n2\n" + t.word + "\n3\nq\n");
  std::string outcome = t.refused ? c.set_error
                                  : "\nSet Register 3 value : " + std::to_string(t.degrees) +
                                        " successful\n";
  // The register question is expected even for a temperature out of range: the refusal is printed
  // after both answers are in, not straight after the temperature. A decode message, in contrast,
  // comes between the two questions.
  EXPECT_EQ(result.out, session({head(c) + c.question + (t.decode_message ? kInvalidCommand : "") +
                                 kSetRegisterQuestion + outcome}));
  EXPECT_EQ(result.status, 0);
  const I2cBus &bus = models().i2c;
  if (t.refused) {
    EXPECT_EQ(trace_of("i2c"), Lines{});
    // The register still holds 0x5000, which is 80 degrees in the high byte. No case in the table
    // sets 80, so a write that slipped through would show.
    EXPECT_EQ(bus.sensor_register(c.sensor, I2cBus::kOverTemperature), 0x5000);
  } else {
    const std::string word = word_of(c, 3);
    EXPECT_EQ(trace_of("i2c"), one_transfer(word, "write i2c @" + word + " 2 [" + t.bytes + "] -> 2"));
    // The model reports the register in half degrees, so -25 degrees written as e7 00 must read
    // back as -50.
    EXPECT_EQ(bus.half_degrees(c.sensor, I2cBus::kOverTemperature), 2 * t.degrees);
  }
}

// The tuple order is program, sensor, word, but names start with the sensor, as in NtHighest or
// LtTwoDigits_early.
INSTANTIATE_TEST_SUITE_P(Words, TemperatureSet,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kSensorCommands),
                                            ::testing::ValuesIn(kTemperatureWords)),
                         [](const auto &info) {
                           return std::string(std::get<1>(info.param).name) + std::get<2>(info.param).name +
                                  program_suffix(std::get<0>(info.param));
                         });

// A dialogue with a temperature sensor, and what it must print and touch.
struct SensorDialogue {
  const char *name;
  // Armed before the program starts; an empty list is a run without faults.
  std::vector<std::string> faults;
  std::uint16_t temperature;  // the sensor's temperature register
  // Must end with a newline, since the test puts the closing q directly after it.
  const char *answers;        // after the command word
  std::string output;         // after the menu; "{get}" and "{set}" stand for the error lines
  Lines transfers;            // the i2c trace, with "{dev}" for the address word's device digits
};
void PrintTo(const SensorDialogue &c, std::ostream *os) { *os << c.name; }

// Temperatures are whole degrees in the high byte with the half degree in the top bit of the low
// byte. 0x1980 is 25.5 and prints as 25; 0xe680 is -26 + 0.5 = -25.5 and prints as -25, so the
// half is cut towards zero, not rounded down. The fault rows pin down how far a transfer gets: a
// missing node stops at open, while a failed or unacknowledged read still closes the device. A
// failed close turns a good read into an error.
const SensorDialogue kSensorDialogues[] = {
    {"GetHalfDegreesDropped", {}, 0x1980, "1\n0\n", std::string(kGetRegisterQuestion) + "\nGet Register 0 value : 25\n",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "read i2c @{dev}0 2 -> 2 [19 80]", "close i2c"}},
    {"GetNegative", {}, 0xe680, "1\n0\n", std::string(kGetRegisterQuestion) + "\nGet Register 0 value : -25\n",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "read i2c @{dev}0 2 -> 2 [e6 80]", "close i2c"}},
    // The register answer reaches the sensor unchanged; the sensor decodes 7 as tOS.
    {"GetRegisterSeven", {}, 0x1980, "1\n7\n", std::string(kGetRegisterQuestion) + "\nGet Register 7 value : 80\n",
     {"open i2c O_RDWR", "lseek i2c {dev}7 -> {dev}7", "read i2c @{dev}7 2 -> 2 [50 00]", "close i2c"}},
    {"SetRegisterOne", {}, 0x1980, "2\n025\n1\n",
     "{question}" + std::string(kSetRegisterQuestion) + "\nSet Register 1 value : 25 successful\n",
     {"open i2c O_RDWR", "lseek i2c {dev}1 -> {dev}1",
      "i2c {addr}: configuration register holds 1 byte(s), 1 byte(s) ignored",
      "write i2c @{dev}1 2 [19 00] -> 2", "close i2c"}},
    // A rejected register answer counts as register 0.
    {"GetRegisterRejected", {}, 0x2600, "1\nx\n",
     std::string(kGetRegisterQuestion) + kInvalidCommand + "\nGet Register 0 value : 38\n",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "read i2c @{dev}0 2 -> 2 [26 00]", "close i2c"}},
    {"GetFails", {"i2c fail-read"}, 0x1980, "1\n0\n", std::string(kGetRegisterQuestion) + "{get}",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "read i2c @{dev}0 2 -> -1 EIO (fault)", "close i2c"}},
    {"GetNodeMissing", {"i2c missing"}, 0x1980, "1\n2\n", std::string(kGetRegisterQuestion) + "{get}",
     {"open i2c O_RDWR -> -1 ENOENT"}},
    {"GetCloseFails", {"i2c fail-close"}, 0x1980, "1\n0\n", std::string(kGetRegisterQuestion) + "{get}",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "read i2c @{dev}0 2 -> 2 [19 80]",
      "close i2c -> -1 EIO (fault)"}},
    {"GetNotAcknowledged", {"i2c no-ack"}, 0x1980, "1\n0\n", std::string(kGetRegisterQuestion) + "{get}",
     {"open i2c O_RDWR", "lseek i2c {dev}0 -> {dev}0", "i2c {addr}: no acknowledge (fault)",
      "read i2c @{dev}0 2 -> -1 ENXIO", "close i2c"}},
    {"SetFails", {"i2c fail-write"}, 0x1980, "2\n050\n2\n", "{question}" + std::string(kSetRegisterQuestion) + "{set}",
     {"open i2c O_RDWR", "lseek i2c {dev}2 -> {dev}2", "write i2c @{dev}2 2 -> -1 EIO (fault)", "close i2c"}},
    // A write is good once its bytes are out, whatever the close says.
    {"SetCloseFails", {"i2c fail-close"}, 0x1980, "2\n050\n2\n",
     "{question}" + std::string(kSetRegisterQuestion) + "\nSet Register 2 value : 50 successful\n",
     {"open i2c O_RDWR", "lseek i2c {dev}2 -> {dev}2", "write i2c @{dev}2 2 [32 00] -> 2",
      "close i2c -> -1 EIO (fault)"}},
};

// Replaces each occurrence of key. The search resumes behind the inserted value, so a value that
// contains the key cannot cause an endless loop. The key must not be empty, as an empty one would
// match at every position and the loop would not end.
std::string replaced(std::string text, const std::string &key, const std::string &value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class TemperatureDialogue
    : public ShelfTest,
      public ::testing::WithParamInterface<std::tuple<Program, SensorCommand, SensorDialogue>> {};

TEST_P(TemperatureDialogue, OutputAndTrace) {
  const auto &[program, c, d] = GetParam();
  arm(d.faults);
  // Set before the run, so that the reading comes from the row and not from the model's starting
  // value.
  models().i2c.set_sensor_register(c.sensor, I2cBus::kTemperature, d.temperature);
  const auto result = testing_support::run(program, std::string(c.word) + "\n" + d.answers + "q\n");
  // The bus address as the model's own messages print it. It is the same device as in c.device,
  // where 4e or 4f stands inside the longer address word.
  const std::string address = c.sensor == I2cBus::Sensor::kNt ? "0x4e" : "0x4f";
  // Fills in the sensor's own texts, so one table row serves both sensors. None of the inserted
  // texts contains a placeholder, so the order of the replacements does not matter.
  auto fill = [&](std::string text) {
    text = replaced(text, "{get}", c.get_error);
    text = replaced(text, "{set}", c.set_error);
    text = replaced(text, "{question}", c.question);
    text = replaced(text, "{dev}", c.device);
    return replaced(text, "{addr}", address);
  };
  EXPECT_EQ(result.out, session({head(c) + fill(d.output)}));
  EXPECT_EQ(result.err, "");
  // A failed transfer is reported in the output only; the exit status stays 0 in the fault rows
  // too.
  EXPECT_EQ(result.status, 0);
  Lines expected;
  for (const std::string &line : d.transfers) expected.push_back(fill(line));
  EXPECT_EQ(trace_of("i2c"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TemperatureDialogue,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kSensorCommands),
                                            ::testing::ValuesIn(kSensorDialogues)),
                         [](const auto &info) {
                           return std::string(std::get<1>(info.param).name) + std::get<2>(info.param).name +
                                  program_suffix(std::get<0>(info.param));
                         });

// ---- Menus ------------------------------------------------------------------------
struct MenuCommand {
  const char *name;
  const char *word;
  // Ends with the blank line after the menu; InvalidMenu relies on that when it cuts off the last
  // character.
  std::string head;
};
void PrintTo(const MenuCommand &c, std::ostream *os) { *os << c.name; }

// The first two heads are computed from kNt and kLt, which must stay defined above this table:
// objects in one file are initialised in the order they are defined. The inventory heads below
// pick rows 2 and 3 by index, so reordering the rows would mix up the menus.
const MenuCommand kMenuCommands[] = {
    {"Nt_temperature", "06", head(kNt)},
    {"Lt_temperature", "07", head(kLt)},
    {"Nt_inventory", "08",
     "Function 8 go\nNt card inventory test...\n1 : Get Nt card inventory\n2 : Set Nt card inventory\n\n"},
    {"Lt_inventory", "09",
     "Function 9 go\nLt card inventory test...\n1 : Get Lt card inventory\n2 : Set Lt card inventory\n\n"},
};

class InvalidMenu : public ShelfTest, public ::testing::WithParamInterface<std::tuple<Program, MenuCommand>> {};

// No question follows an invalid choice: the next word goes to the shell.
TEST_P(InvalidMenu, AsksNothingMore) {
  const auto &[program, c] = GetParam();
  // 3 is a digit that decodes cleanly but is not on the menu; x is already rejected by decode.
  // Both must end in "Invalid value", but x prints the decode message first.
  for (const char *answer : {"3", "x"}) {
    SCOPED_TRACE(answer);
    // Both answers run on the same shelf, so the first run's trace must not count for the second.
    clear_trace();
    const auto result = testing_support::run(program, std::string(c.word) + "\n" + answer + "\n0\nq\n");
    const std::string rejected = answer[0] == 'x' ? kInvalidCommand : "";
    // The newline of the menu's blank line comes out after the choice has been decoded, so a
    // decode message lands in front of it. That is why the head loses its last character here and
    // the newline returns before "Invalid value". The second element is the shell's reply to the
    // word 0.
    EXPECT_EQ(result.out, session({c.head.substr(0, c.head.size() - 1) + rejected + "\nInvalid value\n",
                                   std::string(kInvalidCommand)}));
    EXPECT_EQ(trace_of("i2c"), Lines{});
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, InvalidMenu,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kMenuCommands)),
                         [](const auto &info) {
                           return std::string(std::get<1>(info.param).name) + program_suffix(std::get<0>(info.param));
                         });

// ---- Inventory ----------------------------------------------------------------------
const std::string kNtInventoryHead = kMenuCommands[2].head;
const std::string kLtInventoryHead = kMenuCommands[3].head;
constexpr const char *kCardQuestion = "Input card number(0~4)>";
constexpr const char *kTextQuestion = "Input 256 bytes Information>";

// The expected listing: a newline, then 64 rows of four bytes in lowercase hex. The block must
// hold at least 256 bytes. The longest row, "ff, ff, ff, ff" with its newline, is 15 characters
// and fits the line buffer.
std::string listing(std::span<const std::uint8_t> block) {
  std::string out = "\n";
  for (std::size_t i = 0; i < 256; i += 4) {
    char line[32];
    std::snprintf(line, sizeof line, "%x, %x, %x, %x\n", block[i], block[i + 1], block[i + 2], block[i + 3]);
    out += line;
  }
  return out;
}

// Every slot but 2 equipped, so that card 4's EEPROM answers and card 2's
// does not.
class InventoryShelf : public ShelfTest {
 protected:
  void SetUp() override {
    ShelfTest::SetUp();
    equip();
  }
  // Kept apart from SetUp so that a test that resets the shelf can equip it again.
  static void equip() {
    for (std::size_t slot = 0; slot < shelfsim::LineCards::kSlots; ++slot) {
      models().line_cards.set_equipped(slot, slot != 2);
    }
  }
  // Returns a copy, so a snapshot taken before a run does not change with the EEPROM. Index 0 is
  // the Nt card's EEPROM and line card n has index n + 1.
  static std::vector<std::uint8_t> contents(std::size_t eeprom) {
    const auto e = models().i2c.eeprom(eeprom);
    return {e.begin(), e.end()};
  }
};

class Inventory : public InventoryShelf, public ::testing::WithParamInterface<Program> {};

TEST_P(Inventory, ListingShowsEachByteInHexWithoutLeadingZeros) {
  // Picks the values where formatting can go wrong: a zero byte, single-digit bytes such as 0x0a,
  // and 0x80 and 0xff, which would print as ffffff80 and ffffffff if taken as signed characters.
  const std::array<std::uint8_t, 8> start{0x00, 0x1f, 0x0a, 0xff, 0x80, 0x01, 0x10, 0x7f};
  std::copy(start.begin(), start.end(), models().i2c.eeprom(I2cBus::kNtEeprom).begin());
  const auto result = testing_support::run(GetParam(), "08\n1\nq\n");
  const std::string expected = listing(models().i2c.eeprom(I2cBus::kNtEeprom));
  EXPECT_EQ(result.out, session({kNtInventoryHead + expected}));
  const Lines out = testing_support::lines(result.out);
  // Stops the test here if the output is too short, since the next lines index into it. Rows 9 and
  // 10 hold the eight bytes set above and check the format without relying on listing.
  ASSERT_GT(out.size(), 10u);
  EXPECT_EQ(out[9], "0, 1f, a, ff");
  EXPECT_EQ(out[10], "80, 1, 10, 7f");
  // Built with the simulator's own formatter, so the expected trace line has whatever form that
  // gives a block of 256 bytes.
  const std::string block_bytes = [] {
    char text[256];
    shelfsim::format_bytes(models().i2c.eeprom(I2cBus::kNtEeprom), text);
    return std::string(text);
  }();
  // The whole block must come in a single read of 256 bytes, not in pieces.
  EXPECT_EQ(trace_of("i2c"), one_transfer("0x500000", "read i2c @0x500000 256 -> 256 [" + block_bytes + "]"));
}

TEST_P(Inventory, LineCardListingComesFromThatCard) {
  // Card 3 has EEPROM index 4. The address word grows by 0x10000 per index from 0x500000, which
  // gives the 0x540000 checked below.
  models().i2c.eeprom(1 + 3)[0] = 0x3c;
  const auto result = testing_support::run(GetParam(), "09\n1\n3\nq\n");
  EXPECT_EQ(result.out, session({kLtInventoryHead + kCardQuestion + listing(models().i2c.eeprom(1 + 3))}));
  EXPECT_EQ(trace_starting("lseek"), Lines{"lseek i2c 0x540000 -> 0x540000"});
}

struct InventoryFailure {
  const char *name;
  const char *input;
  std::vector<std::string> faults;
  std::string output;
  // Judged by whether an lseek was traced. A card number out of range or a missing node stops
  // before that; an empty slot is found out only after the seek, when nothing answers.
  bool transfer;  // whether the EEPROM was addressed at all
};
void PrintTo(const InventoryFailure &c, std::ostream *os) { *os << c.name; }

class InventoryFailures : public InventoryShelf, public ::testing::WithParamInterface<InventoryFailure> {};

TEST_P(InventoryFailures, ErrorLine) {
  const InventoryFailure &c = GetParam();
  for (const Program &program : testing_support::programs()) {
    SCOPED_TRACE(program.name);
    // Armed again and the trace cleared for each program, so that the second one starts with the
    // same faults and an empty trace.
    arm(c.faults);
    clear_trace();
    const auto result = testing_support::run(program, c.input);
    EXPECT_EQ(result.out, session({c.output}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(trace_starting("lseek").empty(), !c.transfer);
  }
}

// In the close failure the 256 bytes have already been read, yet the error line replaces the
// listing: a get is good only if the close succeeds as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryFailures,
    ::testing::Values(
        InventoryFailure{"CardFiveGet", "09\n1\n5\nq\n", {},
                         kLtInventoryHead + kCardQuestion + "\nGet Lt card inventory error\n", false},
        InventoryFailure{"EmptySlot", "09\n1\n2\nq\n", {},
                         kLtInventoryHead + kCardQuestion + "\nGet Lt card inventory error\n", true},
        InventoryFailure{"NtReadFails", "08\n1\nq\n", {"i2c fail-read"},
                         kNtInventoryHead + "\nGet Nt card inventory error\n", true},
        InventoryFailure{"NtNodeMissing", "08\n1\nq\n", {"i2c missing"},
                         kNtInventoryHead + "\nGet Nt card inventory error\n", false},
        InventoryFailure{"LtCloseFailsAfterRead", "09\n1\n0\nq\n", {"i2c fail-close"},
                         kLtInventoryHead + kCardQuestion + "\nGet Lt card inventory error\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the first digit of the card answer counts.
TEST_P(Inventory, CardFortyTwoReadsCardFour) {
  // A mark in card 4's block tells it apart from the other cards. The 2 of the answer must not
  // reach the shell either, or its reply would show in the output.
  models().i2c.eeprom(1 + 4)[5] = 0x42;
  const auto result = testing_support::run(GetParam(), "09\n1\n42\nq\n");
  EXPECT_EQ(result.out, session({kLtInventoryHead + kCardQuestion + listing(models().i2c.eeprom(1 + 4))}));
}

// The text: the line end after the last answer is its first byte, blanks and
// line ends count, and the rest of the input stays for the shell.
std::string inventory_text(char last) {
  std::string text = "\n";
  // Adds numbered lines until there are at least 256 characters, then cuts to exactly 256. The
  // double blanks, tabs and line ends are there to show up any reader that skips or merges white
  // space.
  for (int line = 0; text.size() < 256; ++line) {
    text += "LT card  rev " + std::to_string(line) + "  serial 00" + std::to_string(7 * line) + "\t end\n";
  }
  text.resize(256);
  // A known last character makes a text that is one byte short or shifted visible at the end of
  // the block.
  text.back() = last;
  return text;
}

struct InventorySet {
  const char *name;
  // Has no newline at the end: the text that follows starts with one, and that newline is both the
  // end of the answer and byte 0 of the block.
  const char *answers;  // the command word and answers up to the text
  std::string head;
  const char *word;
  std::size_t eeprom;
  std::string success;
};
void PrintTo(const InventorySet &c, std::ostream *os) { *os << c.name; }

class InventoryWrite : public InventoryShelf, public ::testing::WithParamInterface<InventorySet> {};

TEST_P(InventoryWrite, TakesExactly256Characters) {
  const InventorySet &c = GetParam();
  for (const Program &program : testing_support::programs()) {
    SCOPED_TRACE(program.name);
    // Both programs run within one test, so the second must not find the first one's text already
    // in the EEPROM. The slots are then equipped again for the line card cases.
    shelf().factory_reset();
    equip();
    const std::string text = inventory_text('Z');
    // Watches one neighbour, the first line card's EEPROM when the Nt card is written and the Nt
    // card's otherwise, to catch a write to the wrong device.
    const std::vector<std::uint8_t> others = contents(c.eeprom == 0 ? 1 : 0);
    // 300 characters: the last 44 run command 06 and quit.
    const std::string rest = "06 1 0" + std::string(37, ' ') + "q";
    ASSERT_EQ(text.size() + rest.size(), 300u);
    const auto result = testing_support::run(program, std::string(c.answers) + text + rest);
    // The reading of 41 is the Nt sensor's temperature after the reset. It shows that the shell
    // went on at exactly character 257.
    EXPECT_EQ(result.out,
              session({c.head + kTextQuestion + c.success,
                       head(kNt) + kGetRegisterQuestion + "\nGet Register 0 value : 41\n"}));
    EXPECT_EQ(contents(c.eeprom), std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(contents(c.eeprom == 0 ? 1 : 0), others);
    char bytes[256];
    shelfsim::format_bytes(models().i2c.eeprom(c.eeprom), bytes);
    const Lines writes = trace_starting("write i2c");
    // Exact equality also demands a single write for the whole block.
    EXPECT_EQ(writes, Lines{std::string("write i2c @") + c.word + " 256 [" + bytes + "] -> 256"});
  }
}

// The index and the address word must agree: card 1 is index 2 at 0x520000, and card 4 is index 5
// at 0x550000.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryWrite,
    ::testing::Values(InventorySet{"Nt", "08\n2", kNtInventoryHead, "0x500000", I2cBus::kNtEeprom,
                                   "\nSet Nt card inventory successful\n"},
                      InventorySet{"LtCard1", "09\n2\n1", kLtInventoryHead + kCardQuestion, "0x520000", 2,
                                   "\nSet Lt card inventory successful\n"},
                      InventorySet{"LtCard4", "09\n2\n4", kLtInventoryHead + kCardQuestion, "0x550000", 5,
                                   "\nSet Lt card inventory successful\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A refused card is refused only once its 256 characters are read: words
// in the text never reach the shell.
TEST_P(Inventory, CardFiveSetReadsTheTextFirst) {
  // Filled with a valid command word, so that any part left unread would start command 06 and show
  // in the output. One newline and 85 times three characters make exactly 256.
  std::string text = "\n";
  while (text.size() < 256) text += "06 ";
  text.resize(256);
  // Index 5 is card 4, the last valid card, where a card number clamped to the range would write.
  const auto before = contents(5);
  const auto result = testing_support::run(GetParam(), "09\n2\n5" + text + "\nq\n");
  EXPECT_EQ(result.out, session({kLtInventoryHead + kCardQuestion + kTextQuestion +
                                 "\nSet Lt card inventory error\n"}));
  EXPECT_EQ(trace_of("i2c"), Lines{});
  EXPECT_EQ(contents(5), before);
}

// Input that ends inside the text writes nothing.
TEST_P(Inventory, EndOfInputDuringTheTextWritesNothing) {
  struct Case {
    const char *input;
    std::string output;
    std::size_t eeprom;
  };
  // The input stops inside the text in the first two cases and right after the menu choice in the
  // third, where not even the first byte arrives. None of them has a q, so the program must also
  // end by itself with status 0.
  for (const Case &c : {Case{"08\n2\nNT card serial", kNtInventoryHead + kTextQuestion + "\nSet Nt card inventory error\n", 0},
                        Case{"09\n2\n1\nLT card", kLtInventoryHead + kCardQuestion + kTextQuestion +
                                                      "\nSet Lt card inventory error\n", 2},
                        Case{"08\n2", kNtInventoryHead + kTextQuestion + "\nSet Nt card inventory error\n", 0}}) {
    SCOPED_TRACE(c.input);
    clear_trace();
    const auto before = contents(c.eeprom);
    const auto result = testing_support::run(GetParam(), c.input);
    EXPECT_EQ(result.out, session({c.output}, false));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(trace_of("i2c"), Lines{});
    EXPECT_EQ(contents(c.eeprom), before);
  }
}

TEST_P(Inventory, FailedWriteReportsTheSetError) {
  // The first fault makes the write call fail; the second leaves the device at 0x50, the Nt card's
  // EEPROM, without an acknowledge. Both must give the same error line and leave the block as it
  // was.
  for (const char *fault : {"i2c fail-write", "i2c no-ack device=0x50"}) {
    SCOPED_TRACE(fault);
    arm({fault});
    const auto before = contents(0);
    const auto result = testing_support::run(GetParam(), "08\n2" + inventory_text('.') + "\nq\n");
    EXPECT_EQ(result.out, session({kNtInventoryHead + kTextQuestion + "\nSet Nt card inventory error\n"}));
    EXPECT_EQ(contents(0), before);
  }
  // An empty slot's EEPROM does not answer either.
  arm({});
  // With no fault armed, the error comes from slot 2 being empty. The text is still asked for and
  // read in full before the write is tried.
  const auto result = testing_support::run(GetParam(), "09\n2\n2" + inventory_text('.') + "\nq\n");
  EXPECT_EQ(result.out, session({kLtInventoryHead + kCardQuestion + kTextQuestion +
                                 "\nSet Lt card inventory error\n"}));
}

// The program is the only parameter here, so both get a name of their own; the empty suffix that
// program_suffix gives one of them would not do as a test name.
INSTANTIATE_TEST_SUITE_P(Programs, Inventory, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
