/*
 * Serves the host bus one byte at a time from a 40-byte mapped state block. Each byte of a
 * transfer is first decoded to a slot and register, then checked with on_bus, and only then
 * touches the state. A byte that fails either step leaves a trace line and reads 0xff or is
 * dropped, yet the transfer still reports its full length. The slot accessors reach the same bytes
 * directly, without the bus check or the read-only rule that write applies.
 */
#include "models/linecards.h"

#include <algorithm>


namespace shelfsim {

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
  // Bytes 5 to 7 of each slot have no entry in the table, so this fill is what gives them a known
  // value.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  for (std::size_t s = 0; s < kSlots; ++s) {
    // Slot 3, for example, starts at byte 24: its equipped flag is there and its type register is
    // at byte 25.
    std::uint8_t *p = bytes.data() + s * kSlotBytes;
    p[0] = kCards[s].equipped ? 1 : 0;
    p[1 + kType] = kCards[s].type;
    p[1 + kVersion] = kCards[s].version;
    p[1 + kUtopia] = kCards[s].utopia;
    p[1 + kLed] = kCards[s].led;
  }
}

bool LineCards::attach(StateDir &dir) {
  return state_.map(dir, "linecards", kSlots * kSlotBytes, defaults);
}

void LineCards::factory_reset() { state_.reinit(defaults); }

bool LineCards::equipped(std::size_t slot) const { return slot_bytes(slot)[0] != 0; }
void LineCards::set_equipped(std::size_t slot, bool present) { slot_bytes(slot)[0] = present ? 1 : 0; }
std::uint8_t LineCards::reg(std::size_t slot, Register r) const { return slot_bytes(slot)[1 + r]; }
void LineCards::set_reg(std::size_t slot, Register r, std::uint8_t value) { slot_bytes(slot)[1 + r] = value; }

bool LineCards::on_bus(std::size_t slot) const { return equipped(slot) && gpio_.card_on_bus(slot); }

// Only exact register addresses match. Slot 2's Utopia register is 0x1f430000 + (2 << 18) =
// 0x1f4b0000. The four bases span 0x20000, less than the 0x40000 between slots, so no address fits
// two registers. On failure slot and r keep their old values.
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

Moved LineCards::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t slot = 0;
    Register r{};
    const std::uint64_t address = position + i;
    if (!decode(address, slot, r)) {
      trace_.line("hostbus 0x%llx: no register here, read 0xff", static_cast<unsigned long long>(address));
      buf[i] = 0xff;  // nothing drives the bus
    } else if (!on_bus(slot)) {
      trace_off_bus(address, slot, "read 0xff");
      buf[i] = 0xff;
    } else {
      buf[i] = reg(slot, r);
    }
  }
  // Registers lie at least 0x8000 apart, so the bytes after the first in a short read come back as
  // 0xff but still count as moved.
  return {static_cast<long>(length), length};
}

Moved LineCards::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t slot = 0;
    Register r{};
    const std::uint64_t address = position + i;
    if (!decode(address, slot, r)) {
      trace_.line("hostbus 0x%llx: no register here, write dropped", static_cast<unsigned long long>(address));
    } else if (!on_bus(slot)) {
      // This test comes before the read-only one, so a write to the type register of an absent
      // card is traced as off the bus.
      trace_off_bus(address, slot, "write dropped");
    } else if (r == kType || r == kVersion) {
      trace_.line("hostbus 0x%llx: card %zu %s register is read-only", static_cast<unsigned long long>(address), slot,
                  kRegisterNames[r].data());
    } else {
      set_reg(slot, r, buf[i]);
    }
  }
  return {static_cast<long>(length), length};
}

void LineCards::trace_off_bus(std::uint64_t address, std::size_t slot, const char *outcome) {
  const auto a = static_cast<unsigned long long>(address);
  // on_bus is false in both cases; the equipped flag tells a card held off by GPIO from an empty
  // slot.
  if (equipped(slot)) {
    trace_.line("hostbus 0x%llx: card %zu off the host bus, %s", a, slot, outcome);
  } else {
    trace_.line("hostbus 0x%llx: slot %zu empty, %s", a, slot, outcome);
  }
}

}  // namespace shelfsim
