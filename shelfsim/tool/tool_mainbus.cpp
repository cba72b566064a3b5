// The tool's side of the main bus: "shelfsim mainbus ...".
#include "core/shelf.h"
#include "tool/cli.h"
#include "models/mainbus.h"
#include "tool/device_tool.h"

namespace shelfsim::tool {

void show(MainBus &bus, std::FILE *out) {
  std::fprintf(out, "Main bus:\n  registers:");
  for (std::size_t n = 0; n < MainBus::kRegisterCount; ++n) {
    std::fprintf(out, "%s%02zx=%02x", n % 8 == 0 ? "\n    " : "  ", n, bus.reg(n));
  }
  std::size_t stuck = 0;
  shelf().faults().for_each(Node::kMainBus, "stuck", [&](const Fault &) { ++stuck; });
  std::fprintf(out, "\n  reset register: 0x%08x\n  SRAM: 1 MiB at 0x%08x, %zu stuck bit(s) armed\n",
               bus.reset_register(), MainBus::kSramBase, stuck);
}

namespace {

constexpr const char *kUsage =
    "usage: shelfsim mainbus [show]\n"
    "       shelfsim mainbus reg REGISTER BYTE      a byte register, 0x00 to 0x1f\n"
    "       shelfsim mainbus reset-register WORD    the 32-bit reset register\n"
    "       shelfsim mainbus sram OFFSET BYTE       one SRAM byte, offsets 0x0 to 0xfffff\n"
    "SRAM stuck bits are faults: shelfsim fault mainbus stuck offset=O bit=B level=L\n";

}  // namespace

int command(MainBus &bus, Args words, std::FILE *out, std::FILE *err) {
  if (cli::asks_for_help(words)) {
    std::fputs(kUsage, out);
    return 0;
  }
  cli::Args args("mainbus", words, err);
  if (args.empty() || args.take("show")) {
    if (!args.end()) return args.fail();
    show(bus, out);
    return 0;
  }
  const std::size_t which = args.choice("command", {"show", "reg", "reset-register", "sram"});
  if (which == 2) {
    const auto v = args.number("WORD", cli::kWord32);
    if (!args.end()) return args.fail();
    bus.set_reset_register(static_cast<std::uint32_t>(v));
    return 0;
  }
  const auto where = which == 1 ? args.number("REGISTER", {0, MainBus::kRegisterCount - 1, cli::Radix::kHex})
                                : args.number("OFFSET", {0, MainBus::kSramBytes - 1, cli::Radix::kHex});
  const auto v = static_cast<std::uint8_t>(args.number("BYTE", cli::kByte));
  if (!args.end()) return args.fail();
  if (which == 1) {
    bus.set_reg(where, v);
  } else {
    bus.sram()[where] = v;
  }
  return 0;
}

}  // namespace shelfsim::tool
