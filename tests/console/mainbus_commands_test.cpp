// Commands 00 (SRAM check), 29 (processor reset) and 30 (register dump).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mainbus.h"
#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using testing_support::Lines;

// One way the SRAM check can end. The faults are armed before the run, and the output is compared
// whole, so an error must also be the last thing the check prints.
struct SramCase {
  const char *name;
  std::vector<std::string> faults;
  std::string output;      // after "Function 0 go\n"
  bool second_pass;        // whether 0xaa was ever written
};

class SramCheck : public ShelfTest, public ::testing::WithParamInterface<std::tuple<Program, SramCase>> {};

// The check fills the window with 0x55 and reads it back, then does the same with 0xaa. The trace
// tells how far it came: a run that stopped in the first pass has no write of 0xaa blocks.
TEST_P(SramCheck, Outcome) {
  const auto &[program, c] = GetParam();
  arm(c.faults);
  const auto result = testing_support::run(program, "00\nq\n");
  EXPECT_EQ(result.out, session({"Function 0 go\nSRAM check test...\n" + c.output}));
  EXPECT_EQ(result.status, 0);
  bool wrote_aa = false;
  for (const std::string &line : trace_starting("write mainbus")) {
    // The pattern is matched as a full block of 1024 bytes, which is how the trace shows a block
    // of equal bytes.
    wrote_aa |= line.find("[aa*1024]") != std::string::npos;
  }
  EXPECT_EQ(wrote_aa, c.second_pass);
}

// The number after at= counts reads and writes together. A pass begins with 1024 writes, so
// at=1025 is the read of block 0, and with 512 bytes moved the first one left out is at offset
// 0x200. Bit 0 stuck at 0 turns 0x55 into 0x54. Stuck at 1 it leaves 0x55 alone and turns 0xaa
// into 0xab.
const SramCase kSramCases[] = {
    {"AllGood", {}, "OK\n", true},
    // Stuck at 0 shows with 0x55, and the check stops there.
    {"StuckAtZero", {"mainbus stuck offset=0x3ff bit=0 level=0"}, "Error Address:3ff ,Write Value:55\n", false},
    // Stuck at 1 in bit 0 only shows with 0xaa; the offset is the window's, not the bus address.
    {"StuckAtOneShowsWithAa", {"mainbus stuck offset=0x12345 bit=0 level=1"}, "Error Address:12345 ,Write Value:aa\n", true},
    {"NodeMissing", {"mainbus missing"}, "Write SRAM function error\n", false},
    {"WriteRefusedOnALaterBlock", {"mainbus fail-write at=7"}, "Write SRAM function error\n", false},
    {"ReadRefused", {"mainbus fail-read at=1030"}, "Read SRAM function errorr\n", false},
    // A read that moves nothing must not pass on what the buffer held.
    {"ReadMovesNothing", {"mainbus short-read=0"}, "Error Address:0 ,Write Value:55\n", false},
    // The first byte the read left out is the first one reported.
    {"ReadMovesHalfABlock", {"mainbus short-read=512 at=1025"}, "Error Address:200 ,Write Value:55\n", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SramCheck,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kSramCases)),
                         [](const auto &info) {
                           return std::get<1>(info.param).name + std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

// Reading each block straight after writing it would miss a fault where a later write disturbs an
// earlier block, so the order itself is tested.
TEST_F(ShelfTest, SramCheckWritesEveryBlockBeforeReadingAnyBack) {
  const auto result = testing_support::run(testing_support::main_program(), "00\nq\n");
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> order;
  for (const std::string &line : trace()) {
    if (line.starts_with("write mainbus") || line.starts_with("read mainbus")) order.push_back(line);
  }
  // Two passes of 1024 writes and 1024 reads. The size is asserted first because the loop below
  // indexes order without any check of its own.
  ASSERT_EQ(order.size(), 4096u);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    const char *pattern = pass == 0 ? "55*1024" : "aa*1024";
    for (std::size_t b = 0; b < 1024; ++b) {
      char address[16];
      // Blocks lie 1024 bytes apart from 0x1f300000, so the last one, b = 1023, starts at
      // 0x1f3ffc00.
      std::snprintf(address, sizeof address, "@0x%x", static_cast<unsigned>(0x1f300000 + b * 1024));
      // Each pass takes 2048 entries, writes first. In the second pass block 0 is written at entry
      // 2048 and read at entry 3072.
      const std::string &w = order[pass * 2048 + b];
      const std::string &r = order[pass * 2048 + 1024 + b];
      ASSERT_TRUE(w.starts_with(std::string("write mainbus ") + address) && w.find(pattern) != std::string::npos) << w;
      ASSERT_TRUE(r.starts_with(std::string("read mainbus ") + address) && r.find(pattern) != std::string::npos) << r;
    }
  }
}

// ---- Register dump ----------------------------------------------------------
class RegisterDump : public ShelfTest, public ::testing::WithParamInterface<Program> {};

// Two registers are given other values first, so the dump has to show what they hold at the time
// of the run.
TEST_P(RegisterDump, ReadsTheSixteenRegistersInOrder) {
  models().main_bus.set_reg(0x1f, 0x05);
  models().main_bus.set_reg(0x00, 0xff);
  const auto result = testing_support::run(GetParam(), "30\nq\n");
  EXPECT_EQ(result.out, session({"Function 30 go\nTest...\n"
                                 "RD:0x00=ff\nRD:0x01=31\nRD:0x02=c\nRD:0x03=5\nRD:0x04=40\nRD:0x05=0\n"
                                 "RD:0x06=1f\nRD:0x07=a5\nRD:0x08=3c\nRD:0x09=7\nRD:0x0c=9e\nRD:0x0d=1\n"
                                 "RD:0x0e=64\nRD:0x0f=c8\nRD:0x10=2\nRD:0x1f=5\n"}));
  std::vector<std::string> seeks;
  // Skips the 14 characters of "lseek mainbus " and keeps the ten of the address. The registers
  // lie in pairs 8 bytes apart: register n is at 0x1f202800 + (n / 2) * 8 + n % 2, which puts 0x1f
  // at 0x1f202800 + 0x78 + 1 = 0x1f202879.
  for (const std::string &line : trace_starting("lseek mainbus")) seeks.push_back(line.substr(14, 10));
  EXPECT_EQ(seeks, (std::vector<std::string>{"0x1f202800", "0x1f202801", "0x1f202808", "0x1f202809",
                                             "0x1f202810", "0x1f202811", "0x1f202818", "0x1f202819",
                                             "0x1f202820", "0x1f202821", "0x1f202830", "0x1f202831",
                                             "0x1f202838", "0x1f202839", "0x1f202840", "0x1f202879"}));
  // Every register is read through an open of its own, read-only, which is why a fault can hit one
  // register and spare the next.
  EXPECT_EQ(trace_starting("open mainbus O_RDONLY").size(), 16u);
  EXPECT_TRUE(trace_starting("write").empty());
}

// Accesses count from 1, so at=3 hits register 0x02 and at=16 the last one, 0x1f. Five lines come
// before the dump, so the third register is out[7] and the sixteenth out[20].
TEST_P(RegisterDump, FailedReadsStillGetTheirLine) {
  arm({"mainbus fail-read at=3", "mainbus missing at=16"});
  const auto result = testing_support::run(GetParam(), "30\nq\n");
  const auto out = testing_support::lines(result.out);
  ASSERT_GE(out.size(), 21u);
  EXPECT_EQ(out[6], "RD:0x01=31");
  EXPECT_EQ(out[7], "RD:0x02=read error");
  EXPECT_EQ(out[8], "RD:0x03=5");
  EXPECT_EQ(out[20], "RD:0x1f=read error");
}

// A read that moved no byte has no value to show: its line is a failed
// read's, not an invented 0, and the dump goes on.
TEST_P(RegisterDump, ShortReadsShowAsFailedReads) {
  arm({"mainbus short-read=0 at=3"});
  auto out = testing_support::lines(testing_support::run(GetParam(), "30\nq\n").out);
  ASSERT_GE(out.size(), 21u);
  EXPECT_EQ(out[6], "RD:0x01=31");
  EXPECT_EQ(out[7], "RD:0x02=read error");
  EXPECT_EQ(out[8], "RD:0x03=5");

  arm({"mainbus short-read=0"});
  out = testing_support::lines(testing_support::run(GetParam(), "30\nq\n").out);
  ASSERT_GE(out.size(), 21u);
  for (std::size_t i = 5; i < 21; ++i) EXPECT_TRUE(out[i].ends_with("=read error")) << out[i];
  // The trace is not cleared between the two runs, so it holds 16 reads from each.
  EXPECT_EQ(trace_starting("read mainbus").size(), 32u) << "every register read in both runs";
}

TEST_P(RegisterDump, NodeMissingPrintsEveryLine) {
  arm({"mainbus missing"});
  const auto result = testing_support::run(GetParam(), "30\nq\n");
  std::size_t errors = 0;
  for (const std::string &line : testing_support::lines(result.out)) errors += line.ends_with("=read error");
  EXPECT_EQ(errors, 16u);
}

// ---- Processor reset --------------------------------------------------------
TEST_P(RegisterDump, ResetEndsTheProgram) {
  // The 30 and the q after the reset must go unread: the expected output stops at the reset's own
  // line, with no further prompt.
  const auto result = testing_support::run(GetParam(), "29\n30\nq\n");
  EXPECT_EQ(result.out, std::string(testing_support::kBanner) + "\nMorvin>\nFunction 29 go\nMIPS Reset test...\n");
  EXPECT_EQ(result.status, 0);
  const auto t = trace();
  ASSERT_FALSE(t.empty());
  // Nothing may touch the shelf after the reset, so it has to be the last entry of the trace.
  EXPECT_EQ(t.back(), "reset controller");
  EXPECT_EQ(models().main_bus.reset_register(), 0x12345678u) << "power-on value after the reset";
}

// A reset register read that moves no byte leaves bits 31..24 unknown:
// nothing is written, the processor runs on and the console returns to its
// prompt. One that moves part of the word has delivered them, and the reset
// ends the program as a whole read does.
TEST_P(RegisterDump, ShortResetRegisterRead) {
  for (const int moved : {0, 1, 3}) {
    SCOPED_TRACE(moved);
    // Each round starts from a fresh shelf and an empty trace. Otherwise the reset of one round
    // would still be in the trace when the next one is checked.
    shelf().factory_reset();
    clear_trace();
    arm({"mainbus short-read=" + std::to_string(moved)});
    const auto result = testing_support::run(GetParam(), "29\nq\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(trace_starting("read mainbus @0x1f010c40 4").size(), 1u);
    if (moved == 0) {
      EXPECT_EQ(result.out, session({"Function 29 go\nMIPS Reset test...\n"}));
      EXPECT_TRUE(trace_starting("write").empty());
      EXPECT_TRUE(trace_starting("reset").empty());
    } else {
      EXPECT_EQ(result.out, std::string(testing_support::kBanner) + "\nMorvin>\nFunction 29 go\nMIPS Reset test...\n");
      // The word written keeps bits 31..24 of the power-on value 0x12345678 and clears the rest.
      // The top byte comes first on the bus, so a read that moved a single byte has already
      // delivered the 0x12.
      EXPECT_EQ(trace_starting("write"), (Lines{"write mainbus @0x1f010c40 4 [12 00 00 00] -> 4"}));
      const auto t = trace();
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(t.back(), "reset controller");
    }
  }
}

// The read succeeds here and the write is refused, so no reset takes place and the console goes on
// to read q.
TEST_P(RegisterDump, FailedResetReturnsToThePrompt) {
  arm({"mainbus fail-write"});
  const auto result = testing_support::run(GetParam(), "29\nq\n");
  EXPECT_EQ(result.out, session({"Function 29 go\nMIPS Reset test...\n"}));
}

// Runs the dump and reset tests alike on each program, named early or main.
INSTANTIATE_TEST_SUITE_P(Programs, RegisterDump, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
