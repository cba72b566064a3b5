// Stack probe: how deep the stack of a program on the simulated shelf goes,
// leaving out what the shelf itself uses while it serves a node call.
//
// Preloaded ahead of the shelf's library, the probe paints 64 KiB of the
// stack below its constructor with a pattern. Every call that can reach the
// shelf (open, lseek, read, write, close and their variants, sleep) passes
// through here: the probe first notes the deepest painted word that the
// program has overwritten so far, hands the call on, and afterwards paints
// again everything below its own frame that the shelf touched. What remains
// marked is the program's own use of the stack, the C library's included.
// At exit (or at _exit, which the shelf calls when the program resets the
// controller) the deepest mark, counted from where the stack started at
// process entry, is appended in bytes to the file named by $BENCH_STACK_OUT.
//
// The figure is an upper bound: it includes the probe's own small frame and
// the 128 bytes below it that are never painted again, where a real C
// library's system call wrapper would stand.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" void *__libc_stack_end;  // the stack pointer at process entry

namespace {

constexpr std::uintptr_t kPattern = static_cast<std::uintptr_t>(0x5a5a5a5a5a5a5a5aULL);
constexpr std::size_t kPaintedBytes = 64 * 1024;
constexpr std::uintptr_t kKeptBelowFrame = 128;  // the red zone, and what the caller may still use

std::uintptr_t *g_low = nullptr;  // lowest painted word
std::uintptr_t *g_high = nullptr;  // one past the highest
std::uintptr_t *g_deepest = nullptr;  // deepest word the program overwrote

__attribute__((always_inline)) inline std::uintptr_t stack_pointer() {
  std::uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__mips__)
  asm volatile("move %0, $sp" : "=r"(sp));
#else
  volatile char here = 0;
  sp = reinterpret_cast<std::uintptr_t>(&here);
#endif
  return sp;
}

// The painted region from the bottom up, up to the first overwritten word.
__attribute__((always_inline)) inline std::uintptr_t *first_mark() {
  volatile std::uintptr_t *p = g_low;
  while (p < g_high && *p == kPattern) ++p;
  return const_cast<std::uintptr_t *>(p);
}

__attribute__((always_inline)) inline void paint(std::uintptr_t *from, std::uintptr_t *to) {
  for (volatile std::uintptr_t *p = from; p < to; ++p) *p = kPattern;
}

// Everything below the caller's frame, down to the painted region's bottom.
__attribute__((always_inline)) inline std::uintptr_t *below_frame() {
  std::uintptr_t top = (stack_pointer() - kKeptBelowFrame) & ~(sizeof(std::uintptr_t) - 1);
  auto *p = reinterpret_cast<std::uintptr_t *>(top);
  return p < g_high ? p : g_high;
}

__attribute__((always_inline)) inline void before_call() {
  if (g_low == nullptr) return;
  std::uintptr_t *mark = first_mark();
  if (mark < g_deepest) g_deepest = mark;
}

__attribute__((always_inline)) inline void after_call() {
  if (g_low == nullptr) return;
  std::uintptr_t *top = below_frame();
  std::uintptr_t *mark = first_mark();
  if (mark < top) paint(mark, top);
}

// The next definitions, the shelf's, looked up before painting starts.
template <typename F>
F next(const char *symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

using open_fn = int (*)(const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat_fn = int (*)(int, const char *, int, ...);
using openat2_fn = int (*)(int, const char *, int);
using lseek_fn = off_t (*)(int, off_t, int);
using lseek64_fn = off64_t (*)(int, off64_t, int);
using read_fn = ssize_t (*)(int, void *, size_t);
using read_chk_fn = ssize_t (*)(int, void *, size_t, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using sleep_fn = unsigned (*)(unsigned);
using exit_fn = void (*)(int);

struct {
  open_fn open, open64;
  open2_fn open_2, open64_2;
  openat_fn openat, openat64;
  openat2_fn openat_2, openat64_2;
  lseek_fn lseek;
  lseek64_fn lseek64;
  read_fn read;
  read_chk_fn read_chk;
  write_fn write;
  close_fn close;
  sleep_fn sleep;
  exit_fn exit;
} g_next;

__attribute__((constructor)) void start_probe() {
  g_next.open = next<open_fn>("open");
  g_next.open64 = next<open_fn>("open64");
  g_next.open_2 = next<open2_fn>("__open_2");
  g_next.open64_2 = next<open2_fn>("__open64_2");
  g_next.openat = next<openat_fn>("openat");
  g_next.openat64 = next<openat_fn>("openat64");
  g_next.openat_2 = next<openat2_fn>("__openat_2");
  g_next.openat64_2 = next<openat2_fn>("__openat64_2");
  g_next.lseek = next<lseek_fn>("lseek");
  g_next.lseek64 = next<lseek64_fn>("lseek64");
  g_next.read = next<read_fn>("read");
  g_next.read_chk = next<read_chk_fn>("__read_chk");
  g_next.write = next<write_fn>("write");
  g_next.close = next<close_fn>("close");
  g_next.sleep = next<sleep_fn>("sleep");
  g_next.exit = next<exit_fn>("_exit");

  const std::uintptr_t top = (stack_pointer() - kKeptBelowFrame) & ~(sizeof(std::uintptr_t) - 1);
  g_high = reinterpret_cast<std::uintptr_t *>(top);
  g_low = g_high - kPaintedBytes / sizeof(std::uintptr_t);
  // Downwards from the top, so that the stack grows into the region page by
  // page.
  for (volatile std::uintptr_t *p = g_high; p-- > g_low;) *p = kPattern;
  g_deepest = g_high;
}

void report() {
  static bool reported = false;
  const char *out = std::getenv("BENCH_STACK_OUT");
  if (reported || out == nullptr || g_low == nullptr) return;
  reported = true;
  const auto start = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  const auto deepest = reinterpret_cast<std::uintptr_t>(g_deepest);
  char line[64];
  // At the bottom of the region the program may have gone deeper still.
  const int n = std::snprintf(line, sizeof line, "%s%lu\n", g_deepest == g_low ? ">=" : "",
                              static_cast<unsigned long>(start - deepest));
  const int fd = g_next.open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || n <= 0) return;
  (void)g_next.write(fd, line, static_cast<std::size_t>(n));
  g_next.close(fd);
}

__attribute__((destructor)) void finish_probe() {
  before_call();
  report();
}

mode_t mode_argument(int flags, std::va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
  return 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  before_call();
  const int r = g_next.open(path, flags, mode);
  after_call();
  return r;
}

int open64(const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  before_call();
  const int r = g_next.open64(path, flags, mode);
  after_call();
  return r;
}

int __open_2(const char *path, int flags) {
  before_call();
  const int r = g_next.open_2(path, flags);
  after_call();
  return r;
}

int __open64_2(const char *path, int flags) {
  before_call();
  const int r = g_next.open64_2(path, flags);
  after_call();
  return r;
}

int openat(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  before_call();
  const int r = g_next.openat(dirfd, path, flags, mode);
  after_call();
  return r;
}

int openat64(int dirfd, const char *path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  before_call();
  const int r = g_next.openat64(dirfd, path, flags, mode);
  after_call();
  return r;
}

int __openat_2(int dirfd, const char *path, int flags) {
  before_call();
  const int r = g_next.openat_2(dirfd, path, flags);
  after_call();
  return r;
}

int __openat64_2(int dirfd, const char *path, int flags) {
  before_call();
  const int r = g_next.openat64_2(dirfd, path, flags);
  after_call();
  return r;
}

off_t lseek(int fd, off_t offset, int whence) __THROW {
  before_call();
  const off_t r = g_next.lseek(fd, offset, whence);
  after_call();
  return r;
}

off64_t lseek64(int fd, off64_t offset, int whence) __THROW {
  before_call();
  const off64_t r = g_next.lseek64(fd, offset, whence);
  after_call();
  return r;
}

ssize_t read(int fd, void *buf, size_t n) {
  before_call();
  const ssize_t r = g_next.read(fd, buf, n);
  after_call();
  return r;
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  before_call();
  const ssize_t r = g_next.read_chk(fd, buf, n, buflen);
  after_call();
  return r;
}

ssize_t write(int fd, const void *buf, size_t n) {
  before_call();
  const ssize_t r = g_next.write(fd, buf, n);
  after_call();
  return r;
}

int close(int fd) {
  before_call();
  const int r = g_next.close(fd);
  after_call();
  return r;
}

unsigned sleep(unsigned seconds) {
  before_call();
  const unsigned r = g_next.sleep(seconds);
  after_call();
  return r;
}

// A controller reset ends the program inside the node call that caused it,
// without exit handlers. The program's own stack was last looked at as that
// call began; what lies below now is the shelf's.
void _exit(int status) {
  report();
  g_next.exit(status);
  __builtin_unreachable();
}

}  // extern "C"
