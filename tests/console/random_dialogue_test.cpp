// Randomized dialogues: both programs fed input streams from the dialogue
// grammar on a simulated shelf with random input levels and random faults
// armed, and every run held to the invariants that no input and no driver
// failure may break:
//
// - the program ends with status 0 (at q, at the end of the input, or by the
//   controller reset of command 29) within the time bound, and standard
//   error holds only the host-bus layer's perror lines, one per failed
//   host-bus step;
// - every device access is one open, one absolute seek, at most one
//   transfer and one close, with the mode, offset and length the system
//   uses, and in the order of the commands that ran: no command touches
//   what its dialogue did not ask for, and no card number above 4, I2C
//   device above 0x55 or GPIO line outside the signal map reaches the
//   hardware;
// - a read-modify-write register (a line card's LED control, the reset
//   register) is written only right after a good read of it;
// - a dialogue cut short by the end of the input touches no hardware;
// - everything printed is made of the console's own texts.
//
// MORVIN_RANDOM_RUNS sets the number of runs and MORVIN_RANDOM_SEED the
// first seed (run i uses seed + i); a failure prints its seed and input,
// and MORVIN_RANDOM_SHOW=1 prints every run that way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialogue_grammar.h"
#include "gpio.h"
#include "i2c.h"
#include "shelf_test.h"

namespace {

using testing_support::Dialogue;
using testing_support::escaped;
using testing_support::Program;
using testing_support::ShelfTest;

constexpr std::uint64_t kDefaultSeed = 0x5eed0001;

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char *end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 0);
  return end != nullptr && *end == '\0' ? n : fallback;
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// ---- The shelf a run starts on ------------------------------------------------

// Random levels on some lines of the signal map (a presence input equips or
// empties its slot; an output line starts latched at the level given) and
// random sensor registers.
struct ShelfSetup {
  std::vector<std::pair<unsigned, unsigned>> levels;  // line, level
  std::vector<std::pair<unsigned, int>> temperatures;  // sensor * 4 + register, half degrees

  std::string describe() const {
    std::string out;
    for (const auto &[line, level] : levels) out += "gpio " + hex(line) + "=" + std::to_string(level) + " ";
    for (const auto &[where, half] : temperatures) {
      out += std::string(where / 4 == 0 ? "nt" : "lt") + " register " + std::to_string(where % 4) + "=" +
             std::to_string(half) + "/2 ";
    }
    return out.empty() ? "factory defaults" : out;
  }
};

ShelfSetup random_setup(std::mt19937_64 &random) {
  ShelfSetup setup;
  std::bernoulli_distribution change(0.25);
  for (const shelfsim::GpioSignal &s : shelfsim::Gpio::signals()) {
    if (change(random)) setup.levels.emplace_back(s.line, static_cast<unsigned>(random() & 1U));
  }
  std::uniform_int_distribution<int> half_degrees(-256, 255);
  for (unsigned sensor = 0; sensor < 2; ++sensor) {
    for (const unsigned reg : {0U, 2U, 3U}) {
      if (change(random)) setup.temperatures.emplace_back(sensor * 4 + reg, half_degrees(random));
    }
  }
  return setup;
}

// ---- What the system uses of each node -----------------------------------------

// One kind of access a command makes: node, open mode, transfer, length and
// the seek offsets it may use; for the flash, what the driver may report
// about the record.
struct EventRule {
  std::string text;
  bool whole;  // the line is text, or text followed by a blank and the outcome
};

struct Use {
  std::string node;
  std::string mode;
  char op;  // 'r' or 'w'
  std::uint64_t length;
  std::vector<std::uint64_t> offsets;
  std::optional<std::vector<EventRule>> events = std::nullopt;  // none given: any line of the device
  bool resets = false;  // the write may restart the controller
};

using Uses = std::vector<Use>;

constexpr unsigned kCards = 5;
constexpr unsigned kCardShift = 18;

std::vector<std::uint64_t> card_registers(std::uint64_t base) {
  std::vector<std::uint64_t> out;
  for (unsigned card = 0; card < kCards; ++card) out.push_back(base + (std::uint64_t{card} << kCardShift));
  return out;
}

std::vector<std::uint64_t> sensor_words(unsigned device) {
  std::vector<std::uint64_t> out;
  for (unsigned reg = 0; reg <= 9; ++reg) out.push_back((1U << 24) | (device << 16) | reg);
  return out;
}

Use gpio_read(std::vector<std::uint64_t> lines) { return {"gpio", "O_RDONLY", 'r', 1, std::move(lines)}; }
Use gpio_write(std::vector<std::uint64_t> lines) { return {"gpio", "O_WRONLY", 'w', 1, std::move(lines)}; }
Use hostbus(char op, std::uint64_t base) { return {"hostbus", "O_RDWR", op, 1, card_registers(base)}; }
Use i2c(char op, std::uint64_t length, std::vector<std::uint64_t> words) {
  return {"i2c", "O_RDWR", op, length, std::move(words)};
}

// The accesses each command 00 to 30 may make.
std::vector<Uses> command_uses(bool early) {
  constexpr std::uint64_t kType = 0x1f418000;
  constexpr std::uint64_t kVersion = 0x1f428000;
  constexpr std::uint64_t kUtopia = 0x1f430000;
  constexpr std::uint64_t kLed = 0x1f438000;
  constexpr std::uint64_t kReset = 0x1f010c40;
  constexpr std::uint64_t kFlashRecord = 0xbf800000;

  std::vector<std::uint64_t> sram;
  for (std::uint64_t block = 0; block < 1024; ++block) sram.push_back(0x1f300000 + block * 1024);
  std::vector<std::uint64_t> dump;
  for (const std::uint64_t reg : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0c, 0x0d, 0x0e, 0x0f,
                                  0x10, 0x1f}) {
    dump.push_back(0x1f202800 + (reg / 2) * 8 + reg % 2);
  }
  std::vector<std::uint64_t> lt_eeproms;
  for (std::uint64_t device = 0x51; device <= 0x55; ++device) lt_eeproms.push_back(device << 16);

  const std::string program_event = early ? "flash program word-address=0x400000 words=10 data=[00 00 00 01 00 02 00 03 "
                                            "00 04 00 05 00 06 00 07 00 08 00 09]"
                                          : "flash program word-address=0x20000 words=1 data=[00 02]";
  const std::string erase_event = early ? "flash erase start=0x800000 count=2" : "flash erase start=0x40000 count=1";

  std::vector<Uses> uses(31);
  uses[0] = {{"mainbus", "O_WRONLY", 'w', 1024, sram}, {"mainbus", "O_RDONLY", 'r', 1024, sram}};
  uses[1] = {hostbus('r', kType)};
  uses[2] = {hostbus('r', kVersion)};
  uses[3] = {hostbus('r', kUtopia), hostbus('w', kUtopia)};
  uses[4] = uses[5] = {hostbus('r', kLed), hostbus('w', kLed)};
  uses[6] = {i2c('r', 2, sensor_words(0x4e)), i2c('w', 2, sensor_words(0x4e))};
  uses[7] = {i2c('r', 2, sensor_words(0x4f)), i2c('w', 2, sensor_words(0x4f))};
  uses[8] = {i2c('r', 256, {0x500000}), i2c('w', 256, {0x500000})};
  uses[9] = {i2c('r', 256, lt_eeproms), i2c('w', 256, lt_eeproms)};
  uses[10] = {gpio_read({0x57, 0x52, 0x51, 0x4c})};
  uses[11] = {gpio_read({0x4b, 0x46, 0x45, 0x40})};
  uses[12] = {gpio_read({0x14, 0x15, 0x16, 0x17, 0x18})};
  uses[13] = {gpio_read({0x1b, 0x1a, 0x19})};
  uses[14] = {gpio_read({0x1c, 0x1d})};
  uses[15] = {gpio_read({0x3a})};
  uses[16] = {gpio_read({0x3b, 0x3c}), gpio_write({0x3b, 0x3c})};
  uses[17] = {gpio_read({0x3d, 0x3e}), gpio_write({0x3d, 0x3e})};
  uses[18] = {gpio_read({0x3f})};
  uses[19] = {gpio_write({0x41, 0x42, 0x43, 0x44, 0x47})};
  uses[20] = {gpio_write({0x48, 0x49, 0x4a, 0x4d, 0x4e})};
  uses[21] = {gpio_write({0x4f, 0x50})};
  uses[22] = {gpio_write({0x53})};
  uses[23] = {gpio_write({0x54})};
  uses[24] = {gpio_write({0x55})};
  uses[25] = {gpio_write({0x56})};
  uses[26] = {{"flash", "O_RDONLY", 'r', 20, {early ? 0xc0000000 : 0xbf880000}, std::vector<EventRule>{}}};
  uses[27] = {{"flash", "O_WRONLY", 'w', 1, {kFlashRecord},
               std::vector<EventRule>{{program_event, true}, {"flash byte-offset=0x", false}, {"flash write @", false}}}};
  uses[28] = {{"flash", "O_WRONLY", 'w', 1, {kFlashRecord},
               std::vector<EventRule>{{erase_event, true}, {"flash write @", false}}}};
  uses[29] = {{"mainbus", "O_RDONLY", 'r', 4, {kReset}}, {"mainbus", "O_WRONLY", 'w', 4, {kReset}, std::nullopt, true}};
  uses[30] = {{"mainbus", "O_RDONLY", 'r', 1, dump}};
  return uses;
}

// ---- The trace as accesses ---------------------------------------------------------

// One open of a node and what followed it up to its close.
struct Access {
  std::size_t line = 0;  // of the open, from 1
  std::string node;
  std::string mode;
  bool opened = false;
  bool sought = false;
  bool seek_ok = false;
  std::uint64_t offset = 0;
  std::uint64_t landed = 0;
  char op = 0;
  bool moved_ok = false;
  std::uint64_t length = 0;
  bool closed = false;
  bool close_ok = false;
  bool reset = false;
  std::vector<std::string> events;

  // A read the layer above counts as good. The host-bus layer takes any
  // position a seek reports, but a failed close fails its read; the main-bus
  // layer needs the seek to land on the address.
  bool good_read() const {
    if (!opened || !seek_ok || op != 'r' || !moved_ok) return false;
    return node == "hostbus" ? close_ok : landed == offset;
  }

  std::string describe() const {
    std::string out = "trace line " + std::to_string(line) + ": " + node + " " + mode;
    if (!opened) return out + " (open failed)";
    if (sought) out += " seek " + hex(offset) + (seek_ok ? "" : " (failed)");
    if (op != 0) out += std::string(op == 'r' ? " read " : " write ") + std::to_string(length);
    return out;
  }
};

struct ParsedTrace {
  std::vector<Access> accesses;
  std::vector<std::string> problems;
};

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text, int base) {
  if (base == 16) {
    if (!text.starts_with("0x")) return std::nullopt;
    text.remove_prefix(2);
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The token after the first (read) or last (write) "->".
std::string_view outcome(const std::vector<std::string_view> &t, bool last) {
  std::size_t at = t.size();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "->") {
      at = i;
      if (!last) break;
    }
  }
  return at + 1 < t.size() ? t[at + 1] : std::string_view();
}

bool is_node(std::string_view name) {
  return name == "hostbus" || name == "mainbus" || name == "gpio" || name == "i2c" || name == "flash";
}

ParsedTrace parse_trace(const std::vector<std::string> &trace) {
  ParsedTrace parsed;
  Access *current = nullptr;  // the access whose node is open
  auto problem = [&](std::size_t n, const std::string &what, const std::string &line) {
    parsed.problems.push_back("trace line " + std::to_string(n) + ": " + what + ": " + line);
  };
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::size_t n = i + 1;
    const std::string &line = trace[i];
    const auto t = tokens(line);
    if (t.empty()) {
      problem(n, "empty line", line);
      continue;
    }
    const std::string_view verb = t[0];
    const std::string node = t.size() > 1 ? std::string(t[1]) : std::string();
    if (current != nullptr && current->reset) {
      problem(n, "the program went on after the controller reset", line);
      continue;
    }
    if (verb == "open" && t.size() >= 3 && is_node(node)) {
      if (current != nullptr) problem(n, "opened while " + current->node + " is still open", line);
      Access a;
      a.line = n;
      a.node = node;
      a.mode = std::string(t[2]);
      a.opened = t.size() == 3;
      parsed.accesses.push_back(a);
      current = a.opened ? &parsed.accesses.back() : nullptr;
      continue;
    }
    if ((verb == "lseek" || verb == "read" || verb == "write" || verb == "close") && is_node(node)) {
      if (current == nullptr || current->node != node) {
        problem(n, "access to a node that is not open", line);
        continue;
      }
      Access &a = *current;
      if (verb == "lseek") {
        const auto offset = t.size() > 2 ? number(t[2], 16) : std::nullopt;
        if (a.sought || !offset || t.size() < 5 || t[3] != "->") {
          problem(n, a.sought ? "a second seek" : "not an absolute seek to a non-negative offset", line);
          continue;
        }
        a.sought = true;
        a.offset = *offset;
        const auto landed = number(t[4], 16);
        a.seek_ok = landed.has_value();
        a.landed = landed.value_or(0);
      } else if (verb == "close") {
        if (a.sought && a.seek_ok && a.landed == a.offset && a.op == 0) {
          problem(n, "closed after a good seek without a transfer", line);
        }
        if (!a.sought) problem(n, "closed without a seek", line);
        a.closed = true;
        a.close_ok = t.size() == 2;
        current = nullptr;
      } else {
        const auto length = t.size() > 3 ? number(t[3], 10) : std::nullopt;
        if (a.op != 0 || !a.sought || !a.seek_ok || !length) {
          problem(n, a.op != 0 ? "a second transfer" : "a transfer without a good seek", line);
          continue;
        }
        if (a.landed != a.offset && (a.node == "mainbus" || a.node == "flash")) {
          problem(n, "a transfer after the seek landed elsewhere", line);
        }
        a.op = verb == "read" ? 'r' : 'w';
        a.length = *length;
        a.moved_ok = outcome(t, verb == "write") != "-1";
      }
      continue;
    }
    if (line == "reset controller") {
      if (current == nullptr || current->node != "mainbus" || current->op != 'w' || !current->moved_ok) {
        problem(n, "a reset that no main-bus write caused", line);
        continue;
      }
      current->reset = true;
      continue;
    }
    // The devices' own lines: "<node> ..." or "<node>: ...".
    std::string_view owner = verb;
    if (owner.ends_with(':')) owner.remove_suffix(1);
    if (is_node(owner)) {
      if (current == nullptr || current->node != owner) {
        problem(n, "a device line outside an access of that device", line);
      } else {
        current->events.push_back(line);
      }
      continue;
    }
    problem(n, "not an access the console makes", line);
  }
  if (current != nullptr && !current->reset) {
    parsed.problems.push_back(current->describe() + ": opened and never closed");
  }
  return parsed;
}

bool event_allowed(const std::string &event, const std::vector<EventRule> &rules) {
  for (const EventRule &r : rules) {
    if (r.whole ? (event == r.text || event.starts_with(r.text + " ")) : event.starts_with(r.text)) return true;
  }
  return false;
}

bool matches(const Access &a, const Use &u) {
  if (a.node != u.node || a.mode != u.mode) return false;
  if (a.sought && std::find(u.offsets.begin(), u.offsets.end(), a.offset) == u.offsets.end()) return false;
  if (a.op != 0 && (a.op != u.op || a.length != u.length)) return false;
  if (a.reset && !u.resets) return false;
  if (u.events) {
    for (const std::string &e : a.events) {
      if (!event_allowed(e, *u.events)) return false;
    }
  }
  return true;
}

bool allowed_for(const Access &a, const Uses &uses) {
  return std::any_of(uses.begin(), uses.end(), [&](const Use &u) { return matches(a, u); });
}

// ---- The output as the console's own texts -------------------------------------

enum class Field {
  kCard,         // a card number the hardware was asked about: 0 to 4
  kCommand,      // 0 to 30
  kByte,         // %x of a byte
  kWord,         // %x of a flash word
  kHex,          // %x of 32 bits
  kSramOffset,   // %x of an offset in the 1 MiB window
  kRegister,     // %02x of a dumped register number
  kPattern,      // 55 or aa
  kNibble,       // %d of a 4-bit version
  kTemperature,  // %d of whole degrees, -128 to 127
  kDigit,        // one decimal digit: a sensor register, an echoed answer
  kNegative,     // %d of a failed write's result
};

struct Piece {
  std::string literal;
  std::optional<Field> field;
};

using Fragment = std::vector<Piece>;

// "{card}" and the like stand for a field; everything else is literal.
Fragment fragment(std::string_view pattern) {
  static const std::vector<std::pair<std::string_view, Field>> kNames{
      {"card", Field::kCard},       {"cmd", Field::kCommand},     {"byte", Field::kByte},
      {"word", Field::kWord},       {"hex", Field::kHex},         {"sram", Field::kSramOffset},
      {"reg", Field::kRegister},    {"pattern", Field::kPattern}, {"nibble", Field::kNibble},
      {"temp", Field::kTemperature}, {"digit", Field::kDigit},    {"neg", Field::kNegative}};
  Fragment out;
  std::string literal;
  while (!pattern.empty()) {
    if (pattern[0] == '{') {
      const auto close = pattern.find('}');
      const std::string_view name = pattern.substr(1, close - 1);
      const auto f = std::find_if(kNames.begin(), kNames.end(), [&](const auto &p) { return p.first == name; });
      if (f != kNames.end()) {
        out.push_back({literal, f->second});
        literal.clear();
        pattern.remove_prefix(close + 1);
        continue;
      }
    }
    literal += pattern[0];
    pattern.remove_prefix(1);
  }
  if (!literal.empty()) out.push_back({literal, std::nullopt});
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_dec_digit(char c) { return c >= '0' && c <= '9'; }

// A number without leading zeros at pos; returns its end and value.
std::optional<std::pair<std::size_t, std::uint64_t>> plain_number(std::string_view text, std::size_t pos, int base,
                                                                  std::size_t max_digits) {
  auto digit = [&](char c) { return base == 16 ? is_hex_digit(c) : is_dec_digit(c); };
  std::size_t end = pos;
  while (end < text.size() && digit(text[end]) && end - pos <= max_digits) ++end;
  if (end == pos || end - pos > max_digits || (text[pos] == '0' && end - pos > 1)) return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(text.data() + pos, text.data() + end, v, base);
  return std::pair{end, v};
}

std::optional<std::size_t> match_field(Field f, std::string_view text, std::size_t pos) {
  auto bounded = [&](int base, std::size_t digits, std::uint64_t max) -> std::optional<std::size_t> {
    const auto n = plain_number(text, pos, base, digits);
    if (!n || n->second > max) return std::nullopt;
    return n->first;
  };
  switch (f) {
    case Field::kCard:
      if (pos < text.size() && text[pos] >= '0' && text[pos] <= '4') return pos + 1;
      return std::nullopt;
    case Field::kDigit:
      if (pos < text.size() && is_dec_digit(text[pos])) return pos + 1;
      return std::nullopt;
    case Field::kCommand: return bounded(10, 2, 30);
    case Field::kByte: return bounded(16, 2, 0xff);
    case Field::kWord: return bounded(16, 4, 0xffff);
    case Field::kHex: return bounded(16, 8, 0xffffffff);
    case Field::kSramOffset: return bounded(16, 5, 0xfffff);
    case Field::kNibble: return bounded(10, 2, 15);
    case Field::kRegister: {
      static const std::vector<std::string_view> kDumped{"00", "01", "02", "03", "04", "05", "06", "07",
                                                         "08", "09", "0c", "0d", "0e", "0f", "10", "1f"};
      const std::string_view two = text.substr(pos, 2);
      if (std::find(kDumped.begin(), kDumped.end(), two) != kDumped.end()) return pos + 2;
      return std::nullopt;
    }
    case Field::kPattern: {
      const std::string_view two = text.substr(pos, 2);
      if (two == "55" || two == "aa") return pos + 2;
      return std::nullopt;
    }
    case Field::kTemperature: {
      const bool negative = pos < text.size() && text[pos] == '-';
      const auto n = plain_number(text, pos + (negative ? 1 : 0), 10, 3);
      if (!n || n->second > (negative ? 128U : 127U) || (negative && n->second == 0)) return std::nullopt;
      return n->first;
    }
    case Field::kNegative: {
      if (pos >= text.size() || text[pos] != '-') return std::nullopt;
      const auto n = plain_number(text, pos + 1, 10, 10);
      if (!n || n->second == 0) return std::nullopt;
      return n->first;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> match(const Fragment &f, std::string_view text, std::size_t pos) {
  for (const Piece &p : f) {
    if (text.compare(pos, p.literal.size(), p.literal) != 0) return std::nullopt;
    pos += p.literal.size();
    if (p.field) {
      const auto end = match_field(*p.field, text, pos);
      if (!end) return std::nullopt;
      pos = *end;
    }
  }
  return pos;
}

// Every text the console and the layers below it print on standard output.
std::vector<Fragment> console_texts() {
  std::vector<std::string> patterns{
      std::string(testing_support::kBanner), std::string(testing_support::kPrompt), "\n",
      std::string(testing_support::kInvalidCommand), testing_support::help_list(), "Function {cmd} go\n",
      "Invalid value\n", "Input card number(0~4)>", "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>",
      // 00, 29, 30
      "SRAM check test...\n", "Write SRAM function error\n", "Read SRAM function errorr\n",
      "Error Address:{sram} ,Write Value:{pattern}\n", "OK\n", "MIPS Reset test...\n", "Test...\n",
      "RD:0x{reg}={byte}\n", "RD:0x{reg}=read error\n",
      // 01, 02
      "Get Lt card type...\n", "\nLt card {card} type : {byte}\n", "\nGet Lt card type function error\n",
      "Get Lt card version...\n", "\nLt card {card} version : {byte}\n", "\nGet Lt card version function error\n",
      // 03
      "Lt card Utopia bus test...\n", "1 : Get Lt card Utopia bus status\n",
      "2 : Set Lt card Utopia bus enable or disable\n", "\nGet Lt card Utopia bus status error\n",
      "\nLt card {card} Utopia status : enable\n", "\nLt card {card} Utopia status : disable\n",
      "\nInput 0:enable or 1:disable>", "\nSet Lt card Utopia bus error\n",
      "\nSet Lt card {card} Utopia status enable successful\n",
      "\nSet Lt card {card} Utopia status disable successful\n",
      // 06, 07
      "Input Register Address 0:temperature, 2:tHYST, 3:tOS", "Input Register Address 2:tHYST, 3:tOS",
      "\nGet Register {digit} value : {temp}\n", "\nSet Register {digit} value : {temp} successful\n",
      "Input temperature(-125~125) 3 bytes number>", "Input temperature(-125~125)>",
      // 08, 09
      "Input 256 bytes Information>", "{byte}, {byte}, {byte}, {byte}\n",
      // 10 to 15, 18
      "Get Nt card version test...\n", "Nt card version : {nibble}\n", "Get Nt card version error\n",
      "Get back-plane version test...\n", "Back-plane version : {nibble}\n", "Get back-plane version error\n",
      "Get Lt card equipment test...\n", "Get Lt card equipment error\n", "Lt card {card} Equipment\n",
      "Lt card {card} Un-Equipment\n", "Get house keeping test...\n", "Get house keeping error\n",
      "Get Fibre status test...\n", "Get Fibre status error\n", "Get ACO button status test...\n",
      "Get ACO button status error\n", "NO push ACO button\n", "Push ACO button\n",
      "Get FAN error signal test...\n", "Get FAN error signal error\n", "FAN ERROR\n", "FAN normal\n",
      // 16 and 26 print a value alone on its line
      "{word}\n",
      // 19, 20
      "Set Lt card host bus test...\n", "\nInput 1:enable or 0:disable>", "Set Lt card {card} host bus enable successful\n",
      "Set Lt card {card} host bus disable successful\n", "Set Lt card host bus error\n",
      "Set Lt card software reset test...\n", "\nInput 0:reset or 1:normal>", "Set Lt card {card} normal successful\n",
      "Set Lt card {card} reset successful\n", "Set Lt card software reset error\n",
      // 21
      "Set alarm output test...\n",
      // 22 to 25
      "Set Nt card all bus test...\n", "Input 0:enable or 1:disable>", "\nSet Nt card all bus disable successful\n",
      "\nSet Nt card all bus enable successful\n", "\nSet Nt card all bus error\n",
      "Set ethernet controller reset test...\n", "Input 0:normal or 1:reset>",
      "\nSet ethernet controller RESET successful\n", "\nSet ethernet controller Normal successful\n",
      "\nSet ethernet controller reset error\n", "FAN turn on or turn off test...\n", "Input 0:turn ON or 1:turn OFF>",
      "\nFAN TURN OFF successful\n", "\nFAN TURN ON successful\n", "\nFAN turn on or turn off error\n",
      "Set GiGa PHY reset test...\n", "Input 0:reset or 1:normal>", "\nSet GiGa PHY Normal successful\n",
      "\nSet GiGa PHY RESET successful\n", "\nSet GiGa PHY reset error\n",
      // 26 to 28 and the flash layer
      "Read Flash test...\n", "Read Flash error\n", "Write Flash test...\n", "Write Flash error\n",
      "Erase Flash test...\n", "Erase Flash error\n", "open error\n", "lseek error address : {hex}\n",
      "Read form Flash error\n", "Write to Flash error:{neg}\n"};
  static const char *const kColours[] = {"TURN OFF", "RED", "GREEN", "YELLOW"};
  for (const char *led : {"system", "DSL"}) {
    const std::string l(led);
    patterns.insert(patterns.end(), {"Lt card " + l + " LED test...\n", "1 : Get Lt card " + l + " LED status\n",
                               "2 : Set Lt card " + l + " LED\n", "\nGet Lt card " + l + " LED status error\n",
                               "\nSet Lt card " + l + " LED error\n"});
    for (const char *c : kColours) {
      patterns.push_back("\nLt card {card} " + l + " LED : " + c + "\n");
      patterns.push_back("\nSet Lt card {card} " + l + " LED " + c + " successful\n");
    }
  }
  for (const char *card : {"Nt", "Lt"}) {
    const std::string c(card);
    patterns.insert(patterns.end(),
                 {c + " card temperature test...\n", "1 : Get " + c + " card temperature status\n",
                  "2 : Set " + c + " card temperature\n", "\nGet " + c + " card temperature status error\n",
                  "\nSet " + c + " card temperature error\n", c + " card inventory test...\n",
                  "1 : Get " + c + " card inventory\n", "2 : Set " + c + " card inventory\n",
                  "\nGet " + c + " card inventory error\n", "\nSet " + c + " card inventory error\n",
                  "\nSet " + c + " card inventory successful\n"});
  }
  for (const char *led : {"alarm", "system"}) {
    const std::string l(led);
    patterns.insert(patterns.end(), {"Nt card " + l + " LED test...\n", "1 : Get Nt card " + l + " LED status\n",
                               "2 : Set Nt card " + l + " LED\n", "\nGet Nt card " + l + " LED status error\n",
                               "\nSet Nt card " + l + " LED error\n"});
    for (const char *c : kColours) {
      patterns.push_back("\nNt card " + l + " LED : " + c + "\n");
      patterns.push_back("\nSet Nt card " + l + " LED " + c + " successful\n");
    }
  }
  for (const char *n : {"1", "2", "3"}) {
    patterns.push_back(std::string("House keeping ") + n + " no event\n");
    patterns.push_back(std::string("House keeping ") + n + " event\n");
  }
  for (const char *n : {"1", "2"}) {
    patterns.push_back(std::string("Fibre ") + n + " NO active\n");
    patterns.push_back(std::string("Fibre ") + n + " active\n");
    patterns.push_back(std::string("Input alarm ") + n + " value 1:NO alarm or 0:alarm>");
    patterns.push_back(std::string("\nSet alarm ") + n + " output error\n");
    patterns.push_back(std::string("\nSet alarm ") + n + " NO alarm successful\n");
    patterns.push_back(std::string("\nSet alarm ") + n + " alarm successful\n");
  }
  std::vector<Fragment> out;
  for (const std::string &s : patterns) out.push_back(fragment(s));
  return out;
}

// Where the output stops being a sequence of the console's texts, or npos.
std::size_t foreign_text_at(std::string_view out) {
  static const std::vector<Fragment> kTexts = console_texts();
  std::vector<char> reach(out.size() + 1, 0);
  reach[0] = 1;
  std::size_t furthest = 0;
  for (std::size_t pos = 0; pos < out.size(); ++pos) {
    if (reach[pos] == 0) continue;
    furthest = pos;
    for (const Fragment &f : kTexts) {
      if (const auto end = match(f, out, pos); end && *end > pos) reach[*end] = 1;
    }
  }
  return reach[out.size()] != 0 ? std::string_view::npos : furthest;
}

// The commands the shell ran, in order.
std::vector<int> commands_run(std::string_view out) {
  std::vector<int> commands;
  const std::string marker = std::string(testing_support::kPrompt) + "\nFunction ";
  for (auto at = out.find(marker); at != std::string_view::npos; at = out.find(marker, at + 1)) {
    const auto n = plain_number(out, at + marker.size(), 10, 2);
    if (n) commands.push_back(static_cast<int>(n->second));
  }
  return commands;
}

// ---- One run ----------------------------------------------------------------------

struct Outcome {
  testing_support::Run run;
  std::vector<std::string> trace;
};

class RandomDialogue : public ShelfTest {
 protected:
  struct Case {
    std::uint64_t seed = 0;
    const Program *program = nullptr;
    ShelfSetup setup;
    std::vector<std::string> faults;
    Dialogue dialogue;
  };

  static Case make_case(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Case c;
    c.seed = seed;
    c.program = &testing_support::programs()[seed % testing_support::programs().size()];
    c.setup = random_setup(random);
    c.faults = testing_support::generate_faults(random);
    c.dialogue = testing_support::generate_dialogue(random);
    return c;
  }

  static std::chrono::seconds limit() { return std::chrono::seconds(testing_support::emulated() ? 300 : 30); }

  static Outcome execute(const Case &c, std::string_view input) {
    shelf().factory_reset();
    for (const auto &[line, level] : c.setup.levels) models().gpio.set_level(line, static_cast<std::uint8_t>(level));
    for (const auto &[where, half] : c.setup.temperatures) {
      models().i2c.set_half_degrees(static_cast<shelfsim::I2cBus::Sensor>(where / 4),
                                     static_cast<shelfsim::I2cBus::SensorRegister>(where % 4), half);
    }
    arm(c.faults);
    clear_trace();
    Outcome o;
    o.run = testing_support::run(*c.program, input, limit());
    o.trace = trace();
    return o;
  }

  // Every invariant of one run; an empty list when all hold.
  static std::vector<std::string> check(const Case &c, const Outcome &o) {
    std::vector<std::string> problems;
    const testing_support::Run &run = o.run;
    const std::string &out = run.out;

    if (run.timed_out) problems.push_back("did not end within " + std::to_string(limit().count()) + " s");
    if (run.status != 0) problems.push_back("exit status " + std::to_string(run.status));

    // ---- Accesses
    const ParsedTrace parsed = parse_trace(o.trace);
    problems.insert(problems.end(), parsed.problems.begin(), parsed.problems.end());
    const std::vector<Uses> uses = command_uses(c.program->early);
    const std::vector<int> commands = commands_run(out);
    Uses everything;
    for (const Uses &u : uses) everything.insert(everything.end(), u.begin(), u.end());
    std::size_t at = 0;  // the earliest command that can have made the access
    for (const Access &a : parsed.accesses) {
      if (!allowed_for(a, everything)) {
        problems.push_back(a.describe() + ": not an access the system makes");
        continue;
      }
      std::size_t j = at;
      while (j < commands.size() && !allowed_for(a, uses[static_cast<std::size_t>(commands[j])])) ++j;
      if (j == commands.size()) {
        problems.push_back(a.describe() + ": no command that ran from there on makes it");
        continue;
      }
      at = j;
    }
    const bool reset = !parsed.accesses.empty() && parsed.accesses.back().reset;

    // The LED control registers and the reset register are written by
    // read-modify-write: never with a byte that no good read delivered.
    const auto led = card_registers(0x1f438000);
    for (std::size_t i = 0; i < parsed.accesses.size(); ++i) {
      const Access &a = parsed.accesses[i];
      if (a.op != 'w') continue;
      const bool merged = (a.node == "hostbus" && std::find(led.begin(), led.end(), a.offset) != led.end()) ||
                          (a.node == "mainbus" && a.offset == 0x1f010c40);
      if (merged && (i == 0 || !parsed.accesses[i - 1].good_read() || parsed.accesses[i - 1].offset != a.offset)) {
        problems.push_back(a.describe() + ": written without a good read of the register before it");
      }
    }

    // ---- Standard error: one perror line per failed host-bus step, in order
    std::vector<std::string> expected_errors;
    for (const Access &a : parsed.accesses) {
      if (a.node != "hostbus") continue;
      if (!a.opened) {
        expected_errors.push_back("open");
      } else if (a.sought && !a.seek_ok) {
        expected_errors.push_back("lseek");
      } else if (a.op != 0 && !a.moved_ok) {
        expected_errors.push_back(a.op == 'r' ? "read" : "write");
      }
    }
    std::vector<std::string> errors;
    for (const std::string &line : testing_support::lines(run.err)) {
      const auto colon = line.find(": ");
      const std::string word = line.substr(0, colon);
      if (colon == std::string::npos || (word != "open" && word != "lseek" && word != "read" && word != "write")) {
        problems.push_back("standard error: \"" + escaped(line) + "\"");
      }
      errors.push_back(word);
    }
    if (errors != expected_errors) {
      std::string text = "standard error has " + std::to_string(errors.size()) + " perror lines for " +
                         std::to_string(expected_errors.size()) + " failed host-bus steps:";
      for (const std::string &e : expected_errors) text += " " + e;
      problems.push_back(text);
    }

    // ---- Output
    if (const std::size_t bad = foreign_text_at(out); bad != std::string::npos) {
      problems.push_back("output is not the console's own text from offset " + std::to_string(bad) + ": \"" +
                         escaped(std::string_view(out).substr(bad, 120)) + "\"");
    }
    if (!out.starts_with(testing_support::kBanner)) problems.push_back("output does not begin with the banner");
    const std::string prompt(testing_support::kPrompt);
    const bool ends_at_prompt = out.ends_with(prompt) || out.ends_with(prompt + "\n");
    const bool ends_in_reset = out.ends_with(prompt + "\nFunction 29 go\nMIPS Reset test...\n");
    if (reset && !ends_in_reset) problems.push_back("the controller was reset, but not by command 29 as the last command");
    if (!reset && !ends_at_prompt) problems.push_back("output does not end at the prompt");
    return problems;
  }

  // A dialogue cut short by the end of the input touches no hardware: the
  // run without that last dialogue makes the same accesses. Command 21 has
  // driven alarm 1 once its first answer is in.
  static std::vector<std::string> check_cut_dialogue(const Case &c, const Outcome &full, std::size_t *checked) {
    const auto &segments = c.dialogue.segments;
    if (segments.empty() || !segments.back().cut()) return {};
    const testing_support::Segment &last = segments.back();
    const Outcome before = execute(c, std::string_view(c.dialogue.input).substr(0, last.begin));
    std::vector<std::string> problems;
    // Up to the read that met the end of its input, the shorter run printed
    // what the full run printed; after it, only the prompt.
    std::string_view common(before.run.out);
    if (common.ends_with(testing_support::kPrompt)) common.remove_suffix(testing_support::kPrompt.size());
    if (!full.run.out.starts_with(common)) {
      problems.push_back("the run without its last dialogue printed something else before it");
    }
    if (before.trace.size() > full.trace.size() ||
        !std::equal(before.trace.begin(), before.trace.end(), full.trace.begin())) {
      problems.push_back("the run without its last dialogue made other accesses before it");
      return problems;
    }
    // Only when the shorter run ended at the shell's prompt, where the full
    // run read the last command word, does the cut dialogue belong to that
    // word; otherwise an earlier dialogue took the word as its answer.
    if (!full.run.out.starts_with(before.run.out)) return problems;
    ++*checked;
    const std::vector<std::string> extra(full.trace.begin() + static_cast<std::ptrdiff_t>(before.trace.size()),
                                         full.trace.end());
    const ParsedTrace parsed = parse_trace(extra);
    const Use alarm1 = gpio_write({0x4f});
    for (const Access &a : parsed.accesses) {
      if (last.command == 21 && last.given == 1 && matches(a, alarm1)) continue;
      problems.push_back("command " + std::to_string(last.command) + " with " + std::to_string(last.given) + " of " +
                         std::to_string(last.asked) + " answers touched the hardware: " + a.node + " " + a.mode +
                         (a.sought ? " " + hex(a.offset) : std::string()));
    }
    return problems;
  }

  static std::string report(const Case &c, const Outcome &o, const std::vector<std::string> &problems) {
    std::string text = "seed " + hex(c.seed) + " (" + c.program->name + ")";
    for (const std::string &p : problems) text += "\n  - " + p;
    text += "\nreproduce with MORVIN_RANDOM_SEED=" + hex(c.seed) +
            " MORVIN_RANDOM_RUNS=1 console_tests --gtest_filter=RandomDialogue.*";
    text += "\nshelf: " + c.setup.describe();
    text += "\nfaults:";
    for (const std::string &f : c.faults) text += " [" + f + "]";
    text += "\ninput: \"" + escaped(c.dialogue.input) + "\"";
    const std::size_t tail = o.run.out.size() > 400 ? o.run.out.size() - 400 : 0;
    text += "\noutput (end): \"" + escaped(std::string_view(o.run.out).substr(tail)) + "\"";
    if (!o.run.err.empty()) text += "\nstandard error: \"" + escaped(o.run.err) + "\"";
    return text;
  }
};

TEST_F(RandomDialogue, InvariantsHoldForRandomInputAndFaults) {
  const std::uint64_t first = env_number("MORVIN_RANDOM_SEED", kDefaultSeed);
  const std::uint64_t runs = env_number("MORVIN_RANDOM_RUNS", testing_support::emulated() ? 20 : 100);
  // MORVIN_RANDOM_SHOW=1 prints every run as a failure would be printed.
  const bool show = env_number("MORVIN_RANDOM_SHOW", 0) != 0;
  constexpr std::size_t kReported = 5;
  std::size_t failing = 0;
  std::size_t cut_checked = 0;
  std::size_t commands = 0;
  std::size_t faulted = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const Case c = make_case(first + i);
    const Outcome o = execute(c, c.dialogue.input);
    std::vector<std::string> problems = check(c, o);
    const std::vector<std::string> cut = check_cut_dialogue(c, o, &cut_checked);
    problems.insert(problems.end(), cut.begin(), cut.end());
    commands += commands_run(o.run.out).size();
    faulted += c.faults.empty() ? 0 : 1;
    if (show) std::printf("%s\n\n", report(c, o, problems).c_str());
    if (problems.empty()) continue;
    if (++failing <= kReported) ADD_FAILURE() << report(c, o, problems);
  }
  std::printf(
      "random dialogues: %llu runs from seed %s, %zu commands run, %zu runs with faults, %zu cut dialogues "
      "checked, %zu failing\n",
      static_cast<unsigned long long>(runs), hex(first).c_str(), commands, faulted, cut_checked, failing);
  EXPECT_EQ(failing, 0U);
}

}  // namespace
