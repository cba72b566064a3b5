// The tool's side of the GPIO lines: "shelfsim gpio ...".
#include <optional>

#include "gpio.h"
#include "tool.h"

namespace shelfsim::tool {

namespace {

// Describes the shelf's GPIO lines in words and sets their levels from words. Gpio's signal map
// gives a mapped line its number, direction and the text for each level; show groups the shelf
// signals by meaning, while list_lines walks the map itself. command turns a word into a level
// through choice and writes it with set_level, except for the two version numbers, which have
// setters of their own. A word or number that does not fit leads to the usage text and status 2,
// with no line changed.
constexpr std::size_t kCardSlots = Gpio::kHostBusLines.size();

// The line must be in the signal map: signal gives null for lines outside it, and the result is
// used at once. Callers here pass the named line constants of Gpio.
const char *word(const Gpio &gpio, std::uint8_t line) {
  const GpioSignal *s = Gpio::signal(line);
  return (gpio.level(line) != 0 ? s->at1 : s->at0).data();
}

}  // namespace

void show(Gpio &gpio, std::FILE *out) {
  using G = Gpio;
  std::fprintf(out, "GPIO lines (shelf signals; 'shelfsim gpio lines' lists every line):\n");
  std::fprintf(out, "  inputs:\n");
  std::fprintf(out, "    NT card version: %u\n", gpio.nt_version());
  std::fprintf(out, "    back-plane version: %u\n", gpio.bp_version());
  std::fprintf(out, "    card presence:");
  for (std::size_t slot = 0; slot < kCardSlots; ++slot) {
    // Presence lines are consecutive, so the slot is added to the first one. The reset and host
    // bus lines are looked up in tables instead.
    std::fprintf(out, "%s slot %zu %s", slot == 0 ? "" : ",", slot,
                 gpio.level(G::kCardEquipLine0 + slot) != 0 ? "present" : "empty");
  }
  std::fprintf(out, "\n");
  for (std::size_t i = 0; i < G::kHousekeepingLines.size(); ++i) {
    // Numbers are printed from 1, as "gpio set housekeeping" expects them, while the table starts
    // at 0.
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
    // Level 1 means released: a card is held in reset while its line is 0.
    std::fprintf(out, "    line card %zu: %s, host bus %s\n", slot,
                 gpio.level(G::kSwResetLines[slot]) != 0 ? "out of reset" : "in reset",
                 word(gpio, G::kHostBusLines[slot]));
  }
  for (std::size_t i = 0; i < G::kAlarmLines.size(); ++i) {
    std::fprintf(out, "    alarm output %zu: %s\n", i + 1, word(gpio, G::kAlarmLines[i]));
  }
  std::fprintf(out, "    all buses: %s\n", word(gpio, G::kAllBusLine));
  std::fprintf(out, "    Ethernet controller: %s\n", word(gpio, G::kEthResetLine));
  // The enable line works inverted: level 0 runs the fan and 1 stops it.
  std::fprintf(out, "    fan: %s\n", gpio.level(G::kFanEnableLine) != 0 ? "off" : "on");
  std::fprintf(out, "    Gigabit PHY: %s\n", word(gpio, G::kPhyResetLine));
  std::fprintf(out, "  unused lines at 1:");
  bool any = false;
  for (std::size_t line = 0; line < G::kLines; ++line) {
    // Lines without a signal have no words to print, so they are listed by number, and only when
    // they stand at 1.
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
  for (const GpioSignal &s : Gpio::signals()) {
    const unsigned level = gpio.level(s.line);
    std::fprintf(out, "0x%02x (%2u)  %-3s  %u      %s: %s\n", unsigned{s.line}, unsigned{s.line},
                 s.direction == GpioSignal::kIn ? "in" : "out", level, s.name.data(),
                 (level != 0 ? s.at1 : s.at0).data());
  }
}

// Two words of which the first means level 0 and the second level 1.
std::optional<std::uint8_t> choice(std::string_view given, std::string_view at0, std::string_view at1) {
  if (given == at0) return 0;
  if (given == at1) return 1;
  // No value means neither word matched. Callers test whether a value is present, so a level of 0
  // still counts as a match.
  return std::nullopt;
}

}  // namespace

int command(Gpio &gpio, Args args, std::FILE *out, std::FILE *err) {
  using G = Gpio;
  auto usage = [&] {
    std::fprintf(err,
                 "usage: shelfsim gpio show                    the shelf signals in words\n"
                 "       shelfsim gpio lines                   every line of the signal map\n"
                 "       shelfsim gpio set nt-version <0-15>\n"
                 "       shelfsim gpio set bp-version <0-15>\n"
                 "       shelfsim gpio set housekeeping <1-3> event|no-event\n"
                 "       shelfsim gpio set fibre <1-2> active|inactive\n"
                 "       shelfsim gpio set aco pushed|released\n"
                 "       shelfsim gpio set fan-error on|off\n"
                 "       shelfsim gpio set line <0-255> 0|1    any line, an output's latch too\n"
                 "Card presence follows the slots: shelfsim hostbus card <slot> equip|empty\n"
                 "A driver byte with more than bit 0: shelfsim fault gpio raw=<byte> line=<n>\n");
    return 2;
  };
  if (args.size() == 1 && args[0] == "show") {
    show(gpio, out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "lines") {
    list_lines(gpio, out);
    return 0;
  }
  // The size is tested first, so args[0] is not read from an empty list. With no words at all the
  // usage is printed; the display needs "show".
  if (args.size() < 3 || args[0] != "set") return usage();
  const std::string_view what = args[1];
  std::uint64_t n = 0;
  // Three words are a setting with its value; four put a number between them, as in "set fibre 2
  // active".
  if (args.size() == 3) {
    const std::string_view value = args[2];
    // A number that fails to parse or exceeds 15 matches none of the tests below either, and so
    // ends in the usage text.
    if ((what == "nt-version" || what == "bp-version") && parse_number(value, n) && n <= 15) {
      if (what == "nt-version") {
        gpio.set_nt_version(static_cast<unsigned>(n));
      } else {
        gpio.set_bp_version(static_cast<unsigned>(n));
      }
      return 0;
    }
    if (what == "aco") {
      if (const auto level = choice(value, "pushed", "released")) {
        gpio.set_level(G::kAcoLine, *level);
        return 0;
      }
    }
    if (what == "fan-error") {
      if (const auto level = choice(value, "off", "on")) {
        gpio.set_level(G::kFanErrorLine, *level);
        return 0;
      }
    }
    return usage();
  }
  if (args.size() != 4 || !parse_number(args[2], n)) return usage();
  const std::string_view value = args[3];
  // n counts from 1. The lower bound matters because n is unsigned: 0 - 1 would wrap to a huge
  // index.
  if (what == "housekeeping" && n >= 1 && n <= G::kHousekeepingLines.size()) {
    if (const auto level = choice(value, "event", "no-event")) {
      gpio.set_level(G::kHousekeepingLines[n - 1], *level);
      return 0;
    }
  }
  if (what == "fibre" && n >= 1 && n <= G::kFibreLines.size()) {
    if (const auto level = choice(value, "active", "inactive")) {
      gpio.set_level(G::kFibreLines[n - 1], *level);
      return 0;
    }
  }
  if (what == "line" && n < G::kLines) {
    if (const auto level = choice(value, "0", "1")) {
      // Takes lines with no signal and output lines as well, by their raw number and level.
      gpio.set_level(static_cast<std::size_t>(n), *level);
      return 0;
    }
  }
  return usage();
}

}  // namespace shelfsim::tool
