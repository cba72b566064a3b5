// The line-card register operations on the simulated shelf: where each
// register of each card lies, what a getter hands back, how an LED setter
// merges its field into the shared LED control register, and what reaches
// the host bus when something fails; then the simulated cards' own rules and
// their settings through the tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FW_cardinfo_api.h"
#include "linecards.h"
#include "shelf_test.h"
#include "tool.h"

namespace {

using shelfsim::LineCards;
using testing_support::ShelfTest;
using testing_support::hex;
using testing_support::hostbus_read_trace;
using testing_support::hostbus_write_trace;
using testing_support::operator+;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;

// Every slot holds a card, and no two registers of neighbouring cards hold
// the same byte, so an access to the wrong card or register shows.
struct SlotContents {
  // The members stand in the order of the register enum: expect_untouched_except lines them up in
  // an array and indexes it by register number, so a change to one order has to be made in the
  // other too.
  std::uint8_t type, version, utopia, led;
};
constexpr SlotContents kContents[LineCards::kSlots] = {
    {0x0a, 0x03, 0x00, 0x9a},
    {0x0b, 0x12, 0x01, 0x3f},
    {0x2c, 0x07, 0xfe, 0xe5},
    {0x1c, 0x01, 0x01, 0x4c},
    {0x3d, 0x20, 0x00, 0x71},
};

class LineCardOps : public ShelfTest {
 protected:
  // The cards are filled through the model, not through the library, so the trace a test compares
  // holds nothing from this setup. Capturing starts last, which keeps anything printed up to here
  // out of out_ and err_.
  void SetUp() override {
    ShelfTest::SetUp();
    LineCards &cards = models().line_cards;
    for (std::size_t s = 0; s < LineCards::kSlots; ++s) {
      cards.set_equipped(s, true);
      cards.set_reg(s, LineCards::kType, kContents[s].type);
      cards.set_reg(s, LineCards::kVersion, kContents[s].version);
      cards.set_reg(s, LineCards::kUtopia, kContents[s].utopia);
      cards.set_reg(s, LineCards::kLed, kContents[s].led);
    }
    CaptureStdout();
    CaptureStderr();
    capturing_ = true;
  }
  // Ends the capture for a test that stopped before its own collect(). gtest allows one capture
  // per stream at a time, so one left open would abort the next test's CaptureStdout.
  void TearDown() override { collect(); }
  // What the operation printed, on each stream.
  void collect() {
    // Tests call collect() themselves and TearDown calls it again; the flag makes the second call
    // do nothing, where asking gtest for a capture that has already ended would fail. Tests
    // collect before they compare traces and registers, because gtest prints its failure messages
    // to stdout and they would otherwise be swallowed into out_.
    if (!capturing_) return;
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    capturing_ = false;
  }
  static std::uint8_t reg(std::size_t slot, LineCards::Register r) {
    return models().line_cards.reg(slot, r);
  }
  // Every register of every card still holds its starting byte, but for
  // the one register named.
  static void expect_untouched_except(std::size_t slot, LineCards::Register changed) {
    for (std::size_t s = 0; s < LineCards::kSlots; ++s) {
      const SlotContents &c = kContents[s];
      // Same order as the register enum, since r indexes this array below.
      const std::uint8_t bytes[] = {c.type, c.version, c.utopia, c.led};
      for (std::size_t r = 0; r < LineCards::kRegisterCount; ++r) {
        // To check all cards without exception, callers pass kSlots and kRegisterCount: s and r
        // stop one short of those values, so nothing is skipped.
        if (s == slot && r == changed) continue;
        EXPECT_EQ(reg(s, static_cast<LineCards::Register>(r)), bytes[r])
            << "card " << s << " " << LineCards::kRegisterNames[r];
      }
    }
  }
  std::string out_;
  std::string err_;
  bool capturing_ = false;
};

// ---- Getters ----------------------------------------------------------------
using Getter = int (*)(std::uint32_t, std::uint8_t *);
using Setter = int (*)(std::uint32_t, std::uint8_t);

// One getter call. contents is the raw byte in the register and result is what the caller
// receives; the two differ where a getter masks its field, as with 0xe5 read from the LED register
// and 0xc0 returned for the system LED.
struct GetCase {
  const char *name;
  Getter get;
  std::uint32_t card;
  LineCards::Register r;
  std::uint8_t contents;  // put into the register before the call
  // Written out as a literal instead of being computed from card, so a mistake in the library's
  // address arithmetic is not repeated in the expectation.
  std::uint32_t address;
  std::uint8_t result;
};

class Getters : public LineCardOps, public ::testing::WithParamInterface<GetCase> {};

TEST_P(Getters, ReadOneByteFromTheCardsRegister) {
  const GetCase &c = GetParam();
  // Replaces the byte from SetUp, so a case can use values such as 0xff or 0x0f that kContents
  // does not have at that place.
  models().line_cards.set_reg(c.card, c.r, c.contents);
  // The opposite of the expected result, so that a read that left the byte
  // alone cannot pass.
  std::uint8_t byte = static_cast<std::uint8_t>(~c.result);
  EXPECT_EQ(c.get(c.card, &byte), 0);
  collect();
  EXPECT_EQ(byte, c.result);
  // The bus must show the raw contents, not the result: the masking happens in the library after a
  // full one-byte read. One open, seek, read and close is expected, with no write.
  EXPECT_EQ(trace(), hostbus_read_trace(c.address, c.contents));
  EXPECT_EQ(out_ + err_, "");
}

// Worked address: the LED register of card 0 is at 0x1f438000, and card 2 adds 2 << 18 = 0x80000,
// giving 0x1f4b8000. Worked masks: 0x9a & 0xc0 = 0x80 for the system LED and 0x9a & 0x30 = 0x10
// for the DSL LED. The all-ones cases show which bits a getter lets through, the 0x0f cases that
// bits 3..0 never reach the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, Getters,
    ::testing::Values(
        // Address = base + (card << 18), for each register.
        GetCase{"TypeOfCard4", FW_GetLtCardType, 4, LineCards::kType, 0x3d, 0x1f518000, 0x3d},
        GetCase{"TypeOfCard3", FW_GetLtCardType, 3, LineCards::kType, 0x1c, 0x1f4d8000, 0x1c},
        GetCase{"VersionOfCard0", FW_GetLtCardVersion, 0, LineCards::kVersion, 0x03, 0x1f428000, 0x03},
        GetCase{"VersionOfCard2", FW_GetLtCardVersion, 2, LineCards::kVersion, 0x07, 0x1f4a8000, 0x07},
        GetCase{"UtopiaOfCard3", FW_GetLtCardUtopia, 3, LineCards::kUtopia, 0x01, 0x1f4f0000, 0x01},
        GetCase{"SystemLedOfCard2", FW_GetLtSystemLed, 2, LineCards::kLed, 0xe5, 0x1f4b8000, 0xc0},
        GetCase{"DslLedOfCard1", FW_GetLtDslLed, 1, LineCards::kLed, 0x3f, 0x1f478000, 0x30},
        // Type, version and Utopia control come back whole.
        GetCase{"TypeAllOnes", FW_GetLtCardType, 0, LineCards::kType, 0xff, 0x1f418000, 0xff},
        GetCase{"VersionAllOnes", FW_GetLtCardVersion, 0, LineCards::kVersion, 0xff, 0x1f428000, 0xff},
        GetCase{"UtopiaOtherBitsKept", FW_GetLtCardUtopia, 2, LineCards::kUtopia, 0xfe, 0x1f4b0000, 0xfe},
        // The LED getters clear every bit outside their field, unshifted.
        GetCase{"SystemLedOfAllOnes", FW_GetLtSystemLed, 0, LineCards::kLed, 0xff, 0x1f438000, 0xc0},
        GetCase{"DslLedOfAllOnes", FW_GetLtDslLed, 0, LineCards::kLed, 0xff, 0x1f438000, 0x30},
        GetCase{"SystemLedOfUnusedBits", FW_GetLtSystemLed, 0, LineCards::kLed, 0x0f, 0x1f438000, 0x00},
        GetCase{"DslLedOfUnusedBits", FW_GetLtDslLed, 0, LineCards::kLed, 0x0f, 0x1f438000, 0x00},
        GetCase{"SystemLedGreen", FW_GetLtSystemLed, 0, LineCards::kLed, 0x9a, 0x1f438000, 0x80},
        GetCase{"DslLedRed", FW_GetLtDslLed, 0, LineCards::kLed, 0x9a, 0x1f438000, 0x10}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Setters ----------------------------------------------------------------
struct LedSetCase {
  const char *name;
  Setter set;
  std::uint32_t card;
  std::uint8_t before;
  // Already in the position of its field, as the getters return it: the system LED takes 0x00 to
  // 0xc0 in bits 7..6, the DSL LED 0x00 to 0x30 in bits 5..4. The setter does not shift it.
  std::uint8_t value;
  std::uint8_t after;
};

class LedSetters : public LineCardOps, public ::testing::WithParamInterface<LedSetCase> {};

TEST_P(LedSetters, ReadMergeWriteBack) {
  const LedSetCase &c = GetParam();
  // Must come before the call, because the setter reads this byte back over the bus and builds the
  // new one from it.
  models().line_cards.set_reg(c.card, LineCards::kLed, c.before);
  const std::uint32_t address = 0x1f438000 + (c.card << 18);
  EXPECT_EQ(c.set(c.card, c.value), 0);
  collect();
  EXPECT_EQ(reg(c.card, LineCards::kLed), c.after);
  // The merge is two complete transfers, each with its own open and close, rather than a read and
  // a write on one descriptor. The written byte is the merged one, not the caller's value.
  EXPECT_EQ(trace(), hostbus_read_trace(address, c.before) + hostbus_write_trace(address, c.after));
  expect_untouched_except(c.card, LineCards::kLed);
  EXPECT_EQ(out_ + err_, "");
}

// The result is (before & ~field) | value. System green on 0x5a: 0x5a & 0x3f = 0x1a, and with 0x80
// that is 0x9a. DSL red on 0xe5: 0xe5 & 0xcf = 0xc5, and with 0x10 that is 0xd5. The two cases
// that write 0x00 over 0xff show that the old field is cleared first; a plain OR would leave 0xff.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedSetters,
    ::testing::Values(
        // Bits 3..0 and the other LED's field survive.
        LedSetCase{"SystemGreenOn5a", FW_SetLtSystemLed, 2, 0x5a, 0x80, 0x9a},
        LedSetCase{"DslYellowOn5a", FW_SetLtDslLed, 2, 0x5a, 0x30, 0x7a},
        LedSetCase{"SystemOffOnAllOnes", FW_SetLtSystemLed, 2, 0xff, 0x00, 0x3f},
        LedSetCase{"DslOffOnAllOnes", FW_SetLtDslLed, 2, 0xff, 0x00, 0xcf},
        LedSetCase{"SystemYellowOnCard4", FW_SetLtSystemLed, 4, 0x00, 0xc0, 0xc0},
        LedSetCase{"DslRedOnCard0", FW_SetLtDslLed, 0, 0xe5, 0x10, 0xd5}),
    [](const auto &info) { return std::string(info.param.name); });

// Utopia control is not shared between two setters as the LED register is, so it is written
// without a read before it. Card 1 already holds 0x01 there, which means that the trace, not the
// register check, shows that the write took place.
TEST_F(LineCardOps, UtopiaSetIsOneWriteWithoutARead) {
  EXPECT_EQ(FW_SetLtCardUtopia(1, 1), 0);
  collect();
  EXPECT_EQ(trace(), hostbus_write_trace(0x1f470000, 0x01));
  EXPECT_EQ(reg(1, LineCards::kUtopia), 0x01);
  expect_untouched_except(1, LineCards::kUtopia);
}

TEST_F(LineCardOps, UtopiaSetWritesTheWholeByte) {
  // Card 2 starts with 0xfe, so a setter that merged bit 0 alone would leave 0xfe behind instead
  // of 0x00.
  EXPECT_EQ(FW_SetLtCardUtopia(2, 0x00), 0);
  collect();
  EXPECT_EQ(trace(), hostbus_write_trace(0x1f4b0000, 0x00));
  EXPECT_EQ(reg(2, LineCards::kUtopia), 0x00) << "bits 7..1 of 0xfe are not kept";
}

// ---- Failures ---------------------------------------------------------------
struct Operation {
  const char *name;
  Getter get;  // one of the two is set
  Setter set;
};

// Getters and setters share one table so that a single test body covers both signatures; the
// unused pointer is null and decides which call is made.
const Operation kOperations[] = {
    {"GetLtCardType", FW_GetLtCardType, nullptr},
    {"GetLtCardVersion", FW_GetLtCardVersion, nullptr},
    {"GetLtCardUtopia", FW_GetLtCardUtopia, nullptr},
    {"SetLtCardUtopia", nullptr, FW_SetLtCardUtopia},
    {"GetLtSystemLed", FW_GetLtSystemLed, nullptr},
    {"SetLtSystemLed", nullptr, FW_SetLtSystemLed},
    {"GetLtDslLed", FW_GetLtDslLed, nullptr},
    {"SetLtDslLed", nullptr, FW_SetLtDslLed},
};

class EveryOperation : public LineCardOps, public ::testing::WithParamInterface<Operation> {};

TEST_P(EveryOperation, NodeMissingIsAFailure) {
  const Operation &op = GetParam();
  arm({"hostbus missing"});
  std::uint8_t byte = 0x40;
  // For a getter byte is the destination, for a setter it is the value to write. Card 3 is an
  // ordinary equipped card, so the failure comes from the armed fault alone.
  const int status = op.get != nullptr ? op.get(3, &byte) : op.set(3, byte);
  collect();
  EXPECT_LT(status, 0);
  // This matters for the LED setters, which open the node twice when all goes well: once the open
  // for the read has failed, they must not try the one for the write.
  EXPECT_EQ(trace(), (Lines{"open hostbus O_RDWR -> -1 ENOENT"})) << "one attempt, nothing after it";
  EXPECT_EQ(out_, "") << "the operation prints nothing of its own";
  // rfind with position 0 matches at the start of the string only, so this asks whether the text
  // begins with "open: ", the prefix perror puts before its message.
  EXPECT_EQ(err_.rfind("open: ", 0), 0u) << err_;
  expect_untouched_except(LineCards::kSlots, LineCards::kRegisterCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryOperation, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

// Both LEDs share the register: without a good read there is nothing safe
// to write back, so the setter stops with the read's status.
struct LedSetFailure {
  const char *name;
  Setter set;
  const char *fault;
  // The complete trace expected. The transfer ends at the failing step, and the node is closed
  // again if it had been opened.
  Lines trace;
  // The name of the failing call, which perror prints in front of the error text.
  const char *perror_word;
};

class LedSetFailures : public LineCardOps, public ::testing::WithParamInterface<LedSetFailure> {};

TEST_P(LedSetFailures, NothingIsWritten) {
  const LedSetFailure &c = GetParam();
  arm({c.fault});
  EXPECT_EQ(c.set(2, 0x80), -1);
  collect();
  EXPECT_EQ(trace(), c.trace);
  // Follows from the exact trace above, but stated separately because it is the rule under test:
  // after a failed read, the other LED's bits are unknown and a write would destroy them.
  EXPECT_TRUE(trace_starting("write").empty());
  expect_untouched_except(LineCards::kSlots, LineCards::kRegisterCount);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_.rfind(std::string(c.perror_word) + ": ", 0), 0u) << err_;
}

// 0x1f4b8000 is the LED register of card 2, the card the test uses. The trace ends with the close
// of the read's own descriptor; a setter that carried on would add a second open.
const Lines kFailedLedRead = {"open hostbus O_RDWR", "lseek hostbus 0x1f4b8000 -> 0x1f4b8000",
                              "read hostbus @0x1f4b8000 1 -> -1 EIO (fault)", "close hostbus"};
// A failed seek skips the read, since the descriptor does not stand at the register, but still
// closes the node.
const Lines kFailedLedSeek = {"open hostbus O_RDWR", "lseek hostbus 0x1f4b8000 -> -1 EIO (fault)",
                              "close hostbus"};

// Both setters go through the same read step, so the same traces serve for either LED. In the last
// case at=1 puts the fault on the first access, which is the open made for the read.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedSetFailures,
    ::testing::Values(
        LedSetFailure{"SystemReadFails", FW_SetLtSystemLed, "hostbus fail-read", kFailedLedRead, "read"},
        LedSetFailure{"DslReadFails", FW_SetLtDslLed, "hostbus fail-read", kFailedLedRead, "read"},
        LedSetFailure{"SystemSeekFails", FW_SetLtSystemLed, "hostbus fail-seek", kFailedLedSeek, "lseek"},
        LedSetFailure{"DslNodeMissingAtRead", FW_SetLtDslLed, "hostbus missing at=1",
                      {"open hostbus O_RDWR -> -1 ENOENT"}, "open"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LineCardOps, LedSetReturnsTheWritesStatus) {
  // The read half is left working, so the setter gets as far as the write and the -1 can only come
  // from there.
  arm({"hostbus fail-write"});
  EXPECT_EQ(FW_SetLtDslLed(2, 0x30), -1);
  collect();
  const Lines failed_write = {"open hostbus O_RDWR", "lseek hostbus 0x1f4b8000 -> 0x1f4b8000",
                              "write hostbus @0x1f4b8000 1 -> -1 EIO (fault)", "close hostbus"};
  EXPECT_EQ(trace(), hostbus_read_trace(0x1f4b8000, 0xe5) + failed_write);
  // The register keeps 0xe5. Had the write arrived, it would hold (0xe5 & 0xcf) | 0x30 = 0xf5.
  EXPECT_EQ(reg(2, LineCards::kLed), 0xe5);
  EXPECT_EQ(err_.rfind("write: ", 0), 0u) << err_;
}

// A failed read does not fill the caller's byte; the LED getters still
// reduce whatever it held to their field.
struct GetFailure {
  const char *name;
  Getter get;
  // Type, version and Utopia leave 0xa5 alone. The LED getters mask it even after a failure: 0xa5
  // & 0xc0 = 0x80 and 0xa5 & 0x30 = 0x20. A caller therefore has to go by the status, as the byte
  // can look like a valid colour.
  std::uint8_t after;  // the caller's 0xa5 afterwards
};

class GetFailures : public LineCardOps, public ::testing::WithParamInterface<GetFailure> {};

TEST_P(GetFailures, CallersByte) {
  const GetFailure &c = GetParam();
  arm({"hostbus fail-read"});
  std::uint8_t byte = 0xa5;
  EXPECT_EQ(c.get(1, &byte), -1);
  collect();
  EXPECT_EQ(byte, c.after);
  // Open, seek, the failed read and the close: the descriptor is given back on the failure path as
  // well.
  EXPECT_EQ(trace().size(), 4u);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_.rfind("read: ", 0), 0u) << err_;
}

INSTANTIATE_TEST_SUITE_P(Cases, GetFailures,
                         ::testing::Values(GetFailure{"Type", FW_GetLtCardType, 0xa5},
                                           GetFailure{"Version", FW_GetLtCardVersion, 0xa5},
                                           GetFailure{"Utopia", FW_GetLtCardUtopia, 0xa5},
                                           GetFailure{"SystemLed", FW_GetLtSystemLed, 0x80},
                                           GetFailure{"DslLed", FW_GetLtDslLed, 0x20}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The simulated cards ----------------------------------------------------
// What the operations meet when a slot is empty or a register is read-only.
TEST_F(LineCardOps, EmptySlotReadsAllOnesAndDropsWrites) {
  // Takes the card out but keeps the bytes stored for its slot, which is why the final check can
  // still compare all of them with kContents.
  models().line_cards.set_equipped(2, false);
  std::uint8_t byte = 0;
  EXPECT_EQ(FW_GetLtCardType(2, &byte), 0);
  EXPECT_EQ(byte, 0xff);
  // The write reports success although the card model drops it. Neither status tells the caller
  // that the slot is empty; the 0xff read above is the sole sign.
  EXPECT_EQ(FW_SetLtCardUtopia(2, 0x01), 0);
  collect();
  EXPECT_EQ(trace_of("hostbus"),
            (Lines{"open hostbus O_RDWR", "lseek hostbus 0x1f498000 -> 0x1f498000",
                   "hostbus 0x1f498000: slot 2 empty, read 0xff",
                   "read hostbus @0x1f498000 1 -> 1 [ff]", "close hostbus", "open hostbus O_RDWR",
                   "lseek hostbus 0x1f4b0000 -> 0x1f4b0000",
                   "hostbus 0x1f4b0000: slot 2 empty, write dropped",
                   "write hostbus @0x1f4b0000 1 [01] -> 1", "close hostbus"}));
  expect_untouched_except(LineCards::kSlots, LineCards::kRegisterCount);
}

TEST_F(LineCardOps, CardBeyondSlot4AddressesNothing) {
  // The operations leave the card number to their callers; card 5's type
  // register would lie at 0x1f558000, where no card answers.
  std::uint8_t byte = 0;
  // 5 << 18 = 0x140000, added to the type base 0x1f418000, gives 0x1f558000. The call still
  // returns 0, so a caller that does not check the card number gets 0xff as if it were a card
  // type.
  EXPECT_EQ(FW_GetLtCardType(5, &byte), 0);
  collect();
  EXPECT_EQ(byte, 0xff);
  EXPECT_EQ(trace()[2], "hostbus 0x1f558000: no register here, read 0xff");
}

// ---- shelfsim hostbus -------------------------------------------------------
struct ToolCase {
  const char *name;
  std::vector<std::string_view> args;
  int status;
  // Lists just the registers that change; the test starts from kContents[2] and lays these pairs
  // over it.
  std::vector<std::pair<LineCards::Register, std::uint8_t>> card2;  // afterwards; empty: untouched
};

class HostBusTool : public LineCardOps, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(HostBusTool, ChangesTheCardOrNothing) {
  const ToolCase &c = GetParam();
  // Starting from an empty slot makes "equip" visible: the card must be present after a success
  // and still absent after a refusal.
  models().line_cards.set_equipped(2, false);
  // The tool writes to streams of its own here, so its messages are checked apart from what the
  // fixture captures on stdout and stderr.
  const testing_support::Run r = testing_support::with_streams(
      [&](std::FILE *out, std::FILE *err) { return shelfsim::tool::command(models().line_cards, c.args, out, err); });
  const int status = r.status;
  const std::string &out_s = r.out;
  const std::string &err_s = r.err;
  collect();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(out_s, "");
  // Compares two truths: the message prefix has to be there when the status is not 0, and has to
  // be missing when it is 0.
  EXPECT_EQ(err_s.rfind("shelfsim hostbus: ", 0) == 0, c.status != 0) << err_s;
  // The refused commands that begin with a valid "equip" show that it is not applied ahead of the
  // faulty setting: the slot stays empty.
  EXPECT_EQ(models().line_cards.equipped(2), c.status == 0);
  const SlotContents &k = kContents[2];
  std::uint8_t expected[] = {k.type, k.version, k.utopia, k.led};
  for (const auto &[r, v] : c.card2) expected[r] = v;
  for (std::size_t r = 0; r < LineCards::kRegisterCount; ++r) {
    EXPECT_EQ(reg(2, static_cast<LineCards::Register>(r)), expected[r]) << LineCards::kRegisterNames[r];
  }
  // The tool changes the model directly instead of going through the bus node, so it leaves no
  // access in the trace.
  EXPECT_TRUE(trace().empty());
}

// Colour codes are two bits wide and are shifted into their field: green gives 0x80, so (0xe5 &
// 0x3f) | 0x80 = 0xa5, and code 3 gives 0x30, so (0xa5 & 0xcf) | 0x30 = 0xb5. The refused numbers
// lie just past their limits: 4 for a two-bit colour, 256 for a byte and 5 for the slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostBusTool,
    ::testing::Values(
        // Card 2 starts empty with 0xfe in Utopia control and 0xe5 in LED control.
        ToolCase{"EquipAndSetEveryRegister",
                 {"card", "2", "equip", "type", "0x41", "version", "9", "utopia", "0x10", "led", "0x0f"},
                 0,
                 {{LineCards::kType, 0x41}, {LineCards::kVersion, 0x09}, {LineCards::kUtopia, 0x10},
                  {LineCards::kLed, 0x0f}}},
        // Names change their bits alone: 0xe5 -> 0xa5 -> 0xb5; 0xfe -> 0xff.
        ToolCase{"ColoursAndUtopiaByName",
                 {"card", "2", "equip", "system-led", "green", "dsl-led", "3", "utopia", "disable"},
                 0,
                 {{LineCards::kUtopia, 0xff}, {LineCards::kLed, 0xb5}}},
        // A mistake anywhere leaves the card as it was, earlier settings too.
        ToolCase{"NoSuchSlot", {"card", "5", "equip"}, 2, {}},
        ToolCase{"NotAColour", {"card", "2", "equip", "system-led", "purple"}, 2, {}},
        ToolCase{"ColourCodeTooLarge", {"card", "2", "equip", "dsl-led", "4"}, 2, {}},
        ToolCase{"ByteTooLarge", {"card", "2", "equip", "type", "256"}, 2, {}},
        ToolCase{"ValueMissing", {"card", "2", "equip", "led"}, 2, {}},
        ToolCase{"UnknownSetting", {"card", "2", "equip", "colour", "1"}, 2, {}},
        ToolCase{"NoSetting", {"card", "2"}, 2, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LineCardOps, HostBusToolListsItsSettings) {
  char *text = nullptr;
  std::size_t size = 0;
  // open_memstream gives a stream that grows a malloc'd buffer. text and size are dependable only
  // after a flush or close, so the order below is fixed: close, copy into a string, then free the
  // buffer.
  std::FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  static constexpr std::array<std::string_view, 1> kHelp{"--help"};
  EXPECT_EQ(shelfsim::tool::command(models().line_cards, kHelp, out, stderr), 0);
  std::fclose(out);
  const std::string listed(text, size);
  std::free(text);
  collect();
  EXPECT_EQ(listed.rfind("usage: shelfsim hostbus [show]\n       shelfsim hostbus card SLOT SETTING...\n", 0), 0u)
      << listed;
  EXPECT_NE(listed.find("system-led COLOUR"), std::string::npos);
}

}  // namespace
