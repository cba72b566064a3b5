// A program's own handling of its descriptors on the shelf: closing every
// number it did not open (one at a time, close_range, closefrom) or copying
// a file onto them leaves the simulator's descriptors (state directory,
// lock, trace) alone, so the trace gets every line and the program's file
// only what the program wrote; a node's descriptor closed past the C
// library's close is let go, so the next file with its number is not taken
// for the node; a node's descriptor cannot be made a stream.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::Lines;

const std::string kLine = "the program's own line\n";

// The trace of the shelf in dir.
Lines trace_in(const std::string &dir) { return lines_of(read_file(dir + "/trace")); }

// Whether each line starts as expected says (the bytes a GPIO read returns
// are the device's business here).
bool starts_as(const Lines &lines, const Lines &expected) {
  if (lines.size() != expected.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(expected[i])) return false;
  }
  return true;
}

Proc run_program(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> all = {"run", SHELFSIM_DESCRIPTORS_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  return tool(dir, all);
}

Lines gpio_read(const char *line) {
  const std::string at(line);
  return {"open gpio O_RDONLY", "lseek gpio " + at + " -> " + at, "read gpio @" + at + " 1 -> 1 [", "close gpio"};
}

TEST(Descriptors, ClosingOrReplacingWhatTheProgramDidNotOpenSparesTheShelf) {
  for (const char *way : {"close", "close_range", "closefrom", "dup2", "dup3"}) {
    SCOPED_TRACE(way);
    const std::string dir = fresh_dir("descriptors");
    const std::string data = dir + "-data";
    const Proc p = run_program(dir, {way, data});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read_file(data), kLine) << "the program's file holds only what it wrote";
    Lines expected = gpio_read("0x3a");
    for (const Lines &more : {gpio_read("0x4c"), gpio_read("0x3a")}) expected.insert(expected.end(), more.begin(), more.end());
    const Lines trace = trace_in(dir);
    EXPECT_TRUE(starts_as(trace, expected)) << testing::PrintToString(trace);
    // The shelf's lock is still the lock: the tool takes it and lets it go.
    EXPECT_EQ(tool(dir, {"trace", "clear"}).status, 0);
    EXPECT_EQ(read_file(dir + "/trace"), "");
    unlink(data.c_str());
  }
}

// A node's descriptor closed by a system call of the program's own: the
// file that next gets the number takes the program's writes, the line
// cards see none of them, and the node's close is traced as the kernel's
// release would be.
TEST(Descriptors, ANodeClosedPastTheLibraryIsLetGo) {
  const std::string dir = fresh_dir("raw-close");
  const std::string data = dir + "-data";
  ASSERT_EQ(tool(dir, {"trace", "clear"}).status, 0);  // the shelf made, as it leaves the factory
  const std::string cards_before = read_file(dir + "/linecards");
  ASSERT_FALSE(cards_before.empty());
  const Proc p = run_program(dir, {"raw-close", data});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_file(data), kLine + "x");
  EXPECT_EQ(trace_in(dir), (Lines{"open hostbus O_RDWR", "close hostbus"}));
  EXPECT_EQ(read_file(dir + "/linecards"), cards_before);
  unlink(data.c_str());
}

class NodeStreams : public testing_support::ShelfTest {};

// fdopen of a node's descriptor is refused as fopen of its name is: the
// stream's reads, writes and close would go past the drivers. The
// descriptor goes on working.
TEST_F(NodeStreams, FdopenOfANodesDescriptorIsRefused) {
  for (const char *mode : {"r", "w", "r+"}) {
    SCOPED_TRACE(mode);
    const int fd = open("/dev/tz58_gpio_drv", O_RDWR);
    ASSERT_GE(fd, 0);
    clear_trace();
    errno = 0;
    EXPECT_EQ(fdopen(fd, mode), nullptr);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(lseek(fd, 0x3a, SEEK_SET), 0x3a);
    std::uint8_t level = 0;
    EXPECT_EQ(read(fd, &level, 1), 1);
    EXPECT_EQ(close(fd), 0);
    const Lines lines = trace();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "refused fdopen gpio");
    EXPECT_EQ(lines.back(), "close gpio");
  }
}

}  // namespace

namespace {

class AccessLines : public testing_support::ShelfTest {};

// The lines of an access wait until its close, for one write of the trace:
// the tool shows them while the access is still under way, and none of them
// is written twice. (The child that runs the tool lets go of the node it
// inherits before its exec, which traces a close of its own.)
TEST_F(AccessLines, AnAccessUnderWayIsInTheToolsTraceAndNoLineIsWrittenTwice) {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 0x3a, SEEK_SET), 0x3a);
  const Proc shown = tool(testing_support::state_dir(), {"trace"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  const Lines seen = lines_of(shown.out);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(Lines(seen.begin(), seen.begin() + 2), (Lines{"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a"}));
  std::uint8_t level = 0xee;
  EXPECT_EQ(read(fd, &level, 1), 1);
  EXPECT_EQ(close(fd), 0);
  const Lines lines = trace();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a"}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.starts_with("read gpio @0x3a 1 -> 1 ["); }), 1);
  EXPECT_EQ(lines.back(), "close gpio");
}

}  // namespace
