// The fault list: the table of kinds, the parser and the formatter, and the
// set armed on the shelf as read from <state>/faults.
#include "core/faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/numbers.h"
#include "core/real.h"

namespace shelfsim {

// Keys are compared up to their terminator, which the zero-filled arrays supply. An option that
// was not given yields nullopt, so a caller can tell it from one given as 0.
std::optional<std::uint64_t> Fault::option(std::string_view key) const {
  for (std::size_t i = 0; i < option_count; ++i) {
    if (key == option_keys[i].data()) return option_values[i];
  }
  return std::nullopt;
}

namespace {

constexpr std::uint8_t node_bit(Node n) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(n)); }
// With five nodes this is 0x1f, one bit for each.
constexpr std::uint8_t kEveryNode = (1U << kNodeCount) - 1;

// Every fault the shelf can fire: the node it belongs to, its =value and its
// KEY=VALUE options with their ranges. A fault outside this table, or with a
// value outside its range, could never fire and is refused.
constexpr std::uint64_t kMaxPosition = 0x7fffffffffffffffULL;  // what lseek can return
constexpr std::uint64_t kMaxCount = 0xffffffffULL;
constexpr FaultOption kNoOption{};
// A name may stand in several rows as long as their nodes differ: stuck has one row for the main
// bus and one for the flash, with other options and ranges. Names must stay shorter than
// Fault::name and option keys shorter than an option_keys entry, because parse copies them there
// and they are read back up to the terminator.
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

// The range starts at 1 because 0 in Fault::at stands for every access.
constexpr FaultOption kAtOption{"at", 1, 0xffffffffULL, FaultRadix::kDecimal, false};

// Takes the next word off the front of rest: "gpio raw=0x1" gives "gpio" and leaves " raw=0x1". An
// empty result means the line is used up. The word is a view into the caller's text, so it is not
// terminated.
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
    // There must be room for a character besides the terminator. The test also fails for an empty
    // buffer, so nothing is written through it.
    if (used_ + 1 < out_.size()) {
      const int n = std::snprintf(out_.data() + used_, out_.size() - used_, format, values...);
      if (n > 0) used_ = std::min(out_.size() - 1, used_ + static_cast<std::size_t>(n));
    }
    return *this;
  }
  // The precision bounds the copy, since a view need not end in a terminator.
  Message &text(std::string_view t) { return add("%.*s", static_cast<int>(t.size()), t.data()); }
  // Limits are printed in the option's own radix, so the user reads them as the list writes them:
  // 0x0 to 0xfffff for a bus offset, 0 to 7 for its bit.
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
  // Counting first lets the second pass know the last kind and put " or " before it. For i2c the
  // count is 10, so the list ends in "short-write= or no-ack".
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
  // at= takes part in the count because it is listed last, after the kind's own options; main bus
  // stuck, which does not take it, gives "offset=, bit= and level=".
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

// A number that parses but lies outside the range is still stored in value, so callers must go by
// the result.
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
  // The line must hold exactly one option: a missing or zero count, one above 32 bits, or a
  // further word after it is refused.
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

// Both the name and the node must match, which is what picks the right one of the two stuck rows.
// The pointer leads into the constant table and stays valid for the whole run.
const FaultKindSpec *fault_kind(Node node, std::string_view name) {
  for (const FaultKindSpec &k : kKindSpecs) {
    if (k.name == name && (k.nodes & node_bit(node)) != 0) return &k;
  }
  return nullptr;
}

bool Faults::parse(std::string_view line, Fault &out, std::span<char> error) {
  // Clearing out first also zeroes the name and key arrays, which terminates the strings copied in
  // later. After a false return out may be partly filled and must not be used.
  out = Fault{};
  Message m(error);
  std::string_view rest = line;
  const std::string_view node_word = next_token(rest);
  // Tested before the node lookup, since this word stands where a node's name would and would be
  // refused there.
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
  // The first = splits the word: raw=0xff becomes kind raw and value 0xff. eq is kept because
  // "missing=" has an empty value yet must still be refused.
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
  // The copy waits for the lookup: by now the word equals a name in the table, so its length is
  // bounded whatever the line held.
  std::copy(kind_word.begin(), kind_word.end(), out.name.begin());
  // A kind either takes no value and refuses an =, or needs one within its range: gpio raw alone
  // and gpio raw=0x100 both fail.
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
  // given follows the slots of the kind's table row, while out keeps options in the order they
  // were written.
  std::array<bool, kFaultOptions> given{};
  bool at_given = false;
  for (std::string_view option = next_token(rest); !option.empty(); option = next_token(rest)) {
    const auto oeq = option.find('=');
    // A word such as =5 has no key and stops here. An empty value, as in bit=, passes this test
    // and fails as a number below.
    if (oeq == std::string_view::npos || oeq == 0) {
      m.text(node_word).text(" ").text(kind_word).text(": '").text(option).text("' is not KEY=VALUE");
      return false;
    }
    const std::string_view key = option.substr(0, oeq);
    const std::string_view value = option.substr(oeq + 1);
    // at= is common to the per-access kinds and lands in a field of its own, so it is handled
    // before the row's options and takes no option slot.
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
    // kFaultOptions is one past the last slot and means that no key matched. Unused slots have an
    // empty key and are skipped.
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
    // Refusing repeats also bounds option_count: at most kFaultOptions (3) entries are stored,
    // within the kMaxOptions (4) that Fault holds.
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
  // Absence shows only once the whole line is read. mainbus stuck offset=0x10 bit=3 is refused for
  // want of level=, while flash erase-fail passes without block= and simply carries no such
  // option.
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
  // A power cut has no table row and its node field holds just the default, so it must be written
  // before either is looked at.
  if (f.kind == FaultKind::kPowerCut) {
    m.add("power-cut at=%u", static_cast<unsigned>(f.at));
    return;
  }
  // The row is looked up again because Fault stores bare numbers and the radix is in the table.
  // "mainbus stuck level=1 bit=3 offset=16" comes out as "mainbus stuck offset=0x10 bit=3
  // level=1".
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

// <state>/faults is read here and written by Shelf::set_faults alone.
std::size_t read_fault_file(const StateDir &dir, std::span<char> out) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the fstat check then turns away
  // everything but a regular file. Each of these failures returns 0, the same as an empty list.
  const int fd = dir.open_file("faults", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    real::close(fd);
    return 0;
  }
  std::size_t len = 0;
  // A read may return less than asked, so it is repeated until the buffer is full. End of file and
  // an error both end the loop, and what was read so far is kept.
  while (len < out.size()) {
    const ssize_t n = real::read(fd, out.data() + len, out.size() - len);
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  real::close(fd);
  return len;
}

void say(std::span<char> error, const char *text, std::string_view what) {
  if (!error.empty()) {
    std::snprintf(error.data(), error.size(), "%s: %.*s", text, static_cast<int>(what.size()), what.data());
  }
}

void Faults::load(const StateDir &dir) {
  // Cleared before reading, so a missing or empty file disarms every fault.
  count_ = 0;
  char text[kFaultTextBytes];
  const std::size_t len = read_fault_file(dir, {text, sizeof text - 1});
  std::string_view all(text, len);
  // Stops once kMax faults are armed; later lines are not looked at.
  while (!all.empty() && count_ < kMax) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    // The blank test comes first, so front() is not called on an empty line. A # marks a comment
    // in the first column.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#') continue;
    std::array<char, 128> error{};
    // Parsing goes straight into the next free slot. A refused line leaves count_ alone, so the
    // next line reuses the slot, and its error text is dropped.
    if (parse(line, faults_[count_], error)) ++count_;
  }
}

// The first match in file order wins, so of two faults of one kind covering the same access the
// earlier line counts. The pointer leads into faults_, whose entries the next load overwrites.
const Fault *Faults::find(Node node, FaultKind kind, std::uint32_t access) const {
  for (const Fault &f : all()) {
    if (f.node == node && f.kind == kind && (f.at == 0 || f.at == access)) return &f;
  }
  return nullptr;
}

// access counts opens over the whole shelf, so no node is compared. There is no case for at being
// 0 as in find, since the parser refuses a power cut without a count.
const Fault *Faults::power_cut(std::uint32_t access) const {
  for (const Fault &f : all()) {
    if (f.kind == FaultKind::kPowerCut && f.at == access) return &f;
  }
  return nullptr;
}

}  // namespace shelfsim
