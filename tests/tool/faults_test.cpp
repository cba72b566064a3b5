// Arming faults with the tool: a fault that could never fire is refused with a
// message, status 2 and nothing armed; `fault list` shows the faults that can
// fire, in one form, those whose access has come marked spent.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FW_gpio_api.h"
#include "FW_lt_api.h"
#include "core/faults.h"
#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using testing_support::ShelfTest;
using tool_test::ToolRun;
using tool_test::shelfsim;
using tool_test::state_files;

using Args = std::vector<std::string>;

// Runs the tool as a user would and holds its status, output and messages against what the shelf
// keeps. The tool arms faults in the shelf's state, the test process reads them back through
// shelf().reload_faults() and faults().all(), and `fault list` gives the same faults as text. The
// listings are compared whole, so the order in which a test arms its faults matters. One test also
// makes shelf accesses itself, because a fault is spent by accesses and not by commands.
class ShelfsimFaults : public ShelfTest {};

// One refused command line. Both strings are looked for as fragments of the message, so its
// wording may change around them.
struct Refused {
  Args fault;            // the words after "shelfsim fault"
  std::string named;     // what the message must name
  std::string expected;  // and what it must say
};

// Many range rows sit one step past the limit: at=0x100000000 is 4294967295 + 1, offset=0x100000
// is 0xfffff + 1 and device=0x80 is 0x7f + 1. A limit that is off by one therefore lets its row
// through and fails the test. When a range changes, change the row's value along with its text.
const std::vector<Refused> kRefused = {
    {{"hostbus", "fail-reed"}, "fail-reed", "unknown fault kind"},
    {{"hostbus", "stuck", "offset=1", "bit=0", "level=0"}, "stuck", "unknown fault kind"},
    {{"bogus", "fail-read"}, "bogus", "hostbus, mainbus, gpio, i2c or flash"},
    {{"hostbus"}, "KIND", "missing"},
    {{"hostbus", "missing=3"}, "missing=3", "takes no value"},
    {{"hostbus", "seek-to"}, "seek-to", "=POSITION"},
    {{"hostbus", "seek-to=0x8000000000000000"}, "seek-to=0x8000000000000000", "from 0x0 to 0x7fffffffffffffff"},
    {{"hostbus", "seek-to=-1"}, "seek-to=-1", "from 0x0"},
    {{"i2c", "short-read=0x100000000"}, "short-read=0x100000000", "from 0 to 4294967295"},
    {{"hostbus", "fail-read", "at=0"}, "at=0", "from 1 to 4294967295"},
    {{"hostbus", "fail-read", "at=0x100000000"}, "at=0x100000000", "from 1 to 4294967295"},
    {{"hostbus", "fail-read", "at=1x"}, "at=1x", "from 1 to 4294967295"},
    {{"hostbus", "fail-read", "at=1", "at=2"}, "at=", "twice"},
    {{"hostbus", "fail-read", "extra"}, "extra", "KEY=VALUE"},
    {{"hostbus", "fail-read", "bit=1"}, "bit=1", "at="},
    {{"mainbus", "stuck", "offset=0x3ff", "bit=9", "level=0"}, "bit=9", "from 0 to 7"},
    {{"mainbus", "stuck", "offset=0x100000", "bit=0", "level=0"}, "offset=0x100000", "from 0x0 to 0xfffff"},
    {{"mainbus", "stuck", "offset=0x3ff", "bit=0", "level=2"}, "level=2", "from 0 to 1"},
    {{"mainbus", "stuck", "ofset=0x3ff", "bit=0", "level=0"}, "ofset=0x3ff", "offset=, bit= and level="},
    {{"mainbus", "stuck", "bit=0", "level=0"}, "offset=", "missing"},
    {{"mainbus", "stuck", "offset=1", "offset=2", "bit=0", "level=0"}, "offset=", "twice"},
    {{"mainbus", "stuck", "offset=1", "bit=0", "level=0", "at=2"}, "at=2", "every access"},
    {{"gpio", "raw=0x100", "line=0x3a"}, "raw=0x100", "from 0x0 to 0xff"},
    {{"gpio", "raw", "line=0x3a"}, "raw", "=BYTE"},
    {{"gpio", "raw=1"}, "line=", "missing"},
    {{"gpio", "raw=1", "line=256"}, "line=256", "from 0x0 to 0xff"},
    {{"i2c", "no-ack", "device=0x80"}, "device=0x80", "from 0x0 to 0x7f"},
    {{"flash", "erase-fail", "block=300"}, "block=300", "from 0 to 255"},
    {{"flash", "program-fail", "word=0x800000"}, "word=0x800000", "from 0x0 to 0x7fffff"},
    {{"flash", "program-fail", "word=1", "at=3"}, "at=3", "every access"},
    {{"flash", "stuck", "word=0x800000", "bit=0", "level=0"}, "word=0x800000", "from 0x0 to 0x7fffff"},
    {{"flash", "stuck", "word=0x1000", "bit=16", "level=0"}, "bit=16", "from 0 to 15"},
    {{"flash", "stuck", "word=0x1000", "bit=3"}, "level=", "missing"},
    {{"flash", "stuck", "word=0x1000", "bit=3", "level=1", "at=2"}, "at=2", "every access"},
};

TEST_F(ShelfsimFaults, WhatCanNeverFireIsRefusedAndNothingIsArmed) {
  // One good fault is armed first, so that a refusal which emptied or rewrote the armed faults
  // would show as a difference.
  ASSERT_EQ(shelfsim({"fault", "gpio", "fail-read", "at=2"}).status, 0);
  const auto before = state_files();
  const std::string listed = shelfsim({"fault", "list"}).out;
  for (const Refused &c : kRefused) {
    Args args{"fault"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    // The rows share the same checks, so the trace tells which command line failed.
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun r = shelfsim(args);
    EXPECT_EQ(r.status, 2);
    // The refusal goes to the error stream alone; a script that reads the output gets nothing.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("shelfsim fault: ")) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
  // Compared once after the loop: a change made by any row is caught here, though not which row
  // made it.
  EXPECT_TRUE(state_files() == before);
  EXPECT_EQ(shelfsim({"fault", "list"}).out, listed);
  // The tool armed its fault from outside this process, so the shelf here has to read the faults
  // again before they are counted.
  shelf().reload_faults();
  ASSERT_EQ(shelf().faults().all().size(), 1u);
}

TEST_F(ShelfsimFaults, The33rdFaultIsRefused) {
  std::vector<std::string> lines;
  // Each line gets its own at=, from 1 to 32, so the last fault can be told from the others below.
  for (int i = 1; i <= 32; ++i) lines.push_back("hostbus fail-read at=" + std::to_string(i));
  arm(lines);
  const ToolRun r = shelfsim({"fault", "gpio", "fail-write"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("32 faults"), std::string::npos) << r.err;
  shelf().reload_faults();
  ASSERT_EQ(shelf().faults().all().size(), 32u);
  // The last fault still has at=32, so the refused one neither took its place nor pushed an older
  // one out.
  EXPECT_EQ(shelf().faults().all().back().at, 32u);
  // The flash's own way of arming is held to the same limit.
  EXPECT_EQ(shelfsim({"flash", "erase-fail"}).status, 2);
}

TEST_F(ShelfsimFaults, ListShowsEveryFaultThatCanFireInOneForm) {
  // Numbers and keys are given here in another form than the list prints: 1023 comes back as
  // 0x3ff, 58 as 0x3a, 3216539648 as 0xbfb88000, and level=1 bit=7 offset=1023 in the order
  // offset, bit, level.
  for (const Args &f : {Args{"hostbus", "fail-read", "at=0x2"}, Args{"mainbus", "stuck", "level=1", "bit=7", "offset=1023"},
                        Args{"gpio", "raw=255", "line=58"}, Args{"i2c", "no-ack", "device=78"},
                        Args{"flash", "seek-to=3216539648"}, Args{"flash", "short-read=19", "at=1"}}) {
    Args args{"fault"};
    args.insert(args.end(), f.begin(), f.end());
    ASSERT_EQ(shelfsim(args).status, 0) << ::testing::PrintToString(args);
  }
  // These two are armed through the flash command and must land in the same list, after the ones
  // armed with `fault`.
  ASSERT_EQ(shelfsim({"flash", "program-fail", "word=0x20000"}).status, 0);
  ASSERT_EQ(shelfsim({"flash", "stuck", "level=0", "bit=15", "word=4096"}).status, 0);
  const ToolRun r = shelfsim({"fault", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Faults stand in the order they were armed. Positions, offsets, words, lines, devices and raw
  // bytes are in hexadecimal; counts, bits and levels are in decimal.
  EXPECT_EQ(r.out,
            "Faults:\n"
            "  hostbus fail-read at=2\n"
            "  mainbus stuck offset=0x3ff bit=7 level=1\n"
            "  gpio raw=0xff line=0x3a\n"
            "  i2c no-ack device=0x4e\n"
            "  flash seek-to=0xbfb88000\n"
            "  flash short-read=19 at=1\n"
            "  flash program-fail word=0x20000\n"
            "  flash stuck word=0x1000 bit=15 level=0\n");
  ASSERT_EQ(shelfsim({"fault", "clear"}).status, 0);
  EXPECT_EQ(shelfsim({"fault", "list"}).out, "Faults: none armed\n");
}

// A fault for one access is marked spent once that access has come, in
// `fault list` and `show`, until the faults are set again.
TEST_F(ShelfsimFaults, FaultsWhoseAccessHasComeAreMarkedSpent) {
  // Three faults wait for one numbered access. The last has no at=, and it carries no spent mark
  // in any listing below.
  for (const Args &f : {Args{"power-cut", "at=3"}, Args{"gpio", "fail-read", "at=1"}, Args{"gpio", "fail-write", "at=9"},
                        Args{"hostbus", "fail-read"}}) {
    Args args{"fault"};
    args.insert(args.end(), f.begin(), f.end());
    ASSERT_EQ(shelfsim(args).status, 0) << ::testing::PrintToString(args);
  }
  const std::string none_spent =
      "Faults:\n  power-cut at=3\n  gpio fail-read at=1\n  gpio fail-write at=9\n  hostbus fail-read\n";
  EXPECT_EQ(shelfsim({"fault", "list"}).out, none_spent);
  std::uint8_t level = 0;
  // These two reads are the shelf's accesses 1 and 2. The first spends the gpio fault; the power
  // cut at=3 is still to come, and running `fault list` in between does not count as an access.
  EXPECT_EQ(FW_ReadGpio(&level, 0x3a), -1);  // access 1 fails
  EXPECT_EQ(FW_ReadGpio(&level, 0x3a), 0);
  const std::string one_spent =
      "Faults:\n  power-cut at=3\n  gpio fail-read at=1  (spent)\n  gpio fail-write at=9\n  hostbus fail-read\n";
  EXPECT_EQ(shelfsim({"fault", "list"}).out, one_spent);
  // The power fails at the shelf's third access, in a program of its own.
  std::fflush(nullptr);
  // The power cut ends the program that makes the access, so a child makes it and the test lives
  // on. The count goes on across processes: two reads in the parent and one in the child make
  // three.
  const pid_t program = fork();
  if (program == 0) {
    std::uint8_t b = 0;
    (void)FW_ReadLT(&b, 0x1f418000, 1);
    // Reached if the power did not fail. Status 0 then fails the check below, and _exit keeps the
    // child from running the parent's exit handlers or going on with the tests.
    _exit(0);
  }
  int wstatus = 0;
  // The status word means something only once waitpid has returned this child, hence the assertion
  // before it is taken apart.
  ASSERT_EQ(waitpid(program, &wstatus, 0), program);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == shelfsim::kPowerCutStatus) << wstatus;
  const std::string two_spent = "Faults:\n  power-cut at=3  (spent)\n  gpio fail-read at=1  (spent)\n"
                                "  gpio fail-write at=9\n  hostbus fail-read\n";
  EXPECT_EQ(shelfsim({"fault", "list"}).out, two_spent);
  const std::string shown = shelfsim({"show"}).out;
  EXPECT_NE(shown.find(two_spent), std::string::npos) << shown;
  // Arming one more starts the counts afresh: every fault can fire again.
  ASSERT_EQ(shelfsim({"fault", "i2c", "fail-read"}).status, 0);
  // The earlier listing without marks is used again: had one old count survived, its "(spent)"
  // would break the match.
  EXPECT_EQ(shelfsim({"fault", "list"}).out, none_spent + "  i2c fail-read\n");
}

TEST_F(ShelfsimFaults, AFaultsFileEditedByHandArmsOnlyWhatCanFire) {
  {
    // The inner block closes the stream, which puts the text on disk before the tool reads it.
    std::ofstream out(testing_support::state_dir() + "/faults");
    out << "hostbus fail-read at=2\n"
           "hostbus fail-reed\n"
           "mainbus stuck offset=0x100000 bit=0 level=0\n"
           "gpio raw=1 line=0x3a\n";
  }
  const ToolRun r = shelfsim({"fault", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Faults:\n  hostbus fail-read at=2\n  gpio raw=0x1 line=0x3a\n");
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fail-reed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  shelf().reload_faults();
  // The shelf's own reading of the file drops the same two lines, so two of the four remain.
  EXPECT_EQ(shelf().faults().all().size(), 2u);
}

}  // namespace
