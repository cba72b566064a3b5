// The shelf: binding it to its state directory, its lock, its access
// counters, the programs that use it and the fault list it writes.
#include "core/shelf.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/real.h"

namespace shelfsim {

namespace {

// Settings file: byte 0 = real sleeps, byte 1 = trace switched off; bytes 8
// to 11 count the controller's restarts, bytes 12 to 15 hold the process
// number of the program whose access restarted it last (both big-endian).
constexpr std::size_t kSettingsBytes = 16;
constexpr std::size_t kRestartCountOffset = 8;
constexpr std::size_t kRestartPidOffset = 12;
// Counters file: the accesses of each node, then those of the whole shelf.
constexpr std::size_t kShelfCounterOffset = 4 * kNodeCount;
constexpr std::size_t kCountersBytes = kShelfCounterOffset + 4;
// Programs file: the trace's length, its generation, then the process
// numbers of the programs using the shelf.
constexpr std::size_t kProgramSlots = 32;
constexpr std::size_t kProgramsBytes = 8 + 4 * kProgramSlots;

void zero(std::span<std::uint8_t> b) { std::fill(b.begin(), b.end(), std::uint8_t{0}); }

std::uint8_t *program_slot(std::span<std::uint8_t> programs, std::size_t n) {
  return programs.data() + 8 + 4 * n;
}

}  // namespace

void Shelf::unbind() {
  if (bound_) leave();
  for (const NodeInfo &info : kNodes) device(info.node).detach();
  counters_.unmap();
  settings_.unmap();
  programs_.unmap();
  trace_.detach();
  faults_ = Faults{};
  if (lock_fd_ >= 0) {
    // Closing the file lets the lock go; the stops held off with it follow.
    real::close(lock_fd_);
    if (lock_depth_ > 0) pthread_sigmask(SIG_SETMASK, &mask_before_lock_, nullptr);
  }
  lock_fd_ = -1;
  lock_depth_ = 0;
  dir_.close();
  bound_ = false;
}

bool Shelf::bind(const char *dir, bool repair) {
  unbind();
  environment_tried_ = true;
  dir_.repair = repair;
  if (!dir_.open(dir)) return false;
  if (repair) dir_.remove_leftovers();
  keep_own(&lock_fd_);
  bool ok = (lock_fd_ = open_plain(dir_, "lock", O_RDWR | O_CREAT)) >= 0 &&
            counters_.map(dir_, "counters", kCountersBytes, zero) &&
            settings_.map(dir_, "settings", kSettingsBytes, zero) &&
            programs_.map(dir_, "programs", kProgramsBytes, zero);
  for (const NodeInfo &info : kNodes) ok = ok && device(info.node).attach(dir_);
  ok = ok && trace_.attach(dir_);
  if (ok) {
    // A faults file that is not one is refused now, not ignored later.
    const int fd = open_plain(dir_, "faults", O_RDONLY);
    if (fd >= 0) real::close(fd);
    ok = dir_.error()[0] == '\0';
  }
  if (!ok) {
    unbind();
    return false;
  }
  trace_.share(programs_.bytes().data(), programs_.bytes().data() + 4, settings_.bytes().data() + 1);
  faults_.load(dir_);
  bound_ = true;
  return true;
}

bool Shelf::bind_from_environment() {
  if (!environment_tried_) {
    environment_tried_ = true;
    const char *dir = std::getenv("SHELFSIM_STATE");
    if (dir != nullptr && dir[0] != '\0') bind(dir);
  }
  return bound_;
}

const char *Shelf::file_named_by(const struct stat64 &st) const {
  if (!bound_) return nullptr;
  for (const char *name : {"trace", "lock", "faults"}) {
    if (dir_.holds(name, st)) return name;
  }
  for (std::size_t n = 0; n < StateFile::kMappedSlots; ++n) {
    const StateFile *file = StateFile::mapped_slot(n);
    if (file != nullptr && dir_.holds(file->name(), st)) return file->name();
  }
  return nullptr;
}

void Shelf::reload_faults() {
  if (bound_) faults_.load(dir_);
}

void Shelf::lock() {
  if (lock_depth_++ > 0 || lock_fd_ < 0) return;
  const int saved_errno = errno;
  // A driver never lets a process stop inside its file operations: the job
  // control stops (Ctrl-Z, a background read or write of the terminal) wait
  // until the lock is let go, so that a program stopped on the shelf never
  // leaves the other programs, the tool and the card's bridge waiting for
  // the lock. Held off from before the lock is taken, so that none lands
  // between taking it and holding them off. SIGSTOP cannot be held off; a
  // program stopped by it inside a call keeps the lock until SIGCONT.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTSTP);
  sigaddset(&stops, SIGTTIN);
  sigaddset(&stops, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &stops, &mask_before_lock_);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (real::fcntl(lock_fd_, F_SETLKW, reinterpret_cast<long>(&whole)) != 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

void Shelf::unlock() {
  if (lock_depth_ == 0 || --lock_depth_ > 0 || lock_fd_ < 0) return;
  const int saved_errno = errno;
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  real::fcntl(lock_fd_, F_SETLK, reinterpret_cast<long>(&whole));
  // A stop that came meanwhile takes effect now, outside the lock.
  pthread_sigmask(SIG_SETMASK, &mask_before_lock_, nullptr);
  errno = saved_errno;
}

namespace {
void leave_at_exit() { Shelf::instance().leave(); }
}  // namespace

// Under the shelf's lock.
void Shelf::join() {
  if (!bound_) return;
  const int pid = static_cast<int>(getpid());
  const auto programs = programs_.bytes();
  // Programs that ended without leaving (killed) leave now.
  for (std::size_t n = 0; n < kProgramSlots; ++n) {
    const auto other = static_cast<pid_t>(load_be32(program_slot(programs, n)));
    if (other != 0 && other != pid && kill(other, 0) != 0 && errno == ESRCH) {
      store_be32(program_slot(programs, n), 0);
    }
  }
  if (joined_pid_ == pid) return;
  // A child of a program that had joined: a program of its own.
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = std::atexit(leave_at_exit) == 0;
  joined_pid_ = pid;
  if (!signed_as_) std::snprintf(prefix_.data(), prefix_.size(), "%s[%d]: ", program_invocation_short_name, pid);
  for (std::size_t n = 0; n < kProgramSlots; ++n) {
    if (load_be32(program_slot(programs, n)) == 0) {
      store_be32(program_slot(programs, n), static_cast<std::uint32_t>(pid));
      return;
    }
  }
  // More programs than slots: lines carry their owner anyway, see line_prefix().
}

void Shelf::leave() {
  if (!bound_ || joined_pid_ == 0 || joined_pid_ != static_cast<int>(getpid())) return;
  Locked locked(*this);
  guarded([&] {
    const auto programs = programs_.bytes();
    for (std::size_t n = 0; n < kProgramSlots; ++n) {
      if (load_be32(program_slot(programs, n)) == static_cast<std::uint32_t>(joined_pid_)) {
        store_be32(program_slot(programs, n), 0);
      }
    }
  });
  joined_pid_ = 0;
}

const char *Shelf::line_prefix() {
  if (!bound_ || joined_pid_ == 0 || joined_pid_ != static_cast<int>(getpid())) return "";
  const char *prefix = "";
  guarded([&] {
    const auto programs = programs_.bytes();
    bool self = false;
    for (std::size_t n = 0; n < kProgramSlots; ++n) {
      const std::uint32_t p = load_be32(program_slot(programs, n));
      if (p == static_cast<std::uint32_t>(joined_pid_)) {
        self = true;
      } else if (p != 0) {
        prefix = prefix_.data();
      }
    }
    if (!self) prefix = prefix_.data();  // the table was full
  });
  return prefix;
}

std::size_t Shelf::fault_text(std::span<char> out) const { return read_fault_file(dir_, out); }

bool Shelf::set_faults(std::span<const std::string_view> lines, std::span<char> error) {
  struct Text {
    char bytes[kFaultTextBytes];
    std::size_t length = 0;
  };
  static Text text;
  text.length = 0;
  if (lines.size() > Faults::kMax) {
    if (!error.empty()) std::snprintf(error.data(), error.size(), "at most %zu faults can be armed", Faults::kMax);
    return false;
  }
  for (std::string_view line : lines) {
    Fault f;
    if (!Faults::parse(line, f, error)) return false;
    if (text.length + line.size() + 1 >= sizeof text.bytes) {
      say(error, "too many faults", line);
      return false;
    }
    std::memcpy(text.bytes + text.length, line.data(), line.size());
    text.length += line.size();
    text.bytes[text.length++] = '\n';
  }
  Locked locked(*this);
  // A program opening a node meanwhile reads the old list or the new one,
  // never half of one.
  auto fill = [](std::span<std::uint8_t> out, void *) {
    std::memcpy(out.data(), text.bytes, out.size());
  };
  dir_.clear_error();
  if (!dir_.publish("faults", text.length, fill, nullptr, true)) {
    say(error, "cannot write the faults", dir_.error());
    return false;
  }
  zero(counters_.bytes());
  faults_.load(dir_);
  return true;
}

bool Shelf::add_fault(std::string_view line, std::span<char> error) {
  // The lines armed so far, blank ones left out, then the new one. One more
  // byte than a fault list can hold tells a list that is too long.
  char text[kFaultTextBytes + 1];
  std::string_view rest(text, fault_text(text));
  std::array<std::string_view, kFaultTextBytes / 2 + 1> lines{};
  std::size_t count = 0;
  while (!rest.empty() && count + 1 < lines.size()) {
    const auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A line written by hand that can never fire is not carried over.
    Fault f;
    if (!l.empty() && Faults::parse(l, f, {})) lines[count++] = l;
  }
  lines[count++] = line;
  return set_faults({lines.data(), count}, error);
}

std::uint32_t Shelf::next_access(Node node) {
  Locked locked(*this);
  std::uint8_t *p = counters_.bytes().data() + 4 * index_of(node);
  const std::uint32_t n = load_be32(p) + 1;
  store_be32(p, n);
  return n;
}

std::uint32_t Shelf::access_count(Node node) {
  Locked locked(*this);
  return load_be32(counters_.bytes().data() + 4 * index_of(node));
}

std::uint32_t Shelf::shelf_access_count() {
  Locked locked(*this);
  return load_be32(counters_.bytes().data() + kShelfCounterOffset);
}

bool Shelf::fault_spent(const Fault &fault) {
  if (fault.at == 0) return false;
  const std::uint32_t made = fault.kind == FaultKind::kPowerCut ? shelf_access_count() : access_count(fault.node);
  return made >= fault.at;
}

std::uint32_t Shelf::next_shelf_access() {
  // Several programs count on this word at once: a compare-and-swap loop on
  // the big-endian value loses no count.
  auto *word = reinterpret_cast<std::uint32_t *>(counters_.bytes().data() + kShelfCounterOffset);
  std::atomic_ref<std::uint32_t> counter(*word);
  std::uint32_t seen = counter.load();
  std::uint32_t n = 0;
  do {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &seen, sizeof bytes);
    n = load_be32(bytes) + 1;
    std::uint32_t next = 0;
    store_be32(bytes, n);
    std::memcpy(&next, bytes, sizeof next);
    if (counter.compare_exchange_weak(seen, next)) break;
  } while (true);
  return n;
}

void Shelf::factory_reset() {
  Locked locked(*this);
  // The process that resets the shelf is no longer one of its programs:
  // a factory-fresh shelf has none but those still running elsewhere, and
  // this process's next node call joins it again.
  leave();
  for (const NodeInfo &info : kNodes) device(info.node).factory_reset();
  set_faults({}, {});
  zero(settings_.bytes());
  trace_.clear();
}

void Shelf::controller_reset() {
  trace_.line("reset controller");
  if (settings_.mapped()) {
    std::uint8_t *const record = settings_.bytes().data();
    store_be32(record + kRestartCountOffset, load_be32(record + kRestartCountOffset) + 1);
    store_be32(record + kRestartPidOffset, static_cast<std::uint32_t>(getpid()));
  }
  for (const NodeInfo &info : kNodes) device(info.node).power_on();
}

Shelf::Restart Shelf::last_restart() {
  Locked locked(*this);
  if (!settings_.mapped()) return {};
  const std::uint8_t *const record = settings_.bytes().data();
  return {load_be32(record + kRestartCountOffset), load_be32(record + kRestartPidOffset)};
}

void Shelf::power_cut() {
  for (const NodeInfo &info : kNodes) device(info.node).power_on();
}

void Shelf::power_on() {
  Locked locked(*this);
  guarded([&] { power_cut(); });
}

void Shelf::sign_as(const char *name, int pid) {
  signed_as_ = true;
  std::snprintf(prefix_.data(), prefix_.size(), "%s[%d]: ", name, pid);
}

bool Shelf::real_sleep() { return settings_.mapped() && settings_.bytes()[0] != 0; }

void Shelf::set_real_sleep(bool on) {
  Locked locked(*this);
  if (settings_.mapped()) settings_.bytes()[0] = on ? 1 : 0;
}

}  // namespace shelfsim
