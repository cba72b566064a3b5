// The five line-card slots on the controller's host bus. Each equipped card
// answers four byte registers at base + (card << 18): card type, card
// version, Utopia control and LED control. An empty slot's registers, and
// any address no card decodes, read 0xff and ignore writes.
#ifndef SHELFSIM_MODELS_LINECARDS_H
#define SHELFSIM_MODELS_LINECARDS_H

#include "core/device.h"
#include "core/state_file.h"
#include "core/trace.h"
#include "models/card_slots.h"
#include "models/gpio.h"

namespace shelfsim {

class LineCards final : public Device, public CardSlots {
 public:
  static constexpr std::size_t kSlots = 5;
  enum Register : std::uint8_t { kType, kVersion, kUtopia, kLed, kRegisterCount };
  static constexpr std::array<std::uint32_t, kRegisterCount> kBase{0x1f418000, 0x1f428000,
                                                                   0x1f430000, 0x1f438000};
  static constexpr std::array<std::string_view, kRegisterCount> kRegisterNames{
      "type", "version", "utopia", "led"};
  static constexpr unsigned kCardShift = 18;
  // LED control register: two 2-bit colour codes (0 off, 1 red, 2 green,
  // 3 yellow); bits 3..0 are not used.
  static constexpr unsigned kSystemLedShift = 6;
  static constexpr unsigned kDslLedShift = 4;

  // The cards answer only while the GPIO lines let them onto the host bus.
  LineCards(Trace &trace, const Gpio &gpio) : trace_(trace), gpio_(gpio) {}
  bool attach(StateDir &dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  // One register of a card, a byte a transfer.
  std::size_t longest_transfer(bool) const override { return 1; }

  bool equipped(std::size_t slot) const override;
  void set_equipped(std::size_t slot, bool present) override;
  std::uint8_t reg(std::size_t slot, Register r) const;
  void set_reg(std::size_t slot, Register r, std::uint8_t value);

  // Whether the card in slot answers on the host bus now. Holds a card in
  // software reset or with its host bus disabled off the bus.
  bool on_bus(std::size_t slot) const;

 private:
  // State file "linecards": per slot, byte 0 equipped, bytes 1..4 registers.
  static constexpr std::size_t kSlotBytes = 8;
  static void defaults(std::span<std::uint8_t> bytes);
  std::uint8_t *slot_bytes(std::size_t slot) const { return state_.bytes().data() + slot * kSlotBytes; }
  // Notes in the trace why an access to slot met nothing on the bus.
  void trace_off_bus(std::uint64_t address, std::size_t slot, const char *outcome);
  Trace &trace_;
  const Gpio &gpio_;
  // The slot and register an address decodes to, if any.
  bool decode(std::uint64_t address, std::size_t &slot, Register &r) const;
  StateFile state_;
};

}  // namespace shelfsim

#endif
