// The C library calls that reach the five device nodes. Loaded ahead of the
// C library (LD_PRELOAD, or linked into a test program), these functions
// take every call on a node path or on a descriptor that came from one and
// hand it to the shelf's devices; every other path and descriptor goes to
// the C library untouched. Each simulated open holds a real placeholder
// descriptor (of /dev/null, a copy of one the library keeps) so that
// descriptor numbers never collide.
// The simulator's own descriptors (state directory, lock, trace) are kept
// out of the program's reach: on the shelf a process has none, so closing
// or copying onto them behaves as on a free number.
//
// Calls that the product never makes on a node (pread, readv, mmap, ioctl,
// fopen and the like) are refused loudly instead of reaching a real /dev.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "core/faults.h"
#include "core/nodes.h"
#include "core/real.h"
#include "core/shelf.h"
#include "core/state_file.h"
#include "driver/driver.h"

using shelfsim::Node;
using shelfsim::OpenFile;
using shelfsim::Shelf;

namespace {

template <typename F>
F next(const char *symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// The C library declares the names and buffers of its calls never null,
// and an optimising compiler may drop a check of one on the strength of
// that. Every pointer a caller hands in passes through here before it is
// looked at, where the compiler can no longer tell anything about it. (The
// library is also built with -fno-delete-null-pointer-checks.)
template <typename T>
T *as_given(T *p) {
  asm volatile("" : "+r"(p));
  return p;
}

// The open files of the nodes, by descriptor.
struct Slot {
  bool used = false;
  int tag = 0;
  int placeholder = -1;  // the kept placeholder it is a copy of, or -1
  OpenFile file;
};

constexpr int kMaxFd = 1024;
Slot g_open[kMaxFd];

// The table and the kept placeholders change one thread at a time: an open
// and a close, and a slot let go because its placeholder went astray. Taken
// before the shelf's lock, never after it.
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
void table_before_fork() { pthread_mutex_lock(&g_table); }
void table_after_fork() { pthread_mutex_unlock(&g_table); }
[[maybe_unused]] const bool g_table_fork_hooks =
    pthread_atfork(table_before_fork, table_after_fork, table_after_fork) == 0;

struct TableLocked {
  TableLocked() { pthread_mutex_lock(&g_table); }
  ~TableLocked() { pthread_mutex_unlock(&g_table); }
  TableLocked(const TableLocked &) = delete;
  TableLocked &operator=(const TableLocked &) = delete;
};

// A node's placeholder carries a mark of its own in its open file (the
// signal number that F_SETSIG keeps, which means nothing for /dev/null):
// a descriptor that has lost it was closed or replaced past this library
// (a raw system call, a stream's close), and another file now has the
// number. Which signal depends on the number, so that a placeholder copied
// onto another's number is told apart too.
constexpr int kTags[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGALRM, SIGURG};
int tag_for(int fd) { return kTags[static_cast<unsigned>(fd) % std::size(kTags)]; }

// Opening /dev/null costs as much as the rest of a node access together, so
// the library keeps a few placeholders of its own (kept out of the
// program's reach like its other descriptors) and gives each open a copy of
// a free one. Each kept placeholder is a file of its own with a mark none of
// the others and none of kTags has, set once, when it is made: a copy
// onto another node's number is told apart as above, and no mark ever
// changes under a copy that a child made by fork still holds. (The marks
// are plain numbers that F_SETSIG keeps; no signal is ever sent.)
constexpr int kKeptTags[] = {4, 5, 6, 7, 8, 9, 11, 13};
static_assert(std::size(kKeptTags) == shelfsim::kKeptPlaceholders);
struct Kept {
  bool marked = false;
  bool lent = false;
};
Kept g_kept[std::size(kKeptTags)];

// A copy of a free kept placeholder at the lowest free number, as an open
// would give, and which one it is; -1 when none can be had.
int copy_of_kept(int flags, int *which) {
  for (std::size_t k = 0; k < std::size(g_kept); ++k) {
    Kept &kept = g_kept[k];
    if (kept.lent) continue;
    const int own = shelfsim::kept_placeholder(k);
    if (own < 0) return -1;
    if (!kept.marked && shelfsim::real::fcntl(own, F_SETSIG, kKeptTags[k]) != 0) return -1;
    kept.marked = true;
    const int fd = shelfsim::real::fcntl(own, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) return -1;
    kept.lent = true;
    *which = static_cast<int>(k);
    return fd;
  }
  return -1;
}

void give_back(Slot &slot) {
  if (slot.placeholder >= 0) g_kept[slot.placeholder].lent = false;
  slot.placeholder = -1;
}

// The node's open file is let go as the kernel lets go of a file whose last
// descriptor has gone: the driver's close runs.
void forget(int fd) {
  g_open[fd].used = false;
  give_back(g_open[fd]);
  (void)shelfsim::driver_close(g_open[fd].file);
  shelfsim::shelf().end_access();
}

OpenFile *node_of(int fd) {
  if (fd < 0 || fd >= kMaxFd || !g_open[fd].used) return nullptr;
  if (shelfsim::real::fcntl(fd, F_GETSIG) != g_open[fd].tag) {
    const int saved_errno = errno;
    const TableLocked one_at_a_time;
    if (g_open[fd].used) forget(fd);
    errno = saved_errno;
    return nullptr;
  }
  return &g_open[fd].file;
}

const char *name_of(Node node) { return shelfsim::node_name(node).data(); }

// Complains on standard error and in the trace about a call the drivers do
// not offer.
int refuse(const char *call, Node node, int error) {
  char text[160];
  const int n = std::snprintf(text, sizeof text,
                              "shelfsim: %s on %s is not something the driver offers; refused\n",
                              call, name_of(node));
  if (n > 0) (void)shelfsim::real::write(2, text, static_cast<std::size_t>(n));
  if (shelfsim::shelf().bind_from_environment()) shelfsim::shelf().trace().line("refused %s %s", call, name_of(node));
  errno = error;
  return -1;
}

int node_open(Node node, int flags) {
  const TableLocked one_at_a_time;
  // The placeholder first: an open the driver grants always gets its
  // descriptor.
  // It is the program's descriptor, closed on exec only when the program
  // asks for that. A copy of a kept one where there is one free, else a
  // file of its own.
  int kept = -1;
  int fd = copy_of_kept(flags, &kept);
  const bool copied = fd >= 0;
  if (!copied) fd = shelfsim::real::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  // A number still counted as a node's lost its placeholder behind this
  // library's back.
  if (fd >= 0 && fd < kMaxFd && g_open[fd].used) forget(fd);
  if (fd >= 0 && fd < kMaxFd && !copied && shelfsim::real::fcntl(fd, F_SETSIG, tag_for(fd)) != 0) {
    const int error = errno;
    shelfsim::real::close(fd);
    fd = -1;
    errno = error;
  }
  if (fd >= kMaxFd) {
    shelfsim::real::close(fd);
    fd = -1;
    errno = EMFILE;
  }
  if (fd < 0 && kept >= 0) g_kept[kept].lent = false;
  if (fd < 0) {
    const int error = errno;
    shelfsim::driver_open_failed(node, flags, error);
    errno = error;
    return -1;
  }
  OpenFile file;
  bool restarted = false;
  // The program makes its access in one go, open to close: the stops are
  // held off for the whole of it rather than around each of its calls.
  shelfsim::shelf().begin_access();
  const int r = shelfsim::driver_open(node, flags, file, &restarted);
  if (restarted) {
    // The power failed: the program stops where it is, with the rest of the
    // controller, and its unflushed output is lost.
    shelfsim::shelf().leave();
    _exit(shelfsim::kPowerCutStatus);
  }
  if (r < 0) {
    shelfsim::shelf().end_access();
    shelfsim::real::close(fd);
    if (kept >= 0) g_kept[kept].lent = false;
    errno = -r;
    return -1;
  }
  g_open[fd].used = true;
  g_open[fd].tag = kept >= 0 ? kKeptTags[kept] : tag_for(fd);
  g_open[fd].placeholder = kept;
  g_open[fd].file = file;
  return fd;
}

// The node a name given to open (relative to dirfd, as openat takes it)
// stands for: the node's own path, or any other way of writing it: doubled
// slashes, "." and ".." (/dev/../dev/...), a name relative to /dev as the
// working directory or as a directory descriptor, a directory reached
// through a link. Only a name whose last part is a node's is looked at
// closer, so that other opens cost nothing more.
std::optional<Node> node_named(int dirfd, const char *given) {
  const char *path = as_given(given);
  if (path == nullptr) return std::nullopt;
  if (const auto node = shelfsim::node_by_path(path)) return node;
  const std::string_view name(path);
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::optional<Node> node;
  for (const shelfsim::NodeInfo &info : shelfsim::kNodes) {
    if (info.path.substr(info.path.rfind('/') + 1) == last) node = info.node;
  }
  if (!node) return std::nullopt;
  // The directory the name is in, made absolute, then resolved. (Static:
  // a frame of two paths on every open would weigh on the program's stack.)
  static char dir[PATH_MAX];
  static char resolved[PATH_MAX];
  std::size_t used = 0;
  if (name.front() != '/') {
    if (dirfd == AT_FDCWD) {
      if (getcwd(dir, sizeof dir) == nullptr) return std::nullopt;
      used = std::strlen(dir);
    } else {
      char link[32];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, dir, sizeof dir - 1);
      if (n <= 0) return std::nullopt;
      used = static_cast<std::size_t>(n);
    }
  }
  const std::string_view part = slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash + 1);
  if (used + 1 + part.size() + 1 > sizeof dir) return std::nullopt;
  if (used > 0) dir[used++] = '/';
  std::memcpy(dir + used, part.data(), part.size());
  dir[used + part.size()] = '\0';
  if (realpath(dir, resolved) == nullptr || std::strcmp(resolved, "/dev") != 0) return std::nullopt;
  return node;
}

// An open of a node by whatever name. O_CREAT and O_TRUNC mean nothing to a
// character device that is there, so they open it as any open does; what a
// real node would refuse is refused, with a trace line, and nothing is ever
// made under /dev.
int open_named_node(Node node, int flags) {
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return refuse("open with O_CREAT|O_EXCL", node, EEXIST);
  if ((flags & O_DIRECTORY) != 0) return refuse("open with O_DIRECTORY", node, ENOTDIR);
  return node_open(node, flags & ~(O_CREAT | O_TRUNC));
}

// The kernel's command line, where the boot loader tells the card's kernel
// which bank it booted and why. A shelf that holds one (<state>/cmdline: a
// card booted from its flash, as the tests set it up) hands a reading of
// it instead of the development machine's own; any other shelf leaves
// /proc/cmdline alone.
constexpr const char *kCommandLine = "/proc/cmdline";

bool names_command_line(const char *path) {
  const char *p = as_given(path);
  return p != nullptr && std::strcmp(p, kCommandLine) == 0;
}

int shelf_command_line(int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY || !shelfsim::shelf().bind_from_environment()) return -1;
  const int dir = shelfsim::shelf().state().fd();
  if (dir < 0) return -1;
  const int saved = errno;
  const int fd = shelfsim::real::openat(dir, "cmdline", O_RDONLY | O_NOFOLLOW | (flags & O_CLOEXEC));
  if (fd < 0) errno = saved;
  return fd;
}

int any_open(const char *path, int flags, mode_t mode) {
  if (const auto node = node_named(AT_FDCWD, path)) return open_named_node(*node, flags);
  if (names_command_line(path)) {
    if (const int fd = shelf_command_line(flags); fd >= 0) return fd;
  }
  return shelfsim::real::open(path, flags, mode);
}

int any_openat(int dirfd, const char *path, int flags, mode_t mode, const char *symbol) {
  if (const auto node = node_named(dirfd, path)) return open_named_node(*node, flags);
  if (names_command_line(path)) {
    if (const int fd = shelf_command_line(flags); fd >= 0) return fd;
  }
  // A null name goes on as it came: the C library answers EFAULT.
  static auto real_openat = next<int (*)(int, const char *, int, ...)>("openat");
  static auto real_openat64 = next<int (*)(int, const char *, int, ...)>("openat64");
  return (std::strcmp(symbol, "openat") == 0 ? real_openat : real_openat64)(dirfd, path, flags, mode);
}

mode_t mode_argument(int flags, std::va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
  return 0;
}

std::int64_t node_lseek(OpenFile &file, std::int64_t offset, int whence) {
  const std::int64_t r = shelfsim::driver_lseek(file, offset, whence);
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

ssize_t node_transfer(OpenFile &file, void *given, std::size_t length, bool is_write) {
  void *const buf = as_given(given);
  bool restarted = false;
  const long r = is_write ? shelfsim::driver_write(file, buf, length, &restarted)
                          : shelfsim::driver_read(file, buf, length, &restarted);
  if (restarted) {
    // The processor restarted: the program goes down with it, its unflushed
    // output included, as on the shelf.
    shelfsim::shelf().leave();
    _exit(0);
  }
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

int node_close(int fd) {
  const TableLocked one_at_a_time;
  const int r = shelfsim::driver_close(g_open[fd].file);
  // The descriptor is gone either way, as after a failing close(2).
  g_open[fd].used = false;
  give_back(g_open[fd]);
  shelfsim::real::close(fd);
  shelfsim::shelf().end_access();
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return 0;
}

}  // namespace

// The C library's calls that this library takes over: the only names it
// exports. Their helpers stay outside these blocks, in unnamed namespaces,
// where no program linked with this library can see or collide with them.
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

int __open_2(const char *path, int flags) { return any_open(path, flags, 0); }
int __open64_2(const char *path, int flags) { return any_open(path, flags | O_LARGEFILE, 0); }

int openat(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return any_openat(dirfd, path, flags, mode, "openat");
}

int openat64(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return any_openat(dirfd, path, flags | O_LARGEFILE, mode, "openat64");
}

int creat(const char *path, mode_t mode) { return any_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char *path, mode_t mode) {
  return any_open(path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

// Straight to the work rather than through openat, whose name the C library
// declares never null.
int __openat_2(int dirfd, const char *path, int flags) { return any_openat(dirfd, path, flags, 0, "openat"); }
int __openat64_2(int dirfd, const char *path, int flags) {
  return any_openat(dirfd, path, flags | O_LARGEFILE, 0, "openat64");
}

off_t lseek(int fd, off_t offset, int whence) __THROW {
  if (OpenFile *o = node_of(fd)) {
    const std::int64_t r = node_lseek(*o, offset, whence);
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
  if (OpenFile *o = node_of(fd)) return node_lseek(*o, offset, whence);
  static auto real_lseek64 = next<off64_t (*)(int, off64_t, int)>("lseek64");
  return real_lseek64(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (OpenFile *o = node_of(fd)) return node_transfer(*o, buf, n, false);
  // A program reading its input may wait there for a while: the trace is
  // brought up to date first, and a fault list edited by hand meanwhile
  // holds once it is back.
  if (fd != 0) return shelfsim::real::read(fd, buf, n);
  Shelf &shelf = shelfsim::shelf();
  shelf.about_to_wait();
  const ssize_t r = shelfsim::real::read(fd, buf, n);
  shelf.done_waiting();
  return r;
}

// The same for a program that reads its standard input through the C
// library's buffered calls (the console's getc): their refills do not come
// through read above, so the calls wait on the program's behalf when the
// buffer has nothing left.
extern "C++" {
namespace {
bool input_drained(FILE *stream) {
  return stream == stdin && stream != nullptr && stream->_IO_read_ptr >= stream->_IO_read_end;
}
template <typename Call>
auto reading_input(FILE *stream, Call &&call) {
  if (!input_drained(stream)) return call();
  Shelf &shelf = shelfsim::shelf();
  shelf.about_to_wait();
  const auto r = call();
  shelf.done_waiting();
  return r;
}
}  // namespace
}

int getc(FILE *stream) {
  static auto real_getc = next<int (*)(FILE *)>("getc");
  return reading_input(stream, [&] { return real_getc(stream); });
}

int fgetc(FILE *stream) {
  static auto real_fgetc = next<int (*)(FILE *)>("fgetc");
  return reading_input(stream, [&] { return real_fgetc(stream); });
}

int getchar() {
  static auto real_getchar = next<int (*)()>("getchar");
  return reading_input(stdin, [&] { return real_getchar(); });
}

int __uflow(FILE *stream) {
  static auto real_uflow = next<int (*)(FILE *)>("__uflow");
  return reading_input(stream, [&] { return real_uflow(stream); });
}

char *fgets(char *s, int n, FILE *stream) {
  static auto real_fgets = next<char *(*)(char *, int, FILE *)>("fgets");
  return reading_input(stream, [&] { return real_fgets(s, n, stream); });
}

ssize_t getdelim(char **line, size_t *n, int delimiter, FILE *stream) {
  static auto real_getdelim = next<ssize_t (*)(char **, size_t *, int, FILE *)>("getdelim");
  return reading_input(stream, [&] { return real_getdelim(line, n, delimiter, stream); });
}

// (What the C library's headers make of getline inline.)
ssize_t __getdelim(char **line, size_t *n, int delimiter, FILE *stream) {
  static auto real_getdelim = next<ssize_t (*)(char **, size_t *, int, FILE *)>("__getdelim");
  return reading_input(stream, [&] { return real_getdelim(line, n, delimiter, stream); });
}

ssize_t getline(char **line, size_t *n, FILE *stream) {
  static auto real_getline = next<ssize_t (*)(char **, size_t *, FILE *)>("getline");
  return reading_input(stream, [&] { return real_getline(line, n, stream); });
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  if (n > buflen) {
    static const char text[] = "shelfsim: read past the end of its buffer\n";
    (void)shelfsim::real::write(2, text, sizeof text - 1);
    std::abort();
  }
  return read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  if (OpenFile *o = node_of(fd)) return node_transfer(*o, const_cast<void *>(buf), n, true);
  return shelfsim::real::write(fd, buf, n);
}

}  // extern "C"

namespace {
// Not open, as far as the program can tell: one of the simulator's own.
int not_open() {
  errno = EBADF;
  return -1;
}
}  // namespace

extern "C" {

int close(int fd) {
  // No look at the placeholder's mark: a node's number whose placeholder was
  // replaced behind this library's back is closed as node_of() would have
  // it (the node's driver closes, the file at the number goes).
  if (fd >= 0 && fd < kMaxFd && g_open[fd].used) return node_close(fd);
  if (shelfsim::is_own(fd)) return not_open();
  return shelfsim::real::close(fd);
}

}  // extern "C"

namespace {
int run_close_range(unsigned first, unsigned last, int flags) {
  if (first > last) return 0;
  static auto real_close_range = next<int (*)(unsigned, unsigned, int)>("close_range");
  if (real_close_range != nullptr) return real_close_range(first, last, flags);
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

// The range in runs between the descriptors that are not the C library's to
// close: the nodes' (closed by their drivers, unless the range only marks
// them close-on-exec) and the simulator's own (left alone).
int any_close_range(unsigned first, unsigned last, int flags) {
  if (first > last) {
    errno = EINVAL;
    return -1;
  }
  // A child of vfork shares its parent's memory until it execs: its closes
  // take its own copies of the nodes' descriptors, never the parent's open
  // files (the parent still holds them, so no driver's close runs).
  const bool closing = (flags & CLOSE_RANGE_CLOEXEC) == 0 && !shelfsim::in_vfork_child();
  // Past kMaxFd there are no nodes; the simulator's own are looked for
  // through the whole table's span, never beyond the descriptor limit.
  rlimit limit{};
  unsigned top = kMaxFd;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > top) {
    top = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1U << 20));
  }
  unsigned from = first;
  int result = 0;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) {
    const int n = static_cast<int>(fd);
    const bool node = closing && node_of(n) != nullptr;
    if (!node && !shelfsim::is_own(n)) continue;
    if (fd > from && run_close_range(from, fd - 1, flags) != 0) return -1;
    if (node && node_close(n) != 0) result = -1;
    from = fd + 1;
  }
  if (from <= last && run_close_range(from, last, flags) != 0) return -1;
  return result;
}
}  // namespace

extern "C" {

int close_range(unsigned first, unsigned last, int flags) __THROW { return any_close_range(first, last, flags); }

void closefrom(int lowest) __THROW {
  const int saved_errno = errno;
  if (any_close_range(static_cast<unsigned>(std::max(lowest, 0)), ~0U, 0) != 0) {
    // A kernel without close_range: one at a time, up to the limit.
    rlimit limit{};
    const long top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1U << 20))
                         : 1L << 20;
    for (long fd = std::max(lowest, 0); fd < top; ++fd) close(static_cast<int>(fd));
  }
  errno = saved_errno;
}

unsigned sleep(unsigned seconds) {
  Shelf &shelf = shelfsim::shelf();
  if (!shelf.bind_from_environment()) return 0;
  shelf.trace().line("sleep %u", seconds);
  bool real = false;
  shelfsim::guarded([&] { real = shelf.real_sleep(); });
  const unsigned left = real ? shelfsim::real::sleep(seconds) : 0;
  shelf.done_waiting();
  return left;
}

// ---- Calls the drivers do not offer -----------------------------------------
ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
  if (OpenFile *o = node_of(fd)) return refuse("pread", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  return f(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t offset) {
  if (OpenFile *o = node_of(fd)) return refuse("pread", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
  return f(fd, buf, n, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
  if (OpenFile *o = node_of(fd)) return refuse("pwrite", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  return f(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
  if (OpenFile *o = node_of(fd)) return refuse("pwrite", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
  return f(fd, buf, n, offset);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  if (OpenFile *o = node_of(fd)) return refuse("readv", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const struct iovec *, int)>("readv");
  return f(fd, iov, count);
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  if (OpenFile *o = node_of(fd)) return refuse("writev", o->node, EPERM);
  static auto f = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
  return f(fd, iov, count);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) __THROW {
  if (OpenFile *o = node_of(fd)) {
    refuse("mmap", o->node, ENODEV);
    return MAP_FAILED;
  }
  return shelfsim::real::mmap(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset) __THROW {
  if (OpenFile *o = node_of(fd)) {
    refuse("mmap", o->node, ENODEV);
    return MAP_FAILED;
  }
  static auto f = next<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
  return f(addr, len, prot, flags, fd, offset);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  std::va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (OpenFile *o = node_of(fd)) return refuse("ioctl", o->node, ENOTTY);
  static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
  return f(fd, request, arg);
}

FILE *fopen(const char *path, const char *mode) {
  if (const auto node = node_named(AT_FDCWD, path)) {
    refuse("fopen", *node, EPERM);
    return nullptr;
  }
  static auto f = next<FILE *(*)(const char *, const char *)>("fopen");
  return f(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  if (const auto node = node_named(AT_FDCWD, path)) {
    refuse("fopen", *node, EPERM);
    return nullptr;
  }
  static auto f = next<FILE *(*)(const char *, const char *)>("fopen64");
  return f(path, mode);
}

// A node's descriptor made a stream: the stream's reads and writes and its
// close would go past this library to the placeholder.
FILE *fdopen(int fd, const char *mode) __THROW {
  if (OpenFile *o = node_of(fd)) {
    refuse("fdopen", o->node, EPERM);
    return nullptr;
  }
  static auto f = next<FILE *(*)(int, const char *)>("fdopen");
  return f(fd, mode);
}

}  // extern "C"

namespace {
using Freopen = FILE *(*)(const char *, const char *, FILE *);

// A stream reopened on a node, or a node's descriptor reopened as a stream,
// is refused; anything else goes to the C library's own (real).
FILE *any_freopen(Freopen real, const char *path, const char *mode, FILE *given) {
  FILE *const stream = as_given(given);
  const auto node = path != nullptr ? node_named(AT_FDCWD, path) : std::optional<Node>{};
  const OpenFile *o = path == nullptr && stream != nullptr ? node_of(fileno(stream)) : nullptr;
  if (node || o != nullptr) {
    refuse("freopen", node ? *node : o->node, EPERM);
    return nullptr;
  }
  return real(path, mode, stream);
}
}  // namespace

extern "C" {

FILE *freopen(const char *path, const char *mode, FILE *given) {
  static auto f = next<Freopen>("freopen");
  return any_freopen(f, path, mode, given);
}

FILE *freopen64(const char *path, const char *mode, FILE *given) {
  static auto f = next<Freopen>("freopen64");
  return any_freopen(f, path, mode, given);
}

// A copy of a node's descriptor would be a second descriptor of one open
// file of the driver, which the simulated drivers do not keep: refused, as
// is a copy made over a node's descriptor.
//
// The simulator's own descriptors are not there for the program: a copy of
// one fails as a copy of a free number does, and a copy made onto one's
// number gets it, the simulator's descriptor moving out of the way first.
int dup(int fd) {
  if (OpenFile *o = node_of(fd)) return refuse("dup", o->node, EPERM);
  if (shelfsim::is_own(fd)) return not_open();
  static auto f = next<int (*)(int)>("dup");
  return f(fd);
}

int dup2(int fd, int to) {
  if (OpenFile *o = node_of(fd)) return refuse("dup2", o->node, EPERM);
  if (OpenFile *o = node_of(to)) return refuse("dup2 over", o->node, EPERM);
  if (shelfsim::is_own(fd)) return not_open();
  if (shelfsim::is_own(to) && !shelfsim::move_own(to)) return -1;
  static auto f = next<int (*)(int, int)>("dup2");
  return f(fd, to);
}

int dup3(int fd, int to, int flags) {
  if (OpenFile *o = node_of(fd)) return refuse("dup3", o->node, EPERM);
  if (OpenFile *o = node_of(to)) return refuse("dup3 over", o->node, EPERM);
  if (shelfsim::is_own(fd)) return not_open();
  if (fd != to && shelfsim::is_own(to) && !shelfsim::move_own(to)) return -1;
  static auto f = next<int (*)(int, int, int)>("dup3");
  return f(fd, to, flags);
}

}  // extern "C"

namespace {
int any_fcntl(const char *symbol, int fd, int command, void *argument) {
  if (OpenFile *o = node_of(fd); o != nullptr && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) {
    return refuse("fcntl F_DUPFD", o->node, EPERM);
  }
  static auto real_fcntl = next<int (*)(int, int, ...)>("fcntl");
  static auto real_fcntl64 = next<int (*)(int, int, ...)>("fcntl64");
  return (std::strcmp(symbol, "fcntl") == 0 || real_fcntl64 == nullptr ? real_fcntl : real_fcntl64)(fd, command,
                                                                                                   argument);
}
}  // namespace

extern "C" {

int fcntl(int fd, int command, ...) {
  std::va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return any_fcntl("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  std::va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return any_fcntl("fcntl64", fd, command, argument);
}

}  // extern "C"
