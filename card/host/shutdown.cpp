#include "shutdown.h"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "work_dir.h"

namespace card_bridge::shutdown {

namespace {

using Clock = std::chrono::steady_clock;

struct Notes {
  std::mutex lock;
  bool ending = false;
  pid_t emulator = -1;
  pid_t command = -1;
  std::string work_dir;
  int panel = -1;
  bool terminal = false;
  termios terminal_state{};
  sigset_t signals{};
  sigset_t none{};
};

Notes &notes() {
  static Notes n;
  return n;
}

// The emulator ends on SIGTERM and puts a terminal it had back as it was;
// one that does not end in a few seconds is killed.
void end_emulator(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Reaped here, or already by the bridge's own wait (ECHILD).
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

[[noreturn]] void end_on_signals() {
  Notes &n = notes();
  int sig = 0;
  while (sigwait(&n.signals, &sig) != 0) {
  }
  n.lock.lock();  // never let go: the bridge ends with it held
  n.ending = true;
  if (n.command > 0) ::kill(n.command, SIGTERM);
  end_emulator(n.emulator);
  if (n.terminal) tcsetattr(0, TCSANOW, &n.terminal_state);
  if (!n.work_dir.empty()) remove_tree(n.work_dir);
  if (n.panel >= 0) {
    // The word first, then the file cut to it: a reader sees "off" at the
    // head throughout.
    static constexpr char kOff[] = "off\n";
    if (pwrite(n.panel, kOff, sizeof kOff - 1, 0) == sizeof kOff - 1) (void)ftruncate(n.panel, sizeof kOff - 1);
  }
  _exit(128 + sig);
}

}  // namespace

void install() {
  Notes &n = notes();
  sigemptyset(&n.none);
  sigemptyset(&n.signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&n.signals, s);
  pthread_sigmask(SIG_BLOCK, &n.signals, nullptr);
  n.terminal = isatty(0) != 0 && tcgetattr(0, &n.terminal_state) == 0;
  std::thread(end_on_signals).detach();
}

const sigset_t &child_mask() { return notes().none; }

std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(notes().lock); }
bool ending() { return notes().ending; }

void note_emulator(pid_t pid) { notes().emulator = pid; }
void note_command(pid_t pid) { notes().command = pid; }
void note_work_dir(const std::string &path) { notes().work_dir = path; }
void note_panel(int fd) { notes().panel = fd; }

}  // namespace card_bridge::shutdown
