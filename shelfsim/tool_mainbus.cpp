// The tool's side of the main bus: "shelfsim mainbus ...".
#include "mainbus.h"
#include "tool.h"

namespace shelfsim::tool {

void show(MainBus &bus, std::FILE *out) {
  std::fprintf(out, "Main bus:\n  registers:");
  for (std::size_t n = 0; n < MainBus::kRegisterCount; ++n) {
    // A new row starts at each multiple of eight, so register 0x08 opens the second.
    std::fprintf(out, "%s%02zx=%02x", n % 8 == 0 ? "\n    " : "  ", n, bus.reg(n));
  }
  std::size_t stuck = 0;
  // The bus is not asked about stuck bits: they are faults held by the shelf, and this only counts
  // those armed for the main bus.
  shelf().faults().for_each(Node::kMainBus, "stuck", [&](const Fault &) { ++stuck; });
  std::fprintf(out, "\n  reset register: 0x%08x\n  SRAM: 1 MiB at 0x%08x, %zu stuck bit(s) armed\n",
               bus.reset_register(), MainBus::kSramBase, stuck);
}

int command(MainBus &bus, Args args, std::FILE *out, std::FILE *err) {
  std::uint64_t n = 0;
  std::uint64_t v = 0;
  // The conditions run left to right, so n and v are compared only after they have been parsed,
  // and a bad value falls through to the usage text with nothing written.
  if (args.size() == 3 && args[0] == "reg" && parse_number(args[1], n) && n < MainBus::kRegisterCount &&
      parse_number(args[2], v) && v <= 0xff) {
    bus.set_reg(n, static_cast<std::uint8_t>(v));
    return 0;
  }
  if (args.size() == 2 && args[0] == "reset-register" && parse_number(args[1], v) &&
      v <= 0xffffffffULL) {
    bus.set_reset_register(static_cast<std::uint32_t>(v));
    return 0;
  }
  // The offset counts from the start of the SRAM, not from its bus address, and must be in range
  // before it indexes sram().
  if (args.size() == 3 && args[0] == "sram" && parse_number(args[1], n) && n < MainBus::kSramBytes &&
      parse_number(args[2], v) && v <= 0xff) {
    bus.sram()[n] = static_cast<std::uint8_t>(v);
    return 0;
  }
  (void)out;
  std::fprintf(err,
               "usage: shelfsim mainbus reg <0x00-0x1f> <byte>\n"
               "       shelfsim mainbus reset-register <word>\n"
               "       shelfsim mainbus sram <offset> <byte>\n"
               "SRAM stuck bits are faults: shelfsim fault mainbus stuck offset=<o> bit=<b> level=<0|1>\n");
  return 2;
}

}  // namespace shelfsim::tool
