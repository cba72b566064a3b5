// Several programs on one shelf, and the trace's size: counts and faults
// that hold whoever counts, trace lines that say whose they are once the
// shelf is shared, a trace that keeps its newest lines and can be switched
// off and on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::state_dir;

class SharedShelf : public testing_support::ShelfTest {
 protected:
  void SetUp() override {
    ShelfTest::SetUp();
    // This test's own process is not one of the programs on the shelf here,
    // whatever earlier tests in it did.
    shelf().leave();
  }
};

// Reads GPIO line 0x3a `times` times through the node.
void read_gpio(int times) {
  for (int i = 0; i < times; ++i) {
    const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
    std::uint8_t level = 0;
    (void)!lseek(fd, 0x3a, SEEK_SET);
    (void)!read(fd, &level, 1);
    close(fd);
  }
}

// Runs `programs` children at once, each calling body once every one of them
// has called prepare; returns their ids.
std::vector<pid_t> together(int programs, const std::function<void(int)> &body,
                            const std::function<void()> &prepare = [] {}) {
  int gate[2];
  int ready[2];
  EXPECT_EQ(pipe(gate), 0);
  EXPECT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  std::fflush(nullptr);
  for (int p = 0; p < programs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      close(ready[0]);
      prepare();
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(gate[0], &c, 1);
      body(p);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(ready[1]);
  for (int p = 0; p < programs; ++p) {
    char c;
    (void)!read(ready[0], &c, 1);
  }
  close(ready[0]);
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return children;
}

// Three programs reading at once: no access goes uncounted, a fault armed at
// the N-th access fires at exactly one, and every line written while they
// share the shelf names its program.
TEST_F(SharedShelf, ProgramsTogetherCountEveryAccessAndSignTheirLines) {
  constexpr int kPrograms = 3;
  constexpr int kAccesses = 400;
  arm({"gpio fail-read at=" + std::to_string(kPrograms * kAccesses)});
  // Each has used the shelf (an access) before any of them goes on.
  const std::vector<pid_t> children = together(kPrograms, [](int) { read_gpio(kAccesses - 1); }, [] { read_gpio(1); });
  const auto counters = read_file(state_dir() + "/counters");
  ASSERT_GE(counters.size(), 12u);
  const auto *c = reinterpret_cast<const std::uint8_t *>(counters.data()) + 8;  // gpio, the third node
  EXPECT_EQ((std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3],
            static_cast<std::uint32_t>(kPrograms * kAccesses));
  const auto lines = trace();
  EXPECT_EQ(lines.size(), 4u * kPrograms * kAccesses);
  std::size_t failed = 0;
  std::size_t signed_lines = 0;
  for (const std::string &line : lines) {
    std::string_view rest = line;
    if (line.starts_with("shelfsim_tests[")) {
      const auto end = line.find("]: ");
      ASSERT_NE(end, std::string::npos) << line;
      const pid_t pid = std::stoi(line.substr(15, end - 15));
      EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end()) << line;
      rest.remove_prefix(end + 3);
      ++signed_lines;
    }
    if (rest.find("-> -1 EIO (fault)") != std::string_view::npos) ++failed;
  }
  EXPECT_EQ(failed, 1u);
  // Only the last program's lines after the others left are unsigned: the
  // lines of a program alone on the shelf are as ever.
  EXPECT_GE(signed_lines, lines.size() - 4u * kAccesses);
}

// One program alone writes the trace as it always has, even after others
// have come and gone.
TEST_F(SharedShelf, AProgramAloneWritesPlainLines) {
  together(2, [](int) { read_gpio(20); });
  clear_trace();
  EXPECT_EQ(in_child([] {
              read_gpio(1);
              return 0;
            }),
            0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a",
                                               "read gpio @0x3a 1 -> 1 [01]", "close gpio"}));
}

// Writes `count` numbered lines of about 1000 bytes into the trace.
void write_lines(int first, int count, char tag) {
  const std::string filler(980, tag);
  for (int n = first; n < first + count; ++n) shelfsim::shelf().trace().line("%c %08d %s", tag, n, filler.c_str());
}

// Past its limit the trace drops its oldest lines, whole, and its first line
// counts them; together with the lines kept, every line written is there or
// counted, also while two programs write at once.
TEST_F(SharedShelf, TheTraceKeepsItsNewestLinesAndCountsTheRest) {
  constexpr int kLines = 6000;  // about 6 MB
  struct Case {
    const char *name;
    int programs;
  };
  for (const Case &c : {Case{"one program", 1}, Case{"two programs at once", 2}}) {
    SCOPED_TRACE(c.name);
    clear_trace();
    if (c.programs == 1) {
      write_lines(0, kLines, 'a');
    } else {
      together(2, [](int p) {
        {
          shelfsim::Shelf::Locked locked(shelfsim::shelf());
          shelfsim::shelf().join();  // a program using the shelf
        }
        write_lines(0, kLines / 2, p == 0 ? 'e' : 'o');
      });
    }
    const std::string text = read_file(state_dir() + "/trace");
    EXPECT_LE(text.size(), shelfsim::Trace::kLimit);
    EXPECT_GE(text.size(), shelfsim::Trace::kKeep - 1100);
    const auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines[0].starts_with("trace: ") && lines[0].ends_with(" older lines dropped")) << lines[0];
    const long dropped = std::stol(lines[0].substr(7));
    EXPECT_EQ(dropped + static_cast<long>(lines.size()) - 1, kLines);
    std::map<char, int> next;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      if (const auto p = l.find("]: "); p != std::string_view::npos) l.remove_prefix(p + 3);
      ASSERT_EQ(l.size(), 2 + 8 + 1 + 980) << "line " << i << " is not whole";
      const int n = std::stoi(std::string(l.substr(2, 8)));
      // Each writer's lines are there in order, with none missing.
      if (next.count(l[0]) != 0) {
        EXPECT_EQ(n, next[l[0]]) << "line " << i;
      }
      next[l[0]] = n + 1;
    }
    for (const auto &[tag, n] : next) EXPECT_EQ(n, c.programs == 1 ? kLines : kLines / 2) << tag;
  }
}

// `shelfsim trace off` stops recording and `trace on` resumes it.
TEST_F(SharedShelf, TheTraceCanBeSwitchedOffAndOn) {
  const std::string dir = fresh_dir("switch");
  ASSERT_EQ(tool(dir, {"reset"}).status, 0);
  ASSERT_EQ(tool(dir, {"trace", "off"}).status, 0);
  EXPECT_EQ(console(dir, "10\nq\n").status, 0);
  EXPECT_EQ(read_file(dir + "/trace"), "");
  const Proc off = tool(dir, {"trace"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.err, "shelfsim: the trace is switched off ('shelfsim trace on' resumes it)\n");
  ASSERT_EQ(tool(dir, {"trace", "on"}).status, 0);
  EXPECT_EQ(console(dir, "10\nq\n").status, 0);
  const Proc on = tool(dir, {"trace"});
  EXPECT_EQ(on.err, "");
  EXPECT_EQ(lines_of(on.out).size(), 16u);
  EXPECT_EQ(lines_of(on.out).front(), "open gpio O_RDONLY");
}

// With the trace switched off an open, a seek and a close have no line to
// write, so they take no lock: a program makes them while another holds the
// shelf's lock. (They once took it for the line they then dropped.)
TEST_F(SharedShelf, WithTheTraceOffOpenSeekAndCloseGoOnWhileAnotherHoldsTheLock) {
  shelf().trace().set_enabled(false);
  int ready[2];
  int go[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Joined first (a program's first open takes the lock to join).
    close(open("/dev/tz58_gpio_drv", O_RDONLY));
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(go[0], &c, 1);
    const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
    const bool ok = fd >= 0 && lseek(fd, 0x3a, SEEK_SET) == 0x3a && close(fd) == 0;
    (void)!write(done[1], ok ? "y" : "n", 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  char answer = 0;
  {
    shelfsim::Shelf::Locked locked(shelf());
    (void)!write(go[1], "g", 1);
    // A generous deadline: a child that waits for the lock never answers.
    pollfd waiting{done[0], POLLIN, 0};
    if (poll(&waiting, 1, 60'000) == 1) (void)!read(done[0], &answer, 1);
    if (answer == 0) kill(pid, SIGKILL);
  }
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) close(fd);
  shelf().trace().set_enabled(true);
  EXPECT_EQ(answer, 'y');
}

// A process that used the shelf and then reset it is no longer one of its
// programs: a program it starts afterwards is alone on the shelf and writes
// plain lines. (The reset once left it in the programs table, and every
// in-process test after the first that made a node call saw the lines of
// the programs it started signed.)
TEST_F(SharedShelf, AFactoryResetTakesTheResettingProcessOffTheShelf) {
  read_gpio(1);  // this process joins the shelf
  shelf().factory_reset();
  EXPECT_EQ(in_child([] {
              read_gpio(1);
              return 0;
            }),
            0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a",
                                               "read gpio @0x3a 1 -> 1 [01]", "close gpio"}));
}

// ---- Job-control stops ----------------------------------------------------------
// The process that holds the shelf's lock, or 0 when none does.
// The lock word: the owner's number, big-endian, its top bit marking
// waiters.
pid_t lock_holder() {
  const int fd = open((state_dir() + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char word[4] = {};
  const bool got = read(fd, word, sizeof word) == static_cast<ssize_t>(sizeof word);
  close(fd);
  const std::uint32_t value = (std::uint32_t{word[0]} << 24 | std::uint32_t{word[1]} << 16 |
                               std::uint32_t{word[2]} << 8 | word[3]) & 0x7fffffffU;
  return got ? static_cast<pid_t>(value) : 0;
}

// Polls done() until it holds or limit has passed; a short pause between
// looks leaves the machine to the program being watched.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    const timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// A console stopped from its terminal in the middle of an SRAM check once
// kept the shelf's lock, and the tool, a second console and the card's
// bridge waited for it with no end. Each stop is sent while the console
// holds the lock; it takes effect once the lock is let go, so the stopped
// console holds nothing and `shelfsim trace clear` completes.
TEST_F(SharedShelf, AProgramStoppedInADriverCallHoldsNoLock) {
  const std::string input_path = state_dir() + "/sram-checks";
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "00\n";
  write_file(input_path, input + "q\n");
  testing_support::Launch l = testing_support::launch(testing_support::main_program());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, which this process (its parent, in another group)
  // keeps from being orphaned: the kernel discards the terminal stops sent
  // to an orphaned group.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, l.argv[0], &actions, &attributes, l.argv.data(), l.envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  bool ended = false;
  for (int round = 0; round < 15 && !ended && !HasFailure(); ++round) {
    const int stop = std::array{SIGTSTP, SIGTTIN, SIGTTOU}[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(stop));
    int status = 0;
    ASSERT_TRUE(eventually([&] { return lock_holder() == pid || (ended = waitpid(pid, &status, WNOHANG) == pid); }))
        << "the console never took the shelf's lock";
    if (ended) break;
    ASSERT_EQ(kill(pid, stop), 0);
    ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WUNTRACED | WNOHANG) == pid; }))
        << "the console did not stop";
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_NE(lock_holder(), pid) << "stopped with the shelf's lock";
    if (lock_holder() != pid) {
      testing_support::Command clear;
      clear.args = emulator_words();
      clear.args.insert(clear.args.end(), {SHELFSIM_TOOL_PATH, "trace", "clear"});
      clear.env = testing_support::shelf_environment({"LD_PRELOAD=", "QEMU_SET_ENV="});
      const testing_support::Run r = testing_support::run_command(clear);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.out;
    }
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
  EXPECT_FALSE(ended) << "the console ended before every stop was sent";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}


// ---- A program at work while others change the shelf ----------------------------
// One GPIO read through the node: 'y' when it succeeded, 'o' when the open
// failed, 'r' when the read did.
char one_read() {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  if (fd < 0) return 'o';
  std::uint8_t level = 0;
  const bool read_ok = lseek(fd, 0x3a, SEEK_SET) == 0x3a && read(fd, &level, 1) == 1;
  close(fd);
  return read_ok ? 'y' : 'r';
}

// A program that keeps running: a fault armed by the tool holds from its
// very next access, without the program waiting anywhere; a fault list
// edited by hand holds once it has read its input (a console at its
// prompt); and the lines of its accesses are in <state>/trace once it
// waits there.
TEST_F(SharedShelf, ARunningProgramSeesFaultsArmedElsewhereAndWritesItsLinesWhenItWaits) {
  const std::string dir = state_dir();
  clear_trace();
  int input[2];
  int sync[2];
  int answers[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(sync), 0);
  ASSERT_EQ(pipe(answers), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(input[1]);
    close(sync[1]);
    close(answers[0]);
    dup2(input[0], 0);
    char c = one_read();
    (void)!write(answers[1], &c, 1);
    (void)!read(sync[0], &c, 1);  // not its input: no waiting point
    c = one_read();
    (void)!write(answers[1], &c, 1);
    (void)!read(0, &c, 1);  // its input
    c = one_read();
    (void)!write(answers[1], &c, 1);
    (void)!read(0, &c, 1);
    _exit(0);
  }
  close(input[0]);
  close(sync[0]);
  close(answers[1]);
  auto answer = [&] {
    char c = '?';
    return read(answers[0], &c, 1) == 1 ? c : '?';
  };
  EXPECT_EQ(answer(), 'y');
  ASSERT_EQ(tool(dir, {"fault", "gpio", "fail-read"}).status, 0);
  ASSERT_EQ(write(sync[1], "g", 1), 1);
  EXPECT_EQ(answer(), 'r') << "the fault the tool armed did not hold at the next access";
  // The program now waits for its input: its lines are in the file.
  EXPECT_TRUE(eventually([&] { return lines_of(read_file(dir + "/trace")).size() == 8; }))
      << read_file(dir + "/trace");
  // (Of another size: a rewrite within one tick of the clock keeps the time.)
  write_file(dir + "/faults", "hostbus fail-read\ngpio fail-open\n");
  ASSERT_EQ(write(input[1], "\n", 1), 1);
  EXPECT_EQ(answer(), 'o') << "the fault list edited by hand did not hold once the program had read its input";
  ASSERT_EQ(write(input[1], "\n", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(input[1]);
  close(sync[1]);
  close(answers[0]);
}

// A program that reads its input through the C library's buffered calls
// (the console's getc) has the lines of its accesses in <state>/trace once
// it waits there, as one that calls read does; a call that finds input in
// the buffer waits nowhere and writes nothing out.
TEST_F(SharedShelf, AProgramReadingBufferedInputWritesItsLinesWhenItWaits) {
  struct Case {
    const char *name;
    int (*next_input)();
  };
  // The character calls take the line's end too.
  for (const Case &c : {Case{"getc",
                             [] {
                               const int first = getc(stdin);
                               return getc(stdin) == '\n' ? first : EOF;
                             }},
                        Case{"fgetc",
                             [] {
                               const int first = fgetc(stdin);
                               return fgetc(stdin) == '\n' ? first : EOF;
                             }},
                        Case{"getchar",
                             [] {
                               const int first = getchar();
                               return getchar() == '\n' ? first : EOF;
                             }},
                        Case{"getc_unlocked",
                             [] {
                               const int first = getc_unlocked(stdin);
                               return getc_unlocked(stdin) == '\n' ? first : EOF;
                             }},
                        Case{"fgets",
                             [] {
                               char line[8];
                               return fgets(line, sizeof line, stdin) != nullptr ? int{line[0]} : EOF;
                             }},
                        Case{"getline", [] {
                               char *line = nullptr;
                               std::size_t n = 0;
                               const ssize_t got = getline(&line, &n, stdin);
                               const int first = got > 0 ? int{line[0]} : EOF;
                               std::free(line);
                               return first;
                             }}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = state_dir();
    clear_trace();
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(input[1]);
      dup2(input[0], 0);
      close(input[0]);
      if (one_read() != 'y') _exit(2);
      // Waits for its input, then reads the line it was given and the next
      // one, which is in the buffer already: no access comes between.
      const int first = c.next_input();
      (void)one_read();
      const int second = c.next_input();
      _exit(first == 'a' && second == 'b' ? 0 : 3);
    }
    close(input[0]);
    EXPECT_TRUE(eventually([&] { return lines_of(read_file(dir + "/trace")).size() == 4; }))
        << read_file(dir + "/trace");
    ASSERT_EQ(write(input[1], "a\nb\n", 4), 4);
    close(input[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Its second access's lines still wait among the shared lines (it ended
    // by _exit, without leaving the shelf): the second read wrote nothing.
    EXPECT_EQ(lines_of(read_file(dir + "/trace")).size(), 4u) << read_file(dir + "/trace");
  }
}

// The line without the name of the program that made it.
std::string without_owner(const std::string &line) {
  const auto end = line.find("]: ");
  return end == std::string::npos ? line : line.substr(end + 3);
}

// What one read of GPIO line 0x3a through the node returns.
ssize_t gpio_read_result() {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  std::uint8_t level = 0;
  (void)!lseek(fd, 0x3a, SEEK_SET);
  const ssize_t got = read(fd, &level, 1);
  close(fd);
  return got;
}

// A child that opens the GPIO node and seeks, then waits until it is
// killed: its open and its seek, which take no shelf lock, leave their
// lines held among its own.
pid_t holding_child() {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
    (void)!lseek(fd, 0x57, SEEK_SET);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  return pid;
}

void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The lines a program holds reach the trace whole and in the order of its
// calls, while another program goes on with locked calls of its own (whose
// lines need not wait for them), and after the program was killed with
// them held, also when the shelf is let go and bound again meanwhile.
TEST_F(SharedShelf, LinesHeldByAProgramReachTheTraceInTheirOrderAndOutliveIt) {
  pid_t pid = holding_child();
  read_gpio(1);
  std::vector<std::string> lines;
  std::vector<std::string> childs;
  const std::string child_sign = "[" + std::to_string(pid) + "]: ";
  for (const std::string &l : trace()) {
    lines.push_back(without_owner(l));
    if (l.find(child_sign) != std::string::npos) childs.push_back(without_owner(l));
  }
  EXPECT_EQ(childs, (std::vector<std::string>{"open gpio O_RDONLY", "lseek gpio 0x57 -> 0x57"}))
      << testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "read gpio @0x3a 1 -> 1 [01]"), 1) << testing::PrintToString(lines);
  end_child(pid);

  clear_trace();
  pid = holding_child();
  end_child(pid);
  ASSERT_TRUE(shelf().bind(state_dir().c_str())) << shelf().error();
  lines.clear();
  for (const std::string &l : trace()) lines.push_back(without_owner(l));
  EXPECT_EQ(lines, (std::vector<std::string>{"open gpio O_RDONLY", "lseek gpio 0x57 -> 0x57"}));
}

// A process that has ended but is not yet reaped (its parent busy, perhaps
// waiting on the shelf itself) holds nothing: its lock, its mark while it
// counted an open, and the trim it had begun are taken over.
TEST_F(SharedShelf, WhatAnEndedProgramLeftHeldIsTakenOverBeforeItIsReaped) {
  std::fflush(nullptr);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  const std::string dir = state_dir();
  auto put_word = [&](const std::string &file, off_t at, std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    const int fd = open((dir + "/" + file).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(pwrite(fd, b, 4, at), 4);
    close(fd);
  };
  const auto pid = static_cast<std::uint32_t>(ended);
  // The lock: its word names the owner.
  put_word("lock", 0, pid);
  EXPECT_EQ(gpio_read_result(), 1);
  // A mark of the last slot of the table while its program counted an
  // open: a write of the fault list waits for it, unless it has ended.
  constexpr off_t kLastSlot = 31;
  put_word("programs", 8 + 4 * kLastSlot, pid);
  put_word("slots", 128 + 512 * kLastSlot + 4, 1);
  arm({"gpio fail-read at=2"});
  EXPECT_EQ(gpio_read_result(), 1);
  EXPECT_EQ(gpio_read_result(), -1) << "the fault armed after the wait did not hold";
  // The trim: the word names the program making it.
  put_word("slots", 68, pid);
  write_lines(0, 5000, 't');
  EXPECT_LE(read_file(dir + "/trace").size(), shelfsim::Trace::kLimit);
  waitpid(ended, nullptr, 0);
}

// Lines handed to a program for writing outside the lock: while its write
// has not begun, the next program that needs the buffer writes them, in
// their place before its own; those of a program that ended inside its
// write are dropped, never written twice. Either way the buffer is free
// again.
TEST_F(SharedShelf, LinesHandedToAProgramThatEndedAreWrittenOnceOrDropped) {
  std::fflush(nullptr);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  const std::string outgoing = state_dir() + "/outgoing";
  auto hand = [&](std::uint32_t state, const std::string &lines) {
    shelf().trace().flush();
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(lines.size() >> (24 - 8 * i));
    bytes += lines;
    std::string word(4, '\0');
    for (int i = 0; i < 4; ++i) word[i] = static_cast<char>(state >> (24 - 8 * i));
    const int fd = open(outgoing.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The second buffer (after the word's 64 bytes) handed over, the first
    // filling.
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), shelfsim::Trace::kSecondAt),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(pwrite(fd, word.data(), 4, 0), 4);
    close(fd);
  };
  const auto pid = static_cast<std::uint32_t>(ended);
  struct Case {
    const char *name;
    std::uint32_t state;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> access = {"open gpio O_RDONLY", "lseek gpio 0x3a -> 0x3a",
                                           "read gpio @0x3a 1 -> 1 [01]", "close gpio"};
  std::vector<std::string> written = {"handed 1", "handed 2"};
  written.insert(written.end(), access.begin(), access.end());
  for (const Case &c : {Case{"ended before its write", 0x80000000U | pid, written},
                        Case{"ended inside its write", 0xc0000000U | pid, access}}) {
    SCOPED_TRACE(c.name);
    clear_trace();
    hand(c.state, "handed 1\nhanded 2\n");
    read_gpio(1);
    EXPECT_EQ(trace(), c.expected);
    // The buffer is free again: the next lines are written.
    clear_trace();
    read_gpio(1);
    EXPECT_EQ(trace(), access);
  }
  waitpid(ended, nullptr, 0);
}

}  // namespace
