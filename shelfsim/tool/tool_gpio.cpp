// The tool's side of the GPIO lines: "shelfsim gpio ...".
#include "tool/cli.h"
#include <optional>

#include "models/gpio.h"
#include "tool/device_tool.h"
#include "tool/tool_commands.h"

namespace shelfsim::tool {

namespace {

// Taken from the host bus lines, then used in show() to index the reset lines and to count up from
// the first card-equip line, so those have to cover at least as many slots.
constexpr std::size_t kCardSlots = Gpio::kHostBusLines.size();

// Gives the signal map's own word for the line's present level. The line must be one the map
// names, since signal() gives null for an unused line; callers pass line constants of Gpio.
const char *word(const Gpio &gpio, std::uint8_t line) {
  const GpioSignal *s = Gpio::signal(line);
  return (gpio.level(line) != 0 ? s->at1 : s->at0).data();
}

}  // namespace

// Reads levels and changes none. Lines passed to word() take their wording from the signal map,
// but card presence, line card reset and the fan are worded here from the raw level, so a change
// to the map does not reach them.
void show(Gpio &gpio, std::FILE *out) {
  using G = Gpio;
  std::fprintf(out, "GPIO lines (shelf signals; 'shelfsim gpio lines' lists every line):\n");
  std::fprintf(out, "  inputs:\n");
  std::fprintf(out, "    NT card version: %u\n", gpio.nt_version());
  std::fprintf(out, "    back-plane version: %u\n", gpio.bp_version());
  std::fprintf(out, "    card presence:");
  for (std::size_t slot = 0; slot < kCardSlots; ++slot) {
    // The card-equip lines are consecutive, so the slot number is added to the first one.
    std::fprintf(out, "%s slot %zu %s", slot == 0 ? "" : ",", slot,
                 gpio.level(G::kCardEquipLine0 + slot) != 0 ? "present" : "empty");
  }
  std::fprintf(out, "\n");
  for (std::size_t i = 0; i < G::kHousekeepingLines.size(); ++i) {
    // Numbered from 1, as "set housekeeping" counts them, while the array counts from 0.
    std::fprintf(out, "    housekeeping %zu: %s\n", i + 1, word(gpio, G::kHousekeepingLines[i]));
  }
  for (std::size_t i = 0; i < G::kFibreLines.size(); ++i) {
    std::fprintf(out, "    fibre %zu: %s\n", i + 1, word(gpio, G::kFibreLines[i]));
  }
  std::fprintf(out, "    ACO button: %s\n", word(gpio, G::kAcoLine));
  std::fprintf(out, "    fan error signal: %s\n", word(gpio, G::kFanErrorLine));
  std::fprintf(out, "  outputs:\n");
  std::fprintf(out, "    NT alarm LED: %s\n", colour_name(gpio.alarm_led()).data());
  std::fprintf(out, "    NT system LED: %s\n", colour_name(gpio.system_led()).data());
  for (std::size_t slot = 0; slot < kCardSlots; ++slot) {
    std::fprintf(out, "    line card %zu: %s, host bus %s\n", slot,
                 gpio.level(G::kSwResetLines[slot]) != 0 ? "out of reset" : "in reset",
                 word(gpio, G::kHostBusLines[slot]));
  }
  for (std::size_t i = 0; i < G::kAlarmLines.size(); ++i) {
    std::fprintf(out, "    alarm output %zu: %s\n", i + 1, word(gpio, G::kAlarmLines[i]));
  }
  std::fprintf(out, "    all buses: %s\n", word(gpio, G::kAllBusLine));
  std::fprintf(out, "    Ethernet controller: %s\n", word(gpio, G::kEthResetLine));
  // The enable line is active low: 0 runs the fan and 1 stops it.
  std::fprintf(out, "    fan: %s\n", gpio.level(G::kFanEnableLine) != 0 ? "off" : "on");
  std::fprintf(out, "    Gigabit PHY: %s\n", word(gpio, G::kPhyResetLine));
  std::fprintf(out, "  unused lines at 1:");
  bool any = false;
  for (std::size_t line = 0; line < G::kLines; ++line) {
    // A null signal marks a line the map does not name. Just those at 1 are printed, and any tells
    // afterwards whether "none" is needed.
    if (G::signal(line) == nullptr && gpio.level(line) != 0) {
      std::fprintf(out, " 0x%02zx", line);
      any = true;
    }
  }
  std::fprintf(out, "%s\n", any ? "" : " none");
}

namespace {

void list_lines(const Gpio &gpio, std::FILE *out) {
  std::fprintf(out, "line       dir  level  signal\n");
  // Goes by the map, so a line it does not name is left out whatever its level; show() reports
  // those that are at 1.
  for (const GpioSignal &s : Gpio::signals()) {
    const unsigned level = gpio.level(s.line);
    // The number appears in hex and in decimal, as in 0x1f (31).
    std::fprintf(out, "0x%02x (%2u)  %-3s  %u      %s: %s\n", unsigned{s.line}, unsigned{s.line},
                 s.direction == GpioSignal::kIn ? "in" : "out", level, s.name.data(),
                 (level != 0 ? s.at1 : s.at0).data());
  }
}

int show_lines(Gpio &gpio, cli::Args &args, const Call &call) {
  if (!args.end()) return args.fail();
  list_lines(gpio, call.out);
  return 0;
}

int set_nt_version(Gpio &gpio, cli::Args &args, const Call &) {
  // The range is that of four bits, as for the back-plane version below.
  const auto version = static_cast<unsigned>(args.number("VERSION", {0, 15}));
  if (!args.end()) return args.fail();
  gpio.set_nt_version(version);
  return 0;
}

int set_bp_version(Gpio &gpio, cli::Args &args, const Call &) {
  const auto version = static_cast<unsigned>(args.number("VERSION", {0, 15}));
  if (!args.end()) return args.fail();
  gpio.set_bp_version(version);
  return 0;
}

// A line set to a level, every word checked first.
int set_level(Gpio &gpio, cli::Args &args, std::size_t line, std::uint8_t level) {
  // Callers parse their words before this runs, so a mistake in any of them is already in args and
  // the line keeps its level. An extra word is refused in the same way.
  if (!args.end()) return args.fail();
  gpio.set_level(line, level);
  return 0;
}

int set_housekeeping(Gpio &gpio, cli::Args &args, const Call &) {
  // Read in a statement of its own, so that INPUT is consumed before STATE. Users count from 1 and
  // the array from 0, hence the - 1.
  const std::size_t line = Gpio::kHousekeepingLines[args.number("INPUT", {1, Gpio::kHousekeepingLines.size()}) - 1];
  // choice() gives the position in the list, which serves as the level: event is 0 and no-event 1.
  // Swapping the two words would invert the signal.
  return set_level(gpio, args, line, static_cast<std::uint8_t>(args.choice("STATE", {"event", "no-event"})));
}

int set_fibre(Gpio &gpio, cli::Args &args, const Call &) {
  const std::size_t line = Gpio::kFibreLines[args.number("UNIT", {1, Gpio::kFibreLines.size()}) - 1];
  // Again the position is the level, so active sets the line to 0.
  return set_level(gpio, args, line, static_cast<std::uint8_t>(args.choice("STATE", {"active", "inactive"})));
}

int set_aco(Gpio &gpio, cli::Args &args, const Call &) {
  return set_level(gpio, args, Gpio::kAcoLine,
                   static_cast<std::uint8_t>(args.choice("STATE", {"pushed", "released"})));
}

int set_fan_error(Gpio &gpio, cli::Args &args, const Call &) {
  // The other way round from the handlers above: "on" comes first in the list but stands for level
  // 1, so the position is translated and not cast.
  return set_level(gpio, args, Gpio::kFanErrorLine, args.choice("STATE", {"on", "off"}) == 0 ? 1 : 0);
}

int set_line(Gpio &gpio, cli::Args &args, const Call &) {
  // Takes lines the map does not name as well, and show() then lists such a line among the unused
  // ones at 1.
  const auto line = static_cast<std::size_t>(args.number("LINE", {0, Gpio::kLines - 1, cli::Radix::kHex}));
  return set_level(gpio, args, line, static_cast<std::uint8_t>(args.choice("LEVEL", {"0", "1"})));
}

// The ranges in these rows are text for the usage. The handlers take some limits from array sizes,
// so a longer kFibreLines would need the "1-2" here changed by hand.
constexpr Subcommand<Gpio> kSignals[] = {
    {"nt-version", "0-15", set_nt_version, "the NT card's version straps"},
    {"bp-version", "0-15", set_bp_version, "the back-plane's version straps"},
    {"housekeeping", "1-3 event|no-event", set_housekeeping, ""},
    {"fibre", "1-2 active|inactive", set_fibre, ""},
    {"aco", "pushed|released", set_aco, ""},
    {"fan-error", "on|off", set_fan_error, ""},
    {"line", "0-255 0|1", set_line, "any line, an output's latch too"},
};

// A second round of dispatch, over kSignals, for the words after "set".
int set_signal(Gpio &gpio, cli::Args &args, const Call &call) {
  return dispatch<Gpio>(kSignals, "SIGNAL", gpio, args, call.out, call.err);
}

// The "set" row has no argument text or help of its own; the function in its last place puts the
// rows of kSignals into the usage.
constexpr Subcommand<Gpio> kSubcommands[] = {
    {"lines", "", show_lines, "every line of the signal map"},
    {"set", "", set_signal, "", [](Usage &usage) { usage.rows<Gpio>(kSignals); }},
};

// The lines after the rows.
constexpr std::string_view kNotes =
    "Card presence follows the slots: shelfsim hostbus card SLOT equip|empty\n"
    "A driver byte with more than bit 0: shelfsim fault gpio raw=BYTE line=N\n";

constexpr DeviceCommands<Gpio> kCommands{.device = "gpio", .show = show, .show_help = "the shelf signals in words",
                                         .rows = kSubcommands, .column = 49, .notes = kNotes};

}  // namespace

int command(Gpio &gpio, Args words, std::FILE *out, std::FILE *err) { return run(kCommands, gpio, words, out, err); }

}  // namespace shelfsim::tool
