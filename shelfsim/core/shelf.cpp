// The shelf: binding it to its state directory, its lock, its access
// counters, the programs that use it and the fault list it writes.
#include "core/shelf.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// Lock file: the lock word (the owner's process number, kWaiters set while
// some program sleeps on it) and how often the programs file's table has
// changed, both big-endian; the rest is spare.
constexpr std::size_t kLockBytes = 64;
constexpr std::size_t kTableChangesOffset = 4;
// Slots file: a line of its own for the count of writes of the fault list
// (big-endian; odd while a write is under way), which every open looks at,
// one for the program trimming the trace (its first word spare), then one
// slot per slot of the table of programs (Trace::hold_in).
constexpr std::size_t kSlotsHeaderBytes = 128;
constexpr std::size_t kSlotsTrimmerOffset = 68;
constexpr std::size_t kSlotsBytes = kSlotsHeaderBytes + kProgramSlots * Trace::kHeldSlotBytes;
constexpr std::uint32_t kWaiters = 0x80000000U;
// The longest pause of a waiter's spin between two looks at the lock word.
constexpr int kLongestPause = 8;
// How long a waiter sleeps before it looks whether the owner still lives.
constexpr long kOwnerCheckNs = 20'000'000;
// How often this process looks for programs that ended without leaving:
// at its first open, then every kSweepOpens opens.
constexpr std::uint32_t kSweepOpens = 64;

// A 32-bit word of a state file, as the atomics see it: the same four bytes
// (big-endian) for every program on the shelf, whatever its processor.
std::uint32_t as_word(std::uint32_t value) {
  std::uint8_t b[4];
  store_be32(b, value);
  std::uint32_t w = 0;
  std::memcpy(&w, b, sizeof w);
  return w;
}
std::uint32_t as_value(std::uint32_t word) {
  std::uint8_t b[4];
  std::memcpy(b, &word, sizeof b);
  return load_be32(b);
}

// The threads of this process take the shelf one at a time; per thread,
// how deep it holds the lock and the signal mask to go back to.
pthread_mutex_t g_threads = PTHREAD_MUTEX_INITIALIZER;
// (Initial-exec: the preload library is loaded with the program, and a
// look-up of the thread's block on every call costs more than the call.)
#define SHELFSIM_TLS __attribute__((tls_model("initial-exec"))) thread_local
SHELFSIM_TLS int t_depth = 0;
SHELFSIM_TLS bool t_took = false;
// The depth at which the thread took the shelf's lock (0, or 1 inside a hold
// of the process's own lock), and whether it holds the process's own lock
// alone (lock_local) at depth 1.
SHELFSIM_TLS int t_took_depth = 0;
SHELFSIM_TLS bool t_local = false;
SHELFSIM_TLS sigset_t t_mask_before{};
// Whether this lock holding held the stops off itself (no access of the
// thread's held them already).
SHELFSIM_TLS bool t_masked = false;
// The node accesses this thread has under way (opened, not yet closed), and
// which of the stops were held off before the first of them.
SHELFSIM_TLS int t_accesses = 0;
SHELFSIM_TLS sigset_t t_stops_before{};

sigset_t stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTSTP);
  sigaddset(&stops, SIGTTIN);
  sigaddset(&stops, SIGTTOU);
  return stops;
}

// A fork waits until no other thread of the process is inside a call, so
// that the child never starts with the mutex held by a thread it lacks.
void before_fork() {
  if (t_depth == 0) pthread_mutex_lock(&g_threads);
}
void after_fork() {
  if (t_depth == 0) pthread_mutex_unlock(&g_threads);
}
[[maybe_unused]] const bool g_fork_hooks = pthread_atfork(before_fork, after_fork, after_fork) == 0;

// The kernel's own timespec for the futex call (long, long on every ABI this
// runs on), whatever the C library's time_t.
struct FutexTimeout {
  long seconds;
  long nanoseconds;
};

void futex_wait(std::uint32_t *word, std::uint32_t expected) {
  const FutexTimeout timeout{0, kOwnerCheckNs};
  (void)::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}
void futex_wake_one(std::uint32_t *word) { (void)::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One more on a big-endian counter of a state file, which several programs
// count on at once: a compare-and-swap loop loses no count. Returns the new
// value.
std::uint32_t count_on(std::uint8_t *at) {
  std::atomic_ref<std::uint32_t> counter(*reinterpret_cast<std::uint32_t *>(at));
  std::uint32_t seen = counter.load();
  std::uint32_t n = 0;
  do {
    n = as_value(seen) + 1;
  } while (!counter.compare_exchange_weak(seen, as_word(n)));
  return n;
}

std::uint8_t *program_slot(std::span<std::uint8_t> programs, std::size_t n) {
  return programs.data() + 8 + 4 * n;
}

}  // namespace

void Shelf::unbind() {
  if (bound_) leave();
  prefix_known_ = false;
  programs_counted_ = false;
  // The trace first: the lines it writes out on the way read the settings
  // and the table of programs.
  trace_.detach();
  for (const NodeInfo &info : kNodes) device(info.node).detach();
  counters_.unmap();
  settings_.unmap();
  programs_.unmap();
  pending_.unmap();
  outgoing_.unmap();
  slots_.unmap();
  faults_ = Faults{};
  if (t_took || t_local) {
    // Unbound inside the lock: it goes with the shelf, the stops held off
    // with it follow.
    if (t_took) let_go_shared_lock();
    pthread_mutex_unlock(&g_threads);
    if (t_masked) pthread_sigmask(SIG_SETMASK, &t_mask_before, nullptr);
  }
  t_masked = false;
  t_took = false;
  t_local = false;
  t_took_depth = 0;
  t_depth = 0;
  lock_.unmap();
  dir_.close();
  bound_ = false;
}

bool Shelf::bind(const char *dir, bool repair) {
  const bool ok = bind_to(dir, repair);
  environment_tried_.store(true, std::memory_order_release);
  return ok;
}

bool Shelf::bind_to(const char *dir, bool repair) {
  unbind();
  dir_.repair = repair;
  if (!dir_.open(dir)) return false;
  if (repair) dir_.remove_leftovers();
  bool ok = lock_.map(dir_, "lock", kLockBytes, zero) &&
            counters_.map(dir_, "counters", kCountersBytes, zero) &&
            settings_.map(dir_, "settings", kSettingsBytes, zero) &&
            programs_.map(dir_, "programs", kProgramsBytes, zero) &&
            pending_.map(dir_, "pending", 4 + Trace::kPendingBytes, zero) &&
            outgoing_.map(dir_, "outgoing", Trace::kSecondAt + 4 + Trace::kPendingBytes, zero) &&
            slots_.map(dir_, "slots", kSlotsBytes, zero);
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
  trace_.pend_in(pending_.bytes());
  trace_.hand_in(outgoing_.bytes());
  trace_.hold_in(slots_.bytes().subspan(kSlotsHeaderBytes), slots_.bytes().data() + kSlotsTrimmerOffset);
  faults_seen_ = faults_stamp();
  faults_changes_seen_ = faults_changes();
  faults_.load(dir_);
  // The descriptors the node calls use come with the shelf, not with the
  // first call that needs one.
  prepare_own_files();
  bound_ = true;
  return true;
}

bool Shelf::bind_from_environment() {
  if (!environment_tried_.load(std::memory_order_acquire)) {
    // Threads making their first node calls at once: one binds, the others
    // wait for it and find the shelf bound.
    static std::mutex binding;
    const std::lock_guard<std::mutex> one_at_a_time(binding);
    if (!environment_tried_.load(std::memory_order_acquire)) {
      const char *dir = std::getenv("SHELFSIM_STATE");
      if (dir != nullptr && dir[0] != '\0') bind_to(dir, false);
      environment_tried_.store(true, std::memory_order_release);
    }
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

void Shelf::load_faults_if_changed(const FaultsStamp &now) {
  if (!bound_) return;
  if (now == faults_seen_) return;
  faults_seen_ = now;
  faults_.load(dir_);
}

void Shelf::notice_fault_changes() {
  if (!bound_) return;
  // Odd with no write under way (this process holds the lock): a program
  // ended inside a write.
  if ((faults_changes() & 1) != 0) count_fault_change();
  const std::uint32_t changes = faults_changes();
  if (changes == faults_changes_seen_) return;
  faults_changes_seen_ = changes;
  faults_seen_ = faults_stamp();
  faults_.load(dir_);
}

void Shelf::reload_faults() {
  if (!bound_) return;
  const int saved_errno = errno;
  const FaultsStamp now = faults_stamp();
  errno = saved_errno;
  Locked locked(*this);
  guarded([&] {
    faults_changes_seen_ = faults_changes();
    load_faults_if_changed(now);
  });
}

std::atomic_ref<std::uint32_t> Shelf::faults_changes_word() const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t *>(slots_.bytes().data()));
}

std::uint32_t Shelf::faults_changes() const { return slots_.mapped() ? as_value(faults_changes_word().load()) : 0; }

// Under the lock: one step of a write of the fault list. The word is odd
// while a write is under way, so that an open counting without the lock
// (count_open) sees it.
void Shelf::count_fault_change() {
  if (slots_.mapped()) faults_changes_word().store(as_word(faults_changes() + 1));
}

std::atomic_ref<std::uint32_t> Shelf::counting_mark(std::size_t slot) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t *>(slots_.bytes().data() + kSlotsHeaderBytes + slot * Trace::kHeldSlotBytes +
                                         Trace::kHeldMarkAt));
}

void Shelf::wait_for_counting() {
  if (!slots_.mapped() || !programs_.mapped()) return;
  for (std::size_t n = 0; n < kProgramSlots; ++n) {
    auto mark = counting_mark(n);
    for (int look = 0; mark.load() != 0; ++look) {
      // Two atomic additions: a spin sees them done, unless the program
      // lost its processor meanwhile, or ended inside them.
      if (look < 4096) {
        relax();
        continue;
      }
      const auto pid = static_cast<pid_t>(load_be32(program_slot(programs_.bytes(), n)));
      if (pid == 0 || ended(pid)) {
        mark.store(0);
        break;
      }
      const struct timespec pause = {0, 50'000};
      nanosleep(&pause, nullptr);
    }
  }
}

void Shelf::count_open(Node node, std::uint32_t &shelf_access, std::uint32_t &node_access) {
  if (!t_took && bound_ && joined_pid_ == static_cast<int>(self_pid()) && joined_slot_ != Trace::kNoSlot &&
      opens_ % kSweepOpens != 0 && slots_.mapped()) {
    // Marked before the look at the fault list's word, as a write of the
    // list marks that word before it looks at the marks: either this open
    // sees the write under way and takes the lock, or the write waits until
    // it has counted.
    auto mark = counting_mark(joined_slot_);
    mark.store(as_word(1));
    const std::uint32_t changes = faults_changes();
    if (changes == faults_changes_seen_ && (changes & 1) == 0) {
      shelf_access = next_shelf_access();
      node_access = next_access(node);
      mark.store(0, std::memory_order_release);
      ++opens_;
      return;
    }
    mark.store(0, std::memory_order_release);
  }
  Locked locked(*this);
  join();
  notice_fault_changes();
  shelf_access = next_shelf_access();
  node_access = next_access(node);
}

Shelf::FaultsStamp Shelf::faults_stamp() const {
  struct stat st {};
  if (fstatat(dir_.fd(), "faults", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec), true};
}

void Shelf::lock() {
  // Held already, or nothing to take; inside a hold of the process's own
  // lock only the shelf's is still to be taken.
  if (t_took || !lock_.mapped() || (t_depth > 0 && !t_local)) {
    ++t_depth;
    return;
  }
  const int saved_errno = errno;
  // A driver never lets a process stop inside its file operations: the job
  // control stops (Ctrl-Z, a background read or write of the terminal) wait
  // until the lock is let go, so that a program stopped on the shelf never
  // leaves the other programs, the tool and the card's bridge waiting for
  // the lock. Held off from before the lock is taken, so that none lands
  // between taking it and holding them off. SIGSTOP cannot be held off; a
  // program stopped by it inside a call keeps the lock until SIGCONT.
  // Inside an access of this thread they are held off already.
  t_masked = t_accesses == 0;
  if (t_masked) {
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, &t_mask_before);
  }
  if (t_depth == 0) pthread_mutex_lock(&g_threads);
  t_took = true;
  t_took_depth = t_depth++;
  take_shared_lock();
  trace_.prepare_to_pend();
  errno = saved_errno;
}

void Shelf::unlock() {
  if (t_depth == 0) return;
  --t_depth;
  if (t_took && t_depth == t_took_depth) {
    const int saved_errno = errno;
    t_took = false;
    let_go_shared_lock();
    // Lines handed to this thread under the lock are written now, while the
    // other programs go on; the stops stay held off until they are.
    trace_.write_handed_if_due();
    if (t_depth == 0) pthread_mutex_unlock(&g_threads);
    // A stop that came meanwhile takes effect now, outside the lock.
    if (t_masked) pthread_sigmask(SIG_SETMASK, &t_mask_before, nullptr);
    t_masked = false;
    errno = saved_errno;
  } else if (t_depth == 0 && t_local) {
    t_local = false;
    pthread_mutex_unlock(&g_threads);
  }
  // Let go of every lock: a trim of the trace that this thread's line
  // called for is made now, while the other programs go on.
  if (t_depth == 0) trace_.trim_if_due();
}

void Shelf::lock_local() {
  if (t_depth++ > 0) return;
  const int saved_errno = errno;
  pthread_mutex_lock(&g_threads);
  t_local = true;
  errno = saved_errno;
}

void Shelf::unlock_local() { unlock(); }

void Shelf::begin_access() {
  if (t_accesses++ > 0) return;
  trace_.hold();
  const int saved_errno = errno;
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, &t_stops_before);
  errno = saved_errno;
}

void Shelf::end_access() {
  if (t_accesses == 0) return;
  // The access's lines wait on in the shared lines (Trace::pend_in).
  if (t_accesses == 1) trace_.release();
  if (--t_accesses > 0) return;
  const int saved_errno = errno;
  // Only the stops that were not held off before the access are let
  // through again: whatever else the program changed in its mask meanwhile
  // stays as it made it.
  sigset_t let_through;
  sigemptyset(&let_through);
  for (const int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    if (sigismember(&t_stops_before, stop) == 0) sigaddset(&let_through, stop);
  }
  pthread_sigmask(SIG_UNBLOCK, &let_through, nullptr);
  errno = saved_errno;
}

void Shelf::take_shared_lock() {
  auto *word = reinterpret_cast<std::uint32_t *>(lock_.bytes().data());
  std::atomic_ref<std::uint32_t> lock_word(*word);
  const auto me = static_cast<std::uint32_t>(self_pid());
  std::uint32_t seen = 0;
  if (lock_word.compare_exchange_strong(seen, as_word(me), std::memory_order_acquire)) return;
  // Held by another program for the length of one call: a short spin
  // usually sees it free.
  // Each turn waits a little longer (up to kLongestPause pauses), so that
  // programs waiting together do not all pull at the word at every release.
  int pause = 1;
  for (int spin = 0; spin < 8192; spin += pause) {
    for (int p = 0; p < pause; ++p) relax();
    seen = lock_word.load(std::memory_order_relaxed);
    if (seen == 0 && lock_word.compare_exchange_weak(seen, as_word(me), std::memory_order_acquire)) return;
    if (pause < kLongestPause) pause *= 2;
  }
  // Then sleep on the word. Having slept, a program takes the lock with the
  // waiters' mark set, as others may still sleep on it.
  for (;;) {
    seen = lock_word.load(std::memory_order_relaxed);
    const std::uint32_t value = as_value(seen);
    const std::uint32_t owner = value & ~kWaiters;
    if (seen == 0 || owner == me || ended(static_cast<pid_t>(owner))) {
      // Free, or left behind by a process that ended inside a call (or by
      // this one's number in a child that never let it go).
      if (lock_word.compare_exchange_strong(seen, as_word(me | kWaiters), std::memory_order_acquire)) return;
      continue;
    }
    if ((value & kWaiters) == 0 &&
        !lock_word.compare_exchange_strong(seen, as_word(value | kWaiters), std::memory_order_relaxed)) {
      continue;
    }
    futex_wait(word, as_word(value | kWaiters));
  }
}

void Shelf::let_go_shared_lock() {
  auto *word = reinterpret_cast<std::uint32_t *>(lock_.bytes().data());
  const std::uint32_t was = std::atomic_ref<std::uint32_t>(*word).exchange(0, std::memory_order_release);
  if ((as_value(was) & kWaiters) != 0) futex_wake_one(word);
}

namespace {
void leave_at_exit() { Shelf::instance().leave(); }
}  // namespace

// Under the shelf's lock.
void Shelf::join() {
  if (!bound_) return;
  const int pid = static_cast<int>(self_pid());
  const auto programs = programs_.bytes();
  // Programs that ended without leaving (killed) leave now: looked for as
  // this process joins and every kSweepOpens opens after.
  for (std::size_t n = 0; (joined_pid_ != pid || opens_++ % kSweepOpens == 0) && n < kProgramSlots; ++n) {
    const auto other = static_cast<pid_t>(load_be32(program_slot(programs, n)));
    if (other != 0 && other != pid && kill(other, 0) != 0 && errno == ESRCH) {
      // Its own lines that it left held go out first, signed as its.
      trace_.take_held(n, true);
      store_be32(program_slot(programs, n), 0);
      table_changed();
    }
  }
  if (joined_pid_ == pid) return;
  // A program started by another one on the shelf (forked, spawned) makes
  // its calls after the lines its parent holds: those go first.
  const auto parent = static_cast<std::uint32_t>(getppid());
  for (std::size_t n = 0; n < kProgramSlots; ++n) {
    if (load_be32(program_slot(programs, n)) == parent) trace_.take_held(n, false);
  }
  prefix_known_ = false;
  opens_ = 1;
  // A child of a program that had joined: a program of its own.
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = std::atexit(leave_at_exit) == 0;
  joined_pid_ = pid;
  joined_slot_ = Trace::kNoSlot;
  if (!signed_as_) std::snprintf(prefix_.data(), prefix_.size(), "%s[%d]: ", program_invocation_short_name, pid);
  for (std::size_t n = 0; n < kProgramSlots; ++n) {
    if (load_be32(program_slot(programs, n)) == 0) {
      store_be32(program_slot(programs, n), static_cast<std::uint32_t>(pid));
      table_changed();
      trace_.hold_own(n, pid, prefix_.data());
      if (slots_.mapped()) counting_mark(n).store(0);
      joined_slot_ = n;
      return;
    }
  }
  // More programs than slots: lines carry their owner anyway, see line_prefix().
}

void Shelf::leave() {
  // A program that leaves (its exit, a restart of the controller, a power
  // cut, inside an access or not) writes out the lines it left waiting.
  trace_.release();
  trace_.flush_own();
  if (!bound_ || joined_pid_ == 0 || joined_pid_ != static_cast<int>(self_pid())) return;
  Locked locked(*this);
  guarded([&] {
    const auto programs = programs_.bytes();
    for (std::size_t n = 0; n < kProgramSlots; ++n) {
      if (load_be32(program_slot(programs, n)) == static_cast<std::uint32_t>(joined_pid_)) {
        trace_.take_held(n, true);
        store_be32(program_slot(programs, n), 0);
        table_changed();
      }
    }
  });
  joined_pid_ = 0;
  joined_slot_ = Trace::kNoSlot;
  prefix_known_ = false;
}

// Under the shelf's lock.
bool Shelf::slot_signed(std::size_t slot) {
  if (!programs_.mapped() || slot >= kProgramSlots) return true;
  const auto programs = programs_.bytes();
  // Signed while another program uses the shelf, as line_prefix() signs.
  // The programs are counted again only when the table has changed.
  const std::uint32_t changes = table_changes();
  if (!programs_counted_ || changes != programs_counted_at_) {
    programs_in_table_ = 0;
    for (std::size_t n = 0; n < kProgramSlots; ++n) programs_in_table_ += load_be32(program_slot(programs, n)) != 0;
    programs_counted_at_ = changes;
    programs_counted_ = true;
  }
  const bool there = load_be32(program_slot(programs, slot)) != 0;
  return programs_in_table_ > (there ? 1U : 0U);
}

// Under the shelf's lock.
std::uint32_t Shelf::table_changes() const {
  return lock_.mapped() ? load_be32(lock_.bytes().data() + kTableChangesOffset) : 0;
}
void Shelf::table_changed() {
  if (lock_.mapped()) store_be32(lock_.bytes().data() + kTableChangesOffset, table_changes() + 1);
  prefix_known_ = false;
  programs_counted_ = false;
}

const char *Shelf::line_prefix() {
  if (!bound_ || joined_pid_ == 0 || joined_pid_ != static_cast<int>(self_pid())) return "";
  // The programs on the shelf change only under its lock, and each change
  // counts in the lock file: while this thread holds the lock, a prefix
  // found since the last change holds.
  const std::uint32_t changes = table_changes();
  if (t_took && prefix_known_ && changes == prefix_changes_) return prefix_is_signed_ ? prefix_.data() : "";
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
  prefix_known_ = t_took;
  prefix_changes_ = changes;
  prefix_is_signed_ = prefix[0] != '\0';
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
  // Opens already counting finish under the old list; the others wait.
  if ((faults_changes() & 1) == 0) count_fault_change();
  wait_for_counting();
  // A program opening a node meanwhile reads the old list or the new one,
  // never half of one.
  auto fill = [](std::span<std::uint8_t> out, void *) {
    std::memcpy(out.data(), text.bytes, out.size());
  };
  dir_.clear_error();
  if (!dir_.publish("faults", text.length, fill, nullptr, true)) {
    say(error, "cannot write the faults", dir_.error());
    count_fault_change();
    faults_changes_seen_ = faults_changes();
    return false;
  }
  zero(counters_.bytes());
  // Every program on the shelf reads the list again at its next open.
  count_fault_change();
  faults_changes_seen_ = faults_changes();
  faults_seen_ = faults_stamp();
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

std::uint32_t Shelf::next_access(Node node) { return count_on(counters_.bytes().data() + 4 * index_of(node)); }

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

std::uint32_t Shelf::next_shelf_access() { return count_on(counters_.bytes().data() + kShelfCounterOffset); }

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
  prefix_known_ = false;
  std::snprintf(prefix_.data(), prefix_.size(), "%s[%d]: ", name, pid);
}

bool Shelf::real_sleep() { return settings_.mapped() && settings_.bytes()[0] != 0; }

void Shelf::set_real_sleep(bool on) {
  Locked locked(*this);
  if (settings_.mapped()) settings_.bytes()[0] = on ? 1 : 0;
}

}  // namespace shelfsim
