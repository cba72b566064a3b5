// Host-bus and main-bus access on the simulated shelf: each call is one
// open, one absolute seek, one transfer and one close, and every failure is
// reported the way its bus reports it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "FW_lt_api.h"
#include "FW_mainbus_api.h"
#include "linecards.h"
#include "mainbus.h"
#include "shelf_test.h"

namespace {

using testing_support::ShelfTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;
using testing_support::operator+;

// Holds both output streams captured from SetUp() until collect(). Each test must call collect()
// once, after the bus calls and before it looks at out_ or err_; a capture left open makes gtest
// abort when the next one starts. An EXPECT that fails before collect() prints its message into
// the captured text.
class BusAccess : public ShelfTest {
 protected:
  // The capture starts last, so nothing printed while the shelf is prepared counts as output of
  // the call under test. The type and version registers get different values so that a read from
  // the wrong one shows: 0x0a at 0x1f418000, 0x21 at 0x1f428000.
  void SetUp() override {
    ShelfTest::SetUp();
    models().line_cards.set_reg(0, shelfsim::LineCards::kType, 0x0a);
    models().line_cards.set_reg(0, shelfsim::LineCards::kVersion, 0x21);
    CaptureStdout();
    CaptureStderr();
  }
  // What the call printed, on each stream.
  void collect() {
    // Ends both captures; from here on, output reaches the real streams again.
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
  }
  std::string out_;
  std::string err_;
};

TEST_F(BusAccess, HostBusReadIsOneOpenSeekReadClose) {
  // Starts at a value other than the register's 0x0a, so the check below proves that the read
  // stored something.
  std::uint8_t byte = 0x55;
  EXPECT_EQ(FW_ReadLT(&byte, 0x1f418000, 1), 0);
  collect();
  EXPECT_EQ(byte, 0x0a);
  // The whole trace is compared, so an extra, missing or reordered node call fails the test.
  EXPECT_EQ(trace(), (Lines{"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> 0x1f418000",
                            "read hostbus @0x1f418000 1 -> 1 [0a]", "close hostbus"}));
  EXPECT_EQ(out_ + err_, "");
}

TEST_F(BusAccess, HostBusWriteIsOneOpenSeekWriteClose) {
  const std::uint8_t byte = 0x9a;
  EXPECT_EQ(FW_WriteLT(&byte, 0x1f438000, 1), 0);
  collect();
  // Checks the device as well as the trace: the byte must have landed in card 0's LED register.
  // The host bus opens O_RDWR for writes as it does for reads.
  EXPECT_EQ(models().line_cards.reg(0, shelfsim::LineCards::kLed), 0x9a);
  EXPECT_EQ(trace(), (Lines{"open hostbus O_RDWR", "lseek hostbus 0x1f438000 -> 0x1f438000",
                            "write hostbus @0x1f438000 1 [9a] -> 1", "close hostbus"}));
}

TEST_F(BusAccess, MainBusTransfersUseTheirOwnOpenModes) {
  // Four different bytes, so a changed order or a repeated byte would show. The main-bus calls
  // take address, length, buffer, whereas the host-bus calls take the buffer first.
  const std::array<std::uint8_t, 4> pattern{0xde, 0xad, 0xbe, 0xef};
  std::array<std::uint8_t, 4> back{};
  EXPECT_EQ(FW_WriteMainBus(0x1f300010, 4, pattern.data()), 0);
  EXPECT_EQ(FW_ReadMainBus(0x1f300010, 4, back.data()), 0);
  collect();
  EXPECT_EQ(back, pattern);
  // The trace runs on across both calls: the write opens O_WRONLY, the read O_RDONLY.
  EXPECT_EQ(trace(), (Lines{"open mainbus O_WRONLY", "lseek mainbus 0x1f300010 -> 0x1f300010",
                            "write mainbus @0x1f300010 4 [de ad be ef] -> 4", "close mainbus",
                            "open mainbus O_RDONLY", "lseek mainbus 0x1f300010 -> 0x1f300010",
                            "read mainbus @0x1f300010 4 -> 4 [de ad be ef]", "close mainbus"}));
  EXPECT_EQ(out_ + err_, "");
}

// ---- Failures ---------------------------------------------------------------
struct HostBusFailure {
  const char *name;
  // In the form arm() takes: the node's name, then what goes wrong there.
  const char *fault;
  bool write;
  int status;
  // The word before the colon in the perror line, which names the call that failed.
  const char *perror_word;  // nullptr: nothing on standard error
  Lines trace;
};

class HostBusFailures : public BusAccess, public ::testing::WithParamInterface<HostBusFailure> {};

TEST_P(HostBusFailures, ReportAndClose) {
  const HostBusFailure &c = GetParam();
  arm({c.fault});
  std::uint8_t byte = 0x77;
  // Reads go to card 0's type register, writes to its LED control register.
  const int status = c.write ? FW_WriteLT(&byte, 0x1f438000, 1) : FW_ReadLT(&byte, 0x1f418000, 1);
  // Comes before the first EXPECT, so that a failure message is not swallowed by the capture and
  // taken for the call's own output.
  collect();
  EXPECT_EQ(status, c.status);
  if (c.perror_word == nullptr) {
    EXPECT_EQ(err_, "");
  } else {
    // rfind with position 0 can match at the start alone, so this is a prefix test. The error text
    // after the colon is left open; the next check holds the report to one line.
    EXPECT_EQ(err_.rfind(std::string(c.perror_word) + ": ", 0), 0u) << err_;
    EXPECT_EQ(testing_support::lines(err_).size(), 1u) << err_;
  }
  EXPECT_EQ(out_, "");
  EXPECT_EQ(trace(), c.trace);
  // CloseFailsAfterRead also returns -1, but its byte has already been read when the close fails,
  // so the buffer rightly holds 0x0a. Its missing perror word keeps it out of this check.
  if (!c.write && c.status != 0 && c.perror_word != nullptr) {
    EXPECT_EQ(byte, 0x77) << "a failed read must leave the buffer alone";
  }
}

// The two close rows differ in status: a failing close makes a read return -1 but leaves a write
// at 0, and neither prints anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostBusFailures,
    ::testing::Values(
        HostBusFailure{"ReadNodeMissing", "hostbus missing", false, -1, "open",
                       {"open hostbus O_RDWR -> -1 ENOENT"}},
        HostBusFailure{"WriteNodeMissing", "hostbus missing", true, -1, "open",
                       {"open hostbus O_RDWR -> -1 ENOENT"}},
        HostBusFailure{"ReadSeekFails", "hostbus fail-seek", false, -1, "lseek",
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> -1 EIO (fault)",
                        "close hostbus"}},
        HostBusFailure{"ReadFails", "hostbus fail-read", false, -1, "read",
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> 0x1f418000",
                        "read hostbus @0x1f418000 1 -> -1 EIO (fault)", "close hostbus"}},
        HostBusFailure{"WriteFails", "hostbus fail-write", true, -1, "write",
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f438000 -> 0x1f438000",
                        "write hostbus @0x1f438000 1 -> -1 EIO (fault)", "close hostbus"}},
        HostBusFailure{"CloseFailsAfterRead", "hostbus fail-close", false, -1, nullptr,
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> 0x1f418000",
                        "read hostbus @0x1f418000 1 -> 1 [0a]", "close hostbus -> -1 EIO (fault)"}},
        HostBusFailure{"CloseFailsAfterWrite", "hostbus fail-close", true, 0, nullptr,
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f438000 -> 0x1f438000",
                        "write hostbus @0x1f438000 1 [77] -> 1", "close hostbus -> -1 EIO (fault)"}},
        // The host bus does not check where the seek landed: it goes on.
        HostBusFailure{"SeekLandsElsewhere", "hostbus seek-to=0x1f428000", false, 0, nullptr,
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> 0x1f428000 (fault)",
                        "read hostbus @0x1f428000 1 -> 1 [21]", "close hostbus"}},
        // A read that moves nothing counts as success and leaves the buffer.
        HostBusFailure{"ShortRead", "hostbus short-read=0", false, 0, nullptr,
                       {"open hostbus O_RDWR", "lseek hostbus 0x1f418000 -> 0x1f418000",
                        "read hostbus @0x1f418000 1 -> 0 [] (short)", "close hostbus"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The ShortRead row above returns 0, so the shared test does not look at its buffer. This one
// does: the caller sees success while the byte keeps its old value.
TEST_F(BusAccess, HostBusShortReadLeavesTheBuffer) {
  arm({"hostbus short-read=0"});
  std::uint8_t byte = 0x77;
  EXPECT_EQ(FW_ReadLT(&byte, 0x1f418000, 1), 0);
  collect();
  EXPECT_EQ(byte, 0x77);
}

struct MainBusFailure {
  const char *name;
  const char *fault;
  bool write;
  // Either 0, -1 or the position a stray seek reached, so a caller must test for nonzero, not for
  // a negative value.
  int status;
  Lines trace;
};

class MainBusFailures : public BusAccess, public ::testing::WithParamInterface<MainBusFailure> {};

TEST_P(MainBusFailures, SilentCloseAndStatus) {
  const MainBusFailure &c = GetParam();
  arm({c.fault});
  std::array<std::uint8_t, 4> buffer{0x11, 0x22, 0x33, 0x44};
  // A copy to compare with, since the call receives the buffer itself.
  const auto before = buffer;
  const int status = c.write ? FW_WriteMainBus(0x1f300000, 4, buffer.data())
                             : FW_ReadMainBus(0x1f300000, 4, buffer.data());
  collect();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(out_ + err_, "") << "the main-bus layer prints nothing";
  EXPECT_EQ(trace(), c.trace);
  // Covers the stray seek too, whose status is positive: no bytes were moved, so the buffer must
  // be as before. Reads that return 0, such as ShortRead, are not checked here.
  if (!c.write && c.status != 0) {
    EXPECT_EQ(buffer, before);
  }
}

// 0x1f300400 fits a positive int, so it comes back unchanged as a status. Position 0 would look
// like success and is turned into -1. In the traces, [00*4] stands for four bytes of 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainBusFailures,
    ::testing::Values(
        MainBusFailure{"ReadNodeMissing", "mainbus missing", false, -1, {"open mainbus O_RDONLY -> -1 ENOENT"}},
        MainBusFailure{"WriteNodeMissing", "mainbus missing", true, -1, {"open mainbus O_WRONLY -> -1 ENOENT"}},
        MainBusFailure{"SeekFails", "mainbus fail-seek", false, -1,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> -1 EIO (fault)", "close mainbus"}},
        // The position reached is the status, and nothing is transferred.
        MainBusFailure{"ReadSeekLandsElsewhere", "mainbus seek-to=0x1f300400", false, 0x1f300400,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> 0x1f300400 (fault)",
                        "close mainbus"}},
        MainBusFailure{"WriteSeekLandsElsewhere", "mainbus seek-to=0x1f300400", true, 0x1f300400,
                       {"open mainbus O_WRONLY", "lseek mainbus 0x1f300000 -> 0x1f300400 (fault)",
                        "close mainbus"}},
        // Landing on position 0 must not read as success.
        MainBusFailure{"SeekLandsOnZero", "mainbus seek-to=0", false, -1,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> 0x0 (fault)", "close mainbus"}},
        // A transfer the driver refuses is a failure, not a success.
        MainBusFailure{"ReadFails", "mainbus fail-read", false, -1,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> 0x1f300000",
                        "read mainbus @0x1f300000 4 -> -1 EIO (fault)", "close mainbus"}},
        MainBusFailure{"WriteFails", "mainbus fail-write", true, -1,
                       {"open mainbus O_WRONLY", "lseek mainbus 0x1f300000 -> 0x1f300000",
                        "write mainbus @0x1f300000 4 -> -1 EIO (fault)", "close mainbus"}},
        // Short transfers and a failing close go unnoticed.
        MainBusFailure{"ShortRead", "mainbus short-read=0", false, 0,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> 0x1f300000",
                        "read mainbus @0x1f300000 4 -> 0 [] (short)", "close mainbus"}},
        MainBusFailure{"CloseFails", "mainbus fail-close", false, 0,
                       {"open mainbus O_RDONLY", "lseek mainbus 0x1f300000 -> 0x1f300000",
                        "read mainbus @0x1f300000 4 -> 4 [00*4]", "close mainbus -> -1 EIO (fault)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A read that moves fewer bytes than asked is a failure here, and only
// here: the same call as FW_ReadMainBus, with its trace, and -1 when the
// driver's count falls short.
struct WholeReadCase {
  const char *name;
  const char *fault;  // empty: none
  // -1 for a short or failed read, but still the position reached when the seek lands elsewhere,
  // as with FW_ReadMainBus.
  int status;
  Lines trace;
};

class MainBusWholeRead : public BusAccess, public ::testing::WithParamInterface<WholeReadCase> {};

TEST_P(MainBusWholeRead, FailsWhenFewerBytesMoved) {
  const WholeReadCase &c = GetParam();
  // The AllBytes row names no fault, so nothing is armed for it.
  if (c.fault[0] != '\0') arm({c.fault});
  // Registers 0x00 and 0x01 are what a two-byte read at 0x1f202800 returns. Their different values
  // let the trace show which byte arrived: with short-read=1 it holds [80] and the status must be
  // -1.
  models().main_bus.set_reg(0x00, 0x80);
  models().main_bus.set_reg(0x01, 0x31);
  std::array<std::uint8_t, 2> buffer{0x11, 0x22};
  EXPECT_EQ(FW_ReadMainBusWhole(0x1f202800, 2, buffer.data()), c.status);
  collect();
  EXPECT_EQ(out_ + err_, "");
  EXPECT_EQ(trace(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainBusWholeRead,
    ::testing::Values(
        WholeReadCase{"AllBytes", "", 0,
                      {"open mainbus O_RDONLY", "lseek mainbus 0x1f202800 -> 0x1f202800",
                       "read mainbus @0x1f202800 2 -> 2 [80 31]", "close mainbus"}},
        WholeReadCase{"NoByte", "mainbus short-read=0", -1,
                      {"open mainbus O_RDONLY", "lseek mainbus 0x1f202800 -> 0x1f202800",
                       "read mainbus @0x1f202800 2 -> 0 [] (short)", "close mainbus"}},
        WholeReadCase{"OneOfTwo", "mainbus short-read=1", -1,
                      {"open mainbus O_RDONLY", "lseek mainbus 0x1f202800 -> 0x1f202800",
                       "read mainbus @0x1f202800 2 -> 1 [80] (short)", "close mainbus"}},
        WholeReadCase{"ReadFails", "mainbus fail-read", -1,
                      {"open mainbus O_RDONLY", "lseek mainbus 0x1f202800 -> 0x1f202800",
                       "read mainbus @0x1f202800 2 -> -1 EIO (fault)", "close mainbus"}},
        WholeReadCase{"SeekLandsElsewhere", "mainbus seek-to=0x1f202808", 0x1f202808,
                      {"open mainbus O_RDONLY", "lseek mainbus 0x1f202800 -> 0x1f202808 (fault)",
                       "close mainbus"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Processor reset --------------------------------------------------------
class MipsReset : public ShelfTest {};

TEST_F(MipsReset, KeepsTheTopByteAndRestartsTheController) {
  struct Case {
    std::uint32_t before;
    const char *read;
    const char *written;
  };
  // 0x12345678 is read as 12 34 56 78 and written back as 12 00 00 00. The second case has a top
  // byte of 0, so the word written is all zeros, and the reset must still happen.
  for (const Case &c : {Case{0x12345678, "[12 34 56 78]", "[12 00 00 00]"},
                        Case{0x00ffffff, "[00 ff ff ff]", "[00*4]"}}) {
    SCOPED_TRACE(c.read);
    // Gives each round a fresh trace, which the exact comparison below relies on. The register is
    // set afterwards so that the factory state does not replace it.
    shelf().factory_reset();
    models().main_bus.set_reset_register(c.before);
    // The reset takes the program down with the processor.
    EXPECT_EXIT(FW_MipsReset(), ::testing::ExitedWithCode(0), "");
    // The call ran in the child that EXPECT_EXIT makes, yet its node calls are visible here,
    // because the shelf's trace outlives that process. The reset must be the last entry, after the
    // write.
    EXPECT_EQ(trace(), (Lines{"open mainbus O_RDONLY", "lseek mainbus 0x1f010c40 -> 0x1f010c40",
                              std::string("read mainbus @0x1f010c40 4 -> 4 ") + c.read, "close mainbus",
                              "open mainbus O_WRONLY", "lseek mainbus 0x1f010c40 -> 0x1f010c40",
                              std::string("write mainbus @0x1f010c40 4 ") + c.written + " -> 4",
                              "reset controller"}));
  }
}

// Runs in the test's own process, since a failed read must return instead of resetting. The
// register still holds its power-on value, which shows that no word was made up from unread bytes.
TEST_F(MipsReset, FailedReadWritesNothing) {
  arm({"mainbus fail-read"});
  EXPECT_EQ(FW_MipsReset(), -1);
  EXPECT_TRUE(trace_starting("write").empty());
  EXPECT_EQ(models().main_bus.reset_register(), 0x12345678u);
}

// The register's bytes arrive in address order, so a read that moved any
// byte at all has delivered bits 31..24, and the reset goes ahead with them;
// only a read that moved nothing leaves them unknown, and then nothing is
// written. The call runs in a child, since a reset ends the process.
TEST_F(MipsReset, WritesOnceTheTopByteHasArrived) {
  // The child's exit status tells the outcomes apart: 0 from a reset, 3 when the call returned -1,
  // and 4 for another return value, which no case accepts.
  struct Case {
    int moved;
    const char *read;  // the read's trace line after the address and length
    bool resets;
  };
  for (const Case &c : {Case{0, "-> 0 [] (short)", false}, Case{1, "-> 1 [a5] (short)", true},
                        Case{3, "-> 3 [a5 ff ff] (short)", true}, Case{4, "-> 4 [a5 ff ff ff]", true}}) {
    SCOPED_TRACE(c.moved);
    shelf().factory_reset();
    // The lower bytes are all ff, so a write that carried them over would differ from the expected
    // a5 00 00 00.
    models().main_bus.set_reset_register(0xa5ffffff);
    // 4 is the full length, so that round is an ordinary read and its trace line has no "(short)".
    arm({"mainbus short-read=" + std::to_string(c.moved)});
    // A reset ends the child with status 0; a refused one returns -1.
    EXPECT_EXIT(std::exit(FW_MipsReset() == -1 ? 3 : 4), ::testing::ExitedWithCode(c.resets ? 0 : 3), "");
    Lines expected{"open mainbus O_RDONLY", "lseek mainbus 0x1f010c40 -> 0x1f010c40",
                   std::string("read mainbus @0x1f010c40 4 ") + c.read, "close mainbus"};
    // The word written is the same whether 1, 3 or 4 bytes arrived, as it depends on the first
    // byte alone. With 0 moved, the trace must end at the read's close.
    if (c.resets) {
      expected = expected + Lines{"open mainbus O_WRONLY", "lseek mainbus 0x1f010c40 -> 0x1f010c40",
                                  "write mainbus @0x1f010c40 4 [a5 00 00 00] -> 4", "reset controller"};
    }
    EXPECT_EQ(trace(), expected);
    // A reset brings the register back to its power-on value.
    EXPECT_EQ(models().main_bus.reset_register(), c.resets ? 0x12345678u : 0xa5ffffffu);
  }
}

// The read succeeds and the write is refused, so the call must return -1 with no reset in the
// trace. A reset here would end the test program itself.
TEST_F(MipsReset, FailedWriteIsReturned) {
  arm({"mainbus fail-write"});
  EXPECT_EQ(FW_MipsReset(), -1);
  EXPECT_TRUE(trace_starting("reset").empty());
}

}  // namespace
