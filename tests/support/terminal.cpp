/*
 * Runs a program on a pseudo-terminal, so that a test can type to it and read what it shows. The
 * constructor starts the program with the terminal as its three standard streams; type() writes to
 * the master side, and wait_for() and drain() collect output into screen_ through read_some().
 * status() collects the rest and reaps the program, while the destructor kills one that was not
 * reaped.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

Terminal::Terminal(std::vector<std::string> args, std::vector<std::string> env) {
  int slave = -1;
  termios mode{};
  cfmakeraw(&mode);
  // A terminal's usual lines, without the echo of what the test types.
  mode.c_iflag = ICRNL;
  mode.c_oflag = OPOST | ONLCR;
  mode.c_lflag = ICANON | ISIG;
  mode.c_cflag = CS8 | CREAD;
  // With ISIG set, a typed 0x03 sends SIGINT to the program.
  mode.c_cc[VINTR] = 0x03;
  if (openpty(&master_, &slave, nullptr, &mode, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string slave_name = ttyname(slave) != nullptr ? ttyname(slave) : "";
  // A session of its own, in which opening the terminal makes it the
  // session's controlling terminal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened by name instead of duplicated, since the opening is what attaches the terminal to the
  // new session. Descriptor 0 must exist before it is copied to 1 and 2.
  posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  const std::vector<char *> argv = pointers_to(args);
  const std::vector<char *> envp = pointers_to(env);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(slave);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    // A failed spawn may leave any value here; -1 keeps status() and the destructor from acting on
    // it.
    pid_ = -1;
  }
}

Terminal::Terminal(const Program &program) : Terminal(launch(program)) {}

Terminal::~Terminal() {
  // The guard matters: kill() with -1 would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool Terminal::read_some(int timeout_ms) {
  pollfd fd{master_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO: the program's side is closed
  screen_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns a position in the raw screen_, where line ends are "\r\n", so it does not index text().
// The search precedes the time check, so text already there is found even with no time left.
std::size_t Terminal::wait_for(std::string_view text, std::size_t from, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto at = screen_.find(text, from); at != std::string::npos) return at;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::string::npos;
  }
}

void Terminal::drain(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return;
  }
}

void Terminal::type(std::string_view keys) {
  // Input is line by line: the program gets the keys once a line end is typed.
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

int Terminal::status() {
  // Reads on so that the program cannot block on a full terminal before it ends.
  drain(std::chrono::seconds(30));
  int wstatus = 0;
  if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) return -1;
  // The number may be reused after the wait, so the destructor must not see it. A second call
  // returns -1.
  pid_ = -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string Terminal::text() const {
  std::string out;
  for (std::size_t i = 0; i < screen_.size(); ++i) {
    // Drops only a "\r" directly before "\n": "a\r\nb\r" gives "a\nb\r".
    if (screen_[i] == '\r' && i + 1 < screen_.size() && screen_[i + 1] == '\n') continue;
    out += screen_[i];
  }
  return out;
}

}  // namespace testing_support
