/*
 * Simulates two temperature sensors and a set of inventory EEPROMs behind one I2C master node, all
 * held as plain bytes in one state file. A transfer's file position is the address word: read()
 * and write() pass it to begin_transfer(), which checks its form, finds the addressed device and
 * decides whether that device acknowledges, before a byte moves. Sensor registers are kept high
 * byte first, and temperatures are 9-bit signed counts of half degrees. The command-line side,
 * command() and show(), works on the same bytes directly, so it reaches devices that would not
 * answer on the bus.
 */
#include "i2c.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "linecards.h"

namespace shelfsim {

namespace {

constexpr std::array<std::string_view, I2cBus::kSensors> kSensorNames{"NT", "LT"};
// Indexed by SensorRegister, so the order must follow the register numbers. The entries are string
// literals, which is why data() can be passed to printf as a terminated string.
constexpr std::array<std::string_view, I2cBus::kSensorRegisters> kRegisterNames{
    "temperature", "configuration", "tHYST", "tOS"};

// Power-on values: the sensors' own limits of 75 and 80 degrees.
constexpr std::uint16_t kConfigurationDefault = 0x0000;
// The high byte counts whole degrees: 0x4b is 75 and 0x50 is 80.
constexpr std::uint16_t kHysteresisDefault = 0x4b00;
constexpr std::uint16_t kOverTemperatureDefault = 0x5000;
// A warm controller and a cooler line-card cage: 41.5 and 38.0 degrees.
constexpr std::array<int, I2cBus::kSensors> kTemperatureDefault{83, 76};

// Each inventory block leaves the factory with one line of text, padded
// with blanks; the rest of the block is unprogrammed.
constexpr std::size_t kTextBytes = 80;
// Indexed like the EEPROMs themselves: the NT card first, then the line-card slots from 0 on.
constexpr std::array<std::string_view, I2cBus::kEeproms> kInventoryText{{
    "NT card  NTC-58 R3  serial NT23-091407  date 2023-09-14  hw C2",
    "LT card  ADSL 48-port  serial LA22-110093  date 2022-11-02  hw B1",
    "LT card  VDSL2 24-port  serial LV23-030128  date 2023-03-21  hw A3",
    "LT card  ADSL 48-port  serial LA21-070311  date 2021-07-19  hw B0",
    "LT card  SHDSL 16-port  serial LS20-050042  date 2020-05-08  hw D1",
    "LT card  VDSL2 24-port  serial LV24-010007  date 2024-01-30  hw A4",
}};
// defaults() copies each line whole over the 80 blanks; a longer one would spill into the part
// meant to stay unprogrammed.
static_assert(std::all_of(kInventoryText.begin(), kInventoryText.end(),
                          [](std::string_view t) { return t.size() <= kTextBytes; }));
// Also the filler behind a shorter text or file that the tool stores, and what programmed() trims
// from the end of a block.
constexpr std::uint8_t kErased = 0xff;

// The three fields of an address word, as split() cuts them out.
struct Word {
  std::uint32_t mode;
  std::uint32_t device;
  std::uint32_t reg;
};

// Checks nothing: bits above the mode field are silently dropped here, so word_is_valid() has to
// test them on the whole word.
Word split(std::uint64_t position) {
  return {static_cast<std::uint32_t>((position >> I2cBus::kModeShift) & 0xfU),
          static_cast<std::uint32_t>((position >> I2cBus::kDeviceShift) & 0xffU),
          static_cast<std::uint32_t>(position & 0xffffU)};
}

// Whether the driver takes the address word; traces why not.
bool word_is_valid(std::uint64_t word, Trace &trace) {
  // The cast makes the argument match %llx on platforms where a 64-bit integer is an unsigned
  // long.
  const auto w = static_cast<unsigned long long>(word);
  const Word f = split(word);
  // The first failing test decides the trace line, so a word with several faults is reported for
  // one of them only.
  if ((word & ~I2cBus::kWordMask) != 0) {
    trace.line("i2c: address word 0x%llx: bits 31..28 are not 0", w);
  } else if (f.mode != I2cBus::kModeBlock && f.mode != I2cBus::kModeRegister) {
    trace.line("i2c: address word 0x%llx: mode %u is not a transfer mode of this driver", w, f.mode);
  } else if (f.device > I2cBus::kMaxDevice) {
    trace.line("i2c: address word 0x%llx: device 0x%x is not a 7-bit address", w, f.device);
  } else if (f.reg > I2cBus::kMaxRegister) {
    trace.line("i2c: address word 0x%llx: register 0x%x does not fit the one address byte", w, f.reg);
  } else {
    return true;
  }
  return false;
}

// Temperatures as a person reads them: half degrees as "41.5".
std::string degrees(int half_degrees) {
  // The sign is printed apart from the number because -1 / 2 is 0 in C++ and would lose it: -1
  // gives "-0.5", -83 gives "-41.5".
  const int magnitude = half_degrees < 0 ? -half_degrees : half_degrees;
  char text[16];
  std::snprintf(text, sizeof text, "%s%d.%d", half_degrees < 0 ? "-" : "", magnitude / 2,
                (magnitude % 2) * 5);
  return text;
}

bool parse_signed(std::string_view text, int &out) {
  if (text.empty()) return false;
  // The whole text has to be the number: "83C" stops before the C and is rejected, and so is a
  // leading '+' or blank, which from_chars does not take.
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
      // Two digits every time, so that unescape() reads the same byte back even when a hex digit
      // follows: byte 0x01 and then '2' becomes \x012, of which it takes only the 01.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// The opposite of escaped(), for text typed at the tool: \n \t \\ \" \xHH.
bool unescape(std::string_view text, std::string &out, std::string &error) {
  // On failure, out keeps what was converted up to the bad escape and error says why; callers must
  // not use out then.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps from the backslash to the character that names the escape.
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
        // At most two digits, and never past the end of the text: \x4a1 is the byte 0x4a followed
        // by the character '1'.
        const char *last = text.data() + std::min(text.size(), i + 3);
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        if (ec != std::errc() || end == first) {
          error = "\\x needs one or two hex digits";
          return false;
        }
        out += static_cast<char>(value);
        // Leaves i on the last digit used; the loop's own increment then moves to the next
        // character.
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
  // Only the tail is trimmed; blanks and 0xff bytes inside the text stay. The NT card's factory
  // block shrinks from 256 bytes to its 62 characters, and a block of nothing but 0xff gives an
  // empty span.
  std::size_t end = block.size();
  while (end > 0 && (block[end - 1] == kErased || block[end - 1] == ' ')) --end;
  return block.first(end);
}

// Index 1 belongs to slot 0, hence the subtraction.
std::string eeprom_label(std::size_t index) {
  if (index == I2cBus::kNtEeprom) return "NT card inventory EEPROM";
  return "slot " + std::to_string(index - 1) + " inventory EEPROM";
}

}  // namespace

// Turns the tool's name for an EEPROM into its index: "nt", or a single slot digit, so "3" gives
// index 4. Anything else, "03" included, gives no value.
std::optional<std::size_t> eeprom_by_name(std::string_view name) {
  if (name == "nt") return I2cBus::kNtEeprom;
  if (name.size() == 1 && name[0] >= '0' && name[0] < '0' + static_cast<int>(LineCards::kSlots)) {
    return 1 + static_cast<std::size_t>(name[0] - '0');
  }
  return std::nullopt;
}

// ---- State ----------------------------------------------------------------------

void I2cBus::defaults(std::span<std::uint8_t> bytes) {
  // The order matters: everything starts as unprogrammed, then the sensor registers and the text
  // lines are laid over it.
  std::fill(bytes.begin(), bytes.end(), kErased);
  for (std::size_t s = 0; s < kSensors; ++s) {
    std::uint8_t *p = bytes.data() + s * kSensorBytes;
    // 83 half degrees become 0x2980: 0x29 is 41 whole degrees and the top bit of the low byte is
    // the half.
    const auto temperature = static_cast<std::uint16_t>((kTemperatureDefault[s] & 0x1ff) << 7);
    const std::array<std::uint16_t, kSensorRegisters> registers{
        temperature, kConfigurationDefault, kHysteresisDefault, kOverTemperatureDefault};
    for (std::size_t r = 0; r < kSensorRegisters; ++r) {
      p[2 * r] = static_cast<std::uint8_t>(registers[r] >> 8);
      p[2 * r + 1] = static_cast<std::uint8_t>(registers[r]);
    }
  }
  for (std::size_t e = 0; e < kEeproms; ++e) {
    std::uint8_t *p = bytes.data() + kEepromOffset + e * kEepromBytes;
    // Blanks first, then the text over them, which leaves the padding up to 80 bytes; the bytes
    // behind keep 0xff.
    std::fill(p, p + kTextBytes, std::uint8_t{' '});
    std::copy(kInventoryText[e].begin(), kInventoryText[e].end(), p);
  }
}

bool I2cBus::attach(const char *dir) { return state_.map(dir, "i2c", kStateBytes, defaults); }
void I2cBus::factory_reset() { state_.reinit(defaults); }

// The enum's value is the sensor's place in the state, so it must agree with the order of
// kSensorAddress and of the defaults. The pointer is writable although the method is const, and
// the setters rely on that.
std::uint8_t *I2cBus::sensor_bytes(Sensor s) const {
  return state_.bytes().data() + static_cast<std::size_t>(s) * kSensorBytes;
}

// Assembled byte by byte, so the stored layout does not depend on the host's byte order.
std::uint16_t I2cBus::sensor_register(Sensor s, SensorRegister r) const {
  const std::uint8_t *p = sensor_bytes(s) + 2 * r;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The tool's way to set a register. Unlike a write over the bus it can change the temperature as
// well.
void I2cBus::set_sensor_register(Sensor s, SensorRegister r, std::uint16_t value) {
  std::uint8_t *p = sensor_bytes(s) + 2 * r;
  p[0] = static_cast<std::uint8_t>(value >> 8);
  // Keeps the stored word in a form the sensor could hold: the configuration register has one byte
  // only, the others use just the half-degree bit of their low byte.
  p[1] = r == kConfiguration ? 0 : static_cast<std::uint8_t>(value & kHalfDegreeBit);
}

int I2cBus::half_degrees(Sensor s, SensorRegister r) const {
  // The upper nine bits are a two's complement number, so with bit 8 set 512 is subtracted: 0x2980
  // gives 83, 0xff80 gives 0x1ff and thus -1, which is -0.5 degrees.
  const unsigned raw = sensor_register(s, r) >> 7;  // bits 15..7
  return (raw & 0x100U) != 0 ? static_cast<int>(raw) - 0x200 : static_cast<int>(raw);
}

// The reverse of half_degrees(): -1 is masked to 0x1ff and stored as 0xff80. Values outside -256
// to 255 would wrap around, so command() checks the range first.
void I2cBus::set_half_degrees(Sensor s, SensorRegister r, int half) {
  set_sensor_register(s, r, static_cast<std::uint16_t>((static_cast<unsigned>(half) & 0x1ffU) << 7));
}

// A writable view of the stored block itself, not a copy: what is written through it is the
// EEPROM's new content. The index must be below kEeproms.
std::span<std::uint8_t> I2cBus::eeprom(std::size_t index) const {
  return state_.bytes().subspan(kEepromOffset + index * kEepromBytes, kEepromBytes);
}

std::uint8_t I2cBus::eeprom_address(std::size_t index) {
  // Line-card addresses run on from the base: slot 0 has the base address itself, slot 4 the base
  // plus 4.
  return index == kNtEeprom ? kNtEepromAddress
                            : static_cast<std::uint8_t>(kLtEepromAddressBase + (index - 1));
}

// ---- The bus --------------------------------------------------------------------

I2cBus::Target I2cBus::target_at(std::uint32_t device) {
  // Looks at addresses alone; whether the device found is present and answers is left to
  // acknowledges().
  for (std::size_t s = 0; s < kSensors; ++s) {
    if (device == kSensorAddress[s]) return {Target::kSensor, s};
  }
  for (std::size_t e = 0; e < kEeproms; ++e) {
    if (device == eeprom_address(e)) return {Target::kEeprom, e};
  }
  return {};
}

bool I2cBus::acknowledges(std::uint32_t device, const Target &t) {
  bool refused = false;
  shelf_.faults().for_each(Node::kI2c, "no-ack", [&](const Fault &f) {
    // A fault without a device option matches whatever device is asked for; with one it hits that
    // address only. Several faults add up.
    refused |= f.option("device").value_or(device) == device;
  });
  // The fault is tested first, so the trace names it even where the slot is empty too.
  if (refused) {
    shelf_.trace().line("i2c 0x%02x: no acknowledge (fault)", device);
  } else if (t.kind == Target::kNone) {
    // The test for the NT card must come before index - 1 is used, since only line-card blocks
    // have a slot.
    shelf_.trace().line("i2c 0x%02x: no acknowledge (nothing at this address)", device);
  } else if (t.kind == Target::kEeprom && t.index != kNtEeprom &&
             !shelf_.line_cards().equipped(t.index - 1)) {
    shelf_.trace().line("i2c 0x%02x: no acknowledge (slot %zu is empty)", device, t.index - 1);
  } else {
    return true;
  }
  return false;
}

// Judges the form of the word only. A seek to an address where nothing answers succeeds, and the
// transfer after it fails with -ENXIO.
std::int64_t I2cBus::seek(std::uint64_t offset) {
  if (!word_is_valid(offset, shelf_.trace())) return -EINVAL;
  return static_cast<std::int64_t>(offset);
}

// The common start of read() and write(): returns 0 with t set to the device, or a negative errno
// value. A malformed request gets -EINVAL before the device is looked for, so -ENXIO means that a
// well-formed one was not acknowledged.
long I2cBus::begin_transfer(std::uint64_t position, std::size_t length, Target &t) {
  // A seek-to fault can leave the node at a word the driver never took.
  if (!word_is_valid(position, shelf_.trace())) return -EINVAL;
  const Word w = split(position);
  // Only register mode limits the length; a block transfer may have any.
  if (w.mode == kModeRegister && length > 2) {
    shelf_.trace().line("i2c 0x%02x: a register transfer moves 1 or 2 bytes, not %zu", w.device, length);
    return -EINVAL;
  }
  t = target_at(w.device);
  return acknowledges(w.device, t) ? 0 : -ENXIO;
}

Moved I2cBus::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  // An empty transfer succeeds before any check, so it can't be used to find out whether a device
  // answers.
  if (length == 0) return {0, 0};
  Target t;
  if (const long error = begin_transfer(position, length, t); error != 0) return {error, 0};
  const Word w = split(position);
  if (t.kind == Target::kSensor) {
    const auto s = static_cast<Sensor>(t.index);
    // Only the masked bits select the register, so higher register numbers fold back onto the
    // sensor's own instead of failing.
    const auto r = static_cast<SensorRegister>(w.reg & kPointerMask);
    const std::uint16_t value = sensor_register(s, r);
    for (std::size_t i = 0; i < length; ++i) {
      // A longer read repeats the register: four bytes of 0x2980 are 29 80 29 80. The
      // configuration register has one byte, so that one is repeated.
      const bool high = r == kConfiguration || i % 2 == 0;
      buf[i] = static_cast<std::uint8_t>(high ? value >> 8 : value);
    }
  } else {
    const std::span<const std::uint8_t> block = eeprom(t.index);
    // The address wraps within the block: four bytes from 0xfe come from 0xfe, 0xff, 0x00 and
    // 0x01. A read that ends exactly at 0xff is not traced as wrapped.
    for (std::size_t i = 0; i < length; ++i) buf[i] = block[(w.reg + i) % kEepromBytes];
    if (w.reg + length > kEepromBytes) {
      shelf_.trace().line("i2c 0x%02x: read ran past offset 0xff and wrapped to 0", w.device);
    }
  }
  return {static_cast<long>(length), length};
}

Moved I2cBus::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  if (length == 0) return {0, 0};
  Target t;
  if (const long error = begin_transfer(position, length, t); error != 0) return {error, 0};
  const Word w = split(position);
  if (t.kind == Target::kSensor) {
    const auto s = static_cast<Sensor>(t.index);
    const auto r = static_cast<SensorRegister>(w.reg & kPointerMask);
    const std::size_t width = r == kConfiguration ? 1 : 2;
    // The caller still gets the full length back as written; only the trace tells that nothing
    // changed.
    if (r == kTemperature) {
      shelf_.trace().line("i2c 0x%02x: temperature register is read-only, write ignored", w.device);
    } else {
      std::uint8_t *p = sensor_bytes(s) + 2 * r;
      // A single byte replaces the high byte and leaves the low one: 0x30 written over 0x4b80
      // gives 0x3080, 48.5 degrees.
      p[0] = buf[0];
      if (length >= 2 && width == 2) p[1] = buf[1] & kHalfDegreeBit;
      // Bytes beyond the register's width are dropped, yet count as moved in the result.
      if (length > width) {
        shelf_.trace().line("i2c 0x%02x: %s register holds %zu byte(s), %zu byte(s) ignored",
                            w.device, kRegisterNames[r].data(), width, length - width);
      }
    }
  } else {
    const std::span<std::uint8_t> block = eeprom(t.index);
    // Wraps as reading does. In a transfer of more than 256 bytes the later ones overwrite the
    // earlier ones.
    for (std::size_t i = 0; i < length; ++i) block[(w.reg + i) % kEepromBytes] = buf[i];
    if (w.reg + length > kEepromBytes) {
      shelf_.trace().line("i2c 0x%02x: write ran past offset 0xff and wrapped to 0", w.device);
    }
  }
  return {static_cast<long>(length), length};
}

// ---- The tool ---------------------------------------------------------------------

void I2cBus::show(std::FILE *out) {
  std::fprintf(out, "I2C bus:\n");
  for (std::size_t i = 0; i < kSensors; ++i) {
    const auto s = static_cast<Sensor>(i);
    std::fprintf(out, "  0x%02x %s temperature sensor:", kSensorAddress[i], kSensorNames[i].data());
    for (const SensorRegister r : {kTemperature, kHysteresis, kOverTemperature}) {
      const std::uint16_t v = sensor_register(s, r);
      std::fprintf(out, " %s %s C (%02x %02x),", kRegisterNames[r].data(),
                   degrees(half_degrees(s, r)).c_str(), static_cast<unsigned>(v >> 8),
                   static_cast<unsigned>(v & 0xffU));
    }
    // The one configuration byte is kept in the high half of the stored word.
    const unsigned configuration = sensor_register(s, kConfiguration) >> 8;
    // Compares signed half degrees, as raw words would rank temperatures below zero above the
    // limit. A temperature equal to tOS is not marked, and tHYST plays no part.
    std::fprintf(out, " configuration 0x%02x%s%s\n", configuration,
                 (configuration & 1U) != 0 ? " (shut down)" : "",
                 half_degrees(s, kTemperature) > half_degrees(s, kOverTemperature)
                     ? "; above tOS"
                     : "");
  }
  for (std::size_t e = 0; e < kEeproms; ++e) {
    const std::string text = escaped(programmed(eeprom(e)));
    // Cut after escaping, to 97 characters and three dots, so the line stays within 100; an escape
    // at the cut may be shown in part.
    const std::string shown = text.size() > 100 ? text.substr(0, 97) + "..." : text;
    // The same rule for an empty slot as in acknowledges(), but faults are left out: a device
    // silenced by one is still listed as usual.
    const bool answers = e == kNtEeprom || shelf_.line_cards().equipped(e - 1);
    std::fprintf(out, "  0x%02x %s: %s\"%s\"%s\n", eeprom_address(e), eeprom_label(e).c_str(),
                 answers ? "" : "slot empty, not answering (holds ", shown.c_str(),
                 answers ? "" : ")");
  }
}

void I2cBus::show_eeprom(std::size_t index, std::FILE *out) const {
  const std::span<const std::uint8_t> block = eeprom(index);
  std::fprintf(out, "%s at 0x%02x\n  text: \"%s\"\n", eeprom_label(index).c_str(),
               eeprom_address(index), escaped(programmed(block)).c_str());
  for (std::size_t row = 0; row < kEepromBytes; row += 16) {
    std::fprintf(out, "  %02zx ", row);
    // A wider gap before the ninth byte splits each row into two halves of eight.
    for (std::size_t i = 0; i < 16; ++i) std::fprintf(out, "%s%02x", i == 8 ? "  " : " ", block[row + i]);
    std::fprintf(out, "  |");
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t b = block[row + i];
      std::fputc(b >= 0x20 && b < 0x7f ? b : '.', out);
    }
    std::fprintf(out, "|\n");
  }
}

// Returns 0 when done, 1 when it has printed the reason for a failure, and 2 when the arguments
// don't fit, which makes command() print the usage. args must hold at least the EEPROM's name.
int I2cBus::eeprom_command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
  const auto index = eeprom_by_name(args[0]);
  if (!index || args.size() < 2) return 2;
  const std::string_view verb = args[1];
  // The block is changed without asking the bus, so an empty slot's EEPROM can be prepared before
  // a card is there.
  const std::span<std::uint8_t> block = eeprom(*index);
  if (verb == "show" && args.size() == 2) {
    show_eeprom(*index, out);
    return 0;
  }
  if (verb == "set-text" && args.size() == 3) {
    std::string text;
    std::string error;
    if (!unescape(args[2], text, error)) {
      std::fprintf(err, "shelfsim i2c: %s\n", error.c_str());
      return 1;
    }
    if (text.size() > kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: the text has %zu bytes; an EEPROM holds %zu\n", text.size(),
                   kEepromBytes);
      return 1;
    }
    // Reached only once the text is known to be good and to fit, so a refused text leaves the old
    // content whole.
    std::fill(block.begin(), block.end(), kErased);
    std::copy(text.begin(), text.end(), block.begin());
    return 0;
  }
  if (verb == "set" && args.size() >= 4) {
    std::uint64_t offset = 0;
    if (!parse_number(args[2], offset) || offset + (args.size() - 3) > kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: the bytes must lie within offsets 0 to 0xff\n");
      return 1;
    }
    // All values are collected before the first is stored; a bad one in the middle of the list
    // changes nothing.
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
    // The standard streams are used as they are and must not be closed here, unlike a file opened
    // by path.
    const bool standard = path == "-";
    if (verb == "dump") {
      std::FILE *f = standard ? out : std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
        std::fprintf(err, "shelfsim i2c: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        if (f != nullptr && !standard) std::fclose(f);
        return 1;
      }
      // Buffered bytes may reach the disk only on closing, so a full disk can show up here rather
      // than in fwrite.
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
    // One byte more than an EEPROM holds: a count of 257 shows that the input is too long without
    // reading all of it.
    std::array<std::uint8_t, kEepromBytes + 1> data{};
    const std::size_t n = std::fread(data.data(), 1, data.size(), f);
    // Has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(f) != 0;
    if (!standard) std::fclose(f);
    if (failed || n > kEepromBytes) {
      std::fprintf(err, "shelfsim i2c: %s: %s\n", path.c_str(),
                   failed ? "read error" : "more than 256 bytes; an EEPROM holds 256");
      return 1;
    }
    // Only a complete, good read gets this far. A shorter file leaves 0xff behind its last byte,
    // and an empty one erases the block.
    std::fill(block.begin(), block.end(), kErased);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), block.begin());
    return 0;
  }
  return 2;
}

int I2cBus::command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
  // One row ties a command word to the sensor register it sets.
  struct Setting {
    std::string_view name;
    Sensor sensor;
    SensorRegister reg;
  };
  static constexpr std::array<Setting, 8> kSettings{{
      {"nt-temp", Sensor::kNt, kTemperature},
      {"nt-hyst", Sensor::kNt, kHysteresis},
      {"nt-os", Sensor::kNt, kOverTemperature},
      {"nt-config", Sensor::kNt, kConfiguration},
      {"lt-temp", Sensor::kLt, kTemperature},
      {"lt-hyst", Sensor::kLt, kHysteresis},
      {"lt-os", Sensor::kLt, kOverTemperature},
      {"lt-config", Sensor::kLt, kConfiguration},
  }};
  if (args.size() == 1 && args[0] == "show") {
    show(out);
    return 0;
  }
  int status = 2;
  // A name that matches with a bad value is not an error of its own: no row returns, and control
  // falls through to the usage text.
  if (args.size() == 2) {
    for (const Setting &s : kSettings) {
      if (args[0] != s.name) continue;
      if (s.reg == kConfiguration) {
        std::uint64_t v = 0;
        if (parse_number(args[1], v) && v <= 0xff) {
          // The byte goes into the high half, where the configuration is kept: 0x01 is stored as
          // 0x0100.
          set_sensor_register(s.sensor, s.reg, static_cast<std::uint16_t>(v << 8));
          return 0;
        }
      } else {
        int half = 0;
        // The range of nine signed bits: -128.0 to 127.5 degrees.
        if (parse_signed(args[1], half) && half >= -256 && half <= 255) {
          set_half_degrees(s.sensor, s.reg, half);
          return 0;
        }
      }
    }
  }
  if (args.size() >= 2 && args[0] == "eeprom") {
    status = eeprom_command(args.subspan(1), out, err);
    // With 0 or 1 the subcommand has finished and said what it had to; only 2 goes on to the usage
    // text.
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

}  // namespace shelfsim
