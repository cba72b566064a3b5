// The tool's side of the line cards: "shelfsim hostbus ...".
#include <algorithm>

#include "linecards.h"
#include "tool.h"

namespace shelfsim::tool {

// Only the two low bits count, so callers can shift an LED register down without masking it. With
// 0x90, a shift of 6 gives 2, green, and a shift of 4 gives 9, whose low bits are 1, red.
std::string_view colour_name(unsigned code) {
  static constexpr std::array<std::string_view, 4> kNames{"off", "red", "green", "yellow"};
  return kNames[code & 3U];
}

void show(LineCards &cards, std::FILE *out) {
  using C = LineCards;
  std::fprintf(out, "Line cards (host bus):\n");
  for (std::size_t s = 0; s < C::kSlots; ++s) {
    // An empty slot gets its own line and its registers are not read, since they would show 0xff
    // rather than a card's settings.
    if (!cards.equipped(s)) {
      std::fprintf(out, "  slot %zu: empty\n", s);
      continue;
    }
    const unsigned utopia = cards.reg(s, C::kUtopia);
    const unsigned led = cards.reg(s, C::kLed);
    std::fprintf(out,
                 "  slot %zu: type 0x%02x, version 0x%02x, Utopia bus %s (0x%02x), system LED %s,"
                 " DSL LED %s (LED control 0x%02x)%s\n",
                 s, cards.reg(s, C::kType), cards.reg(s, C::kVersion),
                 (utopia & 1U) != 0 ? "disabled" : "enabled", utopia,
                 colour_name(led >> C::kSystemLedShift).data(),
                 colour_name(led >> C::kDslLedShift).data(), led,
                 cards.on_bus(s) ? "" : ", off the host bus");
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

// Names are tried before numbers, and both give the code that colour_name() maps back. code is
// written only on success.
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

// The range is checked before the cast, which would otherwise turn 0x12c into 0x2c without notice.
// byte is left alone on failure.
bool parse_byte(std::string_view text, std::uint8_t &byte) {
  std::uint64_t n = 0;
  if (!parse_number(text, n) || n > 0xff) return false;
  byte = static_cast<std::uint8_t>(n);
  return true;
}

}  // namespace

// Works in two passes: the first turns the arguments into a list of changes, the second carries
// them out in order. Status 0 covers the help text as well, which goes to out; a refusal returns 2
// and writes to err.
int command(LineCards &cards, Args args, std::FILE *out, std::FILE *err) {
  using C = LineCards;
  if (args.empty() || (args.size() == 1 && (args[0] == "help" || args[0] == "--help"))) {
    std::fputs(kUsage, out);
    return 0;
  }
  // The argument is printed with an explicit length because a string_view need not end in a zero.
  auto refuse = [&](std::string_view what, const char *why) {
    std::fprintf(err, "shelfsim hostbus: %.*s: %s\n%s", static_cast<int>(what.size()), what.data(),
                 why, kUsage);
    return 2;
  };
  std::uint64_t slot = 0;
  if (args[0] != "card") return refuse(args[0], "expected card");
  if (args.size() < 2) return refuse("card", "needs a slot number");
  if (!parse_number(args[1], slot) || slot >= C::kSlots) return refuse(args[1], "no such slot");
  if (args.size() < 3) return refuse(args[1], "needs at least one setting");

  // Every setting is checked before any is made, so a mistyped command
  // leaves the card as it was.
  struct Change {
    // kBits changes a register; the other two kinds switch the slot's presence and ignore r, mask
    // and value.
    enum Kind : std::uint8_t { kEquip, kEmpty, kBits } kind;
    C::Register r;
    std::uint8_t mask;  // the register bits replaced
    std::uint8_t value;
  };
  static constexpr std::size_t kMaxChanges = 16;
  std::array<Change, kMaxChanges> changes{};
  std::size_t count = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Tested before each setting is stored, which keeps changes[count++] within the array; a
    // seventeenth setting is refused.
    if (count == kMaxChanges) return refuse(args[i], "too many settings");
    const std::string_view name = args[i];
    if (name == "equip" || name == "empty") {
      changes[count++] = {name == "equip" ? Change::kEquip : Change::kEmpty, C::kType, 0, 0};
      continue;
    }
    if (i + 1 >= args.size()) return refuse(name, "needs a value");
    // Steps over the value, so the loop's ++i lands on the next setting's name.
    const std::string_view value = args[++i];
    // The default mask of 0xff replaces the whole register; the LED fields and the utopia words
    // below narrow it.
    Change c{Change::kBits, C::kType, 0xff, 0};
    if (name == "system-led" || name == "dsl-led") {
      unsigned code = 0;
      if (!parse_colour(value, code)) return refuse(value, "not a colour");
      const unsigned shift = name == "system-led" ? C::kSystemLedShift : C::kDslLedShift;
      // For system-led green with the field in bits 7..6, the mask is 3 << 6 = 0xc0 and the value
      // 2 << 6 = 0x80, so the DSL LED's bits survive.
      c = {Change::kBits, C::kLed, static_cast<std::uint8_t>(3U << shift),
           static_cast<std::uint8_t>(code << shift)};
    } else if (name == "utopia" && (value == "enable" || value == "disable")) {
      // Has to come before the general branch, where "enable" would be refused as not a byte. A
      // numeric utopia value still goes there and sets all eight bits.
      c = {Change::kBits, C::kUtopia, 0x01, static_cast<std::uint8_t>(value == "disable" ? 1 : 0)};
    } else {
      const auto named = std::find(C::kRegisterNames.begin(), C::kRegisterNames.end(), name);
      if (named == C::kRegisterNames.end()) return refuse(name, "unknown setting");
      // The position of the name is the register number, so kRegisterNames must stay in the order
      // of the Register values.
      c.r = static_cast<C::Register>(named - C::kRegisterNames.begin());
      if (!parse_byte(value, c.value)) return refuse(value, "not a byte");
    }
    changes[count++] = c;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Change &c = changes[i];
    switch (c.kind) {
      case Change::kEquip: cards.set_equipped(slot, true); break;
      case Change::kEmpty: cards.set_equipped(slot, false); break;
      case Change::kBits:
        // The register is read at this point and not in the first pass, so settings build on each
        // other: for a card in its slot, "led 0x10 system-led green" first stores 0x10, then (0x10
        // & 0x3f) | 0x80 = 0x90.
        cards.set_reg(slot, c.r, static_cast<std::uint8_t>((cards.reg(slot, c.r) & ~c.mask) | c.value));
        break;
    }
  }
  return 0;
}

}  // namespace shelfsim::tool
