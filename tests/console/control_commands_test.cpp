// Commands 16, 17 and 19 to 25: the shelf's outputs driven from the console,
// on both programs. Every case puts the lines it expects to change at the
// other level first, and checks the writes in order and the levels after.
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

// Held as a std::string so that it can be joined with + to the prompts and literals below, which a
// pair of plain literals could not do.
const std::string kInvalid(testing_support::kInvalidCommand);

// The tables below fill this by position, so the member order is part of their meaning, and a
// member added in the middle would shift the rows. A row that names a fault has to write out {},
// {}, {} for before, writes and after when it needs none of them; members left off at the end take
// the defaults here.
struct ControlCase {
  std::string name;
  std::string input;
  std::string output;                  // what the command prints
  std::vector<Level> before = {};      // levels put on lines first
  std::vector<Level> writes = {};      // the lines written and their bytes, in order (failed writes aside)
  std::vector<Level> after = {};       // levels checked at the end (the written ones too)
  // Handed to arm() before the program runs. With at=N the fault hits the Nth access of its kind
  // only: "gpio fail-write at=1" on command 16 loses the write to 0x3b and lets the one to 0x3c
  // through.
  std::vector<std::string> faults = {};
  // Failed reads count here too, unlike failed writes above. Left empty, it demands that the trace
  // shows no gpio read at all.
  std::vector<unsigned> reads = {};    // lines read, in order
  // False for the rows whose input stops without a final q; session() then expects the output of a
  // program that ran out of input.
  bool quit = true;
};

// Lower-case and without padding, because the result is compared as text with the addresses cut
// from the trace: 0x3b gives "0x3b".
std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string write_line(unsigned line, unsigned byte) {
  char text[64];
  std::snprintf(text, sizeof text, "write gpio @0x%x 1 [%02x] -> 1", line, byte);
  return text;
}

// The last newline is printed only once the menu has its answer. Rows where the input ends at the
// menu, or where help or a complaint comes before that newline, therefore spell the menu out
// instead of using this constant.
const std::string kAlarmMenu =
    "Function 16 go\nNt card alarm LED test...\n1 : Get Nt card alarm LED status\n2 : Set Nt card alarm LED\n\n";
const std::string kSystemMenu =
    "Function 17 go\nNt card system LED test...\n1 : Get Nt card system LED status\n2 : Set Nt card system LED\n\n";
const std::string kColour = "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>";
// Both questions in one string, for the rows whose card number is a digit. After a non-digit card
// the complaint falls between the two prompts, so those rows write them out separately.
const std::string kHostBus = "Function 19 go\nSet Lt card host bus test...\nInput card number(0~4)>"
                             "\nInput 1:enable or 0:disable>";
const std::string kSwRst = "Function 20 go\nSet Lt card software reset test...\nInput card number(0~4)>"
                           "\nInput 0:reset or 1:normal>";
// Kept in three parts because alarm 1 is driven between the two questions: when that write fails,
// the output stops after kAlarm1 and its error, and kAlarm2 never appears.
const std::string kAlarm = "Function 21 go\nSet alarm output test...\n";
const std::string kAlarm1 = "Input alarm 1 value 1:NO alarm or 0:alarm>";
const std::string kAlarm2 = "Input alarm 2 value 1:NO alarm or 0:alarm>";
const std::string kAllBus = "Function 22 go\nSet Nt card all bus test...\nInput 0:enable or 1:disable>";
// The two reset commands have opposite senses: 1 resets the ethernet controller, while 0 resets
// the PHY of command 25. The expected level is the digit typed in both cases, with no inversion.
const std::string kEth = "Function 23 go\nSet ethernet controller reset test...\nInput 0:normal or 1:reset>";
const std::string kFan = "Function 24 go\nFAN turn on or turn off test...\nInput 0:turn ON or 1:turn OFF>";
const std::string kPhy = "Function 25 go\nSet GiGa PHY reset test...\nInput 0:reset or 1:normal>";

// Indexed by a two-bit colour code, with red in bit 0 and green in bit 1, so that 3 lights both
// and reads as yellow.
const char *const kColours[] = {"TURN OFF", "RED", "GREEN", "YELLOW"};
// Indexed by card number. The lines are not consecutive, so a base plus the card number would not
// do: card 4 is on 0x47, not 0x45, and in the table below card 3 is on 0x4d, not 0x4b.
const unsigned kHostBusLines[] = {0x41, 0x42, 0x43, 0x44, 0x47};
const unsigned kSwRstLines[] = {0x48, 0x49, 0x4a, 0x4d, 0x4e};

// A write case of one line: it starts at the other level.
ControlCase drive(std::string name, std::string input, std::string output, unsigned line, unsigned level) {
  return {std::move(name), std::move(input), std::move(output), {{line, level ^ 1U}}, {{line, level}},
          {{line, level}}};
}

// A name given here becomes part of a gtest name, so it must be unique in the list and hold only
// letters, digits and underscores. The position in the list is the index that the test parameters
// carry.
std::vector<ControlCase> control_cases() {
  std::vector<ControlCase> cases;
  // ---- 16 and 17, read back: the other LED's lines show the opposite levels.
  for (unsigned code = 0; code < 4; ++code) {
    // Code 2 gives red 0 and green 1, code 3 gives 1 for both.
    const unsigned red = code & 1U;
    const unsigned green = code >> 1;
    // The alarm LED lights on level 1, so its lines carry the code's bits as they are: code 1 is
    // 0x3b high and 0x3c low. The command also prints the bare code before the line with the
    // colour.
    cases.push_back({"AlarmLedShows" + std::to_string(code), "16\n1\nq\n",
                     kAlarmMenu + std::to_string(code) + "\n\nNt card alarm LED : " + kColours[code] + "\n",
                     {{0x3b, red}, {0x3c, green}, {0x3d, red ^ 1U}, {0x3e, green ^ 1U}},
                     {}, {}, {}, {0x3b, 0x3c}});
    // The system LED lights on level 0, so its lines carry the code's bits inverted: code 1 is
    // 0x3d low and 0x3e high. No bare code is printed here.
    cases.push_back({"SystemLedShows" + std::to_string(code), "17\n1\nq\n",
                     kSystemMenu + "\nNt card system LED : " + kColours[code] + "\n",
                     {{0x3d, red ^ 1U}, {0x3e, green ^ 1U}, {0x3b, red ^ 1U}, {0x3c, green ^ 1U}},
                     {}, {}, {}, {0x3d, 0x3e}});
  }
  // ---- 16 and 17, set: answers 4 to 9 act as their value modulo 4.
  struct Colour {
    // The text as typed. Only its first character counts, which is why "10" stands for code 1 and
    // not for 10 modulo 4.
    const char *answer;
    unsigned code;
  };
  for (const Colour &c : {Colour{"0", 0}, Colour{"1", 1}, Colour{"2", 2}, Colour{"3", 3}, Colour{"5", 1},
                          Colour{"6", 2}, Colour{"7", 3}, Colour{"10", 1}}) {
    const unsigned red = c.code & 1U;
    const unsigned green = c.code >> 1;
    // Menu entry 2 sets the LED, then comes the colour, then q ends the session. The command
    // number is put in front of this for each LED.
    const std::string input = std::string("\n2\n") + c.answer + "\nq\n";
    // Command 16 repeats the digit as typed, not the code it is reduced to: "7" echoes 7 although
    // it acts as 3, and "10" echoes 1. Command 17 echoes nothing, so only the alarm row uses this.
    const std::string echo = std::string(1, c.answer[0]) + "\n";
    // Both lines start at the opposite level, and red is written before green. The row does not
    // set 0x3d and 0x3e, yet checks that they end at 1, the level at which the system LED is off,
    // so a write to the wrong LED shows.
    cases.push_back({std::string("AlarmLedSet") + c.answer, "16" + input,
                     kAlarmMenu + kColour + echo + "\nSet Nt card alarm LED " + kColours[c.code] + " successful\n",
                     {{0x3b, red ^ 1U}, {0x3c, green ^ 1U}},
                     {{0x3b, red}, {0x3c, green}},
                     {{0x3b, red}, {0x3c, green}, {0x3d, 1}, {0x3e, 1}}});
    // Levels are inverted against the colour bits. Answer "6" is code 2, red 0 and green 1: the
    // lines start at 0 and 1, and the command must write 1 to 0x3d and then 0 to 0x3e. The alarm
    // LED's lines must end at 0, which is off for them.
    cases.push_back({std::string("SystemLedSet") + c.answer, "17" + input,
                     kSystemMenu + kColour + "\nSet Nt card system LED " + kColours[c.code] + " successful\n",
                     {{0x3d, red}, {0x3e, green}},
                     {{0x3d, red ^ 1U}, {0x3e, green ^ 1U}},
                     {{0x3d, red ^ 1U}, {0x3e, green ^ 1U}, {0x3b, 0}, {0x3c, 0}}});
  }
  // A failure on one line does not spare the other: with the first read or write failing, the
  // second line is still accessed, and the command reports one error for the pair. With the node
  // missing, the trace must hold no access that succeeded.
  const std::vector<ControlCase> led_cases = {
      // A non-digit colour counts as 0 after decode's complaint.
      {"AlarmLedSetNonDigitIsOff", "16\n2\nx\nq\n",
       kAlarmMenu + kColour + kInvalid + "0\n\nSet Nt card alarm LED TURN OFF successful\n",
       {{0x3b, 1}, {0x3c, 1}}, {{0x3b, 0}, {0x3c, 0}}, {{0x3b, 0}, {0x3c, 0}}},
      {"AlarmLedMenuThree", "16\n3\nq\n", kAlarmMenu + "Invalid value\n"},
      {"AlarmLedMenuHelp", "16\nh\nq\n",
       "Function 16 go\nNt card alarm LED test...\n1 : Get Nt card alarm LED status\n2 : Set Nt card alarm LED\n" +
           help_list() + "\nInvalid value\n"},
      {"SystemLedMenuNonDigit", "17\nx\nq\n",
       "Function 17 go\nNt card system LED test...\n1 : Get Nt card system LED status\n"
       "2 : Set Nt card system LED\n" + kInvalid + "\nInvalid value\n"},
      // Failed line accesses are reported; a failed get echoes no code.
      {"AlarmLedGetNodeMissing", "16\n1\nq\n", kAlarmMenu + "\nGet Nt card alarm LED status error\n", {}, {}, {},
       {"gpio missing"}},
      {"AlarmLedGetSecondLineFails", "16\n1\nq\n", kAlarmMenu + "\nGet Nt card alarm LED status error\n", {}, {},
       {}, {"gpio fail-read at=2"}, {0x3b, 0x3c}},
      {"AlarmLedSetNodeMissing", "16\n2\n3\nq\n", kAlarmMenu + kColour + "3\n\nSet Nt card alarm LED error\n", {},
       {}, {{0x3b, 0}, {0x3c, 0}}, {"gpio missing"}},
      {"AlarmLedSetSecondLineFails", "16\n2\n3\nq\n", kAlarmMenu + kColour + "3\n\nSet Nt card alarm LED error\n",
       {}, {{0x3b, 1}}, {{0x3b, 1}, {0x3c, 0}}, {"gpio fail-write at=2"}},
      {"SystemLedGetNodeMissing", "17\n1\nq\n", kSystemMenu + "\nGet Nt card system LED status error\n", {}, {},
       {}, {"gpio missing"}},
      {"SystemLedSetNodeMissing", "17\n2\n3\nq\n", kSystemMenu + kColour + "\nSet Nt card system LED error\n", {},
       {}, {{0x3d, 1}, {0x3e, 1}}, {"gpio missing"}},
      // The green line is driven even when the red one failed.
      {"SystemLedSetFirstLineFails", "17\n2\n2\nq\n", kSystemMenu + kColour + "\nSet Nt card system LED error\n",
       {}, {{0x3e, 0}}, {{0x3d, 1}, {0x3e, 0}}, {"gpio fail-write at=1"}},
      {"AlarmLedSetFirstLineFails", "16\n2\n3\nq\n", kAlarmMenu + kColour + "3\n\nSet Nt card alarm LED error\n",
       {}, {{0x3c, 1}}, {{0x3b, 0}, {0x3c, 1}}, {"gpio fail-write at=1"}},
      {"AlarmLedGetFirstLineFails", "16\n1\nq\n", kAlarmMenu + "\nGet Nt card alarm LED status error\n", {}, {},
       {}, {"gpio fail-read at=1"}, {0x3b, 0x3c}},
  };
  cases.insert(cases.end(), led_cases.begin(), led_cases.end());

  // ---- 19 and 20: every card, both values; the level is the answer's bit 0.
  for (unsigned card = 0; card < 5; ++card) {
    const std::string n = std::to_string(card);
    cases.push_back(drive("HostBusEnable" + n, "19\n" + n + "\n1\nq\n",
                          kHostBus + "\nSet Lt card " + n + " host bus enable successful\n", kHostBusLines[card], 1));
    cases.push_back(drive("HostBusDisable" + n, "19\n" + n + "\n0\nq\n",
                          kHostBus + "\nSet Lt card " + n + " host bus disable successful\n", kHostBusLines[card], 0));
    // Here 0 is the active value: it holds the card in reset, and 1 lets it run.
    cases.push_back(drive("SoftwareReset" + n, "20\n" + n + "\n0\nq\n",
                          kSwRst + "\nSet Lt card " + n + " reset successful\n", kSwRstLines[card], 0));
    cases.push_back(drive("SoftwareNormal" + n, "20\n" + n + "\n1\nq\n",
                          kSwRst + "\nSet Lt card " + n + " normal successful\n", kSwRstLines[card], 1));
  }
  // Bit 0 of the first character decides, so "10" acts as 1 and "2" as 0. A q typed at a question
  // is no way out: it draws the complaint and counts as 0, which is why that row needs a second q
  // to end the session. The rows with a fault start their line at 1 and answer 0, so that a write
  // that got through would be seen.
  const std::vector<ControlCase> card_cases = {
      drive("HostBusTenIsEnable", "19\n3\n10\nq\n", kHostBus + "\nSet Lt card 3 host bus enable successful\n", 0x44,
            1),
      drive("HostBusTwoIsDisable", "19\n3\n2\nq\n", kHostBus + "\nSet Lt card 3 host bus disable successful\n", 0x44,
            0),
      drive("HostBusNonDigitCardIsCardZero", "19\nx\n0\nq\n",
            "Function 19 go\nSet Lt card host bus test...\nInput card number(0~4)>" + kInvalid +
                "\nInput 1:enable or 0:disable>\nSet Lt card 0 host bus disable successful\n",
            0x41, 0),
      drive("SoftwareResetNonDigitCardIsCardZero", "20\nx\n0\nq\n",
            "Function 20 go\nSet Lt card software reset test...\nInput card number(0~4)>" +
                kInvalid + "\nInput 0:reset or 1:normal>\nSet Lt card 0 reset successful\n",
            0x48, 0),
      drive("SoftwareResetQuitWordIsReset", "20\n2\nq\nq\n",
            kSwRst + kInvalid + "\nSet Lt card 2 reset successful\n", 0x4a, 0),
      // Card 7 is refused only after both questions, and nothing is written.
      {"HostBusCardSevenRefused", "19\n7\n1\nq\n", kHostBus + "\nInvalid value\n"},
      {"SoftwareResetCardNineRefused", "20\n9\n0\nq\n", kSwRst + "\nInvalid value\n"},
      {"HostBusNodeMissing", "19\n3\n0\nq\n", kHostBus + "\nSet Lt card host bus error\n", {{0x44, 1}}, {},
       {{0x44, 1}}, {"gpio missing"}},
      {"SoftwareResetWriteFails", "20\n3\n0\nq\n", kSwRst + "\nSet Lt card software reset error\n", {{0x4d, 1}}, {},
       {{0x4d, 1}}, {"gpio fail-write"}},
  };
  cases.insert(cases.end(), card_cases.begin(), card_cases.end());

  // ---- 21: alarm 1 is driven before alarm 2 is asked for.
  const std::vector<ControlCase> alarm_cases = {
      {"AlarmsZeroOne", "21\n0\n1\nq\n",
       kAlarm + kAlarm1 + kAlarm2 + "\nSet alarm 1 alarm successful\n\nSet alarm 2 NO alarm successful\n",
       {{0x4f, 1}, {0x50, 0}}, {{0x4f, 0}, {0x50, 1}}, {{0x4f, 0}, {0x50, 1}}},
      {"AlarmsOneZero", "21\n1\n0\nq\n",
       kAlarm + kAlarm1 + kAlarm2 + "\nSet alarm 1 NO alarm successful\n\nSet alarm 2 alarm successful\n",
       {{0x4f, 0}, {0x50, 1}}, {{0x4f, 1}, {0x50, 0}}, {{0x4f, 1}, {0x50, 0}}},
      {"AlarmsThreeTwo", "21\n3\n2\nq\n",
       kAlarm + kAlarm1 + kAlarm2 + "\nSet alarm 1 NO alarm successful\n\nSet alarm 2 alarm successful\n",
       {{0x4f, 0}, {0x50, 1}}, {{0x4f, 1}, {0x50, 0}}, {{0x4f, 1}, {0x50, 0}}},
      // The first failed write ends the command: only one question.
      {"AlarmsNodeMissing", "21\n0\nq\n", kAlarm + kAlarm1 + "\nSet alarm 1 output error\n", {}, {},
       {{0x4f, 1}, {0x50, 1}}, {"gpio missing"}},
      {"AlarmTwoFails", "21\n0\n0\nq\n", kAlarm + kAlarm1 + kAlarm2 + "\nSet alarm 2 output error\n", {},
       {{0x4f, 0}}, {{0x4f, 0}, {0x50, 1}}, {"gpio fail-write at=2"}},
  };
  cases.insert(cases.end(), alarm_cases.begin(), alarm_cases.end());

  // ---- 22 to 25: the prompt's digit is the level.
  const std::vector<ControlCase> single_cases = {
      drive("AllBusEnable", "22\n0\nq\n", kAllBus + "\nSet Nt card all bus enable successful\n", 0x53, 0),
      drive("AllBusDisable", "22\n1\nq\n", kAllBus + "\nSet Nt card all bus disable successful\n", 0x53, 1),
      drive("AllBusTenIsDisable", "22\n10\nq\n", kAllBus + "\nSet Nt card all bus disable successful\n", 0x53, 1),
      drive("EthernetNormal", "23\n0\nq\n", kEth + "\nSet ethernet controller Normal successful\n", 0x54, 0),
      drive("EthernetReset", "23\n1\nq\n", kEth + "\nSet ethernet controller RESET successful\n", 0x54, 1),
      drive("EthernetNonDigitIsNormal", "23\nx\nq\n",
            kEth + kInvalid + "\nSet ethernet controller Normal successful\n", 0x54, 0),
      drive("FanOn", "24\n0\nq\n", kFan + "\nFAN TURN ON successful\n", 0x55, 0),
      drive("FanOff", "24\n1\nq\n", kFan + "\nFAN TURN OFF successful\n", 0x55, 1),
      drive("FanTwoIsOn", "24\n2\nq\n", kFan + "\nFAN TURN ON successful\n", 0x55, 0),
      drive("FanThreeIsOff", "24\n3\nq\n", kFan + "\nFAN TURN OFF successful\n", 0x55, 1),
      drive("PhyReset", "25\n0\nq\n", kPhy + "\nSet GiGa PHY RESET successful\n", 0x56, 0),
      drive("PhyNormal", "25\n1\nq\n", kPhy + "\nSet GiGa PHY Normal successful\n", 0x56, 1),
      drive("PhyQuitWordIsReset", "25\nq\nq\n", kPhy + kInvalid + "\nSet GiGa PHY RESET successful\n", 0x56,
            0),
      {"AllBusNodeMissing", "22\n1\nq\n", kAllBus + "\nSet Nt card all bus error\n", {}, {}, {{0x53, 0}},
       {"gpio missing"}},
      {"EthernetNodeMissing", "23\n1\nq\n", kEth + "\nSet ethernet controller reset error\n", {}, {}, {{0x54, 0}},
       {"gpio missing"}},
      {"FanNodeMissing", "24\n1\nq\n", kFan + "\nFAN turn on or turn off error\n", {}, {}, {{0x55, 0}},
       {"gpio missing"}},
      {"PhyNodeMissing", "25\n0\nq\n", kPhy + "\nSet GiGa PHY reset error\n", {}, {}, {{0x56, 1}},
       {"gpio missing"}},
      {"PhyWriteFails", "25\n0\nq\n", kPhy + "\nSet GiGa PHY reset error\n", {}, {}, {{0x56, 1}},
       {"gpio fail-write"}},
  };
  cases.insert(cases.end(), single_cases.begin(), single_cases.end());

  // ---- The input ends before an answer: nothing is written for it.
  const std::vector<ControlCase> end_cases = {
      {"AlarmLedEndsBeforeTheMenu", "16\n",
       "Function 16 go\nNt card alarm LED test...\n1 : Get Nt card alarm LED status\n2 : Set Nt card alarm LED\n",
       {}, {}, {}, {}, {}, false},
      {"AlarmLedEndsBeforeTheColour", "16\n2\n", kAlarmMenu + kColour, {}, {}, {}, {}, {}, false},
      {"SystemLedEndsBeforeTheColour", "17\n2\n", kSystemMenu + kColour, {}, {}, {}, {}, {}, false},
      {"HostBusEndsBeforeTheValue", "19\n3\n", kHostBus, {}, {}, {{0x44, 1}}, {}, {}, false},
      {"SoftwareResetEndsBeforeTheCard", "20\n",
       "Function 20 go\nSet Lt card software reset test...\nInput card number(0~4)>", {}, {}, {}, {}, {}, false},
      {"AlarmEndsBeforeTheSecond", "21\n0\n", kAlarm + kAlarm1 + kAlarm2, {}, {{0x4f, 0}}, {{0x4f, 0}, {0x50, 1}},
       {}, {}, false},
      {"AllBusEnds", "22\n", kAllBus, {}, {}, {{0x53, 0}}, {}, {}, false},
      {"EthernetEnds", "23\n", kEth, {}, {}, {{0x54, 0}}, {}, {}, false},
      {"FanEnds", "24\n", kFan, {}, {}, {{0x55, 0}}, {}, {}, false},
      {"PhyEnds", "25\n", kPhy, {}, {}, {{0x56, 1}}, {}, {}, false},
  };
  cases.insert(cases.end(), end_cases.begin(), end_cases.end());
  return cases;
}

// Built at the first call and kept until the process ends. The suite's range, its name function
// and the test body all index this one list, so they agree on the case, and references into it
// stay valid.
const std::vector<ControlCase> &all_control_cases() {
  static const std::vector<ControlCase> cases = control_cases();
  return cases;
}

// The parameter is a tuple because Combine yields tuples: the program to run, and the index of a
// case in all_control_cases().
class ControlCommands : public ShelfTest, public ::testing::WithParamInterface<std::tuple<Program, std::size_t>> {};

// Levels and faults are put in place first, then the program runs once on the whole input. The
// checks after it are EXPECTs, so one failing case shows its output, writes, reads and final
// levels together.
TEST_P(ControlCommands, Dialogue) {
  const auto &[program, index] = GetParam();
  const ControlCase &c = all_control_cases()[index];
  // The model is used directly both to prepare the lines and to look at them afterwards, so the
  // final check does not depend on the program's own account of what it did.
  shelfsim::Gpio &gpio = models().gpio;
  for (const auto &[line, level] : c.before) gpio.set_level(line, static_cast<std::uint8_t>(level));
  arm(c.faults);
  const auto result = testing_support::run(program, c.input);
  EXPECT_EQ(result.out, session({c.output}, c.quit));
  // This holds for the fault rows and for inputs that end early as well: errors of the shelf are
  // reported on standard output, and the program still ends with status 0.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> writes;
  for (const auto &[line, byte] : c.writes) writes.push_back(write_line(line, byte));
  std::vector<std::string> done;  // the writes that reached their line
  for (const std::string &line : trace_starting("write gpio")) {
    // Only the injected failure is left out. A write that failed in some other way stays in the
    // list and makes the comparison fail, as it matches no line from write_line().
    if (!line.ends_with("-> -1 EIO (fault)")) done.push_back(line);
  }
  // Whole lists are compared, so an extra, a missing or a reordered write fails the case, and a
  // row without writes demands that none reached a line.
  EXPECT_EQ(done, writes);
  std::vector<std::string> reads;
  // "read gpio " is 10 characters long, so the cut starts at the address and stops at the next
  // space: "read gpio @0x3b " gives "@0x3b". The result of the read is dropped, which is why a
  // failed read counts like any other.
  for (const std::string &line : trace_starting("read gpio")) reads.push_back(line.substr(10, line.find(' ', 10) - 10));
  std::vector<std::string> want_reads;
  for (const unsigned line : c.reads) want_reads.push_back("@" + hex(line));
  EXPECT_EQ(reads, want_reads);
  // Rows also list lines that must not have changed, such as the line of a refused or unfinished
  // command. Where the row put no level on the line first, the value is the one the shelf starts
  // with.
  for (const auto &[line, level] : c.after) {
    EXPECT_EQ(gpio.level(line), level) << "line " << hex(line);
  }
}

// Runs each case on each program that programs() returns.
INSTANTIATE_TEST_SUITE_P(Cases, ControlCommands,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::Range<std::size_t>(0, all_control_cases().size())),
                         [](const auto &info) {
                           // The suffix keeps the names apart, as gtest refuses duplicates: FanOn
                           // and FanOn_early are the same case on two programs.
                           return all_control_cases()[std::get<1>(info.param)].name +
                                  (std::get<0>(info.param).early ? "_early" : "");
                         });

// For sessions of several commands, where one command's effect shows in the answer of a later one;
// the parameter is just the program.
class ControlOnTheShelf : public ShelfTest, public ::testing::WithParamInterface<Program> {};

// A card held in software reset, or with its host bus disabled, is off the
// host bus: its registers read all ones until it is let back.
TEST_P(ControlOnTheShelf, CardOffTheBusAnswersAllOnes) {
  const std::string type = "Function 1 go\nGet Lt card type...\nInput card number(0~4)>";
  // Six commands on card 0, then q: reset it, read its type, release it, read again, disable its
  // host bus, read again. The type goes ff, a, ff. The card is out of reset by the last read, so
  // that ff comes from the host bus alone.
  const auto result = testing_support::run(GetParam(), "20\n0\n0\n01\n0\n20\n0\n1\n01\n0\n19\n0\n0\n01\n0\nq\n");
  EXPECT_EQ(result.out, session({kSwRst + "\nSet Lt card 0 reset successful\n", type + "\nLt card 0 type : ff\n",
                                 kSwRst + "\nSet Lt card 0 normal successful\n", type + "\nLt card 0 type : a\n",
                                 kHostBus + "\nSet Lt card 0 host bus disable successful\n",
                                 type + "\nLt card 0 type : ff\n"}));
  EXPECT_EQ(result.status, 0);
}

// The LEDs are hardware: what one run sets, the next one reads back.
TEST_P(ControlOnTheShelf, LedSettingsOutliveTheProgram) {
  // Sets the alarm LED green and the system LED red. An ASSERT, because the second run has nothing
  // to show if the first one failed.
  ASSERT_EQ(testing_support::run(GetParam(), "16\n2\n2\n17\n2\n1\nq\n").status, 0);
  const auto result = testing_support::run(GetParam(), "16\n1\n17\n1\nq\n");
  // Both pairs of lines now hold 0 and 1, which reads as green on the alarm LED and as red on the
  // inverted system LED. A get that mixed up the two senses would swap the colours.
  EXPECT_EQ(result.out, session({kAlarmMenu + "2\n\nNt card alarm LED : GREEN\n",
                                 kSystemMenu + "\nNt card system LED : RED\n"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, ControlOnTheShelf, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
