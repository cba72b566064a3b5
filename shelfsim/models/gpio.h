// The controller's 256 GPIO lines. A 1-byte read at offset n gives the
// level of line n in bit 0; a 1-byte write drives it from bit 0.
//
// The lines of the shelf's signal map have their direction. An input shows
// the shelf's state: the line-card presence inputs follow the equipped slots
// of the host bus, the other inputs (versions, housekeeping, fibre units, ACO
// button, fan error) are set with the tool. A write to an input changes
// nothing and is traced. An output latches the level last driven; it keeps it
// after the node is closed, reads back as driven and returns to its power-on
// level when the controller restarts.
//
// A line outside the map is wired to nothing on the shelf: it behaves as a
// bare controller pin, latching what is written (0 at power-on) and reading
// it back, and every access to it is traced as one to an unused line.
//
// Device fault of its own: "gpio raw=<byte> line=<n>": a read of line n hands
// back that whole byte instead of the level, as a driver that leaves the
// other bits undefined would.
#ifndef SHELFSIM_MODELS_GPIO_H
#define SHELFSIM_MODELS_GPIO_H

#include "core/device.h"
#include "core/faults.h"
#include "core/state_file.h"
#include "core/trace.h"
#include "models/card_slots.h"

namespace shelfsim {

// One line of the shelf's signal map, seen from the controller.
struct GpioSignal {
  enum Direction : std::uint8_t { kIn, kOut };
  std::uint8_t line;
  Direction direction;
  std::string_view name;
  std::string_view at0;  // what a level of 0 means
  std::string_view at1;  // what a level of 1 means
  // Outputs: the power-on level. Inputs: the factory shelf's level (the
  // presence inputs take theirs from the line cards instead).
  std::uint8_t initial;
};

class Gpio final : public Device {
 public:
  static constexpr std::size_t kLines = 256;

  // Lines of the signal map that the model couples to other devices or
  // gathers into values.
  static constexpr std::uint8_t kCardEquipLine0 = 0x14;  // slots 0..4 on lines 0x14..0x18
  static constexpr std::array<std::uint8_t, 3> kHousekeepingLines{0x19, 0x1a, 0x1b};  // inputs 1..3
  static constexpr std::array<std::uint8_t, 2> kFibreLines{0x1c, 0x1d};               // units 1, 2
  static constexpr std::uint8_t kAcoLine = 0x3a;
  static constexpr std::uint8_t kAlarmLedRedLine = 0x3b;
  static constexpr std::uint8_t kAlarmLedGreenLine = 0x3c;
  static constexpr std::uint8_t kSystemLedRedLine = 0x3d;  // active low
  static constexpr std::uint8_t kSystemLedGreenLine = 0x3e;  // active low
  static constexpr std::uint8_t kFanErrorLine = 0x3f;
  // Version straps, bit 3 first.
  static constexpr std::array<std::uint8_t, 4> kBpVersionLines{0x4b, 0x46, 0x45, 0x40};
  static constexpr std::array<std::uint8_t, 4> kNtVersionLines{0x57, 0x52, 0x51, 0x4c};
  // Per line-card slot 0..4.
  static constexpr std::array<std::uint8_t, 5> kHostBusLines{0x41, 0x42, 0x43, 0x44, 0x47};
  static constexpr std::array<std::uint8_t, 5> kSwResetLines{0x48, 0x49, 0x4a, 0x4d, 0x4e};
  static constexpr std::array<std::uint8_t, 2> kAlarmLines{0x4f, 0x50};
  static constexpr std::uint8_t kAllBusLine = 0x53;
  static constexpr std::uint8_t kEthResetLine = 0x54;
  static constexpr std::uint8_t kFanEnableLine = 0x55;
  static constexpr std::uint8_t kPhyResetLine = 0x56;

  // The signal map, in line order.
  static std::span<const GpioSignal> signals();
  // The map's entry for line, or nullptr for a line wired to nothing.
  static const GpioSignal *signal(std::size_t line);

  // The presence inputs show the slots of the host bus.
  Gpio(Trace &trace, NodeFaults faults, CardSlots &slots) : trace_(trace), faults_(faults), slots_(slots) {}
  bool attach(StateDir &dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  void power_on() override;
  std::int64_t seek(std::uint64_t offset) override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  // One line a transfer.
  std::size_t longest_transfer(bool) const override { return 1; }

  // The level line shows now: an input's from the shelf, an output's as
  // last driven.
  std::uint8_t level(std::size_t line) const;
  // Sets a line as the shelf would: an input's level (a presence input
  // equips or empties its slot), or forces an output's latch.
  void set_level(std::size_t line, std::uint8_t level);

  // Values gathered from several lines, most significant line first.
  unsigned nt_version() const { return gather(kNtVersionLines); }
  unsigned bp_version() const { return gather(kBpVersionLines); }
  void set_nt_version(unsigned version) { spread(kNtVersionLines, version); }
  void set_bp_version(unsigned version) { spread(kBpVersionLines, version); }
  // LED colour codes (0 off, 1 red, 2 green, 3 yellow) as the lines show them.
  unsigned alarm_led() const;
  unsigned system_led() const;

  // Whether the line card in slot is on the host bus (not held in reset,
  // host bus enabled).
  bool card_on_bus(std::size_t slot) const;

 private:
  static void defaults(std::span<std::uint8_t> bytes);
  template <std::size_t N>
  unsigned gather(const std::array<std::uint8_t, N> &lines) const {
    unsigned value = 0;
    for (const std::uint8_t l : lines) value = (value << 1) | level(l);
    return value;
  }
  template <std::size_t N>
  void spread(const std::array<std::uint8_t, N> &lines, unsigned value) {
    for (std::size_t i = 0; i < N; ++i) set_level(lines[i], (value >> (N - 1 - i)) & 1U);
  }
  Trace &trace_;
  NodeFaults faults_;
  CardSlots &slots_;
  // State file "gpio": one byte per line, the level in bit 0.
  StateFile state_;
};

}  // namespace shelfsim

#endif
