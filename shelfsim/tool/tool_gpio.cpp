// The tool's side of the GPIO lines: "shelfsim gpio ...".
#include "tool/cli.h"
#include <optional>

#include "models/gpio.h"
#include "tool/device_tool.h"

namespace shelfsim::tool {

namespace {

constexpr std::size_t kCardSlots = Gpio::kHostBusLines.size();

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
    std::fprintf(out, "%s slot %zu %s", slot == 0 ? "" : ",", slot,
                 gpio.level(G::kCardEquipLine0 + slot) != 0 ? "present" : "empty");
  }
  std::fprintf(out, "\n");
  for (std::size_t i = 0; i < G::kHousekeepingLines.size(); ++i) {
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
  std::fprintf(out, "    fan: %s\n", gpio.level(G::kFanEnableLine) != 0 ? "off" : "on");
  std::fprintf(out, "    Gigabit PHY: %s\n", word(gpio, G::kPhyResetLine));
  std::fprintf(out, "  unused lines at 1:");
  bool any = false;
  for (std::size_t line = 0; line < G::kLines; ++line) {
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

constexpr const char *kUsage =
    "usage: shelfsim gpio [show]                      the shelf signals in words\n"
    "       shelfsim gpio lines                       every line of the signal map\n"
    "       shelfsim gpio set nt-version 0-15         the NT card's version straps\n"
    "       shelfsim gpio set bp-version 0-15         the back-plane's version straps\n"
    "       shelfsim gpio set housekeeping 1-3 event|no-event\n"
    "       shelfsim gpio set fibre 1-2 active|inactive\n"
    "       shelfsim gpio set aco pushed|released\n"
    "       shelfsim gpio set fan-error on|off\n"
    "       shelfsim gpio set line 0-255 0|1          any line, an output's latch too\n"
    "Card presence follows the slots: shelfsim hostbus card SLOT equip|empty\n"
    "A driver byte with more than bit 0: shelfsim fault gpio raw=BYTE line=N\n";

}  // namespace

int command(Gpio &gpio, Args words, std::FILE *out, std::FILE *err) {
  using G = Gpio;
  if (cli::asks_for_help(words)) {
    std::fputs(kUsage, out);
    return 0;
  }
  cli::Args args("gpio", words, err);
  if (args.empty() || args.take("show")) {
    if (!args.end()) return args.fail();
    show(gpio, out);
    return 0;
  }
  if (args.choice("command", {"show", "lines", "set"}) == 1) {
    if (!args.end()) return args.fail();
    list_lines(gpio, out);
    return 0;
  }
  // The line to set and its level, every word checked first.
  std::size_t line = 0;
  std::uint8_t level = 0;
  unsigned version = 0;
  const std::size_t signal =
      args.choice("SIGNAL", {"nt-version", "bp-version", "housekeeping", "fibre", "aco", "fan-error", "line"});
  switch (signal) {
    case 0:
    case 1: version = static_cast<unsigned>(args.number("VERSION", {0, 15})); break;
    case 2:
      line = G::kHousekeepingLines[args.number("INPUT", {1, G::kHousekeepingLines.size()}) - 1];
      level = static_cast<std::uint8_t>(args.choice("STATE", {"event", "no-event"}));
      break;
    case 3:
      line = G::kFibreLines[args.number("UNIT", {1, G::kFibreLines.size()}) - 1];
      level = static_cast<std::uint8_t>(args.choice("STATE", {"active", "inactive"}));
      break;
    case 4:
      line = G::kAcoLine;
      level = static_cast<std::uint8_t>(args.choice("STATE", {"pushed", "released"}));
      break;
    case 5:
      line = G::kFanErrorLine;
      level = args.choice("STATE", {"on", "off"}) == 0 ? 1 : 0;
      break;
    case 6:
      line = static_cast<std::size_t>(args.number("LINE", {0, G::kLines - 1, cli::Radix::kHex}));
      level = static_cast<std::uint8_t>(args.choice("LEVEL", {"0", "1"}));
      break;
    default: break;
  }
  if (!args.end()) return args.fail();
  if (signal == 0) {
    gpio.set_nt_version(version);
  } else if (signal == 1) {
    gpio.set_bp_version(version);
  } else {
    gpio.set_level(line, level);
  }
  return 0;
}

}  // namespace shelfsim::tool
