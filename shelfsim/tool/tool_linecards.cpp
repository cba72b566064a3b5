// The tool's side of the line cards: "shelfsim hostbus ...".
#include <algorithm>
#include <string>
#include <vector>

#include "tool/cli.h"

#include "models/linecards.h"
#include "tool/device_tool.h"
#include "tool/tool_commands.h"

namespace shelfsim::tool {

// Prints the line cards' host bus registers in words and changes them through the "card"
// subcommand. command hands the words to run together with a table that names show for the display
// and set_card for the change. set_card first turns the words into a list of changes and touches
// the cards only once the whole command has parsed. colour_name serves this display, the colour
// parser and the GPIO display; it keeps the low two bits of its argument, so a caller may pass a
// shifted register with higher bits still set.
std::string_view colour_name(unsigned code) {
  static constexpr std::array<std::string_view, 4> kNames{"off", "red", "green", "yellow"};
  return kNames[code & 3U];
}

void show(LineCards &cards, std::FILE *out) {
  using C = LineCards;
  std::fprintf(out, "Line cards (host bus):\n");
  for (std::size_t s = 0; s < C::kSlots; ++s) {
    if (!cards.equipped(s)) {
      std::fprintf(out, "  slot %zu: empty\n", s);
      continue;
    }
    const unsigned utopia = cards.reg(s, C::kUtopia);
    const unsigned led = cards.reg(s, C::kLed);
    // The LED register is shifted without a mask because colour_name drops the higher bits. With
    // the DSL LED in bits 5..4, 0x90 >> 4 is 9, and 9 & 3 is 1, red. The names are string
    // literals, so data() ends in the NUL that %s needs.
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

// A colour by name, or its code 0 to 3.
unsigned colour(cli::Args &args) {
  constexpr std::string_view kExpected = "off, red, green, yellow or a code from 0 to 3";
  // Tested before word() so that a missing colour is answered with the accepted values. The ok()
  // test leaves an earlier error in place.
  if (args.ok() && args.empty()) {
    args.refuse("missing COLOUR (" + std::string(kExpected) + ")");
    return 0;
  }
  const std::string_view text = args.word("COLOUR");
  // Names are matched through colour_name, so the words accepted here are the words the displays
  // print.
  for (unsigned c = 0; c < 4; ++c) {
    if (text == colour_name(c)) return c;
  }
  const auto n = cli::in_range(text, {0, 3});
  if (!n) args.bad_value("COLOUR", text, kExpected);
  // The 0 after a bad value is a filler: set_card drops its changes when args holds an error.
  return n ? static_cast<unsigned>(*n) : 0;
}

// "card SLOT SETTING...".
int set_card(LineCards &cards, cli::Args &args, const Call &) {
  using C = LineCards;
  const auto slot = static_cast<std::size_t>(args.number("SLOT", {0, C::kSlots - 1}));
  // A slot without settings is refused rather than accepted as a command that changes nothing.
  if (args.ok() && args.empty()) {
    args.refuse("missing SETTING (equip, empty, type, version, utopia, led, system-led or dsl-led)");
  }
  // Every setting is checked before any is made, so a mistyped command
  // leaves the card as it was.
  struct Change {
    // kEquip and kEmpty use the slot alone; the register, mask and value beside them are fillers
    // that the loop at the end does not read.
    enum Kind : std::uint8_t { kEquip, kEmpty, kBits } kind;
    C::Register r;
    std::uint8_t mask;  // the register bits replaced
    // Must lie within mask, since it is ORed in without being masked again.
    std::uint8_t value;
  };
  std::vector<Change> changes;
  while (args.ok() && !args.empty()) {
    // choice gives the position in this list, and the case numbers below depend on it: a setting
    // added in the middle shifts those after it.
    const std::size_t setting =
        args.choice("SETTING", {"equip", "empty", "type", "version", "utopia", "led", "system-led", "dsl-led"});
    switch (setting) {
      case 0: changes.push_back({Change::kEquip, C::kType, 0, 0}); break;
      case 1: changes.push_back({Change::kEmpty, C::kType, 0, 0}); break;
      case 2:
      case 3:
      case 5: {
        const C::Register r = setting == 2 ? C::kType : setting == 3 ? C::kVersion : C::kLed;
        // Mask 0xff replaces the whole register, so none of the old bits survive.
        changes.push_back({Change::kBits, r, 0xff, static_cast<std::uint8_t>(args.number("BYTE", cli::kByte))});
        break;
      }
      case 4:
        if (args.peek() == "enable" || args.peek() == "disable") {
          const bool disable = args.word("") == "disable";
          // The bit means disabled, so "enable" stores 0. The mask keeps bits 7..1 as they are.
          changes.push_back({Change::kBits, C::kUtopia, 0x01, static_cast<std::uint8_t>(disable ? 1 : 0)});
        } else {
          changes.push_back({Change::kBits, C::kUtopia, 0xff,
                             static_cast<std::uint8_t>(args.number("BYTE (or enable|disable)", cli::kByte))});
        }
        break;
      case 6:
      case 7: {
        const unsigned shift = setting == 6 ? C::kSystemLedShift : C::kDslLedShift;
        const unsigned code = colour(args);
        // Field and mask move by the same shift. For system-led green the code 2 becomes 0x80
        // under mask 0xc0, so a register of 0x30 ends as 0xb0 and keeps its DSL field.
        changes.push_back({Change::kBits, C::kLed, static_cast<std::uint8_t>(3U << shift),
                           static_cast<std::uint8_t>(code << shift)});
        break;
      }
      default: break;
    }
  }
  // The one exit for parse errors, placed before the first write.
  if (!args.end()) return args.fail();
  for (const Change &c : changes) {
    switch (c.kind) {
      case Change::kEquip: cards.set_equipped(slot, true); break;
      case Change::kEmpty: cards.set_equipped(slot, false); break;
      case Change::kBits:
        // The register is read here, not while parsing, so a later setting builds on an earlier
        // one: "led 0x10 system-led red" writes 0x10 and then 0x50.
        cards.set_reg(slot, c.r, static_cast<std::uint8_t>((cards.reg(slot, c.r) & ~c.mask) | c.value));
        break;
    }
  }
  return 0;
}

constexpr Subcommand<LineCards> kSubcommands[] = {
    {"card", "SLOT SETTING...", set_card, ""},
};

// The lines after the rows.
constexpr std::string_view kNotes =
    "  SLOT is 0 to 4; the settings take effect in the order given, all checked first:\n"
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

constexpr DeviceCommands<LineCards> kCommands{.device = "hostbus", .show = show, .show_help = "",
                                              .rows = kSubcommands, .column = 0, .notes = kNotes};

}  // namespace

int command(LineCards &cards, Args words, std::FILE *out, std::FILE *err) {
  return run(kCommands, cards, words, out, err);
}

}  // namespace shelfsim::tool
