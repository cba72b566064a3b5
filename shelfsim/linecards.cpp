/*
 * Keeps the line cards of the shelf and answers for them on the host bus. Each slot is a run of
 * bytes in mapped state: a presence byte, then the card's registers. Bus reads and writes go byte
 * by byte: an address is decoded to a slot and register, the slot is checked for a card that is on
 * the bus, and only then is the register touched. The command line and the status listing use the
 * same register bytes directly, so they also work for cards the bus cannot reach.
 */
#include "linecards.h"

#include <algorithm>

#include "gpio.h"

namespace shelfsim {

// Looks at the low two bits only, so callers can shift the LED register down without masking it.
// For 0xa0 shifted by 4 the code is 0x0a, whose low bits are 2: green. The names are whole string
// literals, so data() is null-terminated and fits a %s.
std::string_view colour_name(unsigned code) {
  static constexpr std::array<std::string_view, 4> kNames{"off", "red", "green", "yellow"};
  return kNames[code & 3U];
}

// Slot s starts at s * kSlotBytes, with presence in byte 0 and register r at 1 + r. The accessors
// below use the same layout, so both have to change together.
void LineCards::defaults(std::span<std::uint8_t> bytes) {
  struct Card {
    bool equipped;
    std::uint8_t type, version, utopia, led;
  };
  // Three cards of different types and two empty slots. An empty slot holds
  // the registers of the card that `equip` puts there.
  static constexpr std::array<Card, kSlots> kCards{{
      {true, 0x0a, 0x03, 0x00, 0x80},   // system LED green, DSL LED off
      {true, 0x0b, 0x12, 0x00, 0xa0},   // system green, DSL green
      {false, 0x0a, 0x04, 0x00, 0x00},  // LEDs off
      {true, 0x1c, 0x01, 0x01, 0x50},   // Utopia disabled, system red, DSL red
      {false, 0x2d, 0x01, 0x01, 0x00},  // Utopia disabled, LEDs off
  }};
  // Gives a definite value to bytes that the loop does not set.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  for (std::size_t s = 0; s < kSlots; ++s) {
    std::uint8_t *p = bytes.data() + s * kSlotBytes;
    p[0] = kCards[s].equipped ? 1 : 0;
    p[1 + kType] = kCards[s].type;
    p[1 + kVersion] = kCards[s].version;
    p[1 + kUtopia] = kCards[s].utopia;
    p[1 + kLed] = kCards[s].led;
  }
}

bool LineCards::attach(const char *dir) {
  return state_.map(dir, "linecards", kSlots * kSlotBytes, defaults);
}

// Uses the same initialiser as attach, so a reset ends in the state that defaults describes.
void LineCards::factory_reset() { state_.reinit(defaults); }

bool LineCards::equipped(std::size_t slot) const { return slot_bytes(slot)[0] != 0; }
// Changes the presence byte alone. The registers survive while the slot is empty and are back when
// it is equipped again.
void LineCards::set_equipped(std::size_t slot, bool present) { slot_bytes(slot)[0] = present ? 1 : 0; }
std::uint8_t LineCards::reg(std::size_t slot, Register r) const { return slot_bytes(slot)[1 + r]; }
// Accepts any register, also those that are read-only on the bus. That rule is kept in write, and
// command relies on being able to set type and version here.
void LineCards::set_reg(std::size_t slot, Register r, std::uint8_t value) { slot_bytes(slot)[1 + r] = value; }

// A card answers only if it is in its slot and the GPIO has it on the bus; for an empty slot the
// GPIO is not asked.
bool LineCards::on_bus(std::size_t slot) { return equipped(slot) && shelf_.gpio().card_on_bus(slot); }

// Tries each register of each slot, where slot s lies s << kCardShift above the base addresses.
// Only an exact match counts. On false, slot and r keep the caller's values.
bool LineCards::decode(std::uint64_t address, std::size_t &slot, Register &r) const {
  for (std::size_t s = 0; s < kSlots; ++s) {
    for (std::size_t i = 0; i < kRegisterCount; ++i) {
      if (address == kBase[i] + (std::uint64_t{s} << kCardShift)) {
        slot = s;
        r = static_cast<Register>(i);
        return true;
      }
    }
  }
  return false;
}

// Each byte is decoded on its own, so one read may cross registers, gaps and absent cards. Bytes
// without a responder become 0xff and leave a trace line, and the call still reports the full
// length.
Moved LineCards::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t slot = 0;
    Register r{};
    const std::uint64_t address = position + i;
    if (!decode(address, slot, r)) {
      shelf_.trace().line("hostbus 0x%llx: no register here, read 0xff",
                          static_cast<unsigned long long>(address));
      buf[i] = 0xff;  // nothing drives the bus
    } else if (!on_bus(slot)) {
      trace_off_bus(address, slot, "read 0xff");
      buf[i] = 0xff;
    } else {
      buf[i] = reg(slot, r);
    }
  }
  return {static_cast<long>(length), length};
}

// Dropped bytes count as written: the result is the full length whether or not a register took the
// value, and the trace is the only sign of a drop.
Moved LineCards::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t slot = 0;
    Register r{};
    const std::uint64_t address = position + i;
    if (!decode(address, slot, r)) {
      shelf_.trace().line("hostbus 0x%llx: no register here, write dropped",
                          static_cast<unsigned long long>(address));
    } else if (!on_bus(slot)) {
      trace_off_bus(address, slot, "write dropped");
    } else if (r == kType || r == kVersion) {
      shelf_.trace().line("hostbus 0x%llx: card %zu %s register is read-only",
                          static_cast<unsigned long long>(address), slot,
                          kRegisterNames[r].data());
    } else {
      set_reg(slot, r, buf[i]);
    }
  }
  return {static_cast<long>(length), length};
}

// Tells the two reasons for on_bus being false apart: a card that is present was taken off by the
// GPIO, otherwise the slot is empty.
void LineCards::trace_off_bus(std::uint64_t address, std::size_t slot, const char *outcome) {
  const auto a = static_cast<unsigned long long>(address);
  if (equipped(slot)) {
    shelf_.trace().line("hostbus 0x%llx: card %zu off the host bus, %s", a, slot, outcome);
  } else {
    shelf_.trace().line("hostbus 0x%llx: slot %zu empty, %s", a, slot, outcome);
  }
}

// Reads the registers without the bus, so a card that is off it still shows its real contents,
// with a note at the end of its line.
void LineCards::show(std::FILE *out) {
  std::fprintf(out, "Line cards (host bus):\n");
  for (std::size_t s = 0; s < kSlots; ++s) {
    if (!equipped(s)) {
      std::fprintf(out, "  slot %zu: empty\n", s);
      continue;
    }
    const unsigned utopia = reg(s, kUtopia);
    const unsigned led = reg(s, kLed);
    std::fprintf(out,
                 "  slot %zu: type 0x%02x, version 0x%02x, Utopia bus %s (0x%02x), system LED %s,"
                 " DSL LED %s (LED control 0x%02x)%s\n",
                 s, reg(s, kType), reg(s, kVersion), (utopia & 1U) != 0 ? "disabled" : "enabled",
                 utopia, colour_name(led >> kSystemLedShift).data(),
                 colour_name(led >> kDslLedShift).data(), led,
                 on_bus(s) ? "" : ", off the host bus");
  }
}

namespace {

constexpr const char *kUsage =
    "usage: shelfsim hostbus card SLOT SETTING...\n"
    "  SLOT is 0 to 4; the settings take effect in the order given:\n"
    "    equip | empty          put a card into the slot or take it out; the card's\n"
    "                           registers keep their contents (an empty slot reads 0xff)\n"
    "    type BYTE              the card type register\n"
    "    version BYTE           the card version register\n"
    "    utopia BYTE            the Utopia control register (bit 0: 0 enabled, 1 disabled)\n"
    "    utopia enable|disable  bit 0 alone\n"
    "    led BYTE               the LED control register (system LED in bits 7..6,\n"
    "                           DSL LED in bits 5..4)\n"
    "    system-led COLOUR      the system LED field alone\n"
    "    dsl-led COLOUR         the DSL LED field alone\n"
    "  BYTE is decimal or 0x hex; COLOUR is off, red, green or yellow (or 0 to 3).\n"
    "  Example: shelfsim hostbus card 2 equip type 0x2c version 7 system-led green\n";

// Tries the names first, then a number from 0 to 3. The result always fits a two-bit LED field,
// and code is untouched on failure.
bool parse_colour(std::string_view text, unsigned &code) {
  for (unsigned c = 0; c < 4; ++c) {
    if (text == colour_name(c)) {
      code = c;
      return true;
    }
  }
  std::uint64_t n = 0;
  if (!parse_number(text, n) || n > 3) return false;
  code = static_cast<unsigned>(n);
  return true;
}

bool parse_byte(std::string_view text, std::uint8_t &byte) {
  std::uint64_t n = 0;
  if (!parse_number(text, n) || n > 0xff) return false;
  byte = static_cast<std::uint8_t>(n);
  return true;
}

}  // namespace

// Returns 0 on success or help and 2 on a refused command. Parsing collects changes in an array,
// and the last loop applies them.
int LineCards::command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
  if (args.empty() || (args.size() == 1 && (args[0] == "help" || args[0] == "--help"))) {
    std::fputs(kUsage, out);
    return 0;
  }
  // The arguments are views that need not end in a null, hence the explicit length in the format.
  auto refuse = [&](std::string_view what, const char *why) {
    std::fprintf(err, "shelfsim hostbus: %.*s: %s\n%s", static_cast<int>(what.size()), what.data(),
                 why, kUsage);
    return 2;
  };
  std::uint64_t slot = 0;
  if (args[0] != "card") return refuse(args[0], "expected card");
  if (args.size() < 2) return refuse("card", "needs a slot number");
  if (!parse_number(args[1], slot) || slot >= kSlots) return refuse(args[1], "no such slot");
  if (args.size() < 3) return refuse(args[1], "needs at least one setting");

  // Every setting is checked before any is made, so a mistyped command
  // leaves the card as it was.
  struct Change {
    enum Kind : std::uint8_t { kEquip, kEmpty, kBits } kind;
    Register r;
    std::uint8_t mask;  // the register bits replaced
    std::uint8_t value;
  };
  static constexpr std::size_t kMaxChanges = 16;
  std::array<Change, kMaxChanges> changes{};
  std::size_t count = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (count == kMaxChanges) return refuse(args[i], "too many settings");
    const std::string_view name = args[i];
    if (name == "equip" || name == "empty") {
      // For these two kinds the register, mask and value are placeholders that the apply loop does
      // not read.
      changes[count++] = {name == "equip" ? Change::kEquip : Change::kEmpty, kType, 0, 0};
      continue;
    }
    // Checked before the name is looked up, so an unknown last word is reported as needing a
    // value.
    if (i + 1 >= args.size()) return refuse(name, "needs a value");
    const std::string_view value = args[++i];
    Change c{Change::kBits, kType, 0xff, 0};
    if (name == "system-led" || name == "dsl-led") {
      unsigned code = 0;
      if (!parse_colour(value, code)) return refuse(value, "not a colour");
      const unsigned shift = name == "system-led" ? kSystemLedShift : kDslLedShift;
      // The value must stay inside the mask, because it is not masked again when applied. For
      // system-led green the mask is 0xc0 and the value 0x80.
      c = {Change::kBits, kLed, static_cast<std::uint8_t>(3U << shift),
           static_cast<std::uint8_t>(code << shift)};
    } else if (name == "utopia" && (value == "enable" || value == "disable")) {
      // Any other value for utopia goes on to the branch below and replaces the whole byte.
      c = {Change::kBits, kUtopia, 0x01, static_cast<std::uint8_t>(value == "disable" ? 1 : 0)};
    } else {
      const auto named = std::find(kRegisterNames.begin(), kRegisterNames.end(), name);
      if (named == kRegisterNames.end()) return refuse(name, "unknown setting");
      // The position in kRegisterNames is the register number, so the names must keep the order of
      // the Register values.
      c.r = static_cast<Register>(named - kRegisterNames.begin());
      if (!parse_byte(value, c.value)) return refuse(value, "not a byte");
    }
    changes[count++] = c;
  }
  // Order matters when settings overlap: "led 0x50 system-led green" ends at 0x90, the reverse
  // order at 0x50.
  for (std::size_t i = 0; i < count; ++i) {
    const Change &c = changes[i];
    switch (c.kind) {
      case Change::kEquip: set_equipped(slot, true); break;
      case Change::kEmpty: set_equipped(slot, false); break;
      case Change::kBits:
        // Keeps the bits outside the mask. With 0x50 in the LED register, mask 0xc0 and value 0x80
        // give 0x10 | 0x80 = 0x90, so the DSL LED stays red.
        set_reg(slot, c.r, static_cast<std::uint8_t>((reg(slot, c.r) & ~c.mask) | c.value));
        break;
    }
  }
  return 0;
}

}  // namespace shelfsim
