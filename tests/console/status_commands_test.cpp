// Commands 10 to 15 and 18: the shelf's inputs read on the GPIO lines and
// told in sentences, on both programs. Each case pulls the inputs around the
// one it reads to the other level, so that a command reading a wrong line
// prints the wrong sentence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gpio.h"
#include "shelf_test.h"

namespace {

using testing_support::help_list;
using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using Level = std::pair<unsigned, unsigned>;  // line, level

// Held as a std::string so that the table below can join it to the other texts with +.
const std::string kInvalid(testing_support::kInvalidCommand);

// Levels are 0 and 1, so -1 cannot be mistaken for one. The cases with faults use it, since their
// outcome does not depend on what the lines carry.
constexpr int kNoPull = -1;

// The table fills this struct by position, so a field added or moved in the middle shifts the
// values of the rows after it. Rows may stop early: one that ends after output expects no GPIO
// line to be read at all.
struct StatusCase {
  std::string name;
  std::string input;
  std::string output;                   // what the command prints
  int pull = kNoPull;                   // every input of the map put at this level first
  // Applied after pull, so these win over it. FanError pulls the inputs to 0 and then raises 0x3f
  // alone; a command reading a neighbour would see 0 and print "FAN normal".
  std::vector<Level> levels = {};       // then these lines
  // With at=3 the third read fails, so the two before it succeed and the command must give up
  // there.
  std::vector<std::string> faults = {};
  // A line whose read fails still belongs here, because its seek comes before the read. Left
  // empty, it demands that no seek appears in the trace.
  std::vector<unsigned> lines = {};     // the GPIO lines read, in order
  // False where the input runs out while command 12 is waiting for its card number.
  bool quit = true;                     // whether the input ends with q
};

// Writes an offset in the form the trace uses, lower case and without padding: 0x4c stays "0x4c".
// This lets expected lines be compared with trace text directly.
std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// The offsets of the GPIO seeks in the trace, in order.
std::vector<std::string> gpio_seeks(const std::vector<std::string> &seeks) {
  // Expects lines that begin with the 11 characters "lseek gpio ", which the caller ensures by
  // filtering the trace. From "lseek gpio 0x57 -> 0x57" it takes the text from position 11 up to
  // the next space, "0x57".
  std::vector<std::string> out;
  for (const std::string &line : seeks) {
    const auto start = std::string("lseek gpio ").size();
    out.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return out;
}

const std::string kNt = "Function 10 go\nGet Nt card version test...\n";
const std::string kBp = "Function 11 go\nGet back-plane version test...\n";
// Ends at the question, without a newline, so what follows the answer starts with "\n" in the
// expected texts, or with the refusal or the help list.
const std::string kEquip = "Function 12 go\nGet Lt card equipment test...\nInput card number(0~4)>";
const std::string kHk = "Function 13 go\nGet house keeping test...\n";
const std::string kFibre = "Function 14 go\nGet Fibre status test...\n";
const std::string kAco = "Function 15 go\nGet ACO button status test...\n";
const std::string kFan = "Function 18 go\nGet FAN error signal test...\n";

// In reading order, highest bit first, and used both to set levels and to check the seeks. Levels
// 1, 0, 1, 1 make 8 + 2 + 1 = 11.
const std::vector<unsigned> kNtLines{0x57, 0x52, 0x51, 0x4c};
const std::vector<unsigned> kBpLines{0x4b, 0x46, 0x45, 0x40};
// The first line read is the highest bit, but the sentences start from the lowest: input 1 is on
// 0x19 and input 3 on 0x1b. Level 0 means an event. Levels 1, 1, 0 make 6 and print an event for
// input 1 alone.
const std::vector<unsigned> kHkLines{0x1b, 0x1a, 0x19};

// Pairs the two lists by position. levels must be at least as long as lines, since its index is
// not checked.
std::vector<Level> on(const std::vector<unsigned> &lines, const std::vector<unsigned> &levels) {
  std::vector<Level> out;
  for (std::size_t i = 0; i < lines.size(); ++i) out.emplace_back(lines[i], levels[i]);
  return out;
}

// Names become part of the gtest names, so they must be unique and hold letters, digits and
// underscores only.
std::vector<StatusCase> status_cases() {
  std::vector<StatusCase> cases = {
      // ---- 10 and 11: versions, bit 3 on the first line
      {"NtVersion11", "10\nq\n", kNt + "Nt card version : 11\n", 0, on(kNtLines, {1, 0, 1, 1}), {}, kNtLines},
      {"NtVersion4", "10\nq\n", kNt + "Nt card version : 4\n", 1, on(kNtLines, {0, 1, 0, 0}), {}, kNtLines},
      {"NtVersion0", "10\nq\n", kNt + "Nt card version : 0\n", 1, on(kNtLines, {0, 0, 0, 0}), {}, kNtLines},
      {"NtVersionUnreadable", "10\nq\n", kNt + "Get Nt card version error\n", kNoPull, {}, {"gpio missing"}},
      {"NtVersionThirdLineFails", "10\nq\n", kNt + "Get Nt card version error\n", kNoPull, {},
       {"gpio fail-read at=3"}, {0x57, 0x52, 0x51}},
      {"BpVersion15", "11\nq\n", kBp + "Back-plane version : 15\n", 0, on(kBpLines, {1, 1, 1, 1}), {}, kBpLines},
      {"BpVersion8", "11\nq\n", kBp + "Back-plane version : 8\n", 0, on(kBpLines, {1, 0, 0, 0}), {}, kBpLines},
      {"BpVersion1", "11\nq\n", kBp + "Back-plane version : 1\n", 1, on(kBpLines, {0, 0, 0, 1}), {}, kBpLines},
      {"BpVersionUnreadable", "11\nq\n", kBp + "Get back-plane version error\n", kNoPull, {}, {"gpio missing"}},
      {"BpVersionFourthLineFails", "11\nq\n", kBp + "Get back-plane version error\n", kNoPull, {},
       {"gpio fail-read at=4"}, kBpLines},
      // ---- 12: one slot's presence
      {"EquipmentAnswerNineReadsNothing", "12\n9\nq\n", kEquip + "\nInvalid value\n"},
      {"EquipmentAnswerFiveReadsNothing", "12\n5\nq\n", kEquip + "\nInvalid value\n"},
      {"EquipmentNonDigitIsSlotZero", "12\nx\nq\n", kEquip + kInvalid + "\nLt card 0 Equipment\n", 0,
       {{0x14, 1}}, {}, {0x14}},
      {"EquipmentHelpIsSlotZero", "12\nh\nq\n", kEquip + help_list() + "\nLt card 0 Un-Equipment\n", 1,
       {{0x14, 0}}, {}, {0x14}},
      {"EquipmentOnlyTheFirstDigitCounts", "12\n34\nq\n", kEquip + "\nLt card 3 Equipment\n", 0, {{0x17, 1}},
       {}, {0x17}},
      {"EquipmentUnreadable", "12\n4\nq\n", kEquip + "\nGet Lt card equipment error\n", kNoPull, {},
       {"gpio missing"}},
      {"EquipmentEndOfInput", "12\n", kEquip, kNoPull, {}, {}, {}, false},
      // ---- 13: housekeeping, input 1 first
      {"Housekeeping6", "13\nq\n",
       kHk + "House keeping 1 event\nHouse keeping 2 no event\nHouse keeping 3 no event\n", 0,
       on(kHkLines, {1, 1, 0}), {}, kHkLines},
      {"Housekeeping1", "13\nq\n",
       kHk + "House keeping 1 no event\nHouse keeping 2 event\nHouse keeping 3 event\n", 1,
       on(kHkLines, {0, 0, 1}), {}, kHkLines},
      {"Housekeeping7", "13\nq\n",
       kHk + "House keeping 1 no event\nHouse keeping 2 no event\nHouse keeping 3 no event\n", 0,
       on(kHkLines, {1, 1, 1}), {}, kHkLines},
      {"Housekeeping0", "13\nq\n", kHk + "House keeping 1 event\nHouse keeping 2 event\nHouse keeping 3 event\n",
       1, on(kHkLines, {0, 0, 0}), {}, kHkLines},
      {"Housekeeping2", "13\nq\n",
       kHk + "House keeping 1 event\nHouse keeping 2 no event\nHouse keeping 3 event\n", 1,
       on(kHkLines, {0, 1, 0}), {}, kHkLines},
      {"HousekeepingUnreadable", "13\nq\n", kHk + "Get house keeping error\n", kNoPull, {}, {"gpio missing"}},
      {"HousekeepingSecondLineFails", "13\nq\n", kHk + "Get house keeping error\n", kNoPull, {},
       {"gpio fail-read at=2"}, {0x1b, 0x1a}},
      // ---- 14: fibre units, unit 1 first
      {"FibreOneActive", "14\nq\n", kFibre + "Fibre 1 active\nFibre 2 NO active\n", 1, {{0x1c, 0}, {0x1d, 1}}, {},
       {0x1c, 0x1d}},
      {"FibreTwoActive", "14\nq\n", kFibre + "Fibre 1 NO active\nFibre 2 active\n", 0, {{0x1c, 1}, {0x1d, 0}}, {},
       {0x1c, 0x1d}},
      {"FibreBothActive", "14\nq\n", kFibre + "Fibre 1 active\nFibre 2 active\n", 1, {{0x1c, 0}, {0x1d, 0}}, {},
       {0x1c, 0x1d}},
      {"FibreUnitOneUnreadable", "14\nq\n", kFibre + "Get Fibre status error\n", kNoPull, {},
       {"gpio fail-read at=1"}, {0x1c}},
      {"FibreUnitTwoUnreadable", "14\nq\n", kFibre + "Get Fibre status error\n", kNoPull, {},
       {"gpio fail-read at=2"}, {0x1c, 0x1d}},
      {"FibreNodeMissing", "14\nq\n", kFibre + "Get Fibre status error\n", kNoPull, {}, {"gpio missing"}},
      // ---- 15: ACO button
      {"AcoPushed", "15\nq\n", kAco + "Push ACO button\n", 1, {{0x3a, 0}}, {}, {0x3a}},
      {"AcoNotPushed", "15\nq\n", kAco + "NO push ACO button\n", 0, {{0x3a, 1}}, {}, {0x3a}},
      {"AcoUnreadable", "15\nq\n", kAco + "Get ACO button status error\n", kNoPull, {}, {"gpio missing"}},
      // ---- 18: fan error
      {"FanError", "18\nq\n", kFan + "FAN ERROR\n", 0, {{0x3f, 1}}, {}, {0x3f}},
      {"FanNormal", "18\nq\n", kFan + "FAN normal\n", 1, {{0x3f, 0}}, {}, {0x3f}},
      {"FanUnreadable", "18\nq\n", kFan + "Get FAN error signal error\n", kNoPull, {}, {"gpio missing"}},
      {"FanReadFails", "18\nq\n", kFan + "Get FAN error signal error\n", kNoPull, {}, {"gpio fail-read"}, {0x3f}},
  };
  // Every slot, present among empty slots and empty among present ones.
  for (unsigned card = 0; card < 5; ++card) {
    const std::string n = std::to_string(card);
    for (const unsigned present : {1U, 0U}) {
      // Designated initializers must follow the order of the fields in StatusCase; faults and quit
      // are left at their defaults.
      cases.push_back({.name = "EquipmentSlot" + n + (present ? "Present" : "Empty"), .input = "12\n" + n + "\nq\n",
                       .output = kEquip + "\nLt card " + n + (present ? " Equipment\n" : " Un-Equipment\n"),
                       .pull = static_cast<int>(present ^ 1U), .levels = {{0x14 + card, present}},
                       .lines = {0x14 + card}});
    }
  }
  return cases;
}

// Built once, on the first call, and shared, so an index means the same case in the suite's range,
// in the test body and in the test's name.
const std::vector<StatusCase> &all_status_cases() {
  static const std::vector<StatusCase> cases = status_cases();
  return cases;
}

class StatusCommands : public ShelfTest, public ::testing::WithParamInterface<std::tuple<Program, std::size_t>> {};

TEST_P(StatusCommands, Dialogue) {
  const auto &[program, index] = GetParam();
  const StatusCase &c = all_status_cases()[index];
  shelfsim::Gpio &gpio = models().gpio;
  if (c.pull != kNoPull) {
    // Output lines keep their level; the pull touches inputs alone.
    for (const shelfsim::GpioSignal &s : shelfsim::Gpio::signals()) {
      if (s.direction == shelfsim::GpioSignal::kIn) gpio.set_level(s.line, static_cast<std::uint8_t>(c.pull));
    }
  }
  for (const auto &[line, level] : c.levels) gpio.set_level(line, static_cast<std::uint8_t>(level));
  arm(c.faults);
  const auto result = testing_support::run(program, c.input);
  // Compares the whole of standard output, prompts included. A failed reading is told in a
  // sentence there, while standard error stays empty and the exit status 0.
  EXPECT_EQ(result.out, session({c.output}, c.quit));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> want;
  for (const unsigned line : c.lines) want.push_back(hex(line));
  // The sequence must match exactly, so a line read twice, read out of order or read after a
  // failure is caught. When the second housekeeping read fails, 0x19 must not be sought.
  EXPECT_EQ(gpio_seeks(trace_starting("lseek gpio")), want);
  // A prefix is compared because the line of a failed open goes on with its error. With no open in
  // the trace the loop checks nothing.
  for (const std::string &open : trace_starting("open gpio")) {
    EXPECT_TRUE(open.starts_with("open gpio O_RDONLY")) << open;
  }
  EXPECT_EQ(trace_starting("write"), std::vector<std::string>{}) << "a status command changes nothing";
}

// Runs each case on each program. The suffix keeps the two programs' names apart, which gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Cases, StatusCommands,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::Range<std::size_t>(0, all_status_cases().size())),
                         [](const auto &info) {
                           return all_status_cases()[std::get<1>(info.param)].name +
                                  (std::get<0>(info.param).early ? "_early" : "");
                         });

// The factory shelf as a newcomer first sees it.
TEST_F(ShelfTest, FactoryShelfReadings) {
  // No level is set here, so the readings are those the simulated shelf starts with. The 2 is the
  // answer to command 12's question, not a command.
  const auto result = testing_support::run(testing_support::main_program(),
                                           "10\n11\n12\n2\n13\n14\n15\n18\nq\n");
  EXPECT_EQ(result.out,
            session({kNt + "Nt card version : 11\n", kBp + "Back-plane version : 3\n",
                     kEquip + "\nLt card 2 Un-Equipment\n",
                     kHk + "House keeping 1 event\nHouse keeping 2 no event\nHouse keeping 3 no event\n",
                     kFibre + "Fibre 1 active\nFibre 2 NO active\n", kAco + "NO push ACO button\n",
                     kFan + "FAN normal\n"}));
}

}  // namespace
