#include "linecards.h"

#include <cerrno>
#include <cstring>

#include "gpio.h"

namespace shelfsim {

std::string_view colour_name(unsigned code) {
  static constexpr std::array<std::string_view, 4> kNames{"off", "red", "green", "yellow"};
  return kNames[code & 3U];
}

void LineCards::defaults(std::span<std::uint8_t> bytes) {
  struct Card {
    bool equipped;
    std::uint8_t type, version, utopia, led;
  };
  // Two kinds of DSL card, one card of a third kind, and two empty slots.
  static constexpr std::array<Card, kSlots> kCards{{
      {true, 0x0a, 0x03, 0x00, 0x80},  // system LED green, DSL LED off
      {true, 0x0b, 0x12, 0x00, 0xa0},  // system green, DSL green
      {false, 0, 0, 0, 0},
      {true, 0x1c, 0x01, 0x01, 0x50},  // Utopia disabled, system red, DSL red
      {false, 0, 0, 0, 0},
  }};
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

void LineCards::factory_reset() { state_.reinit(defaults); }

bool LineCards::equipped(std::size_t slot) const { return slot_bytes(slot)[0] != 0; }
void LineCards::set_equipped(std::size_t slot, bool present) { slot_bytes(slot)[0] = present ? 1 : 0; }
std::uint8_t LineCards::reg(std::size_t slot, Register r) const { return slot_bytes(slot)[1 + r]; }
void LineCards::set_reg(std::size_t slot, Register r, std::uint8_t value) { slot_bytes(slot)[1 + r] = value; }

bool LineCards::on_bus(std::size_t slot) { return equipped(slot) && shelf_.gpio().card_on_bus(slot); }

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
    if (decode(position + i, slot, r) && on_bus(slot)) {
      buf[i] = reg(slot, r);
    } else {
      buf[i] = 0xff;  // nothing drives the bus
    }
  }
  return {static_cast<long>(length), length};
}

Moved LineCards::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t slot = 0;
    Register r{};
    const std::uint64_t address = position + i;
    if (!decode(address, slot, r)) {
      shelf_.trace().line("hostbus 0x%llx: no register here, write dropped",
                          static_cast<unsigned long long>(address));
    } else if (!on_bus(slot)) {
      shelf_.trace().line("hostbus 0x%llx: card %zu not on the bus, write dropped",
                          static_cast<unsigned long long>(address), slot);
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

void LineCards::show(std::FILE *out) {
  std::fprintf(out, "Line cards (host bus):\n");
  for (std::size_t s = 0; s < kSlots; ++s) {
    if (!equipped(s)) {
      std::fprintf(out, "  slot %zu: empty\n", s);
      continue;
    }
    const unsigned led = reg(s, kLed);
    std::fprintf(out,
                 "  slot %zu: type 0x%02x, version 0x%02x, Utopia bus %s, system LED %s, DSL LED %s"
                 " (LED control 0x%02x)%s\n",
                 s, reg(s, kType), reg(s, kVersion), (reg(s, kUtopia) & 1U) ? "disabled" : "enabled",
                 colour_name(led >> 6).data(), colour_name(led >> 4).data(), led,
                 on_bus(s) ? "" : ", off the host bus");
  }
}

int LineCards::command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
  auto usage = [&] {
    std::fprintf(err,
                 "usage: shelfsim hostbus card <slot 0-4> equip|empty\n"
                 "       shelfsim hostbus card <slot 0-4> type|version|utopia|led <byte>\n");
    return 2;
  };
  std::uint64_t slot = 0;
  if (args.size() < 3 || args[0] != "card" || !parse_number(args[1], slot) || slot >= kSlots) {
    return usage();
  }
  if (args.size() == 3 && (args[2] == "equip" || args[2] == "empty")) {
    set_equipped(slot, args[2] == "equip");
    return 0;
  }
  std::uint64_t value = 0;
  if (args.size() != 4 || !parse_number(args[3], value) || value > 0xff) return usage();
  for (std::size_t i = 0; i < kRegisterCount; ++i) {
    if (args[2] == kRegisterNames[i]) {
      set_reg(slot, static_cast<Register>(i), static_cast<std::uint8_t>(value));
      (void)out;
      return 0;
    }
  }
  return usage();
}

}  // namespace shelfsim
