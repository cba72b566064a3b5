// The tool's side of the I2C bus: "shelfsim i2c ...", the sensors' registers
// and the inventory EEPROMs.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/shelf.h"
#include "tool/cli.h"
#include "models/i2c.h"
#include "models/linecards.h"
#include "device_rows.h"
#include "tool/device_tool.h"
#include "tool/tool_commands.h"

namespace shelfsim::tool {

namespace {

// Shows and edits the temperature sensors' registers and the inventory EEPROMs of the simulated
// I2C bus. The command function hands the words to the shared runner with a table of rows; sensor
// rows go to instances of one template, and the eeprom row dispatches again through a table of its
// own. Handlers take in their arguments and check that none is left over before they change
// anything, so a refused command leaves the bus as it was. Text passes through a pair of escape
// routines, so EEPROM bytes printed by the tool can be typed back in.
constexpr std::array<std::string_view, I2cBus::kSensors> kSensorNames{"NT", "LT"};

// Temperatures as a person reads them: half degrees as "41.5".
std::string degrees(int half_degrees) {
  // The sign is printed apart from the digits because integer division drops it for small values:
  // -1 half degree divides to 0, yet must read "-0.5". 83 gives 41 and a remainder of 1, so
  // "41.5".
  const int magnitude = half_degrees < 0 ? -half_degrees : half_degrees;
  char text[16];
  std::snprintf(text, sizeof text, "%s%d.%d", half_degrees < 0 ? "-" : "", magnitude / 2,
                (magnitude % 2) * 5);
  return text;
}

// EEPROM bytes as text: printable characters as they are, the others as C
// escapes.
std::string escaped(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (b == '\n') {
      out += "\\n";
    } else if (b == '"' || b == '\\') {
      // Quotes and backslashes get a backslash because the callers print the text between quotes,
      // and because unescape() would take a bare backslash as the start of an escape.
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      // Two digits are written even for small values, so a hex digit that follows as plain text is
      // not taken into the escape when read back. A tab comes out as \x09, which unescape()
      // accepts as well as \t.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// The opposite of escaped(), for text typed at the tool: \n \t \\ \" \xHH.
bool unescape(std::string_view text, std::string &out, std::string &error) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; with none there, the text is refused before
    // text[i] could read past the end.
    if (++i == text.size()) {
      error = "a backslash ends the text";
      return false;
    }
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        unsigned value = 0;
        const char *first = text.data() + i + 1;
        // At most two digits belong to the escape, fewer where the text ends: "\x414" is the byte
        // 0x41 followed by the character 4. Two digits also keep the value within one byte.
        const char *last = text.data() + std::min(text.size(), i + 3);
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        if (ec != std::errc() || end == first) {
          error = "\\x needs one or two hex digits";
          return false;
        }
        out += static_cast<char>(value);
        // i stands on the x, so adding the digits used leaves it on the last one, and the loop's
        // own step moves past it.
        i += static_cast<std::size_t>(end - first);
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

// The part of a block worth showing: up to the last byte that is neither
// unprogrammed nor a blank.
std::span<const std::uint8_t> programmed(std::span<const std::uint8_t> block) {
  // Scans from the back, so blanks and 0xff bytes in the middle stay. A block with nothing else in
  // it gives an empty span, shown as "".
  std::size_t end = block.size();
  while (end > 0 && (block[end - 1] == I2cBus::kErased || block[end - 1] == ' ')) --end;
  return block.first(end);
}

std::string eeprom_label(std::size_t index) {
  if (index == I2cBus::kNtEeprom) return "NT card inventory EEPROM";
  // Line card EEPROMs follow the NT card's, so index 1 is slot 0 and index 5 is slot 4.
  return "slot " + std::to_string(index - 1) + " inventory EEPROM";
}

}  // namespace

void show(I2cBus &i2c, std::FILE *out) {
  std::fprintf(out, "I2C bus:\n");
  for (std::size_t i = 0; i < I2cBus::kSensors; ++i) {
    const auto s = static_cast<I2cBus::Sensor>(i);
    std::fprintf(out, "  0x%02x %s temperature sensor:", I2cBus::kSensorAddress[i], kSensorNames[i].data());
    for (const I2cBus::SensorRegister r : {I2cBus::kTemperature, I2cBus::kHysteresis, I2cBus::kOverTemperature}) {
      const std::uint16_t v = i2c.sensor_register(s, r);
      std::fprintf(out, " %s %s C (%02x %02x),", I2cBus::kRegisterNames[r].data(),
                   degrees(i2c.half_degrees(s, r)).c_str(), static_cast<unsigned>(v >> 8),
                   static_cast<unsigned>(v & 0xffU));
    }
    // The configuration byte sits in the upper half of the 16-bit register value; set_sensor()
    // shifts it up the same way.
    const unsigned configuration = i2c.sensor_register(s, I2cBus::kConfiguration) >> 8;
    // The tOS note compares the two registers as they stand: a temperature equal to the limit is
    // not marked, and tHYST plays no part.
    std::fprintf(out, " configuration 0x%02x%s%s\n", configuration,
                 (configuration & 1U) != 0 ? " (shut down)" : "",
                 i2c.half_degrees(s, I2cBus::kTemperature) > i2c.half_degrees(s, I2cBus::kOverTemperature)
                     ? "; above tOS"
                     : "");
  }
  for (std::size_t e = 0; e < I2cBus::kEeproms; ++e) {
    const std::string text = escaped(programmed(i2c.eeprom(e)));
    // The limit counts escaped characters, of which one byte can take four. Text of 100 characters
    // is shown whole; from 101 on, 97 are kept and the dots bring it back to 100.
    const std::string shown = text.size() > 100 ? text.substr(0, 97) + "..." : text;
    // An EEPROM in an empty slot still has its contents in the model, so they are listed, but
    // marked as not answering.
    const bool answers = e == I2cBus::kNtEeprom || models().line_cards.equipped(e - 1);
    std::fprintf(out, "  0x%02x %s: %s\"%s\"%s\n", I2cBus::eeprom_address(e), eeprom_label(e).c_str(),
                 answers ? "" : "slot empty, not answering (holds ", shown.c_str(),
                 answers ? "" : ")");
  }
}

namespace {

void show_eeprom(const I2cBus &i2c, std::size_t index, std::FILE *out) {
  const std::span<const std::uint8_t> block = i2c.eeprom(index);
  std::fprintf(out, "%s at 0x%02x\n  text: \"%s\"\n", eeprom_label(index).c_str(),
               I2cBus::eeprom_address(index), escaped(programmed(block)).c_str());
  // The inner loops read a full 16 bytes per row, which relies on the EEPROM size being a multiple
  // of 16.
  for (std::size_t row = 0; row < I2cBus::kEepromBytes; row += 16) {
    std::fprintf(out, "  %02zx ", row);
    for (std::size_t i = 0; i < 16; ++i) std::fprintf(out, "%s%02x", i == 8 ? "  " : " ", block[row + i]);
    std::fprintf(out, "  |");
    for (std::size_t i = 0; i < 16; ++i) {
      // Bytes outside printable ASCII become dots, so that each byte takes one column and control
      // characters do not reach the terminal.
      const std::uint8_t b = block[row + i];
      std::fputc(b >= 0x20 && b < 0x7f ? b : '.', out);
    }
    std::fprintf(out, "|\n");
  }
}

// One inventory EEPROM, as "eeprom nt|0-4 ..." names it.
struct Eeprom {
  // A reference, not a copy: what the handlers write through block() lands in the bus model
  // itself.
  I2cBus &i2c;
  std::size_t index;
  std::span<std::uint8_t> block() { return i2c.eeprom(index); }
};

int eeprom_show(Eeprom &e, cli::Args &args, const Call &call) {
  if (!args.end()) return args.fail();
  show_eeprom(e.i2c, e.index, call.out);
  return 0;
}

int eeprom_set_text(Eeprom &e, cli::Args &args, const Call &) {
  const std::string_view given = args.word("TEXT");
  std::string text;
  std::string error;
  // The ok() tests keep a later check from running on a word that has already been refused.
  if (args.ok() && !unescape(given, text, error)) {
    args.bad_value("TEXT", given, "text with the escapes \\n \\t \\\\ \\\" \\xHH (" + error + ")");
  }
  // The size is that after unescaping: "\x41" is four characters typed but one byte stored.
  if (args.ok() && text.size() > I2cBus::kEepromBytes) {
    args.bad_value("TEXT", given,
                   "at most 256 bytes, what an EEPROM holds (it has " + std::to_string(text.size()) + ")");
  }
  if (!args.end()) return args.fail();
  // Erasing first keeps the tail of a longer old text from surviving: "AB" leaves 254 bytes of
  // 0xff after it. An empty TEXT erases the whole block.
  std::fill(e.block().begin(), e.block().end(), I2cBus::kErased);
  std::copy(text.begin(), text.end(), e.block().begin());
  return 0;
}

int eeprom_set(Eeprom &e, cli::Args &args, const Call &) {
  // Looked at before number() consumes it, so the range message below can quote the offset as it
  // was typed.
  const std::string_view offset_text = args.peek();
  const auto offset = static_cast<std::size_t>(args.number("OFFSET", {0, I2cBus::kEepromBytes - 1, cli::Radix::kHex}));
  std::vector<std::uint8_t> bytes;
  // The body runs before the test, so at least one BYTE is demanded; a bad value ends the loop.
  do {
    bytes.push_back(static_cast<std::uint8_t>(args.number("BYTE", cli::kByte)));
  } while (args.ok() && !args.empty());
  // Checked once the number of bytes is known. At offset 0xfe two bytes fit and a third is
  // refused.
  if (args.ok() && bytes.size() > I2cBus::kEepromBytes - offset) {
    args.bad_value("OFFSET", offset_text,
                   "an offset that leaves room for " + std::to_string(bytes.size()) +
                       " bytes, which would run past offset 0xff, the end of the EEPROM");
  }
  if (!args.end()) return args.fail();
  // Only the bytes given change; unlike set-text and load, the rest of the block keeps its
  // contents.
  std::copy(bytes.begin(), bytes.end(), e.block().begin() + static_cast<std::ptrdiff_t>(offset));
  return 0;
}

int eeprom_fill(Eeprom &e, cli::Args &args, const Call &) {
  const auto v = args.number("BYTE", cli::kByte);
  if (!args.end()) return args.fail();
  std::fill(e.block().begin(), e.block().end(), static_cast<std::uint8_t>(v));
  return 0;
}

int eeprom_load(Eeprom &e, cli::Args &args, const Call &) {
  const std::string_view path = args.word("FILE");
  if (!args.end()) return args.fail();
  std::vector<std::uint8_t> data;
  std::string error;
  // The file is read and measured before the block is erased, so an unreadable or oversized file
  // costs no contents.
  if (!cli::read_input(path, I2cBus::kEepromBytes, data, error)) return args.failure(error);
  if (data.size() > I2cBus::kEepromBytes) {
    return args.failure(cli::input_name(path) + " has more than 256 bytes; an EEPROM holds 256");
  }
  std::fill(e.block().begin(), e.block().end(), I2cBus::kErased);
  std::copy(data.begin(), data.end(), e.block().begin());
  return 0;
}

int eeprom_dump(Eeprom &e, cli::Args &args, const Call &) {
  const std::string_view path = args.word("FILE");
  if (!args.end()) return args.fail();
  std::string error;
  // The block goes out whole, with its 0xff tail, so loading the file again restores the same 256
  // bytes.
  if (!cli::write_output(path, e.block(), error)) return args.failure(error);
  return 0;
}

// The table serves both eeprom_command(), which dispatches on it, and the usage text, which prints
// its rows below the main ones.
constexpr Subcommand<Eeprom> kEepromCommands[] = {
    {"show", "", eeprom_show, "text and hex dump"},
    {"set-text", "TEXT", eeprom_set_text, "the block becomes TEXT, the rest 0xff\n(escapes \\n \\t \\\\ \\\" \\xHH)"},
    {"set", "OFFSET BYTE...", eeprom_set, "bytes from OFFSET on, within the 256"},
    {"fill", "BYTE", eeprom_fill, "every byte"},
    {"load", "FILE|-", eeprom_load, "up to 256 bytes, the rest 0xff"},
    {"dump", "FILE|-", eeprom_dump, "the 256 bytes"},
};

int eeprom_command(I2cBus &i2c, cli::Args &args, const Call &call) {
  args.enter("eeprom");
  // The position in the list is the EEPROM index, so its order must match eeprom_label(): nt is 0,
  // and slot 3 is index 4.
  Eeprom e{i2c, args.choice("EEPROM", {"nt", "0", "1", "2", "3", "4"})};
  return dispatch<Eeprom>(kEepromCommands, "command", e, args, call.out, call.err);
}

// A sensor register: the configuration byte, or a temperature in the
// sensor's 9-bit form, -128 to 127.5 degrees.
template <I2cBus::Sensor kSensor, I2cBus::SensorRegister kRegister>
int set_sensor(I2cBus &i2c, cli::Args &args, const Call &) {
  if constexpr (kRegister == I2cBus::kConfiguration) {
    const auto v = args.number("BYTE", cli::kByte);
    if (!args.end()) return args.fail();
    // Stored in the upper byte, where show() looks for it: 0x01 becomes 0x0100.
    i2c.set_sensor_register(kSensor, kRegister, static_cast<std::uint16_t>(v << 8));
  } else {
    // The limits are in half degrees: -256 is -128 and 255 is 127.5, the 512 values that 9 bits
    // hold. 41.5 arrives as 83.
    const auto half = args.half_degrees("TEMPERATURE", -256, 255);
    if (!args.end()) return args.fail();
    i2c.set_half_degrees(kSensor, kRegister, static_cast<int>(half));
  }
  return 0;
}

constexpr std::string_view kTemperatureHelp = "the temperature register";
constexpr std::string_view kHysteresisHelp = "the tHYST limit";
constexpr std::string_view kOverTemperatureHelp = "the tOS limit";
constexpr std::string_view kConfigurationHelp = "the configuration register";

using S = I2cBus::Sensor;
// Sensor and register are template arguments, so each row has a handler of the common signature
// and needs no further word to pick its target. The eeprom row has no help text of its own; its
// lambda prints the nested rows instead.
constexpr Subcommand<I2cBus> kSubcommands[] = {
    {"nt-temp", "DEGREES", set_sensor<S::kNt, I2cBus::kTemperature>, kTemperatureHelp},
    {"nt-hyst", "DEGREES", set_sensor<S::kNt, I2cBus::kHysteresis>, kHysteresisHelp},
    {"nt-os", "DEGREES", set_sensor<S::kNt, I2cBus::kOverTemperature>, kOverTemperatureHelp},
    {"nt-config", "BYTE", set_sensor<S::kNt, I2cBus::kConfiguration>, kConfigurationHelp},
    {"lt-temp", "DEGREES", set_sensor<S::kLt, I2cBus::kTemperature>, kTemperatureHelp},
    {"lt-hyst", "DEGREES", set_sensor<S::kLt, I2cBus::kHysteresis>, kHysteresisHelp},
    {"lt-os", "DEGREES", set_sensor<S::kLt, I2cBus::kOverTemperature>, kOverTemperatureHelp},
    {"lt-config", "BYTE", set_sensor<S::kLt, I2cBus::kConfiguration>, kConfigurationHelp},
    {"eeprom", "nt|0-4", eeprom_command, "", [](Usage &usage) { usage.rows<Eeprom>(kEepromCommands); }},
};

// The lines after the rows.
constexpr std::string_view kNotes =
    "DEGREES are degrees Celsius in steps of 0.5, -128 to 127.5 (45, 41.5, -0.5).\n"
    "Devices that do not answer are faults: shelfsim fault i2c no-ack [device=0x4e]\n";

// The show line's help has a blank more than the rows below it: the usage as
// it has always read.
constexpr DeviceCommands<I2cBus> kCommands{.device = "i2c", .show = show,
                                           .show_help = " sensor registers in degrees, EEPROM texts",
                                           .rows = kSubcommands, .column = 49, .notes = kNotes};

}  // namespace

int command(I2cBus &i2c, Args words, std::FILE *out, std::FILE *err) { return run(kCommands, i2c, words, out, err); }

}  // namespace shelfsim::tool
