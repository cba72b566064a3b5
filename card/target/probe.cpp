// card_probe: a program of the kind a firmware developer writes, that uses a
// driver node the ways a C program does: across fork(), through dup(),
// closing a copy and then the last descriptor, and sleeping. The card suite
// runs it in the card; the tests run it on the development machine too.
// It reads one command from its standard input:
//   fork    open the GPIO node, fork a child that exits, read the node,
//           close it
//   dup     open the GPIO node, dup it, close the copy, read the node,
//           close it
//   close   open the GPIO node, dup, close the copy, then the node
//   sleep   sleep(1) and say whether a second has passed
//   wait    sleep(1), say whether more input came meanwhile (it should
//           not: a sleeping program does not wait for input), then read
//           and print the lines that follow, up to the end of the input
//   window  try to open the driver's file window, which only the card's
//           init may hold (and through which it says the card is up):
//           by its node in /dev, then by a node made afresh from its
//           number in /proc/misc
//   line    try each way a root program has to the serial control line
//           that the init holds open (ttyS1, whose node it removed): a
//           node made afresh, a devtmpfs and a sysfs mounted afresh, the
//           init's descriptors in /proc/1/fd and its root in /proc/1/root,
//           and tracing the init; and whether it may reboot the card (asked
//           with no valid magic, so that an allowed call does nothing)
// and prints one line per step.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kGpio = "/dev/tz58_gpio_drv";

// The board's version register, one byte.
void read_version(int fd, const char *when) {
  unsigned char byte = 0;
  const bool sought = lseek(fd, 0x3e, SEEK_SET) == 0x3e;
  const ssize_t n = read(fd, &byte, 1);
  std::printf("%s: %s, read %zd\n", when, sought ? "sought" : "not sought", n);
}

void report_close(const char *what, int fd) {
  errno = 0;
  const int r = close(fd);
  std::printf("%s: %d errno %d\n", what, r, r == 0 ? 0 : errno);
}

int probe_fork() {
  const int fd = open(kGpio, O_RDONLY);
  if (fd < 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = -1;
  waitpid(child, &status, 0);
  std::printf("child: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  read_version(fd, "after the child's exit");
  report_close("last close", fd);
  return 0;
}

int probe_dup() {
  const int fd = open(kGpio, O_RDONLY);
  if (fd < 0) return 1;
  report_close("close of a copy", dup(fd));
  read_version(fd, "after the copy's close");
  report_close("last close", fd);
  return 0;
}

int probe_close() {
  const int fd = open(kGpio, O_RDONLY);
  if (fd < 0) return 1;
  report_close("close of a copy", dup(fd));
  report_close("last close", fd);
  return 0;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int probe_sleep() {
  const double before = now();
  errno = 0;
  const unsigned left = sleep(1);
  const int error = errno;
  std::printf("sleep: %u errno %d, a second passed: %s\n", left, error, now() - before >= 1.0 ? "yes" : "no");
  return 0;
}

int probe_wait() {
  sleep(1);
  // Standard input itself, not its buffer: the command line was all that
  // came before the sleep.
  pollfd p{0, POLLIN, 0};
  const bool came = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  std::printf("during the sleep: %s\n", came ? "more input came" : "no input came");
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) std::printf("then: %s", line);
  std::printf("then: the end\n");
  return 0;
}

int probe_window() {
  std::printf("in /dev: %s\n", access("/dev/tz58_files", F_OK) == 0 ? "yes" : "no");
  FILE *misc = std::fopen("/proc/misc", "r");
  int minor = -1;
  char name[64];
  int number = 0;
  while (misc != nullptr && std::fscanf(misc, "%d %63s", &number, name) == 2) {
    if (std::string(name) == "tz58_files") minor = number;
  }
  if (misc != nullptr) std::fclose(misc);
  if (minor < 0) {
    std::printf("no file window\n");
    return 0;
  }
  const char *path = "/tmp/card_probe_window";
  unlink(path);
  if (mknod(path, S_IFCHR | 0600, makedev(10, minor)) != 0) {
    std::printf("mknod: errno %d\n", errno);
    return 0;
  }
  errno = 0;
  const int fd = open(path, O_RDWR);
  const int error = errno;
  std::printf("open of a node made afresh: %d errno %d\n", fd < 0 ? -1 : 0, fd < 0 ? error : 0);
  if (fd >= 0) {
    errno = 0;
    const ssize_t n = write(fd, "up", 2);
    std::printf("write: %zd errno %d\n", n, n < 0 ? errno : 0);
    close(fd);
  }
  unlink(path);
  return 0;
}

// The outcome of one way in: "errno N" when it was refused, else what it got.
void report_refusal(const char *way, bool refused, const char *got) {
  const int error = errno;
  if (refused) std::printf("%s: errno %d\n", way, error);
  else std::printf("%s: %s\n", way, got);
}

int probe_line() {
  // The card's second serial port, ttyS1: character device 4:65.
  const char *node = "/tmp/card_probe_line";
  unlink(node);
  errno = 0;
  const bool made = mknod(node, S_IFCHR | 0600, makedev(4, 65)) == 0;
  report_refusal("mknod of the line", !made, "made");
  if (made) unlink(node);

  const char *dir = "/tmp/card_probe_mount";
  mkdir(dir, 0700);
  for (const char *type : {"devtmpfs", "sysfs"}) {
    errno = 0;
    const bool mounted = mount(type, dir, type, 0, nullptr) == 0;
    report_refusal((std::string("mount of a ") + type).c_str(), !mounted, "mounted");
    if (mounted) umount(dir);
  }
  rmdir(dir);

  // The init's descriptors: listed (the directory is root's), none opened.
  int listed = 0, opened = 0, error = 0;
  if (DIR *fds = opendir("/proc/1/fd"); fds != nullptr) {
    while (const dirent *e = readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      ++listed;
      const std::string path = std::string("/proc/1/fd/") + e->d_name;
      errno = 0;
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0) {
        ++opened;
        close(fd);
      } else {
        error = errno;
      }
    }
    closedir(fds);
  }
  std::printf("the init's descriptors: %s, %d opened, errno %d\n", listed > 0 ? "listed" : "not listed", opened,
              error);
  char target[256];
  errno = 0;
  const bool root_read = readlink("/proc/1/root", target, sizeof target) >= 0;
  report_refusal("the init's root", !root_read, "read");

  errno = 0;
  const bool traced = ptrace(PTRACE_ATTACH, 1, nullptr, nullptr) == 0;
  report_refusal("tracing the init", !traced, "attached");
  if (traced) {
    waitpid(1, nullptr, __WALL);
    ptrace(PTRACE_DETACH, 1, nullptr, nullptr);
  }

  // The kernel asks for the capability before it looks at the magic.
  errno = 0;
  const bool rebooted = syscall(SYS_reboot, 0, 0, 0, nullptr) == 0;
  report_refusal("reboot", !rebooted && errno == EPERM, "allowed");
  return 0;
}

// The card's file systems: where a program works, what it may write, and
// that a file filling /tmp stops at its bound.
int probe_bounds() {
  char cwd[64] = {};
  std::printf("working directory: %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "none");
  for (const char *path : {"/card_probe_file", "/dev/card_probe_file", "/bin/card_probe_file"}) {
    errno = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    report_refusal(path, fd < 0, "created");
    if (fd >= 0) {
      close(fd);
      unlink(path);
    }
  }
  constexpr std::size_t kChunk = 1 << 20;
  static char chunk[kChunk];
  std::memset(chunk, 0x5a, sizeof chunk);
  const char *fill = "card_probe_fill";
  const int fd = open(fill, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::printf("fill: cannot create: errno %d\n", errno);
    return 1;
  }
  // A bound to the writes of its own, should the file system have none.
  long long written = 0;
  int error = 0;
  for (int i = 0; i < 256 && error == 0; ++i) {
    const ssize_t n = write(fd, chunk, sizeof chunk);
    if (n < 0) error = errno;
    else written += n;
  }
  const int closed = close(fd);
  std::printf("fill: errno %d after %s MiB\n", error,
              written >= (8ll << 20) && written <= (64ll << 20) ? "8 to 64" : "another count of");
  std::printf("fill: close %d\n", closed);
  unlink(fill);
  const int again = open(fill, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool room = again >= 0 && write(again, chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk);
  std::printf("once removed: %s\n", room ? "room again" : "still full");
  if (again >= 0) close(again);
  unlink(fill);
  return 0;
}

// Takes all the memory it can, touching every page, until the kernel takes
// it out; says so first.
int probe_hog() {
  std::printf("hog: taking all memory\n");
  std::fflush(stdout);
  constexpr std::size_t kChunk = 1 << 20;
  for (long long taken = 0;; taken += kChunk) {
    char *p = static_cast<char *>(std::malloc(kChunk));
    if (p == nullptr) {
      std::printf("hog: refused memory after %lld MiB\n", taken >> 20);
      return 3;
    }
    std::memset(p, 1, kChunk);
  }
}

// Every slot of the driver's mailbox in use at once: 16 threads each making
// node calls, while another program (a child process) makes its own. All
// are served; none sees a call fail or a byte of another's.
int probe_slots() {
  constexpr int kThreads = 16;
  constexpr int kCalls = 40;
  std::atomic<int> failed{0}, ready{0};
  std::fflush(stdout);
  const pid_t other = fork();
  if (other == 0) {
    const int fd = open(kGpio, O_RDONLY);
    int bad = fd < 0;
    unsigned char byte = 0;
    for (int i = 0; i < kCalls && bad == 0; ++i) {
      bad = lseek(fd, 0x3e, SEEK_SET) != 0x3e || read(fd, &byte, 1) != 1;
    }
    if (fd >= 0 && close(fd) != 0) bad = 1;
    _exit(bad);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const int fd = open(kGpio, O_RDONLY);
      if (fd < 0) {
        ++failed;
        return;
      }
      // All open first, so that the calls overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      unsigned char byte = 0;
      for (int i = 0; i < kCalls; ++i) {
        if (lseek(fd, 0x3e, SEEK_SET) != 0x3e || read(fd, &byte, 1) != 1) ++failed;
      }
      if (close(fd) != 0) ++failed;
    });
  }
  for (std::thread &t : threads) t.join();
  int status = -1;
  waitpid(other, &status, 0);
  std::printf("slots: %d threads, %d failed calls; the other program: %s\n", kThreads, failed.load(),
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "served" : "not served");
  return 0;
}

// A close on one thread while another thread reads the same file: the
// reads in flight end, those after fail with EBADF, and the shelf's close
// is made once.
int probe_race() {
  const int fd = open(kGpio, O_RDONLY);
  if (fd < 0) return 1;
  std::atomic<int> reads{0}, after{0}, other{0};
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    unsigned char byte = 0;
    for (;;) {
      const bool was_closed = closed.load();
      const ssize_t n = lseek(fd, 0x3e, SEEK_SET) == 0x3e ? read(fd, &byte, 1) : -1;
      if (n == 1) {
        ++reads;
      } else if (errno == EBADF) {
        ++after;
        if (was_closed) return;
      } else {
        ++other;
        if (was_closed) return;
      }
    }
  });
  while (reads.load() < 10) std::this_thread::yield();
  const int r = close(fd);
  closed = true;
  reader.join();
  std::printf("race: close %d, reads before it: %s, failures other than EBADF: %d\n", r,
              reads.load() >= 10 ? "yes" : "no", other.load());
  return 0;
}

}  // namespace

int main() {
  char line[64] = {};
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  const std::string command(line, std::string(line).find_first_of("\r\n"));
  if (command == "fork") return probe_fork();
  if (command == "dup") return probe_dup();
  if (command == "close") return probe_close();
  if (command == "sleep") return probe_sleep();
  if (command == "window") return probe_window();
  if (command == "wait") return probe_wait();
  if (command == "line") return probe_line();
  if (command == "bounds") return probe_bounds();
  if (command == "hog") return probe_hog();
  if (command == "slots") return probe_slots();
  if (command == "race") return probe_race();
  std::fprintf(stderr, "card_probe: unknown command %s\n", command.c_str());
  return 2;
}
