// Shelf signal operations on the simulated shelf: every operation touches
// exactly the lines of the signal map, in order, in its open mode; values are
// gathered most significant line first; the NT LEDs carry their colour code
// on two lines, the system LED's inverted; multi-line values stop at the
// first access that fails, the LEDs access both lines and report it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "FW_cardinfo_api.h"
#include "gpio.h"
#include "linecards.h"
#include "shelf_test.h"

namespace {

using shelfsim::Gpio;
using shelfsim::GpioSignal;
using testing_support::ShelfTest;
using Lines = std::vector<std::string>;

using Reader = int (*)(std::uint8_t *);
using Writer = int (*)(std::uint8_t);

// Two digits at least, in the form the trace uses for line numbers, so that the expected lines
// below match it as text.
std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

std::string byte_text(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "[%02x]", v);
  return text;
}

class Signals : public ShelfTest {
 protected:
  Gpio &gpio() { return models().gpio; }

  // Sets every input of the map to level.
  void pull_inputs(std::uint8_t level) {
    // Only lines the map marks as inputs are touched; outputs keep their level.
    for (const GpioSignal &s : Gpio::signals()) {
      if (s.direction == GpioSignal::kIn) gpio().set_level(s.line, level);
    }
  }

  std::array<std::uint8_t, Gpio::kLines> levels() {
    std::array<std::uint8_t, Gpio::kLines> all{};
    // The position in the array is the line number, which lets a test patch single entries and
    // compare the whole controller at once.
    for (std::size_t l = 0; l < all.size(); ++l) all[l] = gpio().level(l);
    return all;
  }

  // The trace of one good access per line: reads of the levels the lines
  // hold now, or writes of the given bytes.
  Lines expected_reads(const std::vector<std::uint8_t> &lines) {
    Lines out;
    for (const std::uint8_t l : lines) {
      out.push_back("open gpio O_RDONLY");
      out.push_back("lseek gpio " + hex(l) + " -> " + hex(l));
      // The level is taken when this runs, not when the operation ran, so a test must build the
      // expected lines before it changes any level again.
      out.push_back("read gpio @" + hex(l) + " 1 -> 1 " + byte_text(gpio().level(l)));
      out.push_back("close gpio");
    }
    return out;
  }

  static Lines expected_writes(const std::vector<std::uint8_t> &lines, const std::vector<std::uint8_t> &bytes) {
    Lines out;
    // Each line gets its own open, seek, write and close. The two lists run in parallel: bytes
    // needs an entry for each entry of lines.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out.push_back("open gpio O_WRONLY");
      out.push_back("lseek gpio " + hex(lines[i]) + " -> " + hex(lines[i]));
      out.push_back("write gpio @" + hex(lines[i]) + " 1 " + byte_text(bytes[i]) + " -> 1");
      out.push_back("close gpio");
    }
    return out;
  }
};

// ---- The map --------------------------------------------------------------------
struct ReaderCase {
  const char *name;
  Reader read;
  // The order matters: the first line read supplies the highest bit of a version or housekeeping
  // value.
  std::vector<std::uint8_t> lines;  // in order of reading
};

// FW_GetBpAllCardEquipAll takes a card number, so lambdas without captures wrap it to fit the
// plain function pointer. Card n must read the same line as the numbered reader, 0x14 + n. The
// lines of the version readers are neither adjacent nor ascending, so they cannot be derived from
// a base number.
const ReaderCase kReaders[] = {
    {"FW_GetBpAllCardEquip0", FW_GetBpAllCardEquip0, {0x14}},
    {"FW_GetBpAllCardEquip1", FW_GetBpAllCardEquip1, {0x15}},
    {"FW_GetBpAllCardEquip2", FW_GetBpAllCardEquip2, {0x16}},
    {"FW_GetBpAllCardEquip3", FW_GetBpAllCardEquip3, {0x17}},
    {"FW_GetBpAllCardEquip4", FW_GetBpAllCardEquip4, {0x18}},
    {"FW_GetBpAllCardEquipAll_0", [](std::uint8_t *b) { return FW_GetBpAllCardEquipAll(0, b); }, {0x14}},
    {"FW_GetBpAllCardEquipAll_1", [](std::uint8_t *b) { return FW_GetBpAllCardEquipAll(1, b); }, {0x15}},
    {"FW_GetBpAllCardEquipAll_2", [](std::uint8_t *b) { return FW_GetBpAllCardEquipAll(2, b); }, {0x16}},
    {"FW_GetBpAllCardEquipAll_3", [](std::uint8_t *b) { return FW_GetBpAllCardEquipAll(3, b); }, {0x17}},
    {"FW_GetBpAllCardEquipAll_4", [](std::uint8_t *b) { return FW_GetBpAllCardEquipAll(4, b); }, {0x18}},
    {"FW_GetFibreOpticsUnit1", FW_GetFibreOpticsUnit1, {0x1c}},
    {"FW_GetFibreOpticsUnit2", FW_GetFibreOpticsUnit2, {0x1d}},
    {"FW_GetAcoButton", FW_GetAcoButton, {0x3a}},
    {"FW_GetBpFanErrsig", FW_GetBpFanErrsig, {0x3f}},
    {"FW_GetNtVersion", FW_GetNtVersion, {0x57, 0x52, 0x51, 0x4c}},
    {"FW_GetBpVersion", FW_GetBpVersion, {0x4b, 0x46, 0x45, 0x40}},
    {"FW_GetBpHk", FW_GetBpHk, {0x1b, 0x1a, 0x19}},
    {"FW_GetNtAlarmLed", FW_GetNtAlarmLed, {0x3b, 0x3c}},
    {"FW_GetNtSystemLed", FW_GetNtSystemLed, {0x3d, 0x3e}},
};

class SignalReaders : public Signals, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(SignalReaders, ReadExactlyTheirLinesInOrder) {
  const ReaderCase &c = GetParam();
  std::uint8_t value = 0xa5;
  EXPECT_EQ(c.read(&value), 0);
  // Only the accesses are checked here, one group of four trace lines for each signal line; the
  // values have their own tests further down.
  EXPECT_EQ(trace(), expected_reads(c.lines));
}

// A value of several lines stops at the first failing open; an NT LED
// tries its other line all the same.
TEST_P(SignalReaders, NodeMissingFailsAtTheFirstAccess) {
  const ReaderCase &c = GetParam();
  arm({"gpio missing"});
  std::uint8_t value = 0xa5;
  EXPECT_EQ(c.read(&value), -1);
  EXPECT_EQ(value, 0xa5);
  const bool led = c.read == FW_GetNtAlarmLed || c.read == FW_GetNtSystemLed;
  EXPECT_EQ(trace(), Lines(led ? 2 : 1, "open gpio O_RDONLY -> -1 ENOENT"));
}

INSTANTIATE_TEST_SUITE_P(Map, SignalReaders, ::testing::ValuesIn(kReaders),
                         [](const auto &info) { return std::string(info.param.name); });

// The value of a one-line reader is its line's level, whatever the other
// inputs show.
TEST_F(Signals, OneLineReadersGiveTheirLineLevel) {
  for (const ReaderCase &c : kReaders) {
    if (c.lines.size() != 1) continue;
    SCOPED_TRACE(c.name);
    for (const std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}}) {
      // All inputs go to the opposite level first and the tested line is set afterwards; the other
      // order would overwrite it. A reader that looks at a neighbouring line then returns the
      // wrong level.
      pull_inputs(level ^ 1U);
      gpio().set_level(c.lines[0], level);
      std::uint8_t value = 0xa5;
      EXPECT_EQ(c.read(&value), 0);
      EXPECT_EQ(value, level);
    }
  }
}

struct WriterCase {
  const char *name;
  Writer write;
  // The argument passed to the writer, which need not equal the byte sent: 3 goes out as 1 on a
  // single line.
  std::uint8_t value;
  std::vector<std::uint8_t> lines;  // in order of writing
  // Parallel to lines. For the LEDs bit 0 of the code belongs to the first line and bit 1 to the
  // second, so red gives 1, 0 on the alarm LED and the inverse 0, 1 on the system LED.
  std::vector<std::uint8_t> bytes;  // the byte each line receives
};

// Single-line writers get 3 (bit 0 set, bit 1 too, which must not matter);
// the LED setters get red (1).
const WriterCase kWriters[] = {
    {"FW_SetBpHostBusControl0", FW_SetBpHostBusControl0, 3, {0x41}, {1}},
    {"FW_SetBpHostBusControl1", FW_SetBpHostBusControl1, 3, {0x42}, {1}},
    {"FW_SetBpHostBusControl2", FW_SetBpHostBusControl2, 3, {0x43}, {1}},
    {"FW_SetBpHostBusControl3", FW_SetBpHostBusControl3, 3, {0x44}, {1}},
    {"FW_SetBpHostBusControl4", FW_SetBpHostBusControl4, 3, {0x47}, {1}},
    {"FW_SetBpSwRst0", FW_SetBpSwRst0, 3, {0x48}, {1}},
    {"FW_SetBpSwRst1", FW_SetBpSwRst1, 3, {0x49}, {1}},
    {"FW_SetBpSwRst2", FW_SetBpSwRst2, 3, {0x4a}, {1}},
    {"FW_SetBpSwRst3", FW_SetBpSwRst3, 3, {0x4d}, {1}},
    {"FW_SetBpSwRst4", FW_SetBpSwRst4, 3, {0x4e}, {1}},
    {"FW_SetAlarm1", FW_SetAlarm1, 3, {0x4f}, {1}},
    {"FW_SetAlarm2", FW_SetAlarm2, 3, {0x50}, {1}},
    {"FW_SetAllBusEn", FW_SetAllBusEn, 3, {0x53}, {1}},
    {"FW_SetEthRst", FW_SetEthRst, 3, {0x54}, {1}},
    {"FW_SetBpFanEn", FW_SetBpFanEn, 3, {0x55}, {1}},
    {"FW_SetGigaPhyRst", FW_SetGigaPhyRst, 3, {0x56}, {1}},
    {"FW_SetNtAlarmLed", FW_SetNtAlarmLed, 1, {0x3b, 0x3c}, {1, 0}},
    {"FW_SetNtSystemLed", FW_SetNtSystemLed, 1, {0x3d, 0x3e}, {0, 1}},
};

class SignalWriters : public Signals, public ::testing::WithParamInterface<WriterCase> {};

// Each line starts at the opposite of what it receives; no other line of the
// controller changes.
TEST_P(SignalWriters, DriveExactlyTheirLinesInOrder) {
  const WriterCase &c = GetParam();
  for (std::size_t i = 0; i < c.lines.size(); ++i) gpio().set_level(c.lines[i], c.bytes[i] ^ 1U);
  // Taken after the lines are set to their opposites, then patched with the expected bytes, so the
  // last comparison covers both the driven lines and all the others.
  auto want = levels();
  for (std::size_t i = 0; i < c.lines.size(); ++i) want[c.lines[i]] = c.bytes[i];
  EXPECT_EQ(c.write(c.value), 0);
  EXPECT_EQ(trace(), expected_writes(c.lines, c.bytes));
  EXPECT_EQ(levels(), want);
}

TEST_P(SignalWriters, NodeMissingFailsAtTheFirstAccess) {
  const WriterCase &c = GetParam();
  arm({"gpio missing"});
  const auto before = levels();
  EXPECT_EQ(c.write(c.value), -1);
  // Only the NT LEDs drive two lines, and they try both.
  EXPECT_EQ(trace(), Lines(c.lines.size(), "open gpio O_WRONLY -> -1 ENOENT"));
  EXPECT_EQ(levels(), before);
}

INSTANTIATE_TEST_SUITE_P(Map, SignalWriters, ::testing::ValuesIn(kWriters),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Signals, SingleLineWritersUseBitZeroOnly) {
  for (const WriterCase &c : kWriters) {
    if (c.lines.size() != 1) continue;
    SCOPED_TRACE(c.name);
    // The line starts high, so the 0 expected for value 2 has to be driven. A writer that took any
    // nonzero value as on would leave it at 1.
    gpio().set_level(c.lines[0], 1);
    EXPECT_EQ(c.write(2), 0);
    EXPECT_EQ(gpio().level(c.lines[0]), 0);
    EXPECT_EQ(c.write(3), 0);
    EXPECT_EQ(gpio().level(c.lines[0]), 1);
  }
}

TEST_F(Signals, WritersReturnTheFailedWritesStatus) {
  // Armed once without a count, the fault hits the writes of every case in the loop.
  arm({"gpio fail-write"});
  for (const WriterCase &c : kWriters) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so a changed level is reported under the writer that caused it.
    const auto before = levels();
    EXPECT_EQ(c.write(c.value), -1);
    EXPECT_EQ(levels(), before);
  }
}

// ---- Values of several lines ------------------------------------------------------
struct ValueCase {
  const char *name;
  Reader read;
  std::vector<std::uint8_t> lines;   // most significant first
  // Parallel to lines; the first entry carries the highest weight.
  std::vector<std::uint8_t> levels;  // one per line
  std::uint8_t value;
};

// The values follow from the weights: levels 1, 0, 1, 1 give 8 + 2 + 1 = 11, and 1, 1, 0 give 4 +
// 2 = 6. Most patterns change when reversed, so a reader that starts at the wrong end shows: 11
// would come out as 13.
const ValueCase kValues[] = {
    {"NtVersion11", FW_GetNtVersion, {0x57, 0x52, 0x51, 0x4c}, {1, 0, 1, 1}, 11},
    {"NtVersion4", FW_GetNtVersion, {0x57, 0x52, 0x51, 0x4c}, {0, 1, 0, 0}, 4},
    {"BpVersion15", FW_GetBpVersion, {0x4b, 0x46, 0x45, 0x40}, {1, 1, 1, 1}, 15},
    {"BpVersion8", FW_GetBpVersion, {0x4b, 0x46, 0x45, 0x40}, {1, 0, 0, 0}, 8},
    {"BpVersion1", FW_GetBpVersion, {0x4b, 0x46, 0x45, 0x40}, {0, 0, 0, 1}, 1},
    {"Housekeeping6", FW_GetBpHk, {0x1b, 0x1a, 0x19}, {1, 1, 0}, 6},
    {"Housekeeping1", FW_GetBpHk, {0x1b, 0x1a, 0x19}, {0, 0, 1}, 1},
    {"Housekeeping7", FW_GetBpHk, {0x1b, 0x1a, 0x19}, {1, 1, 1}, 7},
    {"Housekeeping0", FW_GetBpHk, {0x1b, 0x1a, 0x19}, {0, 0, 0}, 0},
};

class SignalValues : public Signals, public ::testing::WithParamInterface<ValueCase> {};

// The inputs outside the value are pulled against its most significant bit,
// so that a stray line shows.
TEST_P(SignalValues, AssembleMostSignificantLineFirst) {
  const ValueCase &c = GetParam();
  pull_inputs(c.levels[0] ^ 1U);
  // Must follow pull_inputs, which would otherwise overwrite these lines, since they are inputs
  // themselves.
  for (std::size_t i = 0; i < c.lines.size(); ++i) gpio().set_level(c.lines[i], c.levels[i]);
  std::uint8_t value = 0xa5;
  EXPECT_EQ(c.read(&value), 0);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalValues, ::testing::ValuesIn(kValues),
                         [](const auto &info) { return std::string(info.param.name); });

// A failing read stops the reader: the byte holds the bits gathered before it,
// or is untouched when the first read fails.
TEST_F(Signals, MultiLineReadersStopAtTheFailingRead) {
  struct Case {
    const char *name;
    Reader read;
    std::vector<std::uint8_t> lines;
  };
  const Case cases[] = {{"FW_GetNtVersion", FW_GetNtVersion, {0x57, 0x52, 0x51, 0x4c}},
                        {"FW_GetBpVersion", FW_GetBpVersion, {0x4b, 0x46, 0x45, 0x40}},
                        {"FW_GetBpHk", FW_GetBpHk, {0x1b, 0x1a, 0x19}}};
  struct Stop {
    unsigned at;
    // The bits gathered so far sit at the low end, not at their final weight: after 1 and 0 the
    // byte is binary 10, which is 2. The first successful read replaces the 0xa5 completely.
    std::uint8_t value;  // after bits 1, 0, 1, ... were read
  };
  for (const Case &c : cases) {
    // Alternating levels make each stopping point give a different byte.
    for (std::size_t i = 0; i < c.lines.size(); ++i) gpio().set_level(c.lines[i], i % 2 == 0 ? 1 : 0);
    // The count ends at 3, the number of lines of the shortest reader, so lines[s.at - 1] stays
    // within each list.
    for (const Stop &s : {Stop{1, 0xa5}, Stop{2, 0x01}, Stop{3, 0x02}}) {
      SCOPED_TRACE(std::string(c.name) + " failing read " + std::to_string(s.at));
      // Armed anew in each round, so that the count refers to this call: at=2 lets the first read
      // pass and fails the second.
      arm({"gpio fail-read at=" + std::to_string(s.at)});
      clear_trace();
      std::uint8_t value = 0xa5;
      EXPECT_EQ(c.read(&value), -1);
      EXPECT_EQ(value, s.value);
      // The at - 1 good reads come first, with their usual four trace lines each; for at=3 these
      // are the first two lines of the reader.
      Lines want = expected_reads({c.lines.begin(), c.lines.begin() + (s.at - 1)});
      const std::string line = hex(c.lines[s.at - 1]);
      // The failing read is still followed by its close, and no later line is opened.
      const Lines failed{"open gpio O_RDONLY", "lseek gpio " + line + " -> " + line,
                         "read gpio @" + line + " 1 -> -1 EIO (fault)", "close gpio"};
      want.insert(want.end(), failed.begin(), failed.end());
      EXPECT_EQ(trace(), want);
    }
  }
}

// ---- FW_GetBpAllCardEquipAll ------------------------------------------------------
TEST_F(Signals, EquipAllRefusesCardsOutsideTheShelfBeforeAnyAccess) {
  // 5 is the first card past the shelf. The last value is the lowest 32-bit integer, written as a
  // subtraction because the literal 0x80000000 would be unsigned.
  for (const std::int32_t card : {5, -1, 0x7fffffff, -0x7fffffff - 1}) {
    SCOPED_TRACE(card);
    std::uint8_t present = 0xa5;
    EXPECT_EQ(FW_GetBpAllCardEquipAll(card, &present), -1);
    EXPECT_EQ(present, 0xa5);
    // Checked in each round without clearing, so the trace has to stay empty throughout: the card
    // number is refused before the node is opened.
    EXPECT_EQ(trace(), Lines{});
  }
}

TEST_F(Signals, EquipAllReadsTheSlotsPresence) {
  for (const bool equipped : {true, false}) {
    for (std::size_t slot = 0; slot < 5; ++slot) models().line_cards.set_equipped(slot, !equipped);
    models().line_cards.set_equipped(3, equipped);
    std::uint8_t present = 0xa5;
    EXPECT_EQ(FW_GetBpAllCardEquipAll(3, &present), 0);
    EXPECT_EQ(present, equipped ? 1 : 0);
  }
}

// ---- NT LEDs ------------------------------------------------------------------------
struct LedCase {
  const char *name;
  Writer set;
  Reader get;
  std::uint8_t code;
  std::uint8_t first;   // level of the red line (59 or 61)
  std::uint8_t second;  // level of the green line (60 or 62)
  // Only the two low bits of the code reach the lines, so this can differ from code: 5 is binary
  // 101 and comes back as 1, 6 is 110 and comes back as 2.
  std::uint8_t read_back;
};

// The levels of the system rows are those of the alarm rows inverted, while read_back is the same
// for both. Red, code 1, drives 1, 0 on the alarm LED and 0, 1 on the system LED, and each getter
// turns its pair back into 1.
const LedCase kLeds[] = {
    {"AlarmOff", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 0, 0, 0, 0},
    {"AlarmRed", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 1, 1, 0, 1},
    {"AlarmGreen", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 2, 0, 1, 2},
    {"AlarmYellow", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 3, 1, 1, 3},
    {"AlarmFiveIsRed", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 5, 1, 0, 1},
    {"AlarmSixIsGreen", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 6, 0, 1, 2},
    {"SystemOff", FW_SetNtSystemLed, FW_GetNtSystemLed, 0, 1, 1, 0},
    {"SystemRed", FW_SetNtSystemLed, FW_GetNtSystemLed, 1, 0, 1, 1},
    {"SystemGreen", FW_SetNtSystemLed, FW_GetNtSystemLed, 2, 1, 0, 2},
    {"SystemYellow", FW_SetNtSystemLed, FW_GetNtSystemLed, 3, 0, 0, 3},
    {"SystemFiveIsRed", FW_SetNtSystemLed, FW_GetNtSystemLed, 5, 0, 1, 1},
    {"SystemSixIsGreen", FW_SetNtSystemLed, FW_GetNtSystemLed, 6, 1, 0, 2},
};

class NtLeds : public Signals, public ::testing::WithParamInterface<LedCase> {
 protected:
  // The setter's address tells which LED a case belongs to. The green line follows directly, so
  // the tests use red + 1 for it.
  static std::uint8_t red_line(const LedCase &c) { return c.set == FW_SetNtAlarmLed ? 0x3b : 0x3d; }
};

TEST_P(NtLeds, SetDrivesTheCodeOntoTheLines) {
  const LedCase &c = GetParam();
  const std::uint8_t red = red_line(c);
  // Both lines start at the opposite of their target, so a setter that skips one of them is
  // caught.
  gpio().set_level(red, c.first ^ 1U);
  gpio().set_level(red + 1, c.second ^ 1U);
  EXPECT_EQ(c.set(c.code), 0);
  EXPECT_EQ(gpio().level(red), c.first);
  EXPECT_EQ(gpio().level(red + 1), c.second);
  // The code is read back from the lines the setter has just driven, which shows that the getter
  // undoes the inversion of the system LED.
  std::uint8_t code = 0xa5;
  EXPECT_EQ(c.get(&code), 0);
  EXPECT_EQ(code, c.read_back);
}

// The getter on its own, from levels put on the lines directly.
TEST_P(NtLeds, GetDecodesTheLines) {
  const LedCase &c = GetParam();
  const std::uint8_t red = red_line(c);
  // Without the setter, a mistake that both functions share, such as swapped lines, cannot cancel
  // itself out.
  gpio().set_level(red, c.first);
  gpio().set_level(red + 1, c.second);
  std::uint8_t code = 0xa5;
  EXPECT_EQ(c.get(&code), 0);
  EXPECT_EQ(code, c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Codes, NtLeds, ::testing::ValuesIn(kLeds),
                         [](const auto &info) { return std::string(info.param.name); });

// The LED operations access both lines whatever the first access reports,
// and return the first failure; a getter then leaves the caller's byte
// alone. A failed write moves nothing, so its line keeps its level.
struct LedFailureCase {
  const char *name;
  Writer set;
  Reader get;
  std::uint8_t red;       // the red element's line; green is the next one
  std::uint8_t code;      // yellow for the alarm LED, green for the system LED
  std::uint8_t bytes[2];  // what the red and the green line receive
};

const LedFailureCase kLedFailures[] = {
    {"Alarm", FW_SetNtAlarmLed, FW_GetNtAlarmLed, 0x3b, 3, {1, 1}},
    {"System", FW_SetNtSystemLed, FW_GetNtSystemLed, 0x3d, 2, {1, 0}},
};

TEST_F(Signals, LedSettersDriveBothLinesAndReportAFailedWrite) {
  for (const LedFailureCase &c : kLedFailures) {
    for (const unsigned at : {1U, 2U}) {
      SCOPED_TRACE(std::string(c.name) + " failing write " + std::to_string(at));
      shelf().factory_reset();
      const std::uint8_t lines[2] = {c.red, static_cast<std::uint8_t>(c.red + 1)};
      // Each line starts opposite to what it receives.
      for (int i = 0; i < 2; ++i) gpio().set_level(lines[i], c.bytes[i] ^ 1U);
      arm({"gpio fail-write at=" + std::to_string(at)});
      clear_trace();
      EXPECT_EQ(c.set(c.code), -1);
      Lines want;
      for (unsigned i = 0; i < 2; ++i) {
        const std::string node_line = hex(lines[i]);
        want.push_back("open gpio O_WRONLY");
        want.push_back("lseek gpio " + node_line + " -> " + node_line);
        want.push_back(i + 1 == at ? "write gpio @" + node_line + " 1 -> -1 EIO (fault)"
                                   : "write gpio @" + node_line + " 1 " + byte_text(c.bytes[i]) + " -> 1");
        want.push_back("close gpio");
      }
      EXPECT_EQ(trace(), want);
      for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(gpio().level(lines[i]), i + 1 == at ? c.bytes[i] ^ 1U : c.bytes[i]) << hex(lines[i]);
      }
    }
  }
}

TEST_F(Signals, LedGettersReadBothLinesAndReportAFailedRead) {
  for (const LedFailureCase &c : kLedFailures) {
    for (const unsigned at : {1U, 2U}) {
      SCOPED_TRACE(std::string(c.name) + " failing read " + std::to_string(at));
      const std::uint8_t lines[2] = {c.red, static_cast<std::uint8_t>(c.red + 1)};
      arm({"gpio fail-read at=" + std::to_string(at)});
      clear_trace();
      std::uint8_t code = 0xa5;
      EXPECT_EQ(c.get(&code), -1);
      EXPECT_EQ(code, 0xa5);
      Lines want;
      for (unsigned i = 0; i < 2; ++i) {
        const std::string node_line = hex(lines[i]);
        want.push_back("open gpio O_RDONLY");
        want.push_back("lseek gpio " + node_line + " -> " + node_line);
        want.push_back(i + 1 == at ? "read gpio @" + node_line + " 1 -> -1 EIO (fault)"
                                   : "read gpio @" + node_line + " 1 -> 1 " + byte_text(gpio().level(lines[i])));
        want.push_back("close gpio");
      }
      EXPECT_EQ(trace(), want);
    }
  }
}

}  // namespace
