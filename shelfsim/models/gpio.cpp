/*
 * Keeps one state byte per controller pin and lets a constant signal map decide how a bus access
 * treats it: mapped inputs refuse writes, while mapped outputs and unmapped pins latch them. Reads
 * and writes from the driver check the position, look the line up in the map and then reach the
 * stored level. The tool's side goes through level() and set_level(), which ignore direction, so
 * inputs can be changed there. The line-card presence lines bypass the state bytes on both paths:
 * their level lives in the shared slot object.
 */
#include "models/gpio.h"

#include <algorithm>
#include <cerrno>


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

constexpr std::size_t kCardSlots = Gpio::kHostBusLines.size();

constexpr bool is_card_equip_line(std::size_t line) {
  return line >= Gpio::kCardEquipLine0 && line < Gpio::kCardEquipLine0 + kCardSlots;
}

}  // namespace

std::span<const GpioSignal> Gpio::signals() { return kSignals; }

// A linear search of the map. The pointer refers to the constant table and stays valid, and
// callers take nullptr as the sign of an unwired line.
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
  // The line number is the index into the state, and as an 8-bit value it cannot pass the 256
  // bytes that attach() asks for.
  for (const GpioSignal &s : kSignals) bytes[s.line] = s.initial;
}

bool Gpio::attach(StateDir &dir) { return state_.map(dir, "gpio", kLines, defaults); }
void Gpio::factory_reset() { state_.reinit(defaults); }

// The controller's own pins restart at their power-on levels; the inputs are
// the shelf's and stay as they are.
void Gpio::power_on() {
  std::uint8_t *bytes = state_.bytes().data();
  for (std::size_t line = 0; line < kLines; ++line) {
    const GpioSignal *s = signal(line);
    // An unmapped pin belongs to the controller too, so its latch is cleared. Mapped inputs match
    // neither branch, which is what preserves them.
    if (s == nullptr) {
      bytes[line] = 0;
    } else if (s->direction == D::kOut) {
      bytes[line] = s->initial;
    }
  }
}

// Does no range check: line must be below kLines. The state bytes of the presence lines are never
// consulted here.
std::uint8_t Gpio::level(std::size_t line) const {
  if (is_card_equip_line(line)) {
    return slots_.equipped(line - kCardEquipLine0) ? 1 : 0;
  }
  return state_.bytes()[line] & 1U;
}

void Gpio::set_level(std::size_t line, std::uint8_t value) {
  if (is_card_equip_line(line)) {
    // Only the slot object is updated, as level() would not see a value stored in the state byte.
    slots_.set_equipped(line - kCardEquipLine0, (value & 1U) != 0);
    return;
  }
  state_.bytes()[line] = value & 1U;
}

unsigned Gpio::alarm_led() const {
  // Red gives bit 0 and green bit 1, both lit at level 1, so both lines high make 3, yellow.
  return level(kAlarmLedRedLine) | (unsigned{level(kAlarmLedGreenLine)} << 1);
}

unsigned Gpio::system_led() const {
  // These lines light at level 0, so each is inverted first: the power-on levels 1 and 1 give 0
  // (off), and red 0 with green 1 gives 1 (red).
  return (level(kSystemLedRedLine) ^ 1U) | ((level(kSystemLedGreenLine) ^ 1U) << 1);
}

bool Gpio::card_on_bus(std::size_t slot) const {
  // The slot is tested first, so a number of 5 or more gives false without indexing the tables.
  // Only the two output latches count; whether the slot is equipped is not looked at.
  return slot < kCardSlots && level(kHostBusLines[slot]) != 0 && level(kSwResetLines[slot]) != 0;
}

std::int64_t Gpio::seek(std::uint64_t offset) {
  if (offset >= kLines) return -EINVAL;
  return static_cast<std::int64_t>(offset);
}

// The driver moves one line per transfer, whatever the length asked.
Moved Gpio::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  // Comes before the position check, so an empty read succeeds anywhere and leaves no trace line.
  if (length == 0) return {0, 0};
  if (position >= kLines) return {-EINVAL, 0};
  const std::size_t line = static_cast<std::size_t>(position);
  if (signal(line) == nullptr) {
    trace_.line("gpio line 0x%02zx is unused: read latched level", line);
  }
  std::uint8_t byte = level(line);
  faults_.for_each("raw", [&](const Fault &f) {
    // A fault without line= falls back to a number no line can have, so it changes nothing. If
    // several match, the last one wins, and its byte is not cut down to bit 0.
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
    trace_.line("gpio line 0x%02zx is unused: write latched", line);
  } else if (s->direction == D::kIn) {
    trace_.line("gpio line 0x%02zx (%s) is an input: write ignored", line, s->name.data());
    // The byte is reported as written, so the driver sees success. The presence lines are inputs
    // in the map and end here, which keeps the direct store below from bypassing the slot object.
    return {1, 1};
  }
  // Only bit 0 counts: writing 0xfe latches 0.
  state_.bytes()[line] = buf[0] & 1U;
  return {1, 1};
}

}  // namespace shelfsim
