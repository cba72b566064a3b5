// The C library calls that reach the five device nodes. Loaded ahead of the
// C library (LD_PRELOAD, or linked into a test program), these functions
// take every call on a node path or on a descriptor that came from one and
// hand it to the shelf's devices; every other path and descriptor goes to
// the C library untouched. Each simulated open holds a real placeholder
// descriptor (of /dev/null) so that descriptor numbers never collide.
//
// Calls that the product never makes on a node (pread, readv, mmap, ioctl,
// fopen and the like) are refused loudly instead of reaching a real /dev.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sim.h"

using shelfsim::Fault;
using shelfsim::FaultKind;
using shelfsim::Moved;
using shelfsim::Node;
using shelfsim::Shelf;

namespace {

// State of one simulated open, indexed by its placeholder descriptor. The access number stays
// fixed from open to close, so a fault tied to that access applies to each call made on the
// descriptor.
struct OpenNode {
  bool used = false;
  Node node{};
  int access_mode = 0;  // O_RDONLY, O_WRONLY or O_RDWR
  std::uint64_t position = 0;
  std::uint32_t access = 0;  // which access of the node this is, from 1
};

constexpr int kMaxFd = 1024;
OpenNode g_open[kMaxFd];

// Decides for the descriptor calls below whether the simulator or the C library handles them. A
// null result covers negative, large and ordinary descriptors, and the C library then reports any
// error itself.
OpenNode *node_of(int fd) {
  if (fd < 0 || fd >= kMaxFd || !g_open[fd].used) return nullptr;
  return &g_open[fd];
}

// The result is printed with %s, so node_name must give NUL-terminated text that outlives the
// call.
const char *name_of(Node node) { return shelfsim::node_name(node).data(); }

// Used for trace text only. A value without a case prints as "E?", while the caller still gets the
// real number in errno.
const char *errno_name(int e) {
  switch (e) {
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case ENXIO: return "ENXIO";
    case EPERM: return "EPERM";
    case ENOTTY: return "ENOTTY";
    case EMFILE: return "EMFILE";
    case EOVERFLOW: return "EOVERFLOW";
    case ENOSPC: return "ENOSPC";
    case EFAULT: return "EFAULT";
    case EREMOTEIO: return "EREMOTEIO";
    default: return "E?";
  }
}

const char *mode_name(int access_mode) {
  switch (access_mode) {
    case O_RDONLY: return "O_RDONLY";
    case O_WRONLY: return "O_WRONLY";
    case O_RDWR: return "O_RDWR";
    default: return "O_ACCMODE?";
  }
}

const Fault *fault(const OpenNode &o, FaultKind kind) {
  return shelfsim::shelf().faults().find(o.node, kind, o.access);
}

// Complains on standard error and in the trace about a call the drivers do
// not offer.
int refuse(const char *call, Node node, int error) {
  char text[160];
  const int n = std::snprintf(text, sizeof text,
                              "shelfsim: %s on %s is not something the driver offers; refused\n",
                              call, name_of(node));
  // Goes through the real write, so the message does not come back through the write defined
  // below.
  if (n > 0) (void)shelfsim::real::write(2, text, static_cast<std::size_t>(n));
  shelfsim::shelf().trace().line("refused %s %s", call, name_of(node));
  // Set last, because the write and the trace above may change errno.
  errno = error;
  return -1;
}

// Limits the message to one per process; each open without a state directory still fails with
// ENOENT.
bool warned_unbound = false;

// The steps run in a fixed order: check the state directory, reload faults, take an access number,
// apply open faults, and only then get a descriptor. A failure at any step leaves the table
// without a new entry.
int node_open(Node node, int flags) {
  Shelf &shelf = shelfsim::shelf();
  const int access_mode = flags & O_ACCMODE;
  if (!shelf.bound()) {
    if (!warned_unbound) {
      static const char text[] =
          "shelfsim: no shelf state directory (SHELFSIM_STATE); the device nodes are missing\n";
      (void)shelfsim::real::write(2, text, sizeof text - 1);
      warned_unbound = true;
    }
    errno = ENOENT;
    return -1;
  }
  // Has to come before the lookups below, so that this open is judged by the current faults.
  shelf.reload_faults();
  OpenNode o;
  o.node = node;
  o.access_mode = access_mode;
  // Taken before the faults are checked, because they are looked up by this number. An open that
  // then fails has still used its number up.
  o.access = shelf.next_access(node);
  int error = 0;
  // When both faults are set for this access, the missing node wins and the caller sees ENOENT,
  // not EIO.
  if (fault(o, FaultKind::kMissing) != nullptr) {
    error = ENOENT;
  } else if (fault(o, FaultKind::kFailOpen) != nullptr) {
    error = EIO;
  }
  if (error != 0) {
    shelf.trace().line("open %s %s -> -1 %s", name_of(node), mode_name(access_mode), errno_name(error));
    errno = error;
    return -1;
  }
  // The placeholder is opened read-write whatever the caller asked for; node_transfer enforces the
  // caller's own mode. If this open fails, its errno is passed on.
  const int fd = shelfsim::real::open("/dev/null", O_RDWR);
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    // Released because the table has no room for this number, and before errno is set, since close
    // may change it.
    shelfsim::real::close(fd);
    errno = EMFILE;
    return -1;
  }
  o.used = true;
  g_open[fd] = o;
  shelf.trace().line("open %s %s", name_of(node), mode_name(access_mode));
  return fd;
}

// For a node only the access mode in flags counts; creation flags and mode are ignored. A null
// path is left to the C library, which reports the error.
int any_open(const char *path, int flags, mode_t mode) {
  if (path != nullptr) {
    if (const auto node = shelfsim::node_by_path(path)) return node_open(*node, flags);
  }
  return shelfsim::real::open(path, flags, mode);
}

// The caller passes a mode only with these flags, and reading an argument that was not passed is
// undefined. O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a plain
// O_DIRECTORY open does not match.
mode_t mode_argument(int flags, std::va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
  return 0;
}

// Checks the arguments first, then the faults, then asks the device. On any error the stored
// position stays as it was, so the next transfer continues from the old place.
std::int64_t node_lseek(OpenNode &o, std::int64_t offset, int whence) {
  Shelf &shelf = shelfsim::shelf();
  const char *name = name_of(o.node);
  int error = 0;
  std::int64_t landed = 0;
  const char *why = "";
  if (whence != SEEK_SET) {
    error = EINVAL;  // the drivers take absolute seeks only
  } else if (offset < 0) {
    error = EINVAL;  // as the kernel refuses a negative position
  } else if (fault(o, FaultKind::kFailSeek) != nullptr) {
    error = EIO;
    why = " (fault)";
  } else if (const Fault *f = fault(o, FaultKind::kSeekTo)) {
    // The device is not asked. With a value of 0x100, a seek to 0x1f300000 returns 0x100, and the
    // next transfer starts there.
    landed = static_cast<std::int64_t>(f->value);
    why = " (fault)";
  } else {
    landed = shelf.device(o.node).seek(static_cast<std::uint64_t>(offset));
    // A device reports failure as a negative errno value, so -EINVAL becomes EINVAL here.
    if (landed < 0) error = static_cast<int>(-landed);
  }
  if (error != 0) {
    if (whence != SEEK_SET) {
      shelf.trace().line("lseek %s 0x%llx whence %d -> -1 %s", name,
                         static_cast<unsigned long long>(offset), whence, errno_name(error));
    } else if (offset < 0) {
      shelf.trace().line("lseek %s -0x%llx -> -1 %s", name,
                         static_cast<unsigned long long>(-static_cast<unsigned long long>(offset)),
                         errno_name(error));
    } else {
      shelf.trace().line("lseek %s 0x%llx -> -1 %s%s", name, static_cast<unsigned long long>(offset),
                         errno_name(error), why);
    }
    errno = error;
    return -1;
  }
  o.position = static_cast<std::uint64_t>(landed);
  shelf.trace().line("lseek %s 0x%llx -> 0x%llx%s", name, static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(landed), why);
  return landed;
}

// Shared path for read and write: check the access mode, apply faults, call the device, trace,
// then advance the position. A failed transfer returns before the last step and leaves the
// position alone. The trace shows the length the caller asked for, even when a fault shortened it.
ssize_t node_transfer(OpenNode &o, void *buf, std::size_t length, bool is_write) {
  Shelf &shelf = shelfsim::shelf();
  const char *name = name_of(o.node);
  const char *verb = is_write ? "write" : "read";
  const auto position = static_cast<unsigned long long>(o.position);
  int error = 0;
  const char *why = "";
  // Tested before the faults, so using a descriptor against its mode gives EBADF even when a read
  // or write fault is set.
  if (o.access_mode == (is_write ? O_RDONLY : O_WRONLY)) {
    error = EBADF;
  } else if (fault(o, is_write ? FaultKind::kFailWrite : FaultKind::kFailRead) != nullptr) {
    error = EIO;
    why = " (fault)";
  }
  std::size_t asked = length;
  bool cut = false;
  if (const Fault *f = fault(o, is_write ? FaultKind::kShortWrite : FaultKind::kShortRead)) {
    // Only a value below the requested length has an effect: 4 cuts a transfer of 10 bytes to 4
    // but leaves one of 3 whole.
    if (f->value < asked) {
      asked = static_cast<std::size_t>(f->value);
      why = " (short)";
      cut = true;
    }
  }
  Moved moved;
  // A transfer cut down to nothing never reaches the device: the driver
  // returns 0, whatever the device makes of a transfer of length 0.
  if (error == 0 && !(cut && asked == 0)) {
    shelfsim::Device &device = shelf.device(o.node);
    moved = is_write ? device.write(o.position, static_cast<const std::uint8_t *>(buf), asked)
                     : device.read(o.position, static_cast<std::uint8_t *>(buf), asked);
    if (moved.result < 0) error = static_cast<int>(-moved.result);
  }
  if (error != 0) {
    shelf.trace().line("%s %s @0x%llx %zu -> -1 %s%s", verb, name, position, length,
                       errno_name(error), why);
    errno = error;
    return -1;
  }
  char bytes[256];
  // Formatted after the device call, since a read fills the buffer only then. Just the bytes moved
  // are shown, as the rest of a read buffer may hold nothing meaningful.
  shelfsim::format_bytes({static_cast<const std::uint8_t *>(buf), moved.bytes}, bytes);
  if (is_write) {
    shelf.trace().line("write %s @0x%llx %zu [%s] -> %ld%s", name, position, length, bytes,
                       moved.result, why);
  } else {
    shelf.trace().line("read %s @0x%llx %zu -> %ld [%s]%s", name, position, length, moved.result,
                       bytes, why);
  }
  // Advances by the bytes moved, which a device reports separately from the result handed to the
  // caller.
  o.position += moved.bytes;
  // Checked after the trace line is written, so the trace shows the transfer that caused the
  // restart. The shelf handles the reset before _exit, because nothing after that call runs.
  if (shelf.take_controller_reset()) {
    // The processor restarts: the program goes down with it, its unflushed
    // output included, as on the shelf.
    shelf.controller_reset();
    _exit(0);
  }
  return moved.result;
}

int node_close(int fd, OpenNode &o) {
  Shelf &shelf = shelfsim::shelf();
  const bool fail = fault(o, FaultKind::kFailClose) != nullptr;
  // The descriptor is gone either way, as after a failing close(2).
  o.used = false;
  // Follows the clearing of the entry, because from here on the system may give the same number to
  // an ordinary file.
  shelfsim::real::close(fd);
  if (fail) {
    shelf.trace().line("close %s -> -1 EIO (fault)", name_of(o.node));
    errno = EIO;
    return -1;
  }
  shelf.trace().line("close %s", name_of(o.node));
  return 0;
}

// RTLD_NEXT searches the objects after this one, so a wrapper finds the C library's function and
// not itself. The cast is unchecked: F must match the symbol's real signature. Callers keep the
// result in a static, so each looks its symbol up once.
template <typename F>
F next(const char *symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return any_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return any_open(path, flags | O_LARGEFILE, mode);
}

// Fortified builds call these two in place of open when no mode is given, so they need the same
// node check; the mode is passed as 0.
int __open_2(const char *path, int flags) { return any_open(path, flags, 0); }
int __open64_2(const char *path, int flags) { return any_open(path, flags | O_LARGEFILE, 0); }

int openat(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  // An absolute path makes dirfd irrelevant, so it can take the same route as open. A relative
  // path goes to the C library together with dirfd.
  if (path[0] == '/') return any_open(path, flags, mode);
  static auto real_openat = next<int (*)(int, const char *, int, ...)>("openat");
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (path[0] == '/') return any_open(path, flags | O_LARGEFILE, mode);
  static auto real_openat = next<int (*)(int, const char *, int, ...)>("openat64");
  return real_openat(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

off_t lseek(int fd, off_t offset, int whence) __THROW {
  if (OpenNode *o = node_of(fd)) {
    const std::int64_t r = node_lseek(*o, offset, whence);
    // Matters where off_t has 32 bits: 0x1f300000 fits, 0x80000000 does not. The position has
    // already moved by then. An error result of -1 passes through with its errno intact.
    if (r > static_cast<std::int64_t>(std::numeric_limits<off_t>::max())) {
      errno = EOVERFLOW;  // the position does not fit this caller's off_t
      return -1;
    }
    return static_cast<off_t>(r);
  }
  static auto real_lseek = next<off_t (*)(int, off_t, int)>("lseek");
  return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) __THROW {
  if (OpenNode *o = node_of(fd)) return node_lseek(*o, offset, whence);
  static auto real_lseek64 = next<off64_t (*)(int, off64_t, int)>("lseek64");
  return real_lseek64(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (OpenNode *o = node_of(fd)) return node_transfer(*o, buf, n, false);
  return shelfsim::real::read(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  // Compares the requested size, not what would arrive, and stops before any byte is moved. Calls
  // that pass go on to read above, so nodes are handled there.
  if (n > buflen) {
    static const char text[] = "shelfsim: read past the end of its buffer\n";
    (void)shelfsim::real::write(2, text, sizeof text - 1);
    std::abort();
  }
  return read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  // The cast only serves the shared signature; with is_write set, node_transfer reads from the
  // buffer and does not change it.
  if (OpenNode *o = node_of(fd)) return node_transfer(*o, const_cast<void *>(buf), n, true);
  return shelfsim::real::write(fd, buf, n);
}

int close(int fd) {
  if (OpenNode *o = node_of(fd)) return node_close(fd, *o);
  return shelfsim::real::close(fd);
}

// Traces the request and by default returns at once. The 0 tells the caller that the full time has
// passed, so a loop that sleeps off the remainder ends.
unsigned sleep(unsigned seconds) {
  Shelf &shelf = shelfsim::shelf();
  shelf.trace().line("sleep %u", seconds);
  if (shelf.real_sleep()) return shelfsim::real::sleep(seconds);
  return 0;
}

// ---- Calls the drivers do not offer -----------------------------------------
ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
  if (OpenNode *o = node_of(fd)) return refuse("pread", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  return f(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t offset) {
  // Reported under the plain name, so the trace reads the same whichever width the caller was
  // built for. The other 64-bit variants below do likewise.
  if (OpenNode *o = node_of(fd)) return refuse("pread", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
  return f(fd, buf, n, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
  if (OpenNode *o = node_of(fd)) return refuse("pwrite", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  return f(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
  if (OpenNode *o = node_of(fd)) return refuse("pwrite", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
  return f(fd, buf, n, offset);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  if (OpenNode *o = node_of(fd)) return refuse("readv", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const struct iovec *, int)>("readv");
  return f(fd, iov, count);
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  if (OpenNode *o = node_of(fd)) return refuse("writev", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
  return f(fd, iov, count);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) __THROW {
  // Anonymous mappings normally pass -1 as the descriptor, which node_of turns away, so they go on
  // to the real mmap.
  if (OpenNode *o = node_of(fd)) {
    // The -1 from refuse is dropped because mmap signals failure with MAP_FAILED; errno is already
    // ENODEV.
    refuse("mmap", o->node, ENODEV);
    return MAP_FAILED;
  }
  return shelfsim::real::mmap(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset) __THROW {
  if (OpenNode *o = node_of(fd)) {
    refuse("mmap", o->node, ENODEV);
    return MAP_FAILED;
  }
  static auto f = next<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
  return f(addr, len, prot, flags, fd, offset);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  std::va_list args;
  va_start(args, request);
  // The type of the third argument depends on request, so it is fetched as a pointer and forwarded
  // unchanged.
  void *arg = va_arg(args, void *);
  va_end(args);
  if (OpenNode *o = node_of(fd)) return refuse("ioctl", o->node, ENOTTY);
  static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
  return f(fd, request, arg);
}

FILE *fopen(const char *path, const char *mode) {
  if (path != nullptr) {
    // Matched by path, since no descriptor exists yet. The C library's fopen opens the file
    // internally and would not come through the open above.
    if (const auto node = shelfsim::node_by_path(path)) {
      refuse("fopen", *node, EPERM);
      return nullptr;
    }
  }
  static auto f = next<FILE *(*)(const char *, const char *)>("fopen");
  return f(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  if (path != nullptr) {
    if (const auto node = shelfsim::node_by_path(path)) {
      // Leaves EPERM in errno, so the null stream comes with a reason, just as in fopen.
      refuse("fopen", *node, EPERM);
      return nullptr;
    }
  }
  static auto f = next<FILE *(*)(const char *, const char *)>("fopen64");
  return f(path, mode);
}

}  // extern "C"
