// The C library's own functions, found past the preload library, and the
// simulator's own descriptors kept out of the program's reach.
#include "core/real.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace shelfsim {

namespace real {
namespace {
// The linker defines _DYNAMIC in every object that has a dynamic section,
// and a program linked statically has none.
extern "C" __attribute__((weak)) const char _DYNAMIC[];

// The function past this object, as the dynamic linker finds it; in a
// program linked statically (the tool built for the target, where the
// emulator's start of a dynamic program costs more than all its work) there
// is no dynamic linker to ask, and the function the program links, own, is
// the C library's. Such a program takes it without asking: there dlsym finds
// nothing, slowly (3 ms of the tool's start under the emulator).
template <typename F>
F next(const char *symbol, F own) {
  if (_DYNAMIC == nullptr) return own;
  void *p = dlsym(RTLD_NEXT, symbol);
  if (p == nullptr && dlsym(RTLD_DEFAULT, symbol) == nullptr) return own;
  if (p == nullptr) {
    static const char msg[] = "shelfsim: the C library lacks a function the simulator needs\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}
}  // namespace

int open(const char *path, int flags, mode_t mode) {
  static auto f = next<int (*)(const char *, int, ...)>("open", ::open);
  return f(path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, mode_t mode) {
  static auto f = next<int (*)(int, const char *, int, ...)>("openat", ::openat);
  return f(dirfd, path, flags, mode);
}
int fcntl(int fd, int command, long argument) {
  static auto f = next<int (*)(int, int, ...)>("fcntl", ::fcntl);
  return f(fd, command, argument);
}
ssize_t read(int fd, void *buf, std::size_t n) {
  static auto f = next<ssize_t (*)(int, void *, std::size_t)>("read", ::read);
  return f(fd, buf, n);
}
ssize_t write(int fd, const void *buf, std::size_t n) {
  static auto f = next<ssize_t (*)(int, const void *, std::size_t)>("write", ::write);
  return f(fd, buf, n);
}
int close(int fd) {
  static auto f = next<int (*)(int)>("close", ::close);
  return f(fd);
}
void *mmap(void *addr, std::size_t len, int prot, int flags, int fd, off_t offset) {
  static auto f = next<void *(*)(void *, std::size_t, int, int, int, off_t)>("mmap", ::mmap);
  return f(addr, len, prot, flags, fd, offset);
}
unsigned sleep(unsigned seconds) {
  static auto f = next<unsigned (*)(unsigned)>("sleep", ::sleep);
  return f(seconds);
}
}  // namespace real

namespace {
pid_t g_pid = 0;
void forget_pid() { g_pid = 0; }
}  // namespace

bool ended(pid_t pid) {
  const int saved_errno = errno;
  bool gone = kill(pid, 0) != 0 && errno == ESRCH;
  if (!gone) {
    // "<pid> (<name>) <state> ...": the state follows the last ')'.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = real::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[512];
      const ssize_t got = real::read(fd, text, sizeof text - 1);
      real::close(fd);
      if (got > 0) {
        text[got] = '\0';
        const char *close_paren = std::strrchr(text, ')');
        gone = close_paren != nullptr && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X');
      }
    }
  }
  errno = saved_errno;
  return gone;
}

pid_t self_pid() {
  if (g_pid == 0) {
    static const bool hooked = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    (void)hooked;
    g_pid = getpid();
  }
  return g_pid;
}

namespace {
int g_probe_fd = -1;
int g_kept[kKeptPlaceholders] = {-1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace

int probe_file() {
  if (g_probe_fd < 0) {
    keep_own(&g_probe_fd);
    g_probe_fd = own_descriptor(memfd_create("shelfsim-probe", MFD_CLOEXEC));
  }
  return g_probe_fd;
}

int kept_placeholder(std::size_t n) {
  if (n >= kKeptPlaceholders) return -1;
  if (g_kept[n] < 0) {
    keep_own(&g_kept[n]);
    g_kept[n] = own_descriptor(real::open("/dev/null", O_RDWR | O_CLOEXEC));
  }
  return g_kept[n];
}

void prepare_own_files() {
  (void)probe_file();
  (void)kept_placeholder(0);
}

bool in_vfork_child() { return g_pid != 0 && getpid() != g_pid; }

int own_descriptor(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = real::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  real::close(fd);
  errno = error;
  return moved;
}

// ---- The simulator's own descriptors ------------------------------------------
namespace {
constexpr std::size_t kMaxOwn = 16;
int *g_own[kMaxOwn] = {};
}  // namespace

void keep_own(int *holder) {
  for (int *&slot : g_own) {
    if (slot == holder) return;
  }
  for (int *&slot : g_own) {
    if (slot == nullptr) {
      slot = holder;
      return;
    }
  }
}

void forget_own(int *holder) {
  for (int *&slot : g_own) {
    if (slot == holder) slot = nullptr;
  }
}

bool is_own(int fd) {
  if (fd < 0) return false;
  for (const int *slot : g_own) {
    if (slot != nullptr && *slot == fd) return true;
  }
  return false;
}

bool move_own(int fd) {
  // A child of vfork has its own descriptors but its parent's variables: the
  // copy takes the number in the child alone, and the simulator's
  // descriptor there goes at exec anyway.
  if (in_vfork_child()) return true;
  for (int *slot : g_own) {
    if (slot == nullptr || *slot != fd) continue;
    // The copy takes the lowest free number above the standard streams and
    // the old number is freed for the caller. (Closing a descriptor of the
    // lock file would drop the shelf's lock, but the program's own calls
    // come between driver calls, when this process holds none.)
    const int moved = real::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    *slot = moved;
    real::close(fd);
    return true;
  }
  return true;
}

}  // namespace shelfsim
