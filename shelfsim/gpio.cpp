/*
 * Models a block of GPIO lines as one latched byte per line, interpreted through a constant map
 * that gives each known line its direction, power-on level and the meaning of 0 and 1. Driver
 * reads and writes arrive with the line number as the file position and obey the line's direction,
 * while the command-line tool sets levels directly, inputs included. Both sides go through the
 * same level lookup, which takes card presence from the line card model instead of the latches.
 * Other code can ask for decoded facts, such as LED colours or whether a card is reachable on its
 * bus.
 */
#include "gpio.h"

#include <algorithm>
#include <cerrno>

#include "linecards.h"

namespace shelfsim {

namespace {

using D = GpioSignal::Direction;

// The shelf's signal map. The factory shelf: NT card version 11, back-plane
// version 3, an event on housekeeping input 1, fibre unit 1 active and unit 2
// not, the ACO button released, no fan error. Outputs power on with both NT
// LEDs dark, host buses enabled, the line cards, the Ethernet controller and
// the PHY running, no alarm, all buses enabled and the fan on.
constexpr std::array<GpioSignal, 40> kSignals{{
    {0x14, D::kIn, "line card 0 equipment", "card absent", "card present", 0},
    {0x15, D::kIn, "line card 1 equipment", "card absent", "card present", 0},
    {0x16, D::kIn, "line card 2 equipment", "card absent", "card present", 0},
    {0x17, D::kIn, "line card 3 equipment", "card absent", "card present", 0},
    {0x18, D::kIn, "line card 4 equipment", "card absent", "card present", 0},
    {0x19, D::kIn, "housekeeping input 1", "event", "no event", 0},
    {0x1a, D::kIn, "housekeeping input 2", "event", "no event", 1},
    {0x1b, D::kIn, "housekeeping input 3", "event", "no event", 1},
    {0x1c, D::kIn, "fibre-optic unit 1", "active", "not active", 0},
    {0x1d, D::kIn, "fibre-optic unit 2", "active", "not active", 1},
    {0x3a, D::kIn, "ACO button", "pushed", "not pushed", 1},
    {0x3b, D::kOut, "NT alarm LED red", "red off", "red on", 0},
    {0x3c, D::kOut, "NT alarm LED green", "green off", "green on", 0},
    {0x3d, D::kOut, "NT system LED red", "red on", "red off", 1},
    {0x3e, D::kOut, "NT system LED green", "green on", "green off", 1},
    {0x3f, D::kIn, "fan error", "fan normal", "fan error", 0},
    {0x40, D::kIn, "back-plane version bit 0", "0", "1", 1},
    {0x41, D::kOut, "line card 0 host bus", "disabled", "enabled", 1},
    {0x42, D::kOut, "line card 1 host bus", "disabled", "enabled", 1},
    {0x43, D::kOut, "line card 2 host bus", "disabled", "enabled", 1},
    {0x44, D::kOut, "line card 3 host bus", "disabled", "enabled", 1},
    {0x45, D::kIn, "back-plane version bit 1", "0", "1", 1},
    {0x46, D::kIn, "back-plane version bit 2", "0", "1", 0},
    {0x47, D::kOut, "line card 4 host bus", "disabled", "enabled", 1},
    {0x48, D::kOut, "line card 0 software reset", "in reset", "normal", 1},
    {0x49, D::kOut, "line card 1 software reset", "in reset", "normal", 1},
    {0x4a, D::kOut, "line card 2 software reset", "in reset", "normal", 1},
    {0x4b, D::kIn, "back-plane version bit 3", "0", "1", 0},
    {0x4c, D::kIn, "NT card version bit 0", "0", "1", 1},
    {0x4d, D::kOut, "line card 3 software reset", "in reset", "normal", 1},
    {0x4e, D::kOut, "line card 4 software reset", "in reset", "normal", 1},
    {0x4f, D::kOut, "alarm output 1", "alarm", "no alarm", 1},
    {0x50, D::kOut, "alarm output 2", "alarm", "no alarm", 1},
    {0x51, D::kIn, "NT card version bit 1", "0", "1", 1},
    {0x52, D::kIn, "NT card version bit 2", "0", "1", 0},
    {0x53, D::kOut, "all-bus enable", "enabled", "disabled", 0},
    {0x54, D::kOut, "Ethernet controller reset", "normal", "in reset", 0},
    {0x55, D::kOut, "fan enable", "fan on", "fan off", 0},
    {0x56, D::kOut, "Gigabit PHY reset", "in reset", "normal", 1},
    {0x57, D::kIn, "NT card version bit 3", "0", "1", 1},
}};

// Taken from the host bus table so that slot loops and bounds checks follow its size. The software
// reset table is indexed with the same slot numbers and so needs at least as many entries.
constexpr std::size_t kCardSlots = Gpio::kHostBusLines.size();

// Presence lines must be consecutive and in slot order, because callers get the slot by
// subtracting the first line number.
constexpr bool is_card_equip_line(std::size_t line) {
  return line >= Gpio::kCardEquipLine0 && line < Gpio::kCardEquipLine0 + kCardSlots;
}

}  // namespace

std::span<const GpioSignal> Gpio::signals() { return kSignals; }

// Linear search by line number. Null means the line is not in the map, which callers treat as
// unused; otherwise the pointer is into the constant table and stays valid.
const GpioSignal *Gpio::signal(std::size_t line) {
  for (const GpioSignal &s : kSignals) {
    if (s.line == line) return &s;
  }
  return nullptr;
}

// Unused lines and the presence inputs start at 0; the rest at their levels
// in the map.
void Gpio::defaults(std::span<std::uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  // For example, NT card version bits 0, 1 and 3 start at 1 and bit 2 at 0, giving 1 + 2 + 8 = 11.
  for (const GpioSignal &s : kSignals) bytes[s.line] = s.initial;
}

// The state holds one byte per line, so a line number is also its index in the state. The same
// defaults function serves here and in the factory reset, which keeps the two starting states
// identical.
bool Gpio::attach(const char *dir) { return state_.map(dir, "gpio", kLines, defaults); }
void Gpio::factory_reset() { state_.reinit(defaults); }

// The controller's own pins restart at their power-on levels; the inputs are
// the shelf's and stay as they are.
void Gpio::power_on() {
  std::uint8_t *bytes = state_.bytes().data();
  for (std::size_t line = 0; line < kLines; ++line) {
    const GpioSignal *s = signal(line);
    if (s == nullptr) {
      // A latch on an unused line does not survive a power cycle, even though writes to it are
      // kept until then.
      bytes[line] = 0;
    } else if (s->direction == D::kOut) {
      bytes[line] = s->initial;
    }
  }
}

// Card presence has a single owner, the line card model, so the latched byte of a presence line is
// never consulted. All other lines report bit 0 of their latch.
std::uint8_t Gpio::level(std::size_t line) const {
  if (is_card_equip_line(line)) {
    return shelf_.line_cards().equipped(line - kCardEquipLine0) ? 1 : 0;
  }
  return state_.bytes()[line] & 1U;
}

// The tool's way in: unlike a driver write it does not look at the direction, so it can change
// inputs. Setting a presence line equips or empties the slot itself, which keeps level() and the
// line card model in agreement.
void Gpio::set_level(std::size_t line, std::uint8_t value) {
  if (is_card_equip_line(line)) {
    shelf_.line_cards().set_equipped(line - kCardEquipLine0, (value & 1U) != 0);
    return;
  }
  state_.bytes()[line] = value & 1U;
}

// Colour code with red in bit 0 and green in bit 1. These LEDs light at level 1, so red at 1 and
// green at 0 gives 1, and both at 1 gives 3.
unsigned Gpio::alarm_led() const {
  return level(kAlarmLedRedLine) | (unsigned{level(kAlarmLedGreenLine)} << 1);
}

// Same colour code as the alarm LED, but these lines light at level 0, hence the inversion. The
// power-on levels 1 and 1 give 0, which is dark.
unsigned Gpio::system_led() const {
  return (level(kSystemLedRedLine) ^ 1U) | ((level(kSystemLedGreenLine) ^ 1U) << 1);
}

// A card answers only when its host bus is enabled and its software reset is released. The slot
// check must stay first, as it guards both table lookups. Presence is not tested here, so an empty
// slot can still give true.
bool Gpio::card_on_bus(std::size_t slot) const {
  return slot < kCardSlots && level(kHostBusLines[slot]) != 0 && level(kSwResetLines[slot]) != 0;
}

// The offset is the line number itself and is returned unchanged as the new position.
std::int64_t Gpio::seek(std::uint64_t offset) {
  if (offset >= kLines) return -EINVAL;
  return static_cast<std::int64_t>(offset);
}

// The driver moves one line per transfer, whatever the length asked.
Moved Gpio::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  // An empty transfer succeeds before the position is looked at, so it gives no error even beyond
  // the last line.
  if (length == 0) return {0, 0};
  if (position >= kLines) return {-EINVAL, 0};
  const std::size_t line = static_cast<std::size_t>(position);
  // Reading an unused line is traced but not refused; the caller gets whatever was last latched
  // there.
  if (signal(line) == nullptr) {
    shelf_.trace().line("gpio line 0x%02zx is unused: read latched level", line);
  }
  std::uint8_t byte = level(line);
  // A matching fault replaces the whole byte without masking, so the driver can see more than bit
  // 0; the stored level is untouched. A fault without a line option falls back to ~0, which equals
  // no valid line, and so has no effect. If several match, the last one visited decides.
  shelf_.faults().for_each(Node::kGpio, "raw", [&](const Fault &f) {
    if (f.option("line").value_or(~0ULL) == line) byte = static_cast<std::uint8_t>(f.value);
  });
  buf[0] = byte;
  return {1, 1};
}

Moved Gpio::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  if (length == 0) return {0, 0};
  if (position >= kLines) return {-EINVAL, 0};
  const std::size_t line = static_cast<std::size_t>(position);
  const GpioSignal *s = signal(line);
  if (s == nullptr) {
    shelf_.trace().line("gpio line 0x%02zx is unused: write latched", line);
  } else if (s->direction == D::kIn) {
    // One byte is still reported as moved, so the driver sees success and only the trace shows
    // that the level did not change. Presence lines are inputs in the map and end here too, so a
    // driver cannot equip a slot.
    shelf_.trace().line("gpio line 0x%02zx (%s) is an input: write ignored", line, s->name.data());
    return {1, 1};
  }
  // Only bit 0 of the first byte counts: writing 0xfe latches 0 and 0x03 latches 1.
  state_.bytes()[line] = buf[0] & 1U;
  return {1, 1};
}

// ---- The tool ---------------------------------------------------------------

namespace {

// The line must be in the map, as the lookup result is used unchecked. Printing the view's data as
// a C string works because the map's texts are string literals, which end in a null.
const char *word(const Gpio &gpio, std::uint8_t line) {
  const GpioSignal *s = Gpio::signal(line);
  return (gpio.level(line) != 0 ? s->at1 : s->at0).data();
}

}  // namespace

void Gpio::show(std::FILE *out) {
  std::fprintf(out, "GPIO lines (shelf signals; 'shelfsim gpio lines' lists every line):\n");
  std::fprintf(out, "  inputs:\n");
  std::fprintf(out, "    NT card version: %u\n", nt_version());
  std::fprintf(out, "    back-plane version: %u\n", bp_version());
  std::fprintf(out, "    card presence:");
  for (std::size_t slot = 0; slot < kCardSlots; ++slot) {
    std::fprintf(out, "%s slot %zu %s", slot == 0 ? "" : ",", slot,
                 level(kCardEquipLine0 + slot) != 0 ? "present" : "empty");
  }
  std::fprintf(out, "\n");
  for (std::size_t i = 0; i < kHousekeepingLines.size(); ++i) {
    std::fprintf(out, "    housekeeping %zu: %s\n", i + 1, word(*this, kHousekeepingLines[i]));
  }
  for (std::size_t i = 0; i < kFibreLines.size(); ++i) {
    std::fprintf(out, "    fibre %zu: %s\n", i + 1, word(*this, kFibreLines[i]));
  }
  std::fprintf(out, "    ACO button: %s\n", word(*this, kAcoLine));
  std::fprintf(out, "    fan error signal: %s\n", word(*this, kFanErrorLine));
  std::fprintf(out, "  outputs:\n");
  std::fprintf(out, "    NT alarm LED: %s\n", colour_name(alarm_led()).data());
  std::fprintf(out, "    NT system LED: %s\n", colour_name(system_led()).data());
  for (std::size_t slot = 0; slot < kCardSlots; ++slot) {
    std::fprintf(out, "    line card %zu: %s, host bus %s\n", slot,
                 level(kSwResetLines[slot]) != 0 ? "out of reset" : "in reset",
                 word(*this, kHostBusLines[slot]));
  }
  for (std::size_t i = 0; i < kAlarmLines.size(); ++i) {
    std::fprintf(out, "    alarm output %zu: %s\n", i + 1, word(*this, kAlarmLines[i]));
  }
  std::fprintf(out, "    all buses: %s\n", word(*this, kAllBusLine));
  std::fprintf(out, "    Ethernet controller: %s\n", word(*this, kEthResetLine));
  // The line is active low: level 0 runs the fan and level 1 stops it.
  std::fprintf(out, "    fan: %s\n", level(kFanEnableLine) != 0 ? "off" : "on");
  std::fprintf(out, "    Gigabit PHY: %s\n", word(*this, kPhyResetLine));
  std::fprintf(out, "  unused lines at 1:");
  bool any = false;
  for (std::size_t line = 0; line < kLines; ++line) {
    // Unused lines have no wording in the map, so just those a write has left at 1 are listed, by
    // number.
    if (signal(line) == nullptr && level(line) != 0) {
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
  // The order of the words carries the polarity, so callers must pass the level 0 word first. For
  // the ACO button that is "pushed", for the fan error signal "off".
  if (given == at0) return 0;
  if (given == at1) return 1;
  return std::nullopt;
}

}  // namespace

// Returns 0 when a command was carried out and 2 after printing the usage text. A recognised name
// with a bad value falls through its block to the usage call, so nothing is changed on a bad
// argument.
int Gpio::command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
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
    show(out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "lines") {
    list_lines(*this, out);
    return 0;
  }
  if (args.size() < 3 || args[0] != "set") return usage();
  const std::string_view what = args[1];
  std::uint64_t n = 0;
  if (args.size() == 3) {
    const std::string_view value = args[2];
    // The upper limit is 15 because each version is spread over four input lines, one bit per
    // line.
    if ((what == "nt-version" || what == "bp-version") && parse_number(value, n) && n <= 15) {
      if (what == "nt-version") {
        set_nt_version(static_cast<unsigned>(n));
      } else {
        set_bp_version(static_cast<unsigned>(n));
      }
      return 0;
    }
    if (what == "aco") {
      if (const auto level = choice(value, "pushed", "released")) {
        set_level(kAcoLine, *level);
        return 0;
      }
    }
    if (what == "fan-error") {
      if (const auto level = choice(value, "off", "on")) {
        set_level(kFanErrorLine, *level);
        return 0;
      }
    }
    return usage();
  }
  // Every four-word form has a number in third place, so it is parsed once here and range-checked
  // by each branch.
  if (args.size() != 4 || !parse_number(args[2], n)) return usage();
  const std::string_view value = args[3];
  // Inputs are numbered from 1 for the user and from 0 in the table. The lower bound matters: n is
  // unsigned, and 0 would wrap around in n - 1.
  if (what == "housekeeping" && n >= 1 && n <= kHousekeepingLines.size()) {
    if (const auto level = choice(value, "event", "no-event")) {
      set_level(kHousekeepingLines[n - 1], *level);
      return 0;
    }
  }
  if (what == "fibre" && n >= 1 && n <= kFibreLines.size()) {
    if (const auto level = choice(value, "active", "inactive")) {
      set_level(kFibreLines[n - 1], *level);
      return 0;
    }
  }
  // Goes through set_level(), so inputs can be forced as well, and a presence line changes the
  // slot's card instead of a latch.
  if (what == "line" && n < kLines) {
    if (const auto level = choice(value, "0", "1")) {
      set_level(static_cast<std::size_t>(n), *level);
      return 0;
    }
  }
  return usage();
}

}  // namespace shelfsim
