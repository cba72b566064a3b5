// The console on a terminal: each line shows as soon as it is printed, not
// only when the console next waits for input. The terminal is a pseudo-
// terminal of the test's own; the test holds the shelf's lock while the SRAM
// check runs, so the check stops at its first node call and cannot end until
// the test lets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "card_run.h"
#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;

// A program with a pseudo-terminal as its standard input, output and error.
// Echo is off, so the screen holds what the program wrote, each line end as
// the terminal turns it out ("\r\n").
class Terminal {
 public:
  explicit Terminal(const Program &program) {
    int slave = -1;
    termios mode{};
    cfmakeraw(&mode);
    // A terminal's usual lines, without the echo of what the test types.
    mode.c_iflag = ICRNL;
    mode.c_oflag = OPOST | ONLCR;
    mode.c_lflag = ICANON | ISIG;
    mode.c_cflag = CS8 | CREAD;
    if (openpty(&master_, &slave, nullptr, &mode, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
    testing_support::Launch command = testing_support::launch(program);
    const int spawned =
        posix_spawnp(&pid_, command.argv[0], &actions, nullptr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << command.argv[0] << ": " << std::strerror(spawned);
      pid_ = -1;
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Reads the screen until text shows after position from; false when the
  // program's side closed first or the deadline, far beyond any run, passed.
  bool wait_for(std::string_view text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (screen_.find(text, from) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;  // EIO: the program's side is closed
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The exit status once the program has ended, or 128 + the signal.
  int status() {
    int wstatus = 0;
    if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // The screen with the terminal's line ends back as the program wrote them.
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < screen_.size(); ++i) {
      if (screen_[i] == '\r' && i + 1 < screen_.size() && screen_[i + 1] == '\n') continue;
      out += screen_[i];
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

class OnATerminal : public ShelfTest, public ::testing::WithParamInterface<Program> {
 protected:
  static std::size_t lines_with(std::string_view what) {
    std::size_t n = 0;
    for (const std::string &line : trace()) n += line.find(what) != std::string::npos;
    return n;
  }
};

TEST_P(OnATerminal, ALongCommandShowsItsTitleWhileItRuns) {
  if (testing_support::card_socket() != nullptr) {
    GTEST_SKIP() << "the program's terminal is made by this test here; on the emulated card the bridge relays its output";
  }
  Terminal t(GetParam());
  ASSERT_TRUE(t.wait_for(testing_support::kPrompt)) << t.text();
  {
    // With the lock held here, the check's first write to the main bus waits
    // for it: what the screen shows now was printed before any node call.
    shelfsim::Shelf::Locked held(shelf());
    t.type("00\n");
    EXPECT_TRUE(t.wait_for("Function 0 go\r\nSRAM check test...\r\n")) << t.text();
    EXPECT_EQ(lines_with("open "), 0u) << "the check ran while the lock was held";
  }
  ASSERT_TRUE(t.wait_for("OK\r\n\r\nMorvin>")) << t.text();
  EXPECT_EQ(t.text() + "\n", session({"Function 0 go\nSRAM check test...\nOK\n"}))
      << "the texts and their order are those of a pipe";
  t.type("q\n");
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(lines_with("write mainbus @"), 2048u);
}

INSTANTIATE_TEST_SUITE_P(Programs, OnATerminal, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
