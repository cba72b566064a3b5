/*
 * Emulates two temperature sensors and six inventory EEPROMs that share one state area, sensor
 * registers first. A transfer takes its address word from the node position; the word is
 * validated, split into mode, device and register, and matched to a target that must acknowledge
 * before data moves. Sensor accesses then follow the register's width and read-only rules, while
 * EEPROM accesses index a 256-byte block that wraps. The accessors for registers, half degrees and
 * EEPROM blocks work on the same bytes without the bus checks, so changes made there show up in
 * the next transfer.
 */
#include "models/i2c.h"

#include <algorithm>
#include <cerrno>


namespace shelfsim {

namespace {

// Power-on values: the sensors' own limits of 75 and 80 degrees.
constexpr std::uint16_t kConfigurationDefault = 0x0000;
// The high byte counts whole degrees and bit 7 adds a half, so 0x4b00 is 75.0.
constexpr std::uint16_t kHysteresisDefault = 0x4b00;
constexpr std::uint16_t kOverTemperatureDefault = 0x5000;
// A warm controller and a cooler line-card cage: 41.5 and 38.0 degrees.
constexpr std::array<int, I2cBus::kSensors> kTemperatureDefault{83, 76};

// Each inventory block leaves the factory with one line of text, padded
// with blanks; the rest of the block is unprogrammed.
constexpr std::size_t kTextBytes = 80;
// The order is that of the EEPROM index: the NT card first, then slots 0 to 4.
constexpr std::array<std::string_view, I2cBus::kEeproms> kInventoryText{{
    "NT card  NTC-58 R3  serial NT23-091407  date 2023-09-14  hw C2",
    "LT card  ADSL 48-port  serial LA22-110093  date 2022-11-02  hw B1",
    "LT card  VDSL2 24-port  serial LV23-030128  date 2023-03-21  hw A3",
    "LT card  ADSL 48-port  serial LA21-070311  date 2021-07-19  hw B0",
    "LT card  SHDSL 16-port  serial LS20-050042  date 2020-05-08  hw D1",
    "LT card  VDSL2 24-port  serial LV24-010007  date 2024-01-30  hw A4",
}};
// defaults() copies each text without a length check, so a text longer than the blank-padded field
// must fail the build.
static_assert(std::all_of(kInventoryText.begin(), kInventoryText.end(),
                          [](std::string_view t) { return t.size() <= kTextBytes; }));

struct Word {
  std::uint32_t mode;
  std::uint32_t device;
  std::uint32_t reg;
};

// Cuts the word up without judging it: 0x014e0002 becomes mode 1, device 0x4e, register 2. The
// device field keeps all 8 bits so that word_is_valid() can still see an address above 0x7f.
Word split(std::uint64_t position) {
  return {static_cast<std::uint32_t>((position >> I2cBus::kModeShift) & 0xfU),
          static_cast<std::uint32_t>((position >> I2cBus::kDeviceShift) & 0xffU),
          static_cast<std::uint32_t>(position & 0xffffU)};
}

// Whether the driver takes the address word; traces why not.
bool word_is_valid(std::uint64_t word, Trace &trace) {
  const auto w = static_cast<unsigned long long>(word);
  const Word f = split(word);
  // The inverted mask is 64 bits wide, so anything set above bit 31 is rejected here as well. The
  // tests form a chain, so a word that breaks several rules is traced for the first one only.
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

}  // namespace

// ---- State ----------------------------------------------------------------------

void I2cBus::defaults(std::span<std::uint8_t> bytes) {
  // Must come first: the registers and texts below are laid over the erased bytes, and what they
  // leave untouched stays 0xff.
  std::fill(bytes.begin(), bytes.end(), kErased);
  for (std::size_t s = 0; s < kSensors; ++s) {
    std::uint8_t *p = bytes.data() + s * kSensorBytes;
    // Half degrees sit in bits 15 to 7: 83 shifted by 7 is 0x2980, that is 0x29 (41) whole degrees
    // and the half-degree bit.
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
    std::fill(p, p + kTextBytes, std::uint8_t{' '});
    std::copy(kInventoryText[e].begin(), kInventoryText[e].end(), p);
  }
}

bool I2cBus::attach(StateDir &dir) { return state_.map(dir, "i2c", kStateBytes, defaults); }
void I2cBus::factory_reset() { state_.reinit(defaults); }

std::uint8_t *I2cBus::sensor_bytes(Sensor s) const {
  return state_.bytes().data() + static_cast<std::size_t>(s) * kSensorBytes;
}

std::uint16_t I2cBus::sensor_register(Sensor s, SensorRegister r) const {
  const std::uint8_t *p = sensor_bytes(s) + 2 * r;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Unlike a bus write, this also sets the temperature register, which is how a new reading gets
// into the sensor.
void I2cBus::set_sensor_register(Sensor s, SensorRegister r, std::uint16_t value) {
  std::uint8_t *p = sensor_bytes(s) + 2 * r;
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = r == kConfiguration ? 0 : static_cast<std::uint8_t>(value & kHalfDegreeBit);
}

int I2cBus::half_degrees(Sensor s, SensorRegister r) const {
  const unsigned raw = sensor_register(s, r) >> 7;  // bits 15..7
  // Bit 8 is the sign of the 9-bit value: raw 0x1ff becomes 511 - 512 = -1, half a degree below
  // zero.
  return (raw & 0x100U) != 0 ? static_cast<int>(raw) - 0x200 : static_cast<int>(raw);
}

void I2cBus::set_half_degrees(Sensor s, SensorRegister r, int half) {
  // The unsigned cast and mask keep the low nine bits of the two's complement, so -1 is stored as
  // 0xff80. A value outside -256 to 255 wraps: 256 reads back as -256.
  set_sensor_register(s, r, static_cast<std::uint16_t>((static_cast<unsigned>(half) & 0x1ffU) << 7));
}

// The view is writable and aliases the state, so storing through it changes the EEPROM. The index
// is not checked and must be below kEeproms.
std::span<std::uint8_t> I2cBus::eeprom(std::size_t index) const {
  return state_.bytes().subspan(kEepromOffset + index * kEepromBytes, kEepromBytes);
}

std::uint8_t I2cBus::eeprom_address(std::size_t index) {
  return index == kNtEeprom ? kNtEepromAddress
                            : static_cast<std::uint8_t>(kLtEepromAddressBase + (index - 1));
}

// ---- The bus --------------------------------------------------------------------

I2cBus::Target I2cBus::target_at(std::uint32_t device) {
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
  faults_.for_each("no-ack", [&](const Fault &f) {
    // Without device= the option falls back to the device being addressed, so the fault matches
    // every address.
    refused |= f.option("device").value_or(device) == device;
  });
  if (refused) {
    trace_.line("i2c 0x%02x: no acknowledge (fault)", device);
  } else if (t.kind == Target::kNone) {
    trace_.line("i2c 0x%02x: no acknowledge (nothing at this address)", device);
  } else if (t.kind == Target::kEeprom && t.index != kNtEeprom &&
             !slots_.equipped(t.index - 1)) {
    // The NT card's EEPROM, index 0, was ruled out before 1 was subtracted, so the unsigned slot
    // number cannot wrap.
    trace_.line("i2c 0x%02x: no acknowledge (slot %zu is empty)", device, t.index - 1);
  } else {
    return true;
  }
  return false;
}

std::int64_t I2cBus::seek(std::uint64_t offset) {
  if (!word_is_valid(offset, trace_)) return -EINVAL;
  return static_cast<std::int64_t>(offset);
}

// Checks the word, then the length, then the acknowledge, so a malformed transfer fails with
// -EINVAL even when the device is absent. Only on a return of 0 does t name a sensor or EEPROM;
// the callers' plain else branch for EEPROMs relies on this.
long I2cBus::begin_transfer(std::uint64_t position, std::size_t length, Target &t) {
  // A seek-to fault can leave the node at a word the driver never took.
  if (!word_is_valid(position, trace_)) return -EINVAL;
  const Word w = split(position);
  if (w.mode == kModeRegister && length > 2) {
    trace_.line("i2c 0x%02x: a register transfer moves 1 or 2 bytes, not %zu", w.device, length);
    return -EINVAL;
  }
  t = target_at(w.device);
  return acknowledges(w.device, t) ? 0 : -ENXIO;
}

Moved I2cBus::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  if (length == 0) return {0, 0};
  Target t;
  if (const long error = begin_transfer(position, length, t); error != 0) return {error, 0};
  const Word w = split(position);
  if (t.kind == Target::kSensor) {
    const auto s = static_cast<Sensor>(t.index);
    // Higher register bits are dropped: register 7 selects 3, tOS.
    const auto r = static_cast<SensorRegister>(w.reg & kPointerMask);
    const std::uint16_t value = sensor_register(s, r);
    for (std::size_t i = 0; i < length; ++i) {
      // Even bytes take the high half and odd bytes the low half, so four bytes from a register
      // holding 0x2980 read 29 80 29 80. The configuration register has just its high byte to
      // repeat.
      const bool high = r == kConfiguration || i % 2 == 0;
      buf[i] = static_cast<std::uint8_t>(high ? value >> 8 : value);
    }
  } else {
    const std::span<const std::uint8_t> block = eeprom(t.index);
    // Starting at 0xfe, four bytes come from offsets 0xfe, 0xff, 0 and 1. Ending exactly at 0xff
    // is not a wrap and is not traced.
    for (std::size_t i = 0; i < length; ++i) buf[i] = block[(w.reg + i) % kEepromBytes];
    if (w.reg + length > kEepromBytes) {
      trace_.line("i2c 0x%02x: read ran past offset 0xff and wrapped to 0", w.device);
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
    if (r == kTemperature) {
      trace_.line("i2c 0x%02x: temperature register is read-only, write ignored", w.device);
    } else {
      std::uint8_t *p = sensor_bytes(s) + 2 * r;
      p[0] = buf[0];
      // A one-byte write replaces the high byte alone and leaves the stored low byte as it was.
      if (length >= 2 && width == 2) p[1] = buf[1] & kHalfDegreeBit;
      if (length > width) {
        trace_.line("i2c 0x%02x: %s register holds %zu byte(s), %zu byte(s) ignored",
                    w.device, kRegisterNames[r].data(), width, length - width);
      }
    }
  } else {
    const std::span<std::uint8_t> block = eeprom(t.index);
    // With more than 256 bytes the later ones overwrite the earlier ones, so the last 256 remain.
    for (std::size_t i = 0; i < length; ++i) block[(w.reg + i) % kEepromBytes] = buf[i];
    if (w.reg + length > kEepromBytes) {
      trace_.line("i2c 0x%02x: write ran past offset 0xff and wrapped to 0", w.device);
    }
  }
  // Bytes a sensor ignored are counted too, so the caller sees a complete transfer.
  return {static_cast<long>(length), length};
}

}  // namespace shelfsim
