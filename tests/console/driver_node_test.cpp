// A node behaves as a character device does for a program that forks, dups
// and closes: the open file ends, and the shelf's close is made, once, when
// its last descriptor goes; a close that fails is seen by that close(2).
// And a sleep takes its time, and the trace says whose each line is. The
// card suite runs these in the card, where the driver is the card kernel's;
// here they hold on the simulated shelf.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "card_run.h"
#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::ShelfTest;

const Program kProbe{"card_probe", CARD_PROBE_PATH, false};

class DriverNode : public ShelfTest {
 protected:
  // The lines of the trace that contain what.
  static long count(const std::vector<std::string> &lines, const std::string &what) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(what) != std::string::npos; });
  }
  // The probe run with input, on a trace cleared first.
  static testing_support::Run probe(std::string_view input) {
    clear_trace();
    return testing_support::run(kProbe, input);
  }
  // The shelf's close of the node made once, and last.
  static void expect_one_last_close(const std::vector<std::string> &lines) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(count(lines, "close gpio"), 1) << testing::PrintToString(lines);
    EXPECT_NE(lines.back().find("close gpio"), std::string::npos) << testing::PrintToString(lines);
  }
};

TEST_F(DriverNode, AForkedChildsExitLeavesTheNodeOpen) {
  const testing_support::Run r = probe("fork\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "child: 0\n"
            "after the child's exit: sought, read 1\n"
            "last close: 0 errno 0\n");
  const std::vector<std::string> lines = trace();
  EXPECT_EQ(count(lines, "open gpio"), 1) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "read gpio @0x3e 1 -> 1"), 1) << testing::PrintToString(lines);
  expect_one_last_close(lines);
}

// While another program uses the shelf, the lines of a program say whose
// they are: its own name and process number, in the card as here (where
// card_bridge serves the calls, the lines are still the program's).
TEST_F(DriverNode, TheTraceLinesOfAProgramBearItsName) {
  shelf().join();  // this test process: another program on the shelf
  const testing_support::Run r = probe("fork\n");
  shelf().leave();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = trace();
  EXPECT_EQ(count(lines, "open gpio"), 1) << testing::PrintToString(lines);
  for (const std::string &line : lines) {
    if (line.find(" gpio") == std::string::npos) continue;
    const std::string_view prefix = "card_probe[";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const auto end = line.find("]: ", prefix.size());
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_GT(end, prefix.size()) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789", prefix.size()), end) << line;
  }
}

void skip_without_card() {
  if (testing_support::card_socket() == nullptr) {
    GTEST_SKIP() << "the simulated shelf refuses copies of a node's descriptor; the card's driver has them";
  }
}

TEST_F(DriverNode, ACopysCloseLeavesTheNodeOpen) {
  skip_without_card();
  if (IsSkipped()) return;
  const testing_support::Run r = probe("dup\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "close of a copy: 0 errno 0\n"
            "after the copy's close: sought, read 1\n"
            "last close: 0 errno 0\n");
  expect_one_last_close(trace());
}

TEST_F(DriverNode, TheLastCloseSeesAFailingClose) {
  skip_without_card();
  if (IsSkipped()) return;
  arm({"gpio fail-close"});
  const testing_support::Run r = probe("close\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "close of a copy: 0 errno 0\n"
            "last close: -1 errno 5\n");
  EXPECT_EQ(count(trace(), "close gpio"), 1) << testing::PrintToString(trace());
}

TEST_F(DriverNode, ASleepInTheCardTakesItsSecond) {
  if (testing_support::card_socket() == nullptr) {
    GTEST_SKIP() << "on the simulated shelf a sleep is recorded and returns at once";
  }
  const testing_support::Run r = testing_support::run(kProbe, "sleep\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sleep: 0 errno 0, a second passed: yes\n");
}

// Input given a line at a time (the card's console in a piped session)
// comes when the program itself waits for it: not while it sleeps (after a
// flash erase, say), so that a program that ends meanwhile (command 29)
// leaves the next line to the program after it. And the end of the input
// reaches it as such.
TEST_F(DriverNode, ALineComesWhenTheProgramReadsNotWhileItSleeps) {
  const char *card = testing_support::card_socket();
  if (card == nullptr) {
    GTEST_SKIP() << "here a program's input is a pipe that holds all of it at once";
  }
  const testing_support::Run r = testing_support::run_on_card(card, kProbe, "wait\nnext\nlast\n",
                                                              std::chrono::seconds(60),
                                                              testing_support::CardInput::kLineByLine);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "during the sleep: no input came\n"
            "then: next\n"
            "then: last\n"
            "then: the end\n");
}

// Command 29 in a piped session on the card: the console that comes back
// reads the rest of the input, no line lost (one taken while the console
// restarted the controller) and none read twice. The session's output is
// the two sessions' of a run that ends at the 29 and a run of the rest.
TEST_F(DriverNode, AConsoleThatComesBackAfterARestartReadsTheRest) {
  const char *card = testing_support::card_socket();
  if (card == nullptr) {
    GTEST_SKIP() << "here command 29 ends the console, which does not come back";
  }
  const testing_support::Program &console = testing_support::main_program();
  const testing_support::Run first = testing_support::run(console, "29\n");
  const testing_support::Run rest = testing_support::run(console, "10\n12\n3\nq\n");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(rest.status, 0) << rest.err;
  const testing_support::Run r = testing_support::run_on_card(card, console, "29\n10\n12\n3\nq\n",
                                                              std::chrono::seconds(60),
                                                              testing_support::CardInput::kLineByLine);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, first.out + rest.out);
}

// The card's init says that the card is up through the driver's file
// window, which it alone holds: a program in the card finds no node of it,
// and one it makes from the window's number is refused at its open.
// (A program cannot make a node at all: the driver's refusal of a second
// open stands behind that.)
TEST_F(DriverNode, NoProgramInTheCardOpensTheFileWindow) {
  if (testing_support::card_socket() == nullptr) {
    GTEST_SKIP() << "the file window is the card's driver's";
  }
  const testing_support::Run r = testing_support::run(kProbe, "window\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "in /dev: no\n"
            "mknod: errno " + std::to_string(EPERM) + "\n");
}

// The serial control line carries the programs' streams and exit statuses:
// a program that reached it could write frames as the init's. Its node is
// gone from /dev, and a program, root as it is, finds every other way
// closed: it makes no node, mounts no devtmpfs or sysfs, opens none of the
// init's descriptors nor reads its root, and cannot trace it. Nor may it
// reboot the card behind the bridge's back.
TEST_F(DriverNode, NoProgramInTheCardReachesTheControlLine) {
  if (testing_support::card_socket() == nullptr) {
    GTEST_SKIP() << "the control line is the card's";
  }
  const testing_support::Run r = testing_support::run(kProbe, "line\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string eperm = std::to_string(EPERM), eacces = std::to_string(EACCES);
  EXPECT_EQ(r.out,
            "mknod of the line: errno " + eperm + "\n"
            "mount of a devtmpfs: errno " + eperm + "\n"
            "mount of a sysfs: errno " + eperm + "\n"
            "the init's descriptors: listed, 0 opened, errno " + eacces + "\n"
            "the init's root: errno " + eacces + "\n"
            "tracing the init: errno " + eperm + "\n"
            "reboot: errno " + eperm + "\n");
}

void skip_off_card() {
  if (testing_support::card_socket() == nullptr) GTEST_SKIP() << "this is about the card's kernel and init";
}

// The card's memory is bounded for what its programs store: they work in
// /tmp, a file system of a stated size, and nowhere else may they write
// (the root and /dev are read-only). A file that fills /tmp stops there with
// ENOSPC, and the room is back once it is removed.
TEST_F(DriverNode, AFileThatFillsTheCardStopsAtTheBoundOfTmp) {
  skip_off_card();
  if (IsSkipped()) return;
  const testing_support::Run r = testing_support::run(kProbe, "bounds\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string erofs = std::to_string(EROFS);
  EXPECT_EQ(r.out,
            "working directory: /tmp\n"
            "/card_probe_file: errno " + erofs + "\n"
            "/dev/card_probe_file: errno " + erofs + "\n"
            "/bin/card_probe_file: errno " + erofs + "\n"
            "fill: errno " + std::to_string(ENOSPC) + " after 8 to 64 MiB\n"
            "fill: close 0\n"
            "once removed: room again\n");
}

// A program that takes all the card's memory is the one the kernel takes
// out (never the init): its run ends with its status (killed, 128 + 9) and
// what it wrote, and the card runs the next program as before.
TEST_F(DriverNode, AProgramThatTakesAllMemoryIsTheOneKilled) {
  skip_off_card();
  if (IsSkipped()) return;
  const testing_support::Run hog = testing_support::run(kProbe, "hog\n");
  EXPECT_FALSE(hog.timed_out);
  EXPECT_EQ(hog.status, 128 + 9) << hog.out << hog.err;
  EXPECT_EQ(hog.out, "hog: taking all memory\n");
  const testing_support::Run next = probe("fork\n");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out,
            "child: 0\n"
            "after the child's exit: sought, read 1\n"
            "last close: 0 errno 0\n");
}

// All 16 slots of the driver's mailbox in use at once (16 threads of one
// program, each in its own node calls) while another program makes its
// own: every call is served, and each open file is closed once.
TEST_F(DriverNode, AProgramInEverySlotLeavesTheOthersServed) {
  skip_off_card();
  if (IsSkipped()) return;
  const testing_support::Run r = probe("slots\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "slots: 16 threads, 0 failed calls; the other program: served\n");
  const std::vector<std::string> lines = trace();
  EXPECT_EQ(count(lines, "open gpio"), 17);
  EXPECT_EQ(count(lines, "close gpio"), 17);
  EXPECT_EQ(count(lines, "read gpio @0x3e 1 -> 1"), 17 * 40);
}

// A close on one thread while another reads the same file: the read in
// flight ends, those after it fail with EBADF, and the shelf's close comes
// once, after the last read.
TEST_F(DriverNode, ACloseThatRacesAReadClosesOnceAfterIt) {
  skip_off_card();
  if (IsSkipped()) return;
  const testing_support::Run r = probe("race\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "race: close 0, reads before it: yes, failures other than EBADF: 0\n");
  expect_one_last_close(trace());
}

}  // namespace
