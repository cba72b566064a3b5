// The state files: made whole before they take their names, mapped shared,
// refused with the reason when damaged, and guarded against a file shrunk
// under the running program.
#include "core/state_file.h"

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

#include "core/real.h"
#include "core/state_dir.h"

namespace shelfsim {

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
  dir_ = &dir;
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
  for (const StateFile *f : g_mapped) {
    struct stat st {};
    if (f != nullptr && fstatat(f->dir().fd(), f->name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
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
  const char *dir = file->dir().path();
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
