// The tool's side of the I2C bus: "shelfsim i2c ...", the sensors' registers
// and the inventory EEPROMs.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "i2c.h"
#include "linecards.h"
#include "tool.h"

namespace shelfsim::tool {

namespace {

// The order has to follow the numeric values of I2cBus::Sensor, because show() uses one index for
// both. The views come from string literals, so their data() ends in a zero and can go to %s.
constexpr std::array<std::string_view, I2cBus::kSensors> kSensorNames{"NT", "LT"};

// Temperatures as a person reads them: half degrees as "41.5".
std::string degrees(int half_degrees) {
  // The sign is split off first because integer division loses it near zero: -1 / 2 is 0, yet the
  // text has to read "-0.5". For -3 the magnitude 3 gives 3 / 2 = 1 and (3 % 2) * 5 = 5, hence
  // "-1.5".
  const int magnitude = half_degrees < 0 ? -half_degrees : half_degrees;
  char text[16];
  std::snprintf(text, sizeof text, "%s%d.%d", half_degrees < 0 ? "-" : "", magnitude / 2,
                (magnitude % 2) * 5);
  return text;
}

// Takes decimal digits with an optional minus; from_chars accepts neither leading blanks nor a
// plus sign. The whole text must be used up, and a number too large for int is refused. After
// false, out may still have changed ("83x" leaves 83 in it), so callers read it only after true.
bool parse_signed(std::string_view text, int &out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// EEPROM bytes as text: printable characters as they are, the others as C
// escapes.
std::string escaped(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (b == '\n') {
      out += "\\n";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      // Two digits are written even for small values, because unescape() takes up to two: byte
      // 0x01 before the letter 'a' becomes "\x01a" and reads back as two bytes, where "\x1a" would
      // read back as one. A tab comes out this way too, as \x09.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// The opposite of escaped(), for text typed at the tool: \n \t \\ \" \xHH.
bool unescape(std::string_view text, std::string &out, std::string &error) {
  // On failure out holds whatever was translated up to the bad escape, so the caller must not use
  // it.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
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
        // The digits end two characters after the x or at the end of the text, whichever comes
        // first. In "\x414" only 41 is read, giving 'A', and the last 4 is then copied as plain
        // text.
        const char *last = text.data() + std::min(text.size(), i + 3);
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        if (ec != std::errc() || end == first) {
          error = "\\x needs one or two hex digits";
          return false;
        }
        out += static_cast<char>(value);
        // Leaves i on the last digit used, since the loop's own ++i takes the final step.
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
  // Trimming works from the end only, so erased bytes or blanks between other bytes stay. A wholly
  // erased block gives an empty span. The result is a view into block, not a copy.
  std::size_t end = block.size();
  while (end > 0 && (block[end - 1] == I2cBus::kErased || block[end - 1] == ' ')) --end;
  return block.first(end);
}

// The reverse of eeprom_by_name(): slot n has index n + 1, so index 3 is labelled "slot 2". The
// two must change together.
std::string eeprom_label(std::size_t index) {
  if (index == I2cBus::kNtEeprom) return "NT card inventory EEPROM";
  return "slot " + std::to_string(index - 1) + " inventory EEPROM";
}

// "nt" or "0".."4" as an EEPROM index.
std::optional<std::size_t> eeprom_by_name(std::string_view name) {
  if (name == "nt") return I2cBus::kNtEeprom;
  // The size is tested before name[0] is read, so an empty name is simply not found. Exactly one
  // digit is accepted; "02" is refused.
  if (name.size() == 1 && name[0] >= '0' && name[0] < '0' + static_cast<int>(LineCards::kSlots)) {
    return 1 + static_cast<std::size_t>(name[0] - '0');
  }
  return std::nullopt;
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
    // The configuration byte is the high half of the 16-bit register value, matching the v << 8 in
    // command(): a register of 0x0100 prints as 0x01 with "(shut down)".
    const unsigned configuration = i2c.sensor_register(s, I2cBus::kConfiguration) >> 8;
    std::fprintf(out, " configuration 0x%02x%s%s\n", configuration,
                 (configuration & 1U) != 0 ? " (shut down)" : "",
                 i2c.half_degrees(s, I2cBus::kTemperature) > i2c.half_degrees(s, I2cBus::kOverTemperature)
                     ? "; above tOS"
                     : "");
  }
  for (std::size_t e = 0; e < I2cBus::kEeproms; ++e) {
    const std::string text = escaped(programmed(i2c.eeprom(e)));
    // The limit counts characters after escaping. A longer text becomes 97 characters and three
    // dots, exactly 100; the cut may fall inside an escape, so the shortened form is for reading
    // only. show_eeprom() prints the text in full.
    const std::string shown = text.size() > 100 ? text.substr(0, 97) + "..." : text;
    // The NT card is tested first so that e - 1 is worked out only for an EEPROM that belongs to a
    // slot.
    const bool answers = e == I2cBus::kNtEeprom || shelf().line_cards().equipped(e - 1);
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
  // Each row reads 16 bytes without a bounds check, so kEepromBytes has to stay a multiple of 16.
  // With 256 bytes the last row starts at 0xf0.
  for (std::size_t row = 0; row < I2cBus::kEepromBytes; row += 16) {
    std::fprintf(out, "  %02zx ", row);
    for (std::size_t i = 0; i < 16; ++i) std::fprintf(out, "%s%02x", i == 8 ? "  " : " ", block[row + i]);
    std::fprintf(out, "  |");
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t b = block[row + i];
      std::fputc(b >= 0x20 && b < 0x7f ? b : '.', out);
    }
    std::fprintf(out, "|\n");
  }
}

// Returns 0 when done, 1 when a value or file was refused and err already says why, and 2 when the
// form is wrong, which makes command() print the usage. args starts at the EEPROM's name and must
// not be empty, as args[0] is read at once.
int eeprom_command(I2cBus &i2c, Args args, std::FILE *out, std::FILE *err) {
  const auto index = eeprom_by_name(args[0]);
  if (!index || args.size() < 2) return 2;
  const std::string_view verb = args[1];
  // A view of the bus's own bytes: what the verbs below write through it is the change itself,
  // with no later step to store it.
  const std::span<std::uint8_t> block = i2c.eeprom(*index);
  if (verb == "show" && args.size() == 2) {
    show_eeprom(i2c, *index, out);
    return 0;
  }
  if (verb == "set-text" && args.size() == 3) {
    std::string text;
    std::string error;
    if (!unescape(args[2], text, error)) {
      std::fprintf(err, "shelfsim i2c: %s\n", error.c_str());
      return 1;
    }
    // Counted after unescaping, so "\x41" takes one byte of the block and not four.
    if (text.size() > I2cBus::kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: the text has %zu bytes; an EEPROM holds %zu\n", text.size(),
                   I2cBus::kEepromBytes);
      return 1;
    }
    // Filling comes first so that a shorter text leaves nothing of the old contents: after a
    // 3-byte text, offsets 3 to 255 hold 0xff.
    std::fill(block.begin(), block.end(), I2cBus::kErased);
    std::copy(text.begin(), text.end(), block.begin());
    return 0;
  }
  if (verb == "set" && args.size() >= 4) {
    std::uint64_t offset = 0;
    if (!parse_number(args[2], offset) || offset + (args.size() - 3) > I2cBus::kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: the bytes must lie within offsets 0 to 0xff\n");
      return 1;
    }
    // The values are gathered here before the block is touched, so a bad byte late in the list
    // leaves the EEPROM unchanged.
    std::vector<std::uint8_t> bytes;
    for (const std::string_view a : args.subspan(3)) {
      std::uint64_t v = 0;
      if (!parse_number(a, v) || v > 0xff) {
        std::fprintf(err, "shelfsim i2c: not a byte: %.*s\n", static_cast<int>(a.size()), a.data());
        return 1;
      }
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
    return 0;
  }
  if (verb == "fill" && args.size() == 3) {
    std::uint64_t v = 0;
    if (!parse_number(args[2], v) || v > 0xff) return 2;
    std::fill(block.begin(), block.end(), static_cast<std::uint8_t>(v));
    return 0;
  }
  if ((verb == "load" || verb == "dump") && args.size() == 3) {
    const std::string path(args[2]);
    const bool standard = path == "-";
    if (verb == "dump") {
      // For "-" the stream belongs to the caller, which is why the closing calls below are tied to
      // standard being false.
      std::FILE *f = standard ? out : std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
        std::fprintf(err, "shelfsim i2c: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        if (f != nullptr && !standard) std::fclose(f);
        return 1;
      }
      // Buffered data may reach the file only at the close, so a full disk can show up here after
      // fwrite succeeded.
      if (!standard && std::fclose(f) != 0) {
        std::fprintf(err, "shelfsim i2c: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      return 0;
    }
    std::FILE *f = standard ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(err, "shelfsim i2c: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    // One byte more than an EEPROM holds, so that an oversized file shows itself as n == 257
    // without being read to its end; a file of exactly 256 bytes passes.
    std::array<std::uint8_t, I2cBus::kEepromBytes + 1> data{};
    const std::size_t n = std::fread(data.data(), 1, data.size(), f);
    // Asked before the close, because the stream may not be used after it.
    const bool failed = std::ferror(f) != 0;
    if (!standard) std::fclose(f);
    if (failed || n > I2cBus::kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: %s: %s\n", path.c_str(),
                   failed ? "read error" : "more than 256 bytes; an EEPROM holds 256");
      return 1;
    }
    // Reached only after the read has passed its checks, so a failed load keeps the old contents.
    // An empty file leaves the whole block at 0xff.
    std::fill(block.begin(), block.end(), I2cBus::kErased);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), block.begin());
    return 0;
  }
  return 2;
}

}  // namespace

int command(I2cBus &i2c, Args args, std::FILE *out, std::FILE *err) {
  struct Setting {
    std::string_view name;
    I2cBus::Sensor sensor;
    I2cBus::SensorRegister reg;
  };
  static constexpr std::array<Setting, 8> kSettings{{
      {"nt-temp", I2cBus::Sensor::kNt, I2cBus::kTemperature},
      {"nt-hyst", I2cBus::Sensor::kNt, I2cBus::kHysteresis},
      {"nt-os", I2cBus::Sensor::kNt, I2cBus::kOverTemperature},
      {"nt-config", I2cBus::Sensor::kNt, I2cBus::kConfiguration},
      {"lt-temp", I2cBus::Sensor::kLt, I2cBus::kTemperature},
      {"lt-hyst", I2cBus::Sensor::kLt, I2cBus::kHysteresis},
      {"lt-os", I2cBus::Sensor::kLt, I2cBus::kOverTemperature},
      {"lt-config", I2cBus::Sensor::kLt, I2cBus::kConfiguration},
  }};
  if (args.size() == 1 && args[0] == "show") {
    show(i2c, out);
    return 0;
  }
  int status = 2;
  // A known name with a value that is malformed or out of range changes nothing and falls through
  // to the usage text with status 2.
  if (args.size() == 2) {
    for (const Setting &s : kSettings) {
      if (args[0] != s.name) continue;
      if (s.reg == I2cBus::kConfiguration) {
        std::uint64_t v = 0;
        if (parse_number(args[1], v) && v <= 0xff) {
          i2c.set_sensor_register(s.sensor, s.reg, static_cast<std::uint16_t>(v << 8));
          return 0;
        }
      } else {
        int half = 0;
        // In half degrees this is the range of a signed 9-bit number, -128.0 to 127.5 C.
        if (parse_signed(args[1], half) && half >= -256 && half <= 255) {
          i2c.set_half_degrees(s.sensor, s.reg, half);
          return 0;
        }
      }
    }
  }
  if (args.size() >= 2 && args[0] == "eeprom") {
    status = eeprom_command(i2c, args.subspan(1), out, err);
    if (status != 2) return status;
  }
  std::fprintf(err,
               "usage: shelfsim i2c show\n"
               "       shelfsim i2c nt-temp|lt-temp <half degrees>   sensor temperature (83 = 41.5 C;\n"
               "                                                    -256 to 255)\n"
               "       shelfsim i2c nt-hyst|lt-hyst <half degrees>   tHYST limit\n"
               "       shelfsim i2c nt-os|lt-os <half degrees>       tOS limit\n"
               "       shelfsim i2c nt-config|lt-config <byte>       configuration register\n"
               "       shelfsim i2c eeprom nt|0-4 show               text and hex dump\n"
               "       shelfsim i2c eeprom nt|0-4 set-text TEXT      the block becomes TEXT, the rest 0xff\n"
               "                                                    (escapes \\n \\t \\\\ \\\" \\xHH)\n"
               "       shelfsim i2c eeprom nt|0-4 set OFFSET BYTE... bytes from OFFSET on\n"
               "       shelfsim i2c eeprom nt|0-4 fill BYTE          every byte\n"
               "       shelfsim i2c eeprom nt|0-4 load FILE          up to 256 bytes of FILE, the rest 0xff\n"
               "                                                    ('-': standard input)\n"
               "       shelfsim i2c eeprom nt|0-4 dump FILE          the 256 bytes into FILE ('-': standard\n"
               "                                                    output)\n"
               "Devices that do not answer are faults: shelfsim fault i2c no-ack [device=0x4e]\n");
  return status;
}

}  // namespace shelfsim::tool
