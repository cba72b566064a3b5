// GPIO access on the simulated shelf: each call is one open in its own mode,
// one seek to the line number, one 1-byte transfer and one close; only bit 0
// of the byte counts either way. Also the GPIO model's own rules: inputs
// follow the shelf, outputs latch, a controller reset restores the power-on
// levels, and the tool sets every input.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "FW_cardinfo_api.h"
#include "FW_gpio_api.h"
#include "gpio.h"
#include "linecards.h"
#include "shelf_test.h"
#include "tool.h"

namespace {

using shelfsim::Gpio;
using testing_support::ShelfTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;

// Tests call FW_ReadGpio and FW_WriteGpio for the access under test and reach past them through
// gpio() to prepare or check the model, so a mistake in one direction of the API cannot be hidden
// by the same mistake in the other.
class GpioAccess : public ShelfTest {
 protected:
  // Returns the live model by reference: a level set here is what the next API read finds, and a
  // level the API wrote shows up here.
  Gpio &gpio() { return models().gpio; }
};

// ---- Reads --------------------------------------------------------------------
TEST_F(GpioAccess, ReadKeepsOnlyBitZeroOfTheDriverByte) {
  // raw is the byte the driver is made to deliver, level what the caller must end up with, and
  // bytes how the trace prints the unmasked byte.
  struct Case {
    const char *raw;
    std::uint8_t level;
    const char *bytes;
  };
  // 0xfe has every bit set except bit 0 and must give 0, so a plain "not zero" test would fail
  // here. 0xff must give 1, not 0xff.
  for (const Case &c : {Case{"0xfe", 0, "[fe]"}, Case{"0x01", 1, "[01]"}, Case{"0xff", 1, "[ff]"}}) {
    SCOPED_TRACE(c.raw);
    arm({std::string("gpio raw=") + c.raw + " line=0x3a"});
    // Cleared after arming, because the comparison below is for the whole trace and the loop would
    // otherwise pile up the accesses of earlier rounds.
    clear_trace();
    // 0x5a is neither 0 nor 1, so a call that stores nothing fails for both levels.
    std::uint8_t level = 0x5a;
    EXPECT_EQ(FW_ReadGpio(&level, 0x3a), 0);
    EXPECT_EQ(level, c.level);
    // The trace still shows the raw byte, such as [fe] beside level 0: the masking happens above
    // the driver, after the read.
    EXPECT_EQ(trace(), (Lines{"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a",
                              std::string("read gpio @0x3a 1 -> 1 ") + c.bytes, "close gpio"}));
  }
}

TEST_F(GpioAccess, ReadGivesTheLineLevel) {
  for (const std::uint8_t want : {std::uint8_t{0}, std::uint8_t{1}}) {
    // With both neighbours at the opposite level, a line number off by one in either direction
    // reads the wrong value.
    gpio().set_level(0x1c, want);
    gpio().set_level(0x1b, want ^ 1U);  // neighbours pulled the other way
    gpio().set_level(0x1d, want ^ 1U);
    // Starts at the opposite of the expected level, so a read that leaves the byte alone cannot
    // pass.
    std::uint8_t level = want ^ 1U;
    EXPECT_EQ(FW_ReadGpio(&level, 0x1c), 0);
    EXPECT_EQ(level, want);
  }
}

TEST_F(GpioAccess, OnlyTheLowEightBitsOfTheLineNumberCount) {
  // A caller's wider numbers, narrowed at the call.
  int version_line = 0x157;
  // The conversion to 8 bits keeps the value modulo 0x100: 0x157 becomes 0x57 and 0x155 becomes
  // 0x55, the numbers the seeks below must show.
  int fan_line = 0x155;
  std::uint8_t level = 0;
  EXPECT_EQ(FW_ReadGpio(&level, version_line), 0);
  // The factory NT version is 11, binary 1011, so its bit 3 reads as 1.
  EXPECT_EQ(level, 1) << "NT version bit 3 of the factory shelf";
  EXPECT_EQ(FW_WriteGpio(1, fan_line), 0);
  EXPECT_EQ(trace(), (Lines{"open gpio O_RDONLY", "lseek gpio 0x57 -> 0x57", "read gpio @0x57 1 -> 1 [01]",
                            "close gpio", "open gpio O_WRONLY", "lseek gpio 0x55 -> 0x55",
                            "write gpio @0x55 1 [01] -> 1", "close gpio"}));
}

// ---- Writes -------------------------------------------------------------------
TEST_F(GpioAccess, WriteDrivesBitZeroOfTheValue) {
  // value is what the caller passes, level what the line must carry afterwards, and byte what goes
  // to the driver.
  struct Case {
    std::uint8_t value;
    std::uint8_t level;
    const char *byte;
  };
  // 2 and 0xfe are not zero but have bit 0 clear, so they drive 0; 3 and 0x81 drive 1. Unlike on a
  // read, the trace shows the byte already masked, as [00] or [01].
  for (const Case &c : {Case{2, 0, "[00]"}, Case{3, 1, "[01]"}, Case{0xfe, 0, "[00]"}, Case{0x81, 1, "[01]"}}) {
    SCOPED_TRACE(c.value);
    // The line is first put at the opposite level, so the expected level can only come from the
    // write.
    gpio().set_level(0x4f, c.level ^ 1U);
    clear_trace();
    EXPECT_EQ(FW_WriteGpio(c.value, 0x4f), 0);
    EXPECT_EQ(gpio().level(0x4f), c.level);
    EXPECT_EQ(trace(), (Lines{"open gpio O_WRONLY", "lseek gpio 0x4f -> 0x4f",
                              std::string("write gpio @0x4f 1 ") + c.byte + " -> 1", "close gpio"}));
  }
}

// ---- Failures -----------------------------------------------------------------
struct GpioFailure {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char *name;
  const char *fault;
  // Chooses the call: true for FW_WriteGpio, false for FW_ReadGpio. For writes byte_after is not
  // looked at.
  bool write;
  int status;
  // The complete expected trace. It also proves what did not happen, such as a transfer after a
  // failed seek.
  Lines trace;
  std::uint8_t byte_after;  // reads: the caller's byte, filled with 0xf6 before
};

// WithParamInterface adds the parameter to a fixture that already has its gtest base;
// TestWithParam would bring in a second one.
class GpioFailures : public GpioAccess, public ::testing::WithParamInterface<GpioFailure> {};

// Reads go to the fan error input (0), writes drive alarm output 2 to 0.
TEST_P(GpioFailures, StatusTraceAndSilence) {
  const GpioFailure &c = GetParam();
  arm({c.fault});
  // Both captures start before the call and end before the first expectation, because gtest
  // reports failures on stdout and its text would otherwise be taken for output of the GPIO layer.
  CaptureStdout();
  CaptureStderr();
  // 0xf6 is not a line level, so an untouched byte can be told from one that was written. Its bit
  // 0 is 0, which is why the read that moves nothing ends at 0.
  std::uint8_t byte = 0xf6;
  const int status = c.write ? FW_WriteGpio(0, 0x50) : FW_ReadGpio(&byte, 0x3f);
  const std::string printed = GetCapturedStdout() + GetCapturedStderr();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(trace(), c.trace);
  EXPECT_EQ(printed, "") << "the GPIO layer prints nothing";
  if (!c.write) {
    EXPECT_EQ(byte, c.byte_after);
  }
}

// The cases follow the order of the calls. A failed open has nothing to close, so its trace ends
// there; once the open has succeeded, a failed seek or transfer is still followed by the close.
// Status -1 comes from open, seek or transfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioFailures,
    ::testing::Values(
        GpioFailure{"ReadNodeMissing", "gpio missing", false, -1, {"open gpio O_RDONLY -> -1 ENOENT"}, 0xf6},
        GpioFailure{"WriteNodeMissing", "gpio missing", true, -1, {"open gpio O_WRONLY -> -1 ENOENT"}, 0},
        GpioFailure{"ReadOpenFails", "gpio fail-open", false, -1, {"open gpio O_RDONLY -> -1 EIO"}, 0xf6},
        GpioFailure{"WriteOpenFails", "gpio fail-open", true, -1, {"open gpio O_WRONLY -> -1 EIO"}, 0},
        GpioFailure{"ReadSeekFails", "gpio fail-seek", false, -1,
                    {"open gpio O_RDONLY", "lseek gpio 0x3f -> -1 EIO (fault)", "close gpio"}, 0xf6},
        GpioFailure{"WriteSeekFails", "gpio fail-seek", true, -1,
                    {"open gpio O_WRONLY", "lseek gpio 0x50 -> -1 EIO (fault)", "close gpio"}, 0},
        GpioFailure{"ReadFails", "gpio fail-read", false, -1,
                    {"open gpio O_RDONLY", "lseek gpio 0x3f -> 0x3f", "read gpio @0x3f 1 -> -1 EIO (fault)",
                     "close gpio"},
                    0xf6},
        GpioFailure{"WriteFails", "gpio fail-write", true, -1,
                    {"open gpio O_WRONLY", "lseek gpio 0x50 -> 0x50", "write gpio @0x50 1 -> -1 EIO (fault)",
                     "close gpio"},
                    0},
        // A failing close after a good transfer goes unnoticed.
        GpioFailure{"CloseFailsAfterRead", "gpio fail-close", false, 0,
                    {"open gpio O_RDONLY", "lseek gpio 0x3f -> 0x3f", "read gpio @0x3f 1 -> 1 [00]",
                     "close gpio -> -1 EIO (fault)"},
                    0},
        GpioFailure{"CloseFailsAfterWrite", "gpio fail-close", true, 0,
                    {"open gpio O_WRONLY", "lseek gpio 0x50 -> 0x50", "write gpio @0x50 1 [00] -> 1",
                     "close gpio -> -1 EIO (fault)"},
                    0},
        // Any position the seek reaches counts as success.
        GpioFailure{"SeekLandsElsewhere", "gpio seek-to=0x3a", false, 0,
                    {"open gpio O_RDONLY", "lseek gpio 0x3f -> 0x3a (fault)", "read gpio @0x3a 1 -> 1 [01]",
                     "close gpio"},
                    1},
        // A read that moves nothing leaves the caller's byte cut to its bit 0.
        GpioFailure{"ReadMovesNothing", "gpio short-read=0", false, 0,
                    {"open gpio O_RDONLY", "lseek gpio 0x3f -> 0x3f", "read gpio @0x3f 1 -> 0 [] (short)",
                     "close gpio"},
                    0},
        GpioFailure{"WriteMovesNothing", "gpio short-write=0", true, 0,
                    {"open gpio O_WRONLY", "lseek gpio 0x50 -> 0x50", "write gpio @0x50 1 [] -> 0 (short)",
                     "close gpio"},
                    0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpioAccess, ReadMovingNothingKeepsTheCallersBitZero) {
  arm({"gpio short-read=0"});
  // Counterpart of the table's 0xf6 case: 0x77 has bit 0 set, so the same empty read leaves 1.
  // Together they show that the result depends on what the caller's byte held before the call.
  std::uint8_t byte = 0x77;
  EXPECT_EQ(FW_ReadGpio(&byte, 0x3f), 0);
  EXPECT_EQ(byte, 0x01);
}

// ---- The model ----------------------------------------------------------------
TEST_F(GpioAccess, OutputsLatchAcrossAccessesAndReadBackAsDriven) {
  // The output starts at 0, so the 1 found below must come from the write.
  EXPECT_EQ(gpio().level(0x53), 0);
  EXPECT_EQ(FW_WriteGpio(1, 0x53), 0);
  std::uint8_t level = 0;
  EXPECT_EQ(FW_ReadGpio(&level, 0x53), 0);
  EXPECT_EQ(level, 1);
  // The API and the model must agree; reading back through the API alone would also pass if both
  // directions used the same wrong line.
  EXPECT_EQ(gpio().level(0x53), 1);
}

TEST_F(GpioAccess, WritesToInputsChangeNothing) {
  // The status says only that the driver accepted the byte. That the level did not change can be
  // seen from the model and its trace note, not from the return value.
  EXPECT_EQ(FW_WriteGpio(0, 0x3a), 0) << "the driver takes the byte";
  EXPECT_EQ(FW_WriteGpio(0, 0x14), 0);
  EXPECT_EQ(gpio().level(0x3a), 1);
  EXPECT_TRUE(models().line_cards.equipped(0));
  // The prefix picks out the model's own notes; the access lines begin with the operation, such as
  // "open gpio", and do not match.
  EXPECT_EQ(trace_starting("gpio "), (Lines{"gpio line 0x3a (ACO button) is an input: write ignored",
                                           "gpio line 0x14 (line card 0 equipment) is an input: write ignored"}));
}

TEST_F(GpioAccess, PresenceInputsFollowTheEquippedSlots) {
  // Slots 0, 1 and 3 hold cards in the factory shelf, slots 2 and 4 are empty.
  const std::array<bool, 5> factory{true, true, false, true, false};
  for (std::size_t slot = 0; slot < 5; ++slot) {
    SCOPED_TRACE(slot);
    std::uint8_t present = 0x5a;
    EXPECT_EQ(FW_ReadGpio(&present, static_cast<std::uint8_t>(0x14 + slot)), 0);
    EXPECT_EQ(present, factory[slot] ? 1 : 0);
    // Turning the slot round and reading again shows that the input follows the slot at the moment
    // of the read; it also takes each slot through both levels.
    models().line_cards.set_equipped(slot, !factory[slot]);
    EXPECT_EQ(FW_ReadGpio(&present, static_cast<std::uint8_t>(0x14 + slot)), 0);
    EXPECT_EQ(present, factory[slot] ? 0 : 1);
  }
}

TEST_F(GpioAccess, UnusedLinesLatchAndAreTraced) {
  EXPECT_EQ(FW_WriteGpio(1, 0x05), 0);
  std::uint8_t level = 0;
  EXPECT_EQ(FW_ReadGpio(&level, 0x05), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(trace_starting("gpio "),
            (Lines{"gpio line 0x05 is unused: write latched", "gpio line 0x05 is unused: read latched level"}));
  // A latched level on an unused line does not survive the reset: it goes from 1 back to 0.
  shelf().controller_reset();
  EXPECT_EQ(gpio().level(0x05), 0);
}

// Every output of the map with its power-on level.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 23> kPowerOn{{
    {0x3b, 0}, {0x3c, 0},                                  // alarm LED off
    {0x3d, 1}, {0x3e, 1},                                  // system LED off (active low)
    {0x41, 1}, {0x42, 1}, {0x43, 1}, {0x44, 1}, {0x47, 1},  // host buses enabled
    {0x48, 1}, {0x49, 1}, {0x4a, 1}, {0x4d, 1}, {0x4e, 1},  // cards out of reset
    {0x4f, 1}, {0x50, 1},                                  // no alarm
    {0x53, 0},                                             // all buses enabled
    {0x54, 0},                                             // Ethernet controller running
    {0x55, 0},                                             // fan on
    {0x56, 1},                                             // PHY out of reset
    {0x14, 1}, {0x3a, 1}, {0x57, 1},                       // three inputs, for contrast
}};

TEST_F(GpioAccess, ControllerResetRestoresOutputsAndKeepsInputs) {
  for (const auto &[line, level] : kPowerOn) {
    // The line is widened to unsigned for the message, because a std::uint8_t would be printed as
    // a character.
    EXPECT_EQ(gpio().level(line), level) << "line " << unsigned{line} << " at power-on";
  }
  // Each output is moved away from its power-on level first; one left alone would pass the check
  // after the reset without having been restored.
  for (const auto &[line, level] : kPowerOn) {
    // Inputs are passed over because writes to them are ignored. The pointer is used unchecked, so
    // kPowerOn may hold only lines that are in the signal map.
    if (Gpio::signal(line)->direction == shelfsim::GpioSignal::kOut) {
      ASSERT_EQ(FW_WriteGpio(level ^ 1U, line), 0);
    }
  }
  // 0 differs from this input's starting level of 1, so a reset that wrongly restored inputs would
  // show.
  gpio().set_level(0x3a, 0);  // the ACO button held through the reset
  shelf().controller_reset();
  for (const auto &[line, level] : kPowerOn) {
    const std::uint8_t want = line == 0x3a ? 0 : level;
    EXPECT_EQ(gpio().level(line), want) << "line " << unsigned{line} << " after the reset";
  }
}

// A line card held in reset or with its host bus disabled is off the bus.
TEST_F(GpioAccess, CardOffTheBusAnswersAllOnes) {
  // line and level are the write to make; type is what card 0 must then report, with 0xff standing
  // for no answer.
  struct Case {
    std::uint8_t line;
    std::uint8_t level;
    std::uint8_t type;
  };
  // The order matters, since levels carry over from one case to the next: card 0 goes into reset
  // and comes out, then loses its host bus and gets it back. The last case holds card 1 in reset
  // and card 0 must still answer 0x0a.
  for (const Case &c : {Case{0x48, 0, 0xff}, Case{0x48, 1, 0x0a}, Case{0x41, 0, 0xff}, Case{0x41, 1, 0x0a},
                        Case{0x49, 0, 0x0a}}) {
    SCOPED_TRACE(unsigned{c.line} * 10 + c.level);
    ASSERT_EQ(FW_WriteGpio(c.level, c.line), 0);
    std::uint8_t type = 0;
    // The call returns 0 even when the card is off the bus; only the 0xff in the type tells the
    // two apart.
    EXPECT_EQ(FW_GetLtCardType(0, &type), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(gpio().card_on_bus(0), c.type == 0x0a);
  }
}

// ---- The tool -----------------------------------------------------------------
struct ToolCase {
  // The views point at string literals, so they stay valid for as long as the table is used.
  std::vector<std::string_view> words;
  std::uint8_t line;
  std::uint8_t level;
};

TEST_F(GpioAccess, ToolSetsEveryInput) {
  const ToolCase cases[] = {
      {{"set", "housekeeping", "1", "no-event"}, 0x19, 1}, {{"set", "housekeeping", "2", "event"}, 0x1a, 0},
      {{"set", "housekeeping", "3", "event"}, 0x1b, 0},    {{"set", "fibre", "1", "inactive"}, 0x1c, 1},
      {{"set", "fibre", "2", "active"}, 0x1d, 0},          {{"set", "aco", "pushed"}, 0x3a, 0},
      {{"set", "fan-error", "on"}, 0x3f, 1},               {{"set", "line", "0x3b", "1"}, 0x3b, 1},
      {{"set", "line", "20", "0"}, 0x14, 0},
  };
  std::FILE *out = std::tmpfile();
  for (const ToolCase &c : cases) {
    SCOPED_TRACE(std::string(c.words[1]) + " " + std::string(c.words.back()));
    // The line must start at the opposite level, otherwise a command that did nothing would pass.
    EXPECT_EQ(gpio().level(c.line), c.level ^ 1U) << "factory level";
    EXPECT_EQ(shelfsim::tool::command(gpio(), c.words, out, out), 0);
    EXPECT_EQ(gpio().level(c.line), c.level);
  }
  EXPECT_FALSE(models().line_cards.equipped(0)) << "a presence line is the slot";
  const std::array<std::string_view, 3> nt{"set", "nt-version", "6"};
  const std::array<std::string_view, 3> bp{"set", "bp-version", "0x9"};
  EXPECT_EQ(shelfsim::tool::command(gpio(), nt, out, out), 0);
  EXPECT_EQ(shelfsim::tool::command(gpio(), bp, out, out), 0);
  EXPECT_EQ(gpio().nt_version(), 6u);
  EXPECT_EQ(gpio().bp_version(), 9u);
  // The API must see the same version bits as the model. This compares two views of one state, so
  // the fixed levels after the loop are needed as well.
  for (const std::uint8_t line : {0x57, 0x52, 0x51, 0x4c, 0x4b, 0x46, 0x45, 0x40}) {
    std::uint8_t level = 0;
    ASSERT_EQ(FW_ReadGpio(&level, line), 0);
    EXPECT_EQ(level, gpio().level(line));
  }
  // Version 6 is binary 0110 and version 9 is 1001, so the version lines carry a mix of both
  // levels.
  EXPECT_EQ(gpio().level(0x52), 1);
  EXPECT_EQ(gpio().level(0x4c), 0);
  EXPECT_EQ(gpio().level(0x4b), 1);
  EXPECT_EQ(gpio().level(0x40), 1);
  std::fclose(out);
}

TEST_F(GpioAccess, ToolRefusesWhatItCannotSet) {
  // Most entries sit just past a limit: 16 needs a fifth bit, housekeeping ends at 3, fibre starts
  // at 1, 256 does not fit a line number and a level is 0 or 1. The others have too few words, an
  // unknown word or one too many.
  const std::vector<std::vector<std::string_view>> refused{
      {"set"}, {"set", "nt-version", "16"}, {"set", "housekeeping", "4", "event"},
      {"set", "fibre", "0", "active"}, {"set", "aco", "up"}, {"set", "line", "256", "1"},
      {"set", "line", "3", "2"}, {"set", "fan-error", "on", "now"}};
  std::FILE *out = std::tmpfile();
  std::FILE *err = std::tmpfile();
  for (const auto &words : refused) {
    EXPECT_EQ(shelfsim::tool::command(gpio(), words, out, err), 2) << words.size();
  }
  // The streams start empty, so the position is the number of bytes written.
  EXPECT_EQ(std::ftell(out), 0) << "nothing but the reasons, on the error stream";
  EXPECT_GT(std::ftell(err), 0);
  std::fclose(out);
  std::fclose(err);
  // Still the factory version, so the refused 16 was not stored in part either.
  EXPECT_EQ(gpio().nt_version(), 11u);
}

std::string show_text(Gpio &gpio) {
  std::FILE *f = std::tmpfile();
  shelfsim::tool::show(gpio, f);
  // show() leaves the position at the end of its text, which gives the length to allocate.
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  // Besides going back to the start, this is the positioning call C requires between writing to a
  // stream and reading from it.
  std::rewind(f);
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  text.resize(n);
  return text;
}

TEST_F(GpioAccess, ShowSpeaksOfTheSignalsInWords) {
  gpio().set_level(0x4d, 0);  // card 3 in reset
  gpio().set_level(0x44, 0);  // and its host bus disabled
  gpio().set_level(0x3c, 1);  // alarm LED green
  gpio().set_level(0x3d, 0);  // system LED red
  gpio().set_level(0x55, 1);  // fan off
  gpio().set_level(0x90, 1);
  // The whole text is compared, so a change of wording, order or indentation in show() has to be
  // made here too.
  EXPECT_EQ(show_text(gpio()),
            "GPIO lines (shelf signals; 'shelfsim gpio lines' lists every line):\n"
            "  inputs:\n"
            "    NT card version: 11\n"
            "    back-plane version: 3\n"
            "    card presence: slot 0 present, slot 1 present, slot 2 empty, slot 3 present, slot 4 empty\n"
            "    housekeeping 1: event\n"
            "    housekeeping 2: no event\n"
            "    housekeeping 3: no event\n"
            "    fibre 1: active\n"
            "    fibre 2: not active\n"
            "    ACO button: not pushed\n"
            "    fan error signal: fan normal\n"
            "  outputs:\n"
            "    NT alarm LED: green\n"
            "    NT system LED: red\n"
            "    line card 0: out of reset, host bus enabled\n"
            "    line card 1: out of reset, host bus enabled\n"
            "    line card 2: out of reset, host bus enabled\n"
            "    line card 3: in reset, host bus disabled\n"
            "    line card 4: out of reset, host bus enabled\n"
            "    alarm output 1: no alarm\n"
            "    alarm output 2: no alarm\n"
            "    all buses: enabled\n"
            "    Ethernet controller: normal\n"
            "    fan: off\n"
            "    Gigabit PHY: normal\n"
            "  unused lines at 1: 0x90\n");
}

TEST_F(GpioAccess, SignalMapCoversLinesTwentyToTwentyNineAndFiftyEightToEightySeven) {
  std::vector<unsigned> lines;
  // The order counts as well as the set: the map must be ascending, without gaps in the two ranges
  // and without duplicates.
  for (const auto &s : Gpio::signals()) lines.push_back(s.line);
  std::vector<unsigned> want;
  // 20 to 29 is 0x14 to 0x1d and 58 to 87 is 0x3a to 0x57, which makes 40 signals.
  for (unsigned l = 20; l <= 29; ++l) want.push_back(l);
  for (unsigned l = 58; l <= 87; ++l) want.push_back(l);
  EXPECT_EQ(lines, want);
}

}  // namespace
