// The simulator's framework: node names, the C library's own calls, the
// trace, the fault list, state files and the shelf that holds the devices.
#include "sim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "linecards.h"
#include "mainbus.h"

namespace shelfsim {

std::optional<Node> node_by_path(std::string_view path) {
  for (const NodeInfo &info : kNodes) {
    if (info.path == path) return info.node;
  }
  return std::nullopt;
}

std::optional<Node> node_by_name(std::string_view name) {
  for (const NodeInfo &info : kNodes) {
    if (info.name == name) return info.node;
  }
  return std::nullopt;
}

std::string_view node_name(Node node) { return kNodes[index_of(node)].name; }

// ---- real -------------------------------------------------------------------
namespace real {
namespace {
template <typename F>
F next(const char *symbol) {
  void *p = dlsym(RTLD_NEXT, symbol);
  if (p == nullptr) {
    static const char msg[] = "shelfsim: the C library lacks a function the simulator needs\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}
}  // namespace

int open(const char *path, int flags, mode_t mode) {
  static auto f = next<int (*)(const char *, int, ...)>("open");
  return f(path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, mode_t mode) {
  static auto f = next<int (*)(int, const char *, int, ...)>("openat");
  return f(dirfd, path, flags, mode);
}
int fcntl(int fd, int command, long argument) {
  static auto f = next<int (*)(int, int, ...)>("fcntl");
  return f(fd, command, argument);
}
ssize_t read(int fd, void *buf, std::size_t n) {
  static auto f = next<ssize_t (*)(int, void *, std::size_t)>("read");
  return f(fd, buf, n);
}
ssize_t write(int fd, const void *buf, std::size_t n) {
  static auto f = next<ssize_t (*)(int, const void *, std::size_t)>("write");
  return f(fd, buf, n);
}
int close(int fd) {
  static auto f = next<int (*)(int)>("close");
  return f(fd);
}
void *mmap(void *addr, std::size_t len, int prot, int flags, int fd, off_t offset) {
  static auto f = next<void *(*)(void *, std::size_t, int, int, int, off_t)>("mmap");
  return f(addr, len, prot, flags, fd, offset);
}
unsigned sleep(unsigned seconds) {
  static auto f = next<unsigned (*)(unsigned)>("sleep");
  return f(seconds);
}
}  // namespace real

int own_descriptor(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = real::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  real::close(fd);
  errno = error;
  return moved;
}

// ---- byte helpers -----------------------------------------------------------
std::uint32_t load_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

namespace {
// CRC-32 (IEEE), a byte at a time: every flash program record is summed for
// the trace, so this sits on the image copy's path.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320U & (0U - (c & 1U)));
    table[n] = c;
  }
  return table;
}();
}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xffU] ^ (crc >> 8);
  return ~crc;
}

void format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out) {
  constexpr std::size_t kShown = 32;
  std::size_t used = 0;
  auto put = [&](const char *format, auto... values) {
    if (used >= out.size()) return;
    const int n = std::snprintf(out.data() + used, out.size() - used, format, values...);
    if (n > 0) used = std::min(out.size() - 1, used + static_cast<std::size_t>(n));
  };
  if (!out.empty()) out[0] = '\0';
  std::size_t items = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    if (items == kShown) {
      put(" ... (%zu bytes, crc32 %08x)", bytes.size(), static_cast<unsigned>(crc32(bytes)));
      return;
    }
    const char *sep = items == 0 ? "" : " ";
    if (run >= 4) {
      put("%s%02x*%zu", sep, static_cast<unsigned>(bytes[i]), run);
      i += run;
    } else {
      put("%s%02x", sep, static_cast<unsigned>(bytes[i]));
      ++i;
    }
    ++items;
  }
}

bool parse_number(std::string_view text, std::uint64_t &out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// ---- Trace ------------------------------------------------------------------
namespace {

// Opens one of the directory's plain files (trace, faults, lock): never
// through a link, never a FIFO or device put in its place. With dir.repair
// such an impostor is removed and, with O_CREAT, a real file made.
int open_plain(StateDir &dir, const char *name, int flags) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = dir.open_file(name, flags | O_NONBLOCK);
    const char *what = nullptr;
    if (fd < 0) {
      if (errno == ELOOP) {
        what = "is a symbolic link, which the shelf does not follow";
      } else if (errno == EISDIR) {
        what = "is a directory";
      } else if (errno == ENXIO) {
        what = "is not a regular file";  // a FIFO nobody reads
      } else {
        if (errno != ENOENT || (flags & O_CREAT) != 0) {
          dir.fail("shelfsim: cannot open %s/%s: %s", dir.path(), name, std::strerror(errno));
        }
        return -1;
      }
    } else {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        real::fcntl(fd, F_SETFL, real::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      real::close(fd);
      what = "is not a regular file";
    }
    if (!dir.repair || unlinkat(dir.fd(), name, 0) != 0) {
      dir.fail_damaged(name, what);
      return -1;
    }
  }
  return -1;
}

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

bool Trace::attach(StateDir &dir) {
  detach();
  fd_ = open_plain(dir, "trace", O_WRONLY | O_APPEND | O_CREAT);
  if (fd_ < 0) return false;
  keep_own(&fd_);
  dir_ = &dir;
  return true;
}

void Trace::detach() {
  if (fd_ >= 0) real::close(fd_);
  fd_ = -1;
  dir_ = nullptr;
  length_ = generation_word_ = off_ = nullptr;
}

bool Trace::enabled() const { return off_ == nullptr || *off_ == 0; }

void Trace::set_enabled(bool on) {
  Shelf::Locked locked(Shelf::instance());
  if (off_ != nullptr) *off_ = on ? 0 : 1;
}

void Trace::clear() {
  if (dir_ == nullptr) return;
  Shelf::Locked locked(Shelf::instance());
  const int fd = dir_->open_file("trace", O_WRONLY | O_TRUNC | O_CREAT | O_NONBLOCK);
  if (fd >= 0) real::close(fd);
  if (length_ != nullptr) store_be32(length_, 0);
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
  Shelf &shelf = Shelf::instance();
  char text[1100];
  const char *prefix = shelf.line_prefix();
  const std::size_t prefix_length = std::strlen(prefix);
  std::memcpy(text, prefix, prefix_length);
  const int n = std::vsnprintf(text + prefix_length, 1024, format, args);
  if (n >= 0) {
    std::size_t len = prefix_length + std::min(static_cast<std::size_t>(n), std::size_t{1022});
    text[len++] = '\n';
    Shelf::Locked locked(shelf);
    guarded([&] { write_line(text, len); });
  }
  errno = saved_errno;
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
  if (total > kLimit) trim();
}

// Keeps the newest kKeep bytes of the trace, whole lines, in a new file that
// takes the trace's name; its first line counts the lines dropped so far.
void Trace::trim() {
  static char buf[65536];
  const int in = dir_->open_file("trace", O_RDONLY | O_NONBLOCK);
  if (in < 0) return;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= kLimit) {
    // Cleared or cut by hand meanwhile: the shared length was stale.
    store_be32(length_, static_cast<std::uint32_t>(std::min<std::uint64_t>(st.st_size, kLimit)));
    real::close(in);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t cut = size - kKeep;
  // Count the lines before the first line that starts at or after cut.
  static constexpr std::string_view kDropped = "trace: ";
  unsigned long long dropped = 0;
  std::uint64_t start = 0;
  bool at_line_start = true;
  bool first_line = true;
  std::uint64_t at = 0;
  while (start == 0) {
    const ssize_t got = real::read(in, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i, ++at) {
      if (at_line_start && first_line && at == 0 && static_cast<std::size_t>(got) > kDropped.size() &&
          std::string_view(buf, kDropped.size()) == kDropped) {
        // An earlier trim's count: carried on, its own line not counted.
        dropped = std::strtoull(buf + kDropped.size(), nullptr, 10);
        dropped = dropped == 0 ? 0 : dropped - 1;
      }
      at_line_start = false;
      if (buf[i] == '\n') {
        ++dropped;
        first_line = false;
        at_line_start = true;
        if (at + 1 >= cut) {
          start = at + 1;
          break;
        }
      }
    }
  }
  if (start == 0 || start >= size) {
    real::close(in);
    return;
  }
  char temp[64];
  std::snprintf(temp, sizeof temp, ".trace.%ld.new", static_cast<long>(getpid()));
  unlinkat(dir_->fd(), temp, 0);
  const int out = dir_->open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    real::close(in);
    return;
  }
  const int header = std::snprintf(buf, sizeof buf, "trace: %llu older lines dropped\n", dropped);
  bool ok = write_all(out, buf, static_cast<std::size_t>(header));
  std::uint64_t kept = static_cast<std::uint64_t>(header);
  if (ok && lseek(in, static_cast<off_t>(start), SEEK_SET) != static_cast<off_t>(start)) ok = false;
  while (ok) {
    const ssize_t got = real::read(in, buf, sizeof buf);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write_all(out, buf, static_cast<std::size_t>(got));
    kept += static_cast<std::uint64_t>(got);
  }
  real::close(in);
  real::close(out);
  if (!ok || renameat(dir_->fd(), temp, dir_->fd(), "trace") != 0) {
    unlinkat(dir_->fd(), temp, 0);
    return;
  }
  store_be32(length_, static_cast<std::uint32_t>(kept));
  store_be32(generation_word_, load_be32(generation_word_) + 1);
}

// ---- Faults -----------------------------------------------------------------
std::optional<std::uint64_t> Fault::option(std::string_view key) const {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (key == option_keys[i].data()) return option_values[i];
  }
  return std::nullopt;
}

namespace {

constexpr std::uint8_t node_bit(Node n) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(n)); }
constexpr std::uint8_t kEveryNode = (1U << kNodeCount) - 1;

// Every fault the shelf can fire: the node it belongs to, its =value and its
// KEY=VALUE options with their ranges. A fault outside this table, or with a
// value outside its range, could never fire and is refused.
constexpr std::uint64_t kMaxPosition = 0x7fffffffffffffffULL;  // what lseek can return
constexpr std::uint64_t kMaxCount = 0xffffffffULL;
constexpr FaultOption kNoOption{};
constexpr std::array<FaultKindSpec, 15> kKindSpecs{{
    {"missing", FaultKind::kMissing, kEveryNode, {}, true, {}},
    {"fail-open", FaultKind::kFailOpen, kEveryNode, {}, true, {}},
    {"fail-seek", FaultKind::kFailSeek, kEveryNode, {}, true, {}},
    {"seek-to", FaultKind::kSeekTo, kEveryNode, {"POSITION", 0, kMaxPosition, FaultRadix::kHex, true}, true, {}},
    {"fail-read", FaultKind::kFailRead, kEveryNode, {}, true, {}},
    {"fail-write", FaultKind::kFailWrite, kEveryNode, {}, true, {}},
    {"fail-close", FaultKind::kFailClose, kEveryNode, {}, true, {}},
    {"short-read", FaultKind::kShortRead, kEveryNode, {"COUNT", 0, kMaxCount, FaultRadix::kDecimal, true}, true, {}},
    {"short-write", FaultKind::kShortWrite, kEveryNode, {"COUNT", 0, kMaxCount, FaultRadix::kDecimal, true}, true, {}},
    // The devices' own: they hold for every access, their options pick where.
    {"stuck", FaultKind::kDevice, node_bit(Node::kMainBus), {}, false,
     {{{"offset", 0, 0xfffff, FaultRadix::kHex, true},
       {"bit", 0, 7, FaultRadix::kDecimal, true},
       {"level", 0, 1, FaultRadix::kDecimal, true}}}},
    {"raw", FaultKind::kDevice, node_bit(Node::kGpio), {"BYTE", 0, 0xff, FaultRadix::kHex, true}, false,
     {{{"line", 0, 0xff, FaultRadix::kHex, true}, kNoOption, kNoOption}}},
    {"no-ack", FaultKind::kDevice, node_bit(Node::kI2c), {}, false,
     {{{"device", 0, 0x7f, FaultRadix::kHex, false}, kNoOption, kNoOption}}},
    {"erase-fail", FaultKind::kDevice, node_bit(Node::kFlash), {}, false,
     {{{"block", 0, 255, FaultRadix::kDecimal, false}, kNoOption, kNoOption}}},
    {"program-fail", FaultKind::kDevice, node_bit(Node::kFlash), {}, false,
     {{{"word", 0, 0x7fffff, FaultRadix::kHex, false}, kNoOption, kNoOption}}},
    // A flash cell that does not program (or erase): bit B of the 16-bit word
    // at word address N holds L.
    {"stuck", FaultKind::kDevice, node_bit(Node::kFlash), {}, false,
     {{{"word", 0, 0x7fffff, FaultRadix::kHex, true},
       {"bit", 0, 15, FaultRadix::kDecimal, true},
       {"level", 0, 1, FaultRadix::kDecimal, true}}}},
}};

constexpr FaultOption kAtOption{"at", 1, 0xffffffffULL, FaultRadix::kDecimal, false};

void say(std::span<char> error, const char *text, std::string_view what) {
  if (!error.empty()) {
    std::snprintf(error.data(), error.size(), "%s: %.*s", text, static_cast<int>(what.size()), what.data());
  }
}

std::string_view next_token(std::string_view &rest) {
  const auto start = rest.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t\r");
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

// Appends formatted text to a message buffer, always terminated.
class Message {
 public:
  explicit Message(std::span<char> out) : out_(out) {
    if (!out_.empty()) out_[0] = '\0';
  }
  template <typename... T>
  Message &add(const char *format, T... values) {
    if (used_ + 1 < out_.size()) {
      const int n = std::snprintf(out_.data() + used_, out_.size() - used_, format, values...);
      if (n > 0) used_ = std::min(out_.size() - 1, used_ + static_cast<std::size_t>(n));
    }
    return *this;
  }
  Message &text(std::string_view t) { return add("%.*s", static_cast<int>(t.size()), t.data()); }
  Message &range(const FaultOption &o) {
    const char *format = o.radix == FaultRadix::kHex ? "a number from 0x%llx to 0x%llx" : "a number from %llu to %llu";
    return add(format, static_cast<unsigned long long>(o.min), static_cast<unsigned long long>(o.max));
  }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
};

// "a, b or c" of the table's kinds for a node, or of a kind's options.
void list_kinds(Message &m, Node node) {
  std::size_t count = 0;
  for (const FaultKindSpec &k : kKindSpecs) count += (k.nodes & node_bit(node)) != 0 ? 1 : 0;
  std::size_t i = 0;
  for (const FaultKindSpec &k : kKindSpecs) {
    if ((k.nodes & node_bit(node)) == 0) continue;
    m.text(i == 0 ? "" : i + 1 == count ? " or " : ", ").text(k.name).text(k.value.key.empty() ? "" : "=");
    ++i;
  }
}

void list_options(Message &m, const FaultKindSpec &k) {
  std::size_t count = k.per_access ? 1 : 0;
  for (const FaultOption &o : k.options) count += o.key.empty() ? 0 : 1;
  std::size_t i = 0;
  auto one = [&](std::string_view key) {
    m.text(i == 0 ? "" : i + 1 == count ? " and " : ", ").text(key).text("=");
    ++i;
  };
  for (const FaultOption &o : k.options) {
    if (!o.key.empty()) one(o.key);
  }
  if (k.per_access) one("at");
}

bool in_range(std::string_view text, const FaultOption &o, std::uint64_t &value) {
  return parse_number(text, value) && value >= o.min && value <= o.max;
}

// "power-cut at=<n>": the shelf's own fault, which names no node and fires
// at one access only.
bool parse_power_cut(std::string_view rest, Fault &out, std::span<char> error) {
  constexpr std::string_view kName = "power-cut";
  std::copy(kName.begin(), kName.end(), out.name.begin());
  out.kind = FaultKind::kPowerCut;
  const std::string_view option = next_token(rest);
  std::uint64_t v = 0;
  if (!option.starts_with("at=") || !parse_number(option.substr(3), v) || v == 0 ||
      v > 0xffffffffU || !next_token(rest).empty()) {
    say(error, "power-cut takes at=<n> only, n counting accesses from 1",
        option.empty() ? kName : option);
    return false;
  }
  out.at = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::span<const FaultKindSpec> fault_kinds() { return kKindSpecs; }

const FaultKindSpec *fault_kind(Node node, std::string_view name) {
  for (const FaultKindSpec &k : kKindSpecs) {
    if (k.name == name && (k.nodes & node_bit(node)) != 0) return &k;
  }
  return nullptr;
}

bool Faults::parse(std::string_view line, Fault &out, std::span<char> error) {
  out = Fault{};
  Message m(error);
  std::string_view rest = line;
  const std::string_view node_word = next_token(rest);
  if (node_word == "power-cut") return parse_power_cut(rest, out, error);
  const auto node = node_by_name(node_word);
  if (!node) {
    m.add("unknown node '%.*s': expected hostbus, mainbus, gpio, i2c or flash", static_cast<int>(node_word.size()),
          node_word.data());
    return false;
  }
  out.node = *node;
  const std::string_view kind_token = next_token(rest);
  if (kind_token.empty()) {
    m.text(node_word).text(": missing fault KIND: expected ");
    list_kinds(m, *node);
    return false;
  }
  std::string_view kind_word = kind_token;
  std::string_view value_text;
  const auto eq = kind_token.find('=');
  if (eq != std::string_view::npos) {
    kind_word = kind_token.substr(0, eq);
    value_text = kind_token.substr(eq + 1);
  }
  const FaultKindSpec *kind_entry = fault_kind(*node, kind_word);
  if (kind_entry == nullptr) {
    m.text(node_word).text(": unknown fault kind '").text(kind_word).text("': expected ");
    list_kinds(m, *node);
    return false;
  }
  out.kind = kind_entry->kind;
  std::copy(kind_word.begin(), kind_word.end(), out.name.begin());
  if (kind_entry->value.key.empty()) {
    if (eq != std::string_view::npos) {
      m.text(node_word).text(": '").text(kind_token).text("': ").text(kind_word).text(" takes no value");
      return false;
    }
  } else if (eq == std::string_view::npos) {
    m.text(node_word).text(": ").text(kind_word).text(" needs =").text(kind_entry->value.key).text(" (");
    m.range(kind_entry->value).text(")");
    return false;
  } else if (!in_range(value_text, kind_entry->value, out.value)) {
    m.text(node_word).text(": bad ").text(kind_token).text(": expected ").range(kind_entry->value);
    return false;
  }
  std::array<bool, kFaultOptions> given{};
  bool at_given = false;
  for (std::string_view option = next_token(rest); !option.empty(); option = next_token(rest)) {
    const auto oeq = option.find('=');
    if (oeq == std::string_view::npos || oeq == 0) {
      m.text(node_word).text(" ").text(kind_word).text(": '").text(option).text("' is not KEY=VALUE");
      return false;
    }
    const std::string_view key = option.substr(0, oeq);
    const std::string_view value = option.substr(oeq + 1);
    if (key == kAtOption.key) {
      if (!kind_entry->per_access) {
        m.text(node_word).text(" ").text(kind_word).text(": '").text(option).text("': at= does not apply to ");
        m.text(kind_word).text(" faults, which hold for every access (options: ");
        list_options(m, *kind_entry);
        m.text(")");
        return false;
      }
      if (at_given) {
        m.text(node_word).text(" ").text(kind_word).text(": at= given twice");
        return false;
      }
      std::uint64_t n = 0;
      if (!in_range(value, kAtOption, n)) {
        m.text(node_word).text(" ").text(kind_word).text(": bad ").text(option).text(": expected ").range(kAtOption);
        return false;
      }
      at_given = true;
      out.at = static_cast<std::uint32_t>(n);
      continue;
    }
    std::size_t index = kFaultOptions;
    for (std::size_t i = 0; i < kFaultOptions; ++i) {
      if (!kind_entry->options[i].key.empty() && kind_entry->options[i].key == key) index = i;
    }
    if (index == kFaultOptions) {
      m.text(node_word).text(" ").text(kind_word).text(": unknown option '").text(option).text("': expected ");
      list_options(m, *kind_entry);
      return false;
    }
    const FaultOption &o = kind_entry->options[index];
    if (given[index]) {
      m.text(node_word).text(" ").text(kind_word).text(": ").text(key).text("= given twice");
      return false;
    }
    std::uint64_t n = 0;
    if (!in_range(value, o, n)) {
      m.text(node_word).text(" ").text(kind_word).text(": bad ").text(option).text(": expected ").range(o);
      return false;
    }
    given[index] = true;
    std::copy(key.begin(), key.end(), out.option_keys[out.option_count].begin());
    out.option_values[out.option_count++] = n;
  }
  for (std::size_t i = 0; i < kFaultOptions; ++i) {
    const FaultOption &o = kind_entry->options[i];
    if (!o.key.empty() && o.required && !given[i]) {
      m.text(node_word).text(" ").text(kind_word).text(": missing ").text(o.key).text("= (").range(o).text(")");
      return false;
    }
  }
  return true;
}

void format_fault(const Fault &f, std::span<char> out) {
  Message m(out);
  if (f.kind == FaultKind::kPowerCut) {
    m.add("power-cut at=%u", static_cast<unsigned>(f.at));
    return;
  }
  const FaultKindSpec *kind_entry = fault_kind(f.node, f.kind_name());
  m.text(node_name(f.node)).text(" ").text(f.kind_name());
  auto number = [&](std::uint64_t v, FaultRadix radix) {
    m.add(radix == FaultRadix::kHex ? "0x%llx" : "%llu", static_cast<unsigned long long>(v));
  };
  if (kind_entry != nullptr && !kind_entry->value.key.empty()) {
    m.text("=");
    number(f.value, kind_entry->value.radix);
  }
  // Options in the table's order, whatever order they were given in.
  if (kind_entry != nullptr) {
    for (const FaultOption &o : kind_entry->options) {
      if (o.key.empty()) continue;
      if (const auto v = f.option(o.key)) {
        m.text(" ").text(o.key).text("=");
        number(*v, o.radix);
      }
    }
  }
  if (f.at != 0) m.add(" at=%u", static_cast<unsigned>(f.at));
}

namespace {

// Reads up to out.size() bytes of <dir>/faults, a plain file never reached
// through a link; returns how many. <state>/faults is read here and written
// by Shelf::set_faults alone.
std::size_t read_fault_file(const StateDir &dir, std::span<char> out) {
  const int fd = dir.open_file("faults", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    real::close(fd);
    return 0;
  }
  std::size_t len = 0;
  while (len < out.size()) {
    const ssize_t n = real::read(fd, out.data() + len, out.size() - len);
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  real::close(fd);
  return len;
}

// The largest fault list: what set_faults writes at most.
constexpr std::size_t kFaultTextBytes = 4096;

}  // namespace

void Faults::load(const StateDir &dir) {
  count_ = 0;
  char text[kFaultTextBytes];
  const std::size_t len = read_fault_file(dir, {text, sizeof text - 1});
  std::string_view all(text, len);
  while (!all.empty() && count_ < kMax) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#') continue;
    std::array<char, 128> error{};
    if (parse(line, faults_[count_], error)) ++count_;
  }
}

const Fault *Faults::find(Node node, FaultKind kind, std::uint32_t access) const {
  for (const Fault &f : all()) {
    if (f.node == node && f.kind == kind && (f.at == 0 || f.at == access)) return &f;
  }
  return nullptr;
}

const Fault *Faults::power_cut(std::uint32_t access) const {
  for (const Fault &f : all()) {
    if (f.kind == FaultKind::kPowerCut && f.at == access) return &f;
  }
  return nullptr;
}

// ---- Shelf ------------------------------------------------------------------
namespace {

// Settings file: byte 0 = real sleeps, byte 1 = trace switched off.
constexpr std::size_t kSettingsBytes = 16;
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

Shelf &Shelf::instance() {
  static Shelf shelf;
  return shelf;
}

namespace {
// Devices live as long as the process; each is attached when the shelf binds.
template <typename D>
D &device_instance(Shelf &shelf) {
  static D d(shelf);
  return d;
}
}  // namespace

LineCards &Shelf::line_cards() { return device_instance<LineCards>(*this); }
MainBus &Shelf::main_bus() { return device_instance<MainBus>(*this); }
Gpio &Shelf::gpio() { return device_instance<Gpio>(*this); }
I2cBus &Shelf::i2c() { return device_instance<I2cBus>(*this); }
Flash &Shelf::flash() { return device_instance<Flash>(*this); }

Device &Shelf::device(Node node) {
  switch (node) {
    case Node::kHostBus: return line_cards();
    case Node::kMainBus: return main_bus();
    case Node::kGpio: return gpio();
    case Node::kI2c: return i2c();
    case Node::kFlash: break;
  }
  return flash();
}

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
  trace_.length_ = programs_.bytes().data();
  trace_.generation_word_ = programs_.bytes().data() + 4;
  trace_.generation_ = load_be32(trace_.generation_word_);
  trace_.off_ = settings_.bytes().data() + 1;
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
    Message(error).add("at most %zu faults can be armed", Faults::kMax);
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
  for (const NodeInfo &info : kNodes) device(info.node).power_on();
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
