// The trace: its lines written whole under the shelf's lock, and trimmed to
// its newest lines once it grows past its limit.
#include "core/trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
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
#include <string_view>

#include "core/bytes.h"
#include "core/real.h"
#include "core/state_file.h"

namespace shelfsim {

namespace {

// Whether the calling thread is inside an access (see Trace::hold).
// Initial-exec, as the shelf's other per-thread words: the preload library
// comes with the program.
__attribute__((tls_model("initial-exec"))) thread_local bool t_holding = false;
// Whether this process has left lines waiting in the shared lines since it
// last wrote them out.
std::atomic<bool> g_left_waiting{false};
// Whether the calling thread has had waiting lines handed over to it under
// the lock, to write once it lets go (see Trace::hand_in).
__attribute__((tls_model("initial-exec"))) thread_local bool t_handed = false;

// The word of the second buffer's file (Trace::hand_in): whether the buffer
// that does not fill waits to be written, whether its writer has begun, which
// buffer fills, and the writer's process number.
constexpr std::uint32_t kHanded = 0x80000000U;
constexpr std::uint32_t kBegun = 0x40000000U;
constexpr std::uint32_t kFillsSecond = 0x20000000U;
constexpr std::uint32_t kWriterMask = 0x1fffffffU;

// A slot of the held lines: the count of bytes held, the shelf's word, the
// prefix, the lines.
constexpr std::size_t kHeldPrefixAt = Trace::kHeldMarkAt + 4;
constexpr std::size_t kHeldPrefixBytes = 48;
constexpr std::size_t kHeldLinesAt = kHeldPrefixAt + kHeldPrefixBytes;
constexpr std::size_t kHeldLineBytes = Trace::kHeldSlotBytes - kHeldLinesAt;

// The count word of a slot, as the atomics see it: big-endian for every
// program on the shelf, whatever its processor.
std::atomic_ref<std::uint32_t> held_count(std::uint8_t *slot) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t *>(slot));
}

// A write may take only part of the bytes, so the rest goes out in further rounds. An interrupted
// write is tried again; any other error, or a write of 0 bytes, gives up with part of the text
// possibly written.
bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = real::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Detaching first also forgets the shared words, so share() has to come after attach(). If the
// open fails, the trace stays detached and vline() drops its lines.
bool Trace::attach(StateDir &dir) {
  detach();
  fd_ = open_plain(dir, "trace", O_WRONLY | O_APPEND | O_CREAT);
  if (fd_ < 0) return false;
  keep_own(&fd_);
  dir_ = &dir;
  return true;
}

// Keeps the pointers, not the values, so the words must stay mapped until detach(). Taking the
// current generation here means the file just opened counts as the current one.
void Trace::share(std::uint8_t *length, std::uint8_t *generation, std::uint8_t *off) {
  length_ = length;
  generation_word_ = generation;
  generation_ = load_be32(generation_word_);
  off_ = off;
}

void Trace::pend_in(std::span<std::uint8_t> pending) { pending_ = pending; }

// Under the lock, just taken: the shared lines' next bytes were last written
// or read on another processor. Asked for now, they come while the call
// does its work, rather than when its line is put at the end of it.
void Trace::prepare_to_pend() const {
  if (pending_.size() < 4 + kPendingBytes || !enabled()) return;
  const std::span<std::uint8_t> buffer = filling();
  const std::size_t have = std::min<std::size_t>(load_be32(buffer.data()), kPendingBytes);
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kAhead = 5 * kLine;  // about an access's four lines, signed
  const std::uint8_t *const end = buffer.data() + 4 + kPendingBytes;
  for (const std::uint8_t *at = buffer.data() + 4 + have; at < end && at < buffer.data() + 4 + have + kAhead;
       at += kLine) {
    __builtin_prefetch(at, 1);
  }
}

void Trace::hand_in(std::span<std::uint8_t> second) {
  if (second.size() < kSecondAt + 4 + kPendingBytes) {
    hand_word_ = nullptr;
    second_ = {};
    return;
  }
  hand_word_ = second.data();
  second_ = second.subspan(kSecondAt, 4 + kPendingBytes);
}

std::uint32_t Trace::hand_state() const {
  return hand_word_ == nullptr ? 0 : ntohl(held_count(hand_word_).load(std::memory_order_acquire));
}

void Trace::set_hand_state(std::uint32_t state) {
  held_count(hand_word_).store(htonl(state), std::memory_order_release);
}

std::span<std::uint8_t> Trace::filling() const { return (hand_state() & kFillsSecond) != 0 ? second_ : pending_; }

std::span<std::uint8_t> Trace::handed() const { return (hand_state() & kFillsSecond) != 0 ? pending_ : second_; }

void Trace::hold_in(std::span<std::uint8_t> held, std::uint8_t *trimmer) {
  held_ = held;
  trimmer_ = trimmer;
  own_slot_ = kNoSlot;
}

void Trace::hold_own(std::size_t slot, int pid, const char *prefix) {
  if (held_.size() < (slot + 1) * kHeldSlotBytes) return;
  // Those of the parent of a fork, then those of a program that ended.
  if (own_slot_ != kNoSlot && own_slot_ != slot) take_held(own_slot_, false);
  take_held(slot, false);
  char *const to = reinterpret_cast<char *>(held_.data() + slot * kHeldSlotBytes + kHeldPrefixAt);
  std::memset(to, 0, kHeldPrefixBytes);
  std::memcpy(to, prefix, strnlen(prefix, kHeldPrefixBytes - 1));
  own_slot_ = slot;
  own_pid_ = pid;
}

// Under the shelf's lock, guarded.
void Trace::take_held(std::size_t slot, bool done) {
  if (held_.size() < (slot + 1) * kHeldSlotBytes) return;
  std::uint8_t *const at = held_.data() + slot * kHeldSlotBytes;
  const auto count = held_count(at);
  char lines[kHeldLineBytes];
  std::size_t n = 0;
  // Copied first, emptied after: the owner adds its lines past the count
  // it saw, and a count that moved meanwhile is taken again.
  for (std::uint32_t seen = count.load(std::memory_order_acquire);;) {
    n = std::min<std::size_t>(ntohl(seen), kHeldLineBytes);
    if (n == 0) break;
    std::memcpy(lines, at + kHeldLinesAt, n);
    if (count.compare_exchange_weak(seen, 0, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  if (n > 0 && enabled()) {
    const char *prefix = "";
    std::size_t prefix_length = 0;
    if (owner_.slot_signed(slot)) {
      prefix = reinterpret_cast<const char *>(at + kHeldPrefixAt);
      prefix_length = strnlen(prefix, kHeldPrefixBytes - 1);
    }
    for (std::size_t from = 0; from < n;) {
      const char *const line = lines + from;
      const char *nl = static_cast<const char *>(std::memchr(line, '\n', n - from));
      std::size_t length = nl != nullptr ? static_cast<std::size_t>(nl - line) + 1 : n - from;
      if (nl == nullptr) lines[n - 1] = '\n';  // a line cut short: ended as a line
      pend(prefix, prefix_length, line, length);
      from += length;
    }
  }
  if (done) {
    std::memset(at + kHeldPrefixAt, 0, kHeldPrefixBytes);
    if (slot == own_slot_) own_slot_ = kNoSlot;
  }
}

// Under the shelf's lock, guarded.
void Trace::take_all_held() {
  for (std::size_t slot = 0; (slot + 1) * kHeldSlotBytes <= held_.size(); ++slot) {
    if (held_count(held_.data() + slot * kHeldSlotBytes).load(std::memory_order_acquire) != 0) take_held(slot, false);
  }
}

void Trace::defer(const Text &line) {
  if (fd_ < 0) return;
  if (t_holding && own_slot_ != kNoSlot && own_pid_ == self_pid() && pending_.size() >= 4 + kPendingBytes &&
      enabled()) {
    bool held = false;
    guarded([&] {
      std::uint8_t *const at = held_.data() + own_slot_ * kHeldSlotBytes;
      const auto count = held_count(at);
      const std::size_t n = line.length_ + 1;
      for (std::uint32_t seen = count.load(std::memory_order_acquire);;) {
        const std::size_t have = ntohl(seen);
        if (have > kHeldLineBytes || n > kHeldLineBytes - have) return;
        std::memcpy(at + kHeldLinesAt + have, line.body_, line.length_);
        at[kHeldLinesAt + have + line.length_] = '\n';
        if (count.compare_exchange_weak(seen, htonl(static_cast<std::uint32_t>(have + n)), std::memory_order_release,
                                        std::memory_order_acquire)) {
          held = true;
          return;
        }
      }
    });
    if (held) {
      g_left_waiting.store(true, std::memory_order_relaxed);
      return;
    }
  }
  put(line);
}

void Trace::detach() {
  flush();
  pending_ = {};
  second_ = {};
  hand_word_ = nullptr;
  held_ = {};
  trimmer_ = nullptr;
  own_slot_ = kNoSlot;
  if (fd_ >= 0) real::close(fd_);
  fd_ = -1;
  dir_ = nullptr;
  length_ = generation_word_ = off_ = nullptr;
}

// Read without the lock: a switch made meanwhile takes effect at the next
// call, as if it had come after this one.
bool Trace::enabled() const {
  return off_ == nullptr || std::atomic_ref<std::uint8_t>(*off_).load(std::memory_order_relaxed) == 0;
}

void Trace::set_enabled(bool on) {
  // The lines of calls made before it is switched off are kept.
  flush();
  Locked locked(owner_);
  if (off_ != nullptr) *off_ = on ? 0 : 1;
}

void Trace::clear() {
  if (dir_ == nullptr) return;
  Locked locked(owner_);
  // A write of handed lines under way ends before the file is emptied.
  guarded([&] { settle_handed(); });
  const int fd = dir_->open_file("trace", O_WRONLY | O_TRUNC | O_CREAT | O_NONBLOCK);
  if (fd >= 0) real::close(fd);
  if (length_ != nullptr) store_be32(length_, 0);
  // Lines of calls before the clear go with it.
  guarded([&] {
    if (!pending_.empty()) store_be32(pending_.data(), 0);
    if (!second_.empty()) store_be32(second_.data(), 0);
    for (std::size_t slot = 0; (slot + 1) * kHeldSlotBytes <= held_.size(); ++slot) {
      held_count(held_.data() + slot * kHeldSlotBytes).store(0, std::memory_order_release);
    }
    // A trim under way has nothing left to keep.
    if (trimmer_ != nullptr) store_be32(trimmer_, 0);
  });
}

void Trace::line(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vline(format, args);
  va_end(args);
}

void Trace::vline(const char *format, std::va_list args) {
  if (fd_ < 0) return;
  const int saved_errno = errno;
  char body[1024];
  const int n = std::vsnprintf(body, sizeof body, format, args);
  errno = saved_errno;
  if (n < 0) return;
  Text line;
  line << std::string_view(body, std::min(static_cast<std::size_t>(n), Text::kMax));
  put(line);
}

Trace::Text &Trace::Text::digits(const char *reversed, std::size_t n) {
  if (kMax - length_ < n) {
    while (n > 0 && length_ < kMax) body_[length_++] = reversed[--n];
    return *this;
  }
  char *to = body_ + length_;
  length_ += n;
  while (n > 0) *to++ = reversed[--n];
  return *this;
}

Trace::Text &Trace::Text::hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Reversed: the digits from the least significant on, then "0x".
  char reversed[18];
  std::size_t n = 0;
  do {
    reversed[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  reversed[n++] = 'x';
  reversed[n++] = '0';
  return digits(reversed, n);
}

Trace::Text &Trace::Text::decimal(std::int64_t v) {
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char reversed[21];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) reversed[n++] = '-';
  return digits(reversed, n);
}

void Trace::put(const Text &line) {
  // A trace switched off takes no line, and so no lock: a call that would
  // only have written a line (an open, a seek, a close) goes on without it.
  if (fd_ < 0 || !enabled()) return;
  const int saved_errno = errno;
  char text[1100];
  const char *prefix = owner_.line_prefix();
  const std::size_t prefix_length = std::strlen(prefix);
  std::memcpy(text, prefix, prefix_length);
  std::memcpy(text + prefix_length, line.body_, line.length_);
  std::size_t len = prefix_length + line.length_;
  text[len++] = '\n';
  emit(text, len);
  errno = saved_errno;
}

// A whole line, after those waiting: it waits with them while this thread
// is inside an access, else they are written out with it.
void Trace::emit(const char *text, std::size_t length) {
  Locked locked(owner_);
  guarded([&] {
    if (pending_.size() < 4 + kPendingBytes) {
      write_line(text, length);
      return;
    }
    if (!enabled()) return;
    // This program's own lines held so far come before it, and in a child
    // not yet on the shelf on its own those its parent held before the
    // fork. The other programs' join at their own next locked lines: they
    // are of calls that change nothing this line can show, and taking them
    // here would pull every other program's slot through this processor's
    // cache on every locked call.
    if (own_slot_ != kNoSlot) take_held(own_slot_, false);
    pend("", 0, text, length);
    if (!t_holding) {
      write_pending();
    } else {
      g_left_waiting.store(true, std::memory_order_relaxed);
    }
  });
}

// Under the shelf's lock, guarded: a line, signed with prefix, after those
// waiting. (Lines are held only where the shared lines are: see defer.)
void Trace::pend(const char *prefix, std::size_t prefix_length, const char *text, std::size_t length) {
  const std::size_t n = prefix_length + length;
  if (pending_.size() < 4 + kPendingBytes || n > kPendingBytes) return;
  std::span<std::uint8_t> buffer = filling();
  std::size_t have = std::min<std::size_t>(load_be32(buffer.data()), kPendingBytes);
  if (have + n > kPendingBytes) {
    write_pending();
    buffer = filling();
    have = 0;
  }
  std::uint8_t *const waiting = buffer.data() + 4;
  std::memcpy(waiting + have, prefix, prefix_length);
  std::memcpy(waiting + have + prefix_length, text, length);
  store_be32(buffer.data(), static_cast<std::uint32_t>(have + n));
}

// Under the shelf's lock, guarded: the lines waiting go to the trace. With
// the second buffer they are handed over to this thread, which writes them
// once it has let go of the lock (write_handed), while the other programs go
// on filling the other buffer.
void Trace::write_pending() {
  const std::span<std::uint8_t> buffer = filling();
  const std::size_t have = std::min<std::size_t>(load_be32(buffer.data()), kPendingBytes);
  if (have == 0) return;
  if (hand_word_ == nullptr) {
    // Emptied first: a program killed inside the write leaves no line to
    // be written twice.
    store_be32(buffer.data(), 0);
    write_line(reinterpret_cast<const char *>(buffer.data() + 4), have);
    return;
  }
  // The other buffer is empty once the lines handed over before are written.
  settle_handed();
  // One store hands this buffer over and makes the other the one that fills.
  const std::uint32_t fills_now = (hand_state() & kFillsSecond) ^ kFillsSecond;
  set_hand_state(kHanded | fills_now | (static_cast<std::uint32_t>(self_pid()) & kWriterMask));
  t_handed = true;
}

// Under the shelf's lock, guarded: no lines wait to be written outside it.
// A write not yet begun (its writer may not even be running: a busy machine
// has descheduled it) is taken over and made now; one begun is waited for,
// unless its writer has ended inside it: it has written what it could, and
// the rest is dropped, as no line may be written twice.
void Trace::settle_handed() {
  if (hand_word_ == nullptr) return;
  const auto me = static_cast<std::uint32_t>(self_pid()) & kWriterMask;
  for (unsigned turn = 1;; ++turn) {
    const std::uint32_t state = hand_state();
    if ((state & kHanded) == 0) return;
    if ((state & kBegun) == 0) {
      if ((state & kWriterMask) == me) t_handed = false;
      if (begin_handed(state, me)) finish_handed(state);
      continue;
    }
    // (Begun under this process's number but not by this thread: the image
    // that an exec replaced, as no other thread of the process writes while
    // this one holds the lock.)
    const std::uint32_t writer = state & kWriterMask;
    if (writer == me || (turn % 256 == 0 && (writer == 0 || ended(static_cast<pid_t>(writer))))) {
      store_be32(handed().data(), 0);
      set_hand_state(state & kFillsSecond);
      return;
    }
    sched_yield();
  }
}

// Marks the write of the lines handed over (in state) begun, by me: false
// when another has begun it meanwhile.
bool Trace::begin_handed(std::uint32_t state, std::uint32_t me) {
  auto seen = htonl(state);
  return held_count(hand_word_)
      .compare_exchange_strong(seen, htonl((state & ~kWriterMask) | kBegun | me), std::memory_order_acq_rel);
}

// The write begun: the handed lines written, the buffer emptied and free again.
void Trace::finish_handed(std::uint32_t state) {
  const std::span<std::uint8_t> buffer = handed();
  const std::size_t have = std::min<std::size_t>(load_be32(buffer.data()), kPendingBytes);
  if (have > 0) write_line(reinterpret_cast<const char *>(buffer.data() + 4), have);
  store_be32(buffer.data(), 0);
  set_hand_state(state & kFillsSecond);
}

// The lines handed to this thread, written once it has let go of the lock,
// unless the holder of the lock has taken the write over meanwhile. Guarded.
void Trace::write_handed() {
  t_handed = false;
  const std::uint32_t state = hand_state();
  const auto me = static_cast<std::uint32_t>(self_pid()) & kWriterMask;
  if ((state & (kHanded | kBegun)) != kHanded || (state & kWriterMask) != me) return;
  if (begin_handed(state, me)) finish_handed(state);
}

void Trace::write_handed_if_due() {
  if (!t_handed) return;
  const int saved_errno = errno;
  guarded([&] { write_handed(); });
  errno = saved_errno;
}

void Trace::hold() { t_holding = true; }

void Trace::release() { t_holding = false; }

void Trace::flush() {
  if (pending_.size() < 4 + kPendingBytes || fd_ < 0) return;
  const int saved_errno = errno;
  g_left_waiting.store(false, std::memory_order_relaxed);
  Locked locked(owner_);
  guarded([&] {
    take_all_held();
    write_pending();
    // This thread's own too: the trace holds every line once flush returns.
    settle_handed();
  });
  errno = saved_errno;
}

void Trace::flush_own() {
  if (g_left_waiting.load(std::memory_order_relaxed)) flush();
}

// Under the shelf's lock.
void Trace::write_line(const char *text, std::size_t length) {
  if (!enabled()) return;
  if (generation_word_ != nullptr && load_be32(generation_word_) != generation_) {
    // Another program trimmed the trace: this one's descriptor holds the
    // old file.
    const int fd = dir_->open_file("trace", O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
    if (fd >= 0) {
      real::close(fd_);
      fd_ = fd;
    }
    generation_ = load_be32(generation_word_);
  }
  if (!write_all(fd_, text, length) || length_ == nullptr) return;
  const std::uint32_t total = load_be32(length_) + static_cast<std::uint32_t>(length);
  store_be32(length_, total);
  if (total > kLimit) begin_trim();
}

namespace {

// Copies [from, to) of in to the end of out: by the kernel where it can,
// else read and written here from where it stopped. Returns the bytes
// copied, or -1; stops short where in ends sooner (cut by hand).
long long copy_range(int in, int out, std::uint64_t from, std::uint64_t to, char *buf, std::size_t buf_size) {
  auto at = static_cast<loff_t>(from);
  long long copied = 0;
  bool by_kernel = true;
  while (by_kernel && static_cast<std::uint64_t>(at) < to) {
    const ssize_t got = copy_file_range(in, &at, out, nullptr, to - static_cast<std::uint64_t>(at), 0);
    if (got > 0) {
      copied += got;
    } else if (got == 0) {
      return copied;
    } else if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
      by_kernel = false;  // not offered here (an emulator, another file system)
    } else if (errno != EINTR) {
      return -1;
    }
  }
  while (static_cast<std::uint64_t>(at) < to) {
    const ssize_t got = pread(in, buf, std::min<std::uint64_t>(buf_size, to - static_cast<std::uint64_t>(at)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    if (!write_all(out, buf, static_cast<std::size_t>(got))) return -1;
    at += got;
    copied += got;
  }
  return copied;
}

// Whether this thread has a trim to make once it lets go of the lock.
__attribute__((tls_model("initial-exec"))) thread_local bool t_trim_due = false;

}  // namespace

// Under the shelf's lock: the trace has grown past its limit. The program
// whose line took it there trims it once it has let go of the lock
// (trim_if_due), so that the others go on meanwhile; the shared word names
// it, and a program that finds it gone takes the trim over.
void Trace::begin_trim() {
  if (trimmer_ == nullptr || dir_ == nullptr) return;
  const auto me = static_cast<std::uint32_t>(self_pid());
  const std::uint32_t who = load_be32(trimmer_);
  if (who != 0 && (who == me || !ended(static_cast<pid_t>(who)))) return;
  store_be32(trimmer_, me);
  t_trim_due = true;
}

// Keeps the newest kKeep bytes of the trace, whole lines, in a new file that
// takes the trace's name; its first line counts the lines dropped so far.
// The kept lines are copied outside the shelf's lock; under it, the lines
// written meanwhile follow them, and the new file takes the trace's name.
void Trace::trim_if_due() {
  if (!t_trim_due) return;
  t_trim_due = false;
  if (dir_ == nullptr || trimmer_ == nullptr) return;
  const int saved_errno = errno;
  const auto me = static_cast<std::uint32_t>(self_pid());
  static char buf[65536];
  const std::uint32_t generation = load_be32(generation_word_);
  const int in = dir_->open_file("trace", O_RDONLY | O_NONBLOCK);
  struct stat st {};
  int out = -1;
  char temp[64];
  std::snprintf(temp, sizeof temp, ".trace.%ld.new", static_cast<long>(me));
  std::uint64_t size = 0;
  std::uint64_t kept = 0;
  bool ok = in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) size = static_cast<std::uint64_t>(st.st_size);
  if (ok && size > kLimit) {
    // Count the lines before the first line that starts at or after cut
    // (memchr from line to line).
    const std::uint64_t cut = size - kKeep;
    static constexpr std::string_view kDropped = "trace: ";
    unsigned long long dropped = 0;
    std::uint64_t start = 0;
    std::uint64_t at = 0;
    while (start == 0) {
      const ssize_t got = real::read(in, buf, sizeof buf);
      if (got <= 0) break;
      const auto length = static_cast<std::size_t>(got);
      if (at == 0 && length > kDropped.size() && std::string_view(buf, kDropped.size()) == kDropped) {
        // An earlier trim's count: carried on, its own line not counted.
        dropped = std::strtoull(buf + kDropped.size(), nullptr, 10);
        dropped = dropped == 0 ? 0 : dropped - 1;
      }
      const char *p = buf;
      const char *const end = buf + length;
      while (const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
        ++dropped;
        p = nl + 1;
        const std::uint64_t next = at + static_cast<std::uint64_t>(p - buf);
        if (next >= cut) {
          start = next;
          break;
        }
      }
      at += length;
    }
    ok = start != 0 && start < size;
    if (ok) {
      unlinkat(dir_->fd(), temp, 0);
      out = dir_->open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
      ok = out >= 0;
    }
    if (ok) {
      const int header = std::snprintf(buf, sizeof buf, "trace: %llu older lines dropped\n", dropped);
      ok = write_all(out, buf, static_cast<std::size_t>(header));
      const long long copied = ok ? copy_range(in, out, start, size, buf, sizeof buf) : -1;
      ok = copied >= 0;
      kept = static_cast<std::uint64_t>(header) + static_cast<std::uint64_t>(std::max(copied, 0LL));
    }
  } else {
    ok = false;  // cleared or cut by hand meanwhile, or no trace to trim
  }
  {
    Locked locked(owner_);
    guarded([&] {
      settle_handed();
      // Cleared, or trimmed by another program that took this one for gone:
      // what was copied is of no use.
      struct stat now {};
      const bool still_mine = load_be32(trimmer_) == me && load_be32(generation_word_) == generation;
      ok = ok && still_mine && fstat(in, &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= size;
      if (ok) {
        // The lines written since the copy began, then the new file in place.
        const auto since = static_cast<std::uint64_t>(now.st_size);
        const long long tail = copy_range(in, out, size, since, buf, sizeof buf);
        ok = tail >= 0 && renameat(dir_->fd(), temp, dir_->fd(), "trace") == 0;
        if (ok) {
          kept += static_cast<std::uint64_t>(tail);
          store_be32(length_, static_cast<std::uint32_t>(kept));
          store_be32(generation_word_, load_be32(generation_word_) + 1);
        }
      } else if (still_mine && in >= 0 && fstat(in, &now) == 0 && length_ != nullptr) {
        // Nothing to trim after all: the shared length was stale.
        store_be32(length_, static_cast<std::uint32_t>(std::min<std::uint64_t>(now.st_size, kLimit)));
      }
      if (load_be32(trimmer_) == me) store_be32(trimmer_, 0);
    });
  }
  if (out >= 0) real::close(out);
  if (in >= 0) real::close(in);
  if (!ok) unlinkat(dir_->fd(), temp, 0);
  errno = saved_errno;
}

}  // namespace shelfsim
