// The tool's side of the main bus: "shelfsim mainbus ...".
#include "core/shelf.h"
#include "tool/cli.h"
#include "models/mainbus.h"
#include "tool/device_tool.h"
#include "tool/tool_commands.h"

namespace shelfsim::tool {

// Shows the main bus registers, the reset register and the number of armed SRAM stuck bits, and
// lets single values be set. command passes the words to run, whose table leads to one setter for
// each kind of value. Each setter reads its arguments first and writes only after args.end() has
// accepted the line, so a refused command leaves the bus unchanged.
void show(MainBus &bus, std::FILE *out) {
  std::fprintf(out, "Main bus:\n  registers:");
  for (std::size_t n = 0; n < MainBus::kRegisterCount; ++n) {
    // Eight registers to a row: n = 0, 8, 16 and so on start a new line, the others follow after
    // two spaces.
    std::fprintf(out, "%s%02zx=%02x", n % 8 == 0 ? "\n    " : "  ", n, bus.reg(n));
  }
  std::size_t stuck = 0;
  // The faults are held by the shelf, not by the bus, so they are counted there; the callback
  // needs nothing from the fault itself.
  shelf().faults().for_each(Node::kMainBus, "stuck", [&](const Fault &) { ++stuck; });
  std::fprintf(out, "\n  reset register: 0x%08x\n  SRAM: 1 MiB at 0x%08x, %zu stuck bit(s) armed\n",
               bus.reset_register(), MainBus::kSramBase, stuck);
}

namespace {

int set_reg(MainBus &bus, cli::Args &args, const Call &) {
  const auto where = args.number("REGISTER", {0, MainBus::kRegisterCount - 1, cli::Radix::kHex});
  const auto v = static_cast<std::uint8_t>(args.number("BYTE", cli::kByte));
  if (!args.end()) return args.fail();
  bus.set_reg(where, v);
  return 0;
}

int set_reset_register(MainBus &bus, cli::Args &args, const Call &) {
  const auto v = args.number("WORD", cli::kWord32);
  if (!args.end()) return args.fail();
  bus.set_reset_register(static_cast<std::uint32_t>(v));
  return 0;
}

int set_sram(MainBus &bus, cli::Args &args, const Call &) {
  const auto where = args.number("OFFSET", {0, MainBus::kSramBytes - 1, cli::Radix::kHex});
  const auto v = static_cast<std::uint8_t>(args.number("BYTE", cli::kByte));
  if (!args.end()) return args.fail();
  // The index is used as it is; the range given to number above is what keeps it inside the SRAM.
  bus.sram()[where] = v;
  return 0;
}

constexpr Subcommand<MainBus> kSubcommands[] = {
    {"reg", "REGISTER BYTE", set_reg, "a byte register, 0x00 to 0x1f"},
    {"reset-register", "WORD", set_reset_register, "the 32-bit reset register"},
    {"sram", "OFFSET BYTE", set_sram, "one SRAM byte, offsets 0x0 to 0xfffff"},
};

// The lines after the rows.
constexpr std::string_view kNotes =
    "SRAM stuck bits are faults: shelfsim fault mainbus stuck offset=O bit=B level=L\n";

constexpr DeviceCommands<MainBus> kCommands{.device = "mainbus", .show = show, .show_help = "", .rows = kSubcommands,
                                            .column = 47, .notes = kNotes};

}  // namespace

int command(MainBus &bus, Args words, std::FILE *out, std::FILE *err) { return run(kCommands, bus, words, out, err); }

}  // namespace shelfsim::tool
