// The state directory and the state files in it: opened relative to the
// directory held open, never through a symbolic link; made whole before
// they take their names; refused, with the reason, when damaged; and
// guarded against a file shrunk under the running program.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace shelfsim {

// ---- The simulator's own descriptors ------------------------------------------
namespace {
constexpr std::size_t kMaxOwn = 8;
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

// ---- StateDir ---------------------------------------------------------------
bool StateDir::open(const char *path) {
  close();
  clear_error();
  if (path == nullptr || path[0] == '\0') {
    fail("shelfsim: the name of the state directory is empty");
    return false;
  }
  if (std::strlen(path) >= path_.size()) {
    fail("shelfsim: the name of the state directory is too long: %s", path);
    return false;
  }
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    fail("shelfsim: cannot make the state directory %s: %s", path, std::strerror(errno));
    return false;
  }
  const int fd = own_descriptor(real::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    fail("shelfsim: cannot use the state directory %s: %s", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    real::close(fd);
    fail("shelfsim: the state directory %s is not a directory", path);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    real::close(fd);
    fail("shelfsim: the state directory %s can be written by others (mode %04o); a shelf's state "
         "is its user's own: 'chmod go-w %s', or choose another directory",
         path, static_cast<unsigned>(st.st_mode & 07777), path);
    return false;
  }
  fd_ = fd;
  keep_own(&fd_);
  std::snprintf(path_.data(), path_.size(), "%s", path);
  return true;
}

void StateDir::close() {
  if (fd_ >= 0) real::close(fd_);
  fd_ = -1;
  forget_own(&fd_);
}

void StateDir::fail(const char *format, ...) {
  if (error_[0] != '\0') return;  // the first problem is the one to mend
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(error_.data(), error_.size(), format, args);
  va_end(args);
}

void StateDir::fail_damaged(const char *name, const char *what) {
  fail("shelfsim: the state file %s/%s %s: the shelf is damaged; 'shelfsim --state %s reset' "
       "puts a factory shelf in its place",
       path(), name, what, path());
}

int StateDir::open_file(const char *name, int flags, mode_t mode) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return own_descriptor(real::openat(fd_, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

namespace {

// A file being made is ".<name>.<pid>.new" until it takes its name.
void making_name(std::span<char> out, const char *name, long pid) {
  std::snprintf(out.data(), out.size(), ".%s.%ld.new", name, pid);
}

}  // namespace

bool StateDir::publish(const char *name, std::size_t size,
                       void (*fill)(std::span<std::uint8_t>, void *), void *context, bool replace) {
  char temp[64];
  making_name(temp, name, static_cast<long>(getpid()));
  // A leftover of an earlier process with this number is nobody's now.
  unlinkat(fd_, temp, 0);
  const int fd = open_file(temp, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    fail("shelfsim: cannot make the state file %s/%s: %s", path(), name, std::strerror(errno));
    return false;
  }
  int error = 0;
  // The space first, so that no later store into the mapped file can find
  // the disk full; then the contents, then the name. The file is complete
  // before its name appears, so a program killed at any moment leaves a
  // whole file or none. (It is not forced to the disk first: that would
  // guard against the machine itself going down, at the price of writing
  // 16 MiB of flash synchronously for every fresh shelf, and the test suite
  // makes one per test.)
  if (size > 0) error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0 && size > 0) {
    void *p = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      error = errno;
    } else {
      fill({static_cast<std::uint8_t *>(p), size}, context);
      munmap(p, size);
    }
  }
  real::close(fd);
  if (error == 0) {
    const int r = replace ? renameat(fd_, temp, fd_, name) : linkat(fd_, temp, fd_, name, 0);
    if (r != 0) error = errno;
  }
  unlinkat(fd_, temp, 0);  // after a rename, already gone
  if (error == EEXIST && !replace) {
    errno = EEXIST;
    return false;
  }
  if (error != 0) {
    fail("shelfsim: cannot make the state file %s/%s: %s; nothing of it is left behind", path(), name,
         std::strerror(error));
    errno = error;
    return false;
  }
  return true;
}

void StateDir::remove_leftovers() {
  const int fd = real::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    real::close(fd);
    return;
  }
  // readdir64: on a 32-bit target readdir fails on the 64-bit offsets that
  // a large directory hands out, and the simulator is built without the
  // 64-bit redirection.
  while (const dirent64 *e = readdir64(d)) {
    // ".<name>.<pid>.new": the number is the process that was making it.
    const std::string_view n(e->d_name);
    if (!n.starts_with('.') || !n.ends_with(".new")) continue;
    const std::string_view base = n.substr(0, n.size() - 4);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) continue;
    long pid = 0;
    for (char c : base.substr(dot + 1)) {
      if (c < '0' || c > '9' || pid > 1000000000L) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(fd_, e->d_name, 0);
    }
  }
  closedir(d);
}

bool StateDir::holds(const char *name, const struct stat64 &st) const {
  struct stat64 entry {};
  return fd_ >= 0 && fstatat64(fd_, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == st.st_dev &&
         entry.st_ino == st.st_ino;
}

// ---- StateFile --------------------------------------------------------------
namespace {

const StateFile *g_mapped[StateFile::kMappedSlots] = {};

void note_mapped(const StateFile *file, bool on) {
  for (const StateFile *&slot : g_mapped) {
    if (on && slot == nullptr) {
      slot = file;
      return;
    }
    if (!on && slot == file) slot = nullptr;
  }
}

// A new file reads as zeros; init makes the rest.
void run_init(std::span<std::uint8_t> bytes, void *init) {
  if (init != nullptr) reinterpret_cast<StateFile::Init>(init)(bytes);
}

}  // namespace

bool StateFile::map(StateDir &dir, const char *name, std::size_t size, Init init) {
  unmap();
  std::snprintf(name_.data(), name_.size(), "%s", name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = dir.open_file(name, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) {
        // Made here, or by another program starting at the same moment:
        // either way the name comes with a whole file.
        if (dir.publish(name, size, run_init, reinterpret_cast<void *>(init), false) || errno == EEXIST) {
          continue;
        }
        return false;
      }
      const char *what = error == ELOOP    ? "is a symbolic link, which the shelf does not follow"
                         : error == EISDIR ? "is a directory"
                                           : nullptr;
      if (what == nullptr) {
        dir.fail("shelfsim: cannot open the state file %s/%s: %s", dir.path(), name, std::strerror(error));
        return false;
      }
      if (dir.repair && error == ELOOP) {
        if (!dir.publish(name, size, run_init, reinterpret_cast<void *>(init), true)) return false;
        continue;
      }
      dir.fail_damaged(name, what);
      return false;
    }
    struct stat st {};
    char what[96] = {};
    if (fstat(fd, &st) != 0) {
      std::snprintf(what, sizeof what, "cannot be examined (%s)", std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      std::snprintf(what, sizeof what, "is not a regular file");
    } else if (static_cast<std::uint64_t>(st.st_size) != size) {
      std::snprintf(what, sizeof what, "has %lld bytes where it should have %zu",
                    static_cast<long long>(st.st_size), size);
    }
    if (what[0] != '\0') {
      real::close(fd);
      if (dir.repair) {
        if (!dir.publish(name, size, run_init, reinterpret_cast<void *>(init), true)) return false;
        continue;
      }
      dir.fail_damaged(name, what);
      return false;
    }
    // A file made before its space was reserved gets it now, so that no
    // store into it can find the disk full. Where the file system cannot
    // reserve space, nothing is lost by going on.
    if (size > 0 && fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 && errno == ENOSPC) {
      real::close(fd);
      dir.fail("shelfsim: no space for the state file %s/%s (%zu bytes)", dir.path(), name, size);
      return false;
    }
    void *p = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    real::close(fd);
    if (p == MAP_FAILED) {
      dir.fail("shelfsim: cannot map the state file %s/%s: %s", dir.path(), name, std::strerror(error));
      return false;
    }
    data_ = static_cast<std::uint8_t *>(p);
    size_ = size;
    note_mapped(this, true);
    return true;
  }
  dir.fail("shelfsim: the state file %s/%s keeps changing under the shelf", dir.path(), name);
  return false;
}

void StateFile::unmap() {
  if (data_ != nullptr) {
    note_mapped(this, false);
    munmap(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
}

void StateFile::reinit(Init init) {
  if (data_ != nullptr && init != nullptr) init(bytes());
}

const StateFile *StateFile::mapped_slot(std::size_t n) { return n < kMappedSlots ? g_mapped[n] : nullptr; }

const StateFile *StateFile::holding(const void *address) {
  const auto *a = static_cast<const std::uint8_t *>(address);
  for (const StateFile *f : g_mapped) {
    if (f != nullptr && a >= f->data_ && a < f->data_ + f->size_) return f;
  }
  return nullptr;
}

// ---- The guard against a shrunk state file ------------------------------------
namespace {

sigjmp_buf *g_guard = nullptr;
const StateFile *g_faulted = nullptr;
struct sigaction g_previous {};
bool g_installed = false;

void on_bus_error(int signal, siginfo_t *info, void *context) {
  // Inside a guard the simulator is at work on its state files, which is
  // where a bus error comes from (the address an emulator reports for it is
  // not always exact; report() finds the file that shrank).
  if (g_guard != nullptr) {
    g_faulted = StateFile::holding(info->si_addr);
    siglongjmp(*g_guard, 1);
  }
  // Not ours: as the program had it. A default or ignored action comes back
  // and the access faults again, now with that action in force.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
  } else {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
  }
}

void install() {
  if (g_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  // SA_NODEFER: leaving the handler by a jump leaves the signal mask as it was.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &g_previous) == 0) g_installed = true;
}

bool g_reported[StateFile::kMappedSlots] = {};

// The mapped state file that is now shorter than its mapping.
const StateFile *shrunk(const StateFile *hint) {
  const int dir = shelf().state().fd();
  for (const StateFile *f : g_mapped) {
    struct stat st {};
    if (f != nullptr && fstatat(dir, f->name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::uint64_t>(st.st_size) < f->bytes().size()) {
      return f;
    }
  }
  return hint;
}

void report(const StateFile *hint) {
  const StateFile *file = shrunk(hint);
  if (file == nullptr) return;
  for (std::size_t i = 0; i < StateFile::kMappedSlots; ++i) {
    if (g_mapped[i] != file) continue;
    if (g_reported[i]) return;
    g_reported[i] = true;
  }
  char text[768];
  const char *dir = shelf().dir();
  const int n = std::snprintf(text, sizeof text,
                              "shelfsim: the state file %s/%s has shrunk under the running program: the "
                              "shelf is damaged and its accesses fail with EIO; 'shelfsim --state %s "
                              "reset' puts a factory shelf in its place\n",
                              dir, file->name(), dir);
  if (n > 0) (void)real::write(2, text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
}

}  // namespace

bool guarded(void (*body)(void *), void *context) {
  install();
  sigjmp_buf here;
  sigjmp_buf *const outer = g_guard;
  if (sigsetjmp(here, 0) != 0) {
    g_guard = outer;
    report(g_faulted);
    return false;
  }
  g_guard = &here;
  body(context);
  g_guard = outer;
  return true;
}

}  // namespace shelfsim
