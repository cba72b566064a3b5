// The drivers' file operations: what the five character-device drivers do
// with an open, a seek, a transfer and a close, with the faults of the fault
// list applied on the way.
#include "driver/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/faults.h"
#include "core/shelf.h"
#include "core/real.h"
#include "core/state_file.h"

namespace shelfsim {

const char *errno_name(int error) {
  switch (error) {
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

namespace {

const char *name_of(Node node) { return node_name(node).data(); }

const char *mode_name(int access_mode) {
  switch (access_mode) {
    case O_RDONLY: return "O_RDONLY";
    case O_WRONLY: return "O_WRONLY";
    case O_RDWR: return "O_RDWR";
    default: return "O_ACCMODE?";
  }
}

const Fault *fault(const OpenFile &file, FaultKind kind) {
  return shelf().faults().find(file.node, kind, file.access);
}

std::atomic<bool> warned_unbound{false};

// Why the driver refuses a transfer of length from buf, before any device
// sees it (EINVAL for a size past what the node moves, the device's own
// contract; EFAULT for no buffer), or 0. A count the caller meant as
// negative is refused so, as the kernel refuses it. Shorter sizes are the
// devices' business (an EEPROM write that wraps, a register read that
// repeats).
int refused_transfer(const Device &device, const void *buf, std::size_t length, bool is_write,
                     const char **why) {
  static char text[64];
  const std::size_t longest = device.longest_transfer(is_write);
  if (length > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max())) {
    *why = " (a negative count)";
    return EINVAL;
  }
  if (longest != Device::kAnyLength && length > longest) {
    std::snprintf(text, sizeof text, " (the node moves at most %zu %s)", longest,
                  device.counts_words() ? "words" : longest == 1 ? "byte" : "bytes");
    *why = text;
    return EINVAL;
  }
  if (buf == nullptr && length > 0) {
    *why = " (no buffer)";
    return EFAULT;
  }
  return 0;
}

// The caller's memory is looked at before a device touches it, as a kernel's
// copy from or to user space does: a buffer that is there but runs into memory
// the program does not have (or may not write, for a read) fails with EFAULT
// instead of faulting inside the driver. The look is a copy through a memfd
// of the simulator's own, made once per process: the kernel (or the
// emulator, which checks the guest's pages itself) answers EFAULT for what
// cannot be read, and a read back into the buffer puts the same bytes where
// they were, which proves it writable. (A copy of the process's memory into
// itself with process_vm_readv and process_vm_writev does the same, but
// costs twice as much, and qemu-user lacks it.) Under the shelf's lock,
// which every program forked from this one takes too, so the file shared
// with them is written by one at a time.
constexpr std::size_t kProbeChunk = 64 * 1024;

// The part of this thread's stack that is surely there: from the running
// frame up to the end of the mapping that holds it, mapped and writable as
// long as the thread runs on it. A buffer inside it (a caller's local, as
// most transfers of a few bytes read into) needs no look. Found once per
// thread in /proc/self/maps (which the emulator writes for its guest too),
// read without the C library's streams, which would allocate; empty where
// it cannot be read.
struct StackSpan {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool known = false;
};
__attribute__((tls_model("initial-exec"))) thread_local StackSpan t_stack;

std::uintptr_t hex_field(const char *&p, const char *end) {
  std::uintptr_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    v = v * 16 + static_cast<std::uintptr_t>(digit);
  }
  return v;
}

// The writable mapping that holds address, from /proc/self/maps.
StackSpan mapping_of(std::uintptr_t address) {
  StackSpan found;
  found.known = true;
  const int fd = real::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  char buf[1024];
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = real::read(fd, buf + held, sizeof buf - held);
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    for (;;) {
      const char *line = buf + at;
      const char *nl = static_cast<const char *>(std::memchr(line, '\n', held - at));
      if (nl == nullptr) break;
      // "low-high rw-p ..."
      const char *p = line;
      const std::uintptr_t low = hex_field(p, nl);
      std::uintptr_t high = 0;
      if (p < nl && *p == '-') high = hex_field(++p, nl);
      const bool writable = nl - p >= 3 && p[0] == ' ' && p[1] == 'r' && p[2] == 'w';
      if (address >= low && address < high) {
        if (writable) found = {low, high, true};
        real::close(fd);
        return found;
      }
      at = static_cast<std::size_t>(nl + 1 - buf);
    }
    // A line longer than the buffer says nothing of use: dropped.
    if (at == 0) at = held;
    std::memmove(buf, buf + at, held - at);
    held -= at;
  }
  real::close(fd);
  return found;
}

bool on_own_stack(const void *buf, std::size_t room) {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (!t_stack.known) {
    // Found on the thread's own stack only: an alternate signal stack may
    // be memory that is given back.
    stack_t alternate{};
    if (sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_ONSTACK) != 0) return false;
    t_stack = mapping_of(frame);
  }
  // Running on another stack (a signal's), the span says nothing.
  const auto first = reinterpret_cast<std::uintptr_t>(buf);
  return frame >= t_stack.low && frame < t_stack.high && first > frame && first < t_stack.high &&
         room <= t_stack.high - first;
}

bool caller_memory_holds(void *buf, std::size_t room, bool writable) {
  if (room == 0 || buf == nullptr || on_own_stack(buf, room)) return true;
  const int probe = probe_file();
  // Without a file to copy through, the buffer is taken as it comes.
  if (probe < 0) return true;
  const int saved_errno = errno;
  auto *p = static_cast<std::uint8_t *>(buf);
  bool holds = true;
  while (holds && room > 0) {
    const std::size_t chunk = std::min(room, kProbeChunk);
    holds = pwrite(probe, p, chunk, 0) == static_cast<ssize_t>(chunk) &&
            (!writable || pread(probe, p, chunk, 0) == static_cast<ssize_t>(chunk));
    p += chunk;
    room -= chunk;
  }
  errno = saved_errno;
  return holds;
}

long transfer(OpenFile &file, void *buf, std::size_t length, bool is_write, bool *restarted) {
  Shelf &sh = shelf();
  if (restarted != nullptr) *restarted = false;
  const char *name = name_of(file.node);
  const char *verb = is_write ? "write" : "read";
  const auto position = static_cast<unsigned long long>(file.position);
  int error = 0;
  const char *why = "";
  Device &device = sh.device(file.node);
  if (file.access_mode == (is_write ? O_RDONLY : O_WRONLY)) {
    error = EBADF;
  } else if (const int refused = refused_transfer(device, buf, length, is_write, &why); refused != 0) {
    error = refused;
  } else if (!file.buffers_checked &&
             !caller_memory_holds(buf, device.caller_bytes(file.position, length, is_write), !is_write)) {
    error = EFAULT;
    why = " (the buffer runs past the caller's memory)";
  } else if (fault(file, is_write ? FaultKind::kFailWrite : FaultKind::kFailRead) != nullptr) {
    error = EIO;
    why = " (fault)";
  }
  std::size_t asked = length;
  bool cut = false;
  if (const Fault *f = error != 0 ? nullptr : fault(file, is_write ? FaultKind::kShortWrite : FaultKind::kShortRead)) {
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
    moved = is_write ? device.write(file.position, static_cast<const std::uint8_t *>(buf), asked)
                     : device.read(file.position, static_cast<std::uint8_t *>(buf), asked);
    if (moved.result < 0) error = static_cast<int>(-moved.result);
  }
  if (error != 0) {
    sh.trace().line("%s %s @0x%llx %zu -> -1 %s%s", verb, name, position, length,
                    errno_name(error), why);
    return -error;
  }
  // (A trace switched off formats nothing.)
  char bytes[256] = "";
  if (sh.trace().enabled()) format_bytes({static_cast<const std::uint8_t *>(buf), moved.bytes}, bytes, moved.tail);
  Trace::Text text;
  text << verb << ' ' << node_name(file.node) << " @";
  text.hex(position) << ' ';
  text.decimal(static_cast<std::int64_t>(length));
  if (is_write) {
    text << " [" << bytes << "] -> ";
    text.decimal(moved.result) << why;
  } else {
    text << " -> ";
    text.decimal(moved.result) << " [" << bytes << ']' << why;
  }
  sh.trace().put(text);
  file.position += moved.bytes;
  if (sh.take_controller_reset()) {
    // The processor restarts: the shelf's volatile state goes back to its
    // power-on values; the caller takes the program down with it.
    sh.controller_reset();
    if (restarted != nullptr) *restarted = true;
  }
  return moved.result;
}

// Runs one file operation as the driver does: under the shelf's lock, with
// the state files guarded; a state file shrunk under the program makes the
// operation fail with EIO.
template <typename R, typename F>
R serve(F &&operation) {
  Shelf &sh = shelf();
  Shelf::Locked locked(sh);
  R result = -EIO;
  guarded([&] { result = operation(); });
  return result;
}

// The same for the operations that change nothing the other programs on
// the shelf see (a seek moves the caller's own position, a close ends its
// own access): under the process's own lock only, so that the other
// programs go on meanwhile; their lines wait among the program's own, and
// whatever else they write takes the shelf's lock inside it.
template <typename R, typename F>
R serve_alone(F &&operation) {
  Shelf::LocallyLocked locked(shelf());
  R result = -EIO;
  guarded([&] { result = operation(); });
  return result;
}

int open_node(Node node, int flags, OpenFile &file, bool *restarted) {
  Shelf &sh = shelf();
  if (restarted != nullptr) *restarted = false;
  const int access_mode = flags & O_ACCMODE;
  OpenFile opened;
  opened.node = node;
  opened.access_mode = access_mode;
  std::uint32_t n = 0;
  sh.count_open(node, n, opened.access);
  // The power fails before the access reaches the driver; every record the
  // flash accepted before it is done whole.
  if (sh.faults().power_cut(n) != nullptr) {
    Shelf::Locked locked(sh);
    sh.trace().line("power cut at access %u: open %s %s", n, name_of(node), mode_name(access_mode));
    sh.power_cut();
    if (restarted != nullptr) *restarted = true;
    return -EIO;
  }
  int error = 0;
  if (fault(opened, FaultKind::kMissing) != nullptr) {
    error = ENOENT;
  } else if (fault(opened, FaultKind::kFailOpen) != nullptr) {
    error = EIO;
  }
  if (error != 0) {
    sh.trace().line("open %s %s -> -1 %s", name_of(node), mode_name(access_mode), errno_name(error));
    return -error;
  }
  file = opened;
  sh.trace().defer(Trace::Text{} << "open " << node_name(node) << ' ' << mode_name(access_mode));
  return 0;
}

std::int64_t lseek_node(OpenFile &file, std::int64_t offset, int whence) {
  Shelf &sh = shelf();
  const char *name = name_of(file.node);
  int error = 0;
  std::int64_t landed = 0;
  const char *why = "";
  if (whence != SEEK_SET) {
    error = EINVAL;  // the drivers take absolute seeks only
  } else if (offset < 0) {
    error = EINVAL;  // as the kernel refuses a negative position
  } else if (fault(file, FaultKind::kFailSeek) != nullptr) {
    error = EIO;
    why = " (fault)";
  } else if (const Fault *f = fault(file, FaultKind::kSeekTo)) {
    landed = static_cast<std::int64_t>(f->value);
    why = " (fault)";
  } else {
    landed = sh.device(file.node).seek(static_cast<std::uint64_t>(offset));
    if (landed < 0) error = static_cast<int>(-landed);
  }
  if (error != 0) {
    if (whence != SEEK_SET) {
      sh.trace().line("lseek %s 0x%llx whence %d -> -1 %s", name,
                      static_cast<unsigned long long>(offset), whence, errno_name(error));
    } else if (offset < 0) {
      sh.trace().line("lseek %s -0x%llx -> -1 %s", name,
                      static_cast<unsigned long long>(-static_cast<unsigned long long>(offset)),
                      errno_name(error));
    } else {
      sh.trace().line("lseek %s 0x%llx -> -1 %s%s", name, static_cast<unsigned long long>(offset),
                      errno_name(error), why);
    }
    return -error;
  }
  file.position = static_cast<std::uint64_t>(landed);
  Trace::Text text;
  text << "lseek " << node_name(file.node) << ' ';
  text.hex(static_cast<std::uint64_t>(offset)) << " -> ";
  text.hex(static_cast<std::uint64_t>(landed)) << why;
  sh.trace().defer(text);
  return landed;
}

int close_node(OpenFile &file) {
  if (fault(file, FaultKind::kFailClose) != nullptr) {
    shelf().trace().line("close %s -> -1 EIO (fault)", name_of(file.node));
    return -EIO;
  }
  shelf().trace().defer(Trace::Text{} << "close " << node_name(file.node));
  return 0;
}

}  // namespace

int driver_open(Node node, int flags, OpenFile &file, bool *restarted) {
  Shelf &sh = shelf();
  if (restarted != nullptr) *restarted = false;
  if (!sh.bind_from_environment()) {
    if (!warned_unbound.exchange(true)) {
      char text[900];
      const int n = sh.error()[0] != '\0'
                        ? std::snprintf(text, sizeof text, "%s; the device nodes are missing\n", sh.error())
                        : std::snprintf(text, sizeof text,
                                        "shelfsim: no shelf state directory (SHELFSIM_STATE); the "
                                        "device nodes are missing\n");
      if (n > 0) (void)real::write(2, text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
    }
    return -ENOENT;
  }
  return serve_alone<int>([&] { return open_node(node, flags, file, restarted); });
}

void driver_open_failed(Node node, int flags, int error) {
  Shelf &sh = shelf();
  if (!sh.bind_from_environment()) return;
  serve<int>([&] {
    sh.trace().line("open %s %s -> -1 %s", name_of(node), mode_name(flags & O_ACCMODE), errno_name(error));
    return 0;
  });
}

std::int64_t driver_lseek(OpenFile &file, std::int64_t offset, int whence) {
  return serve_alone<std::int64_t>([&] { return lseek_node(file, offset, whence); });
}

long driver_read(OpenFile &file, void *buf, std::size_t length, bool *restarted) {
  if (restarted != nullptr) *restarted = false;
  return serve<long>([&] { return transfer(file, buf, length, false, restarted); });
}

long driver_write(OpenFile &file, const void *buf, std::size_t length, bool *restarted) {
  if (restarted != nullptr) *restarted = false;
  // The device only reads from the buffer of a write.
  return serve<long>([&] { return transfer(file, const_cast<void *>(buf), length, true, restarted); });
}

int driver_close(OpenFile &file) {
  return serve_alone<int>([&] { return close_node(file); });
}

}  // namespace shelfsim
