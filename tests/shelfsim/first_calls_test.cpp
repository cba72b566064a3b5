// A program's first node calls made at once by many threads, and programs
// started around an open node with posix_spawn and with vfork and exec:
// every call reaches the shelf, and the trace holds each access whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::Lines;

Lines trace_in(const std::string &dir) { return lines_of(read_file(dir + "/trace")); }

Proc run_program(const std::string &dir, const char *way) { return tool(dir, {"run", SHELFSIM_FIRST_CALLS_PROGRAM, way}); }

// Takes the signature off a line of a program sharing the shelf.
std::string unsigned_line(std::string line) {
  if (const auto p = line.find("]: "); p != std::string::npos) line.erase(0, p + 3);
  return line;
}

// 16 threads released together at their first open, many times over: each
// run's threads all find the shelf bound, never a warning that it is
// missing, and the trace holds each of their calls whole (the calls of
// threads interleave, as on a driver, each one whole).
TEST(FirstCalls, ThreadsOpeningAtOnceAllFindTheShelf) {
  const std::string dir = fresh_dir("first-calls-threads");
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(tool(dir, {"trace", "clear"}).status, 0);
    const Proc p = run_program(dir, "threads");
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    std::map<std::string, int> calls;
    for (const std::string &l : trace_in(dir)) ++calls[l];
    EXPECT_EQ(calls, (std::map<std::string, int>{{"open gpio O_RDONLY", 16},
                                                 {"lseek gpio 0x3a -> 0x3a", 16},
                                                 {"read gpio @0x3a 1 -> 1 [01]", 16},
                                                 {"close gpio", 16}}));
  }
}

// A node open across the start of a child: the child's own access and the
// parent's read through the node it kept, and the shelf's own descriptors
// untouched by what the child did to its numbers before exec.
TEST(FirstCalls, AChildStartedAroundAnOpenNodeLeavesTheParentsShelfWhole) {
  // A program under user-mode emulation cannot exec another of its machine
  // without the host's binfmt registration, which this machine need not have.
  if (std::string(SHELFSIM_TEST_EMULATOR).empty() == false) GTEST_SKIP() << "starts a child of the emulated machine";
  for (const char *way : {"posix_spawn", "vfork"}) {
    SCOPED_TRACE(way);
    const std::string dir = fresh_dir("first-calls-child");
    const Proc p = run_program(dir, way);
    ASSERT_EQ(p.status, 0) << p.err;
    Lines trace;
    for (const std::string &l : trace_in(dir)) trace.push_back(unsigned_line(l));
    EXPECT_EQ(trace, (Lines{"open gpio O_RDONLY",                                               // the parent
                            "open gpio O_RDONLY", "lseek gpio 0x4c -> 0x4c",                     // the child
                            "read gpio @0x4c 1 -> 1 [01]", "close gpio",
                            "lseek gpio 0x4c -> 0x4c", "read gpio @0x4c 1 -> 1 [01]", "close gpio",  // the parent
                            "open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a", "read gpio @0x3a 1 -> 1 [01]",
                            "close gpio"}));
  }
}

}  // namespace
