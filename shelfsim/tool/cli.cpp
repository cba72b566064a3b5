#include "tool/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/numbers.h"
#include "core/shelf.h"

namespace shelfsim::cli {

namespace {

// Empty text is not a number here, which is what makes parse_half_degrees() turn down "5." and
// ".5".
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

std::string format_number(std::uint64_t n, Radix radix) {
  // The longest results are 20 decimal digits, or 0x and 16 hex digits, so 24 bytes hold either
  // with the terminator.
  char text[24];
  std::snprintf(text, sizeof text, radix == Radix::kHex ? "0x%llx" : "%llu", static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

std::string quoted(std::string_view text) {
  // Control characters would garble the message; show them as escapes.
  std::string out = "'";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20; as unsigned they pass
    // through and UTF-8 text stays readable. A newline becomes \x0a.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  if (!parse_number(text, value)) return std::nullopt;
  return value;
}

bool asks_for_help(std::span<const std::string_view> words) {
  for (const std::string_view w : words) {
    if (w == "--help" || w == "-h") return true;
  }
  return false;
}

std::string input_name(std::string_view path) { return path == "-" ? "standard input" : std::string(path); }

bool read_input(std::string_view path, std::size_t limit, std::vector<std::uint8_t> &data, std::string &error) {
  const bool standard = path == "-";
  const std::string name(path);
  const int fd = standard ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  // The extra byte tells a file of exactly limit bytes from a longer one: with limit 4, a 10-byte
  // file yields 5 bytes. The caller has to compare the size itself, since an oversized file still
  // returns true. limit must be below the largest size_t, or the sum wraps to 0.
  data.assign(limit + 1, 0);
  std::size_t got = 0;
  int failed = 0;
  while (got < data.size()) {
    // A pipe or terminal may deliver less than asked, so reading goes on until end of file, an
    // error or a full buffer.
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside because close() below may overwrite errno.
    if (n < 0) failed = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (!standard) ::close(fd);
  data.resize(got);
  if (failed != 0) {
    error = "cannot read " + input_name(path) + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

namespace {

// The shelf reads a dump from its state files, mapped: a dump onto one of
// them (by its name, another name, a hard link or a symbolic link) would
// empty the file before a byte of it was read. The name of the state file
// that st is, or an empty text.
std::string state_file(const struct stat64 &st) {
  const char *name = shelf().file_named_by(st);
  return name == nullptr ? std::string() : std::string(shelf().dir()) + "/" + name;
}

std::string refusal(const std::string &name, const std::string &file) {
  return "cannot write " + name + ": it is the shelf's state file " + file +
         ", which the dump reads; nothing was written";
}

}  // namespace

bool write_output(std::string_view path, std::span<const std::uint8_t> bytes, std::string &error) {
  const bool standard = path == "-";
  const std::string name = standard ? "standard output" : std::string(path);
  struct stat64 st {};
  // A failed stat is no mistake at this point: the file may simply not exist yet, and open()
  // reports any real trouble.
  if (standard ? ::fstat64(1, &st) == 0 : ::stat64(name.c_str(), &st) == 0) {
    if (const std::string file = state_file(st); !file.empty()) {
      error = refusal(name, file);
      return false;
    }
  }
  // What the command printed before goes first.
  if (standard && std::fflush(stdout) != 0) {
    error = "cannot write standard output: " + std::string(std::strerror(errno));
    return false;
  }
  // Emptied only once it is known not to be a state file: the name may have
  // changed since it was looked at.
  const int fd = standard ? 1 : ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  int failed = 0;
  // Looks at the opened descriptor, which a renamed path can no longer change. Only then is a
  // named regular file truncated; pipes and devices cannot be, and standard output keeps its
  // contents, as a shell's append redirection expects.
  if (::fstat64(fd, &st) != 0) {
    failed = errno;
  } else if (const std::string file = state_file(st); !file.empty()) {
    if (!standard) ::close(fd);
    error = refusal(name, file);
    return false;
  } else if (!standard && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    failed = errno;
  }
  std::size_t done = 0;
  while (failed == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; taking it as EIO ends the loop instead of retrying
      // forever.
      failed = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error is already held.
  if (!standard && ::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    error = "cannot write " + name + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

std::optional<std::uint64_t> in_range(std::string_view text, const Range &range) {
  const auto n = parse_unsigned(text);
  if (!n || *n < range.min || *n > range.max) return std::nullopt;
  return n;
}

// Works in half degrees to stay in integers: "-45.5" splits into 45 and "5", giving 2 * 45 + 1 =
// 91, then -91. A plus sign is refused, as all_digits() sees it.
std::optional<std::int64_t> parse_half_degrees(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (!all_digits(fraction)) return std::nullopt;
  }
  // Ten digits are more than any sensor reads; the limit keeps the
  // arithmetic below far from overflow.
  if (!all_digits(whole) || whole.size() > 10) return std::nullopt;
  std::int64_t degrees = 0;
  // The result needs no check: the text is one to ten digits, at most 9999999999, which fits with
  // room for doubling.
  std::from_chars(whole.data(), whole.data() + whole.size(), degrees);
  std::int64_t half = 0;
  if (!fraction.empty()) {
    if (fraction[0] == '5') {
      half = 1;
    } else if (fraction[0] != '0') {
      return std::nullopt;
    }
    // After the first decimal only zeros may follow, so "45.50" is accepted while "45.55" and
    // "45.05" are refused.
    if (fraction.substr(1).find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  }
  const std::int64_t value = 2 * degrees + half;
  // The sign is applied last because "-0.5" has a whole part of 0, which cannot carry it.
  return negative ? -value : value;
}

std::string describe(const Range &range) {
  return "a number from " + format_number(range.min, range.radix) + " to " + format_number(range.max, range.radix);
}

std::string degrees(std::int64_t half_degrees) {
  // The sign is printed apart from the number, since -1 / 2 is 0 and would lose it. For -83 the
  // magnitude 83 gives "-", 41 and ".5".
  const std::int64_t magnitude = half_degrees < 0 ? -half_degrees : half_degrees;
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld%s", half_degrees < 0 ? "-" : "", static_cast<long long>(magnitude / 2),
                magnitude % 2 != 0 ? ".5" : "");
  return text;
}

std::string alternatives(std::initializer_list<std::string_view> choices) {
  return alternatives(std::span<const std::string_view>(choices.begin(), choices.size()));
}

std::string alternatives(std::span<const std::string_view> choices) {
  std::string out;
  std::size_t i = 0;
  for (const std::string_view c : choices) {
    // The separator goes before a word, so the last of several gets " or " and a single choice
    // gets none.
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += c;
    ++i;
  }
  return out;
}

// The words are viewed, not copied, so the array and its text must outlive this object. An empty
// topic takes the command's name as it is now; a later enter() lengthens command_ but leaves the
// topic alone.
Args::Args(std::string command, std::span<const std::string_view> words, std::FILE *err, std::string topic)
    : command_(std::move(command)), topic_(std::move(topic)), words_(words), err_(err) {
  if (topic_.empty()) topic_ = command_;
}

void Args::refuse(std::string_view message) {
  // Later mistakes are dropped, as they may only follow from the first. An empty message would
  // leave ok() true.
  if (error_.empty()) error_ = message;
}

void Args::bad_value(std::string_view what, std::string_view text, std::string_view expected) {
  refuse("bad " + std::string(what) + " " + quoted(text) + ": expected " + std::string(expected));
}

bool Args::take(std::string_view w) {
  // A word that does not match is no mistake and stays in place, so a command can try several
  // options in turn.
  if (!ok() || empty() || words_[next_] != w) return false;
  ++next_;
  return true;
}

std::string_view Args::word(std::string_view what) {
  if (!ok()) return {};
  if (empty()) {
    refuse("missing " + std::string(what));
    return {};
  }
  return words_[next_++];
}

std::size_t Args::choice(std::string_view what, std::initializer_list<std::string_view> choices) {
  return choice(what, std::span<const std::string_view>(choices.begin(), choices.size()));
}

std::size_t Args::choice(std::string_view what, std::span<const std::string_view> choices) {
  if (!ok()) return kNone;
  if (empty()) {
    refuse("missing " + std::string(what) + " (" + alternatives(choices) + ")");
    return kNone;
  }
  // The word is taken only when it matches; number() and half_degrees() step past theirs before
  // checking it.
  const std::string_view given = words_[next_];
  std::size_t i = 0;
  for (const std::string_view c : choices) {
    if (c == given) {
      ++next_;
      return i;
    }
    ++i;
  }
  bad_value(what, given, alternatives(choices));
  return kNone;
}

std::uint64_t Args::number(std::string_view what, const Range &range) {
  if (!ok()) return range.min;
  if (empty()) {
    refuse("missing " + std::string(what) + " (" + describe(range) + ")");
    return range.min;
  }
  const std::string_view text = words_[next_++];
  const auto n = in_range(text, range);
  if (!n) {
    bad_value(what, text, describe(range));
    return range.min;
  }
  return *n;
}

std::int64_t Args::half_degrees(std::string_view what, std::int64_t min, std::int64_t max) {
  if (!ok()) return min;
  // min and max are half degrees like the result: 0 and 255 read "from 0 to 127.5" in the message.
  const std::string expected = "degrees Celsius in steps of 0.5, from " + degrees(min) + " to " + degrees(max);
  if (empty()) {
    refuse("missing " + std::string(what) + " (" + expected + ")");
    return min;
  }
  const std::string_view text = words_[next_++];
  const auto half = parse_half_degrees(text);
  if (!half || *half < min || *half > max) {
    bad_value(what, text, expected);
    return min;
  }
  return *half;
}

bool Args::end() {
  // Words left over after an earlier mistake are not reported, since reading stopped there.
  if (ok() && !empty()) refuse("unexpected argument " + quoted(words_[next_]));
  return ok();
}

int Args::fail() const {
  // Without a command the lines read "shelfsim: ..." and "Try 'shelfsim --help'."; with topic
  // "flash" the hint is 'shelfsim help flash'.
  std::fprintf(err_, "shelfsim%s%s: %s\nTry 'shelfsim %s%s'.\n", command_.empty() ? "" : " ", command_.c_str(),
               error_.c_str(), topic_.empty() ? "--help" : "help ", topic_.c_str());
  return 2;
}

int Args::failure(std::string_view message) const {
  // A string_view need not end in a null byte, so its length is passed along with the pointer.
  std::fprintf(err_, "shelfsim%s%s: %.*s\n", command_.empty() ? "" : " ", command_.c_str(),
               static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace shelfsim::cli
