// Board access API: line-card registers on the host bus, temperature sensors
// and inventory EEPROMs on the I2C bus, and the shelf signals on the
// controller's GPIO lines.
#include "FW_cardinfo_api.h"

#include <iterator>
#include <span>

#include "FW_gpio_api.h"
#include "FW_i2c_api.h"
#include "FW_lt_api.h"

namespace {

// ---- Line-card registers ----------------------------------------------------

// Bits of the LED control register that a setter keeps: everything but the
// field it replaces.
constexpr std::uint8_t kLtSystemLedKeep = static_cast<std::uint8_t>(~kLtSystemLedMask);  // 0x3f
constexpr std::uint8_t kLtDslLedKeep = static_cast<std::uint8_t>(~kLtDslLedMask);        // 0xcf

constexpr std::uint32_t lt_register(std::uint32_t base, std::uint32_t card) {
  return base + (card << kLtCardShift);
}

int read_lt(std::uint32_t base, std::uint32_t card, std::uint8_t *value) {
  return FW_ReadLT(value, lt_register(base, card), 1);
}

int write_lt(std::uint32_t base, std::uint32_t card, std::uint8_t value) {
  return FW_WriteLT(&value, lt_register(base, card), 1);
}

// The byte is masked even when the read failed: the caller then holds its own
// byte reduced to the field, never bits from outside it.
int read_lt_led(std::uint32_t card, std::uint8_t field_mask, std::uint8_t *value) {
  const int status = read_lt(kLtLedControlBase, card, value);
  *value &= field_mask;
  return status;
}

// Both LEDs share one register, so a setter must read it to keep the other
// field. Without a good read there is nothing safe to write back.
int write_lt_led(std::uint32_t card, std::uint8_t keep_mask, std::uint8_t value) {
  std::uint8_t reg = 0;
  const int status = read_lt(kLtLedControlBase, card, &reg);
  if (status != 0) {
    return status;
  }
  return write_lt(kLtLedControlBase, card, static_cast<std::uint8_t>((reg & keep_mask) | value));
}

// ---- Temperature sensors and inventory EEPROMs --------------------------------

constexpr int kSensorBytes = 2;
constexpr int kSensorMinWrite = -125;
constexpr int kSensorMaxWrite = 125;
constexpr std::uint32_t kLtCardCount = 5;

// The sensor register is high byte first: bits 15..7 are a 9-bit two's
// complement value in half degrees, bits 6..0 are unused. Forming bits 14..7
// and taking 255 off a negative reading before the arithmetic shift gives
// the half-degree value divided by two, truncated toward zero.
constexpr int sensor_degrees(std::uint8_t high, std::uint8_t low) {
  int half_degrees = ((high & 0x7f) << 1) | (low >> 7);
  if ((high & 0x80) != 0) {
    half_degrees -= 255;
  }
  return half_degrees >> 1;
}
static_assert(sensor_degrees(0x19, 0x80) == 25);
static_assert(sensor_degrees(0xe6, 0x80) == -25);
static_assert(sensor_degrees(0xff, 0x80) == 0);
static_assert(sensor_degrees(0x80, 0x00) == -128);
static_assert(sensor_degrees(0x7f, 0x80) == 127);

int read_sensor(std::uint32_t device, int *temperature, int reg) {
  std::uint8_t bytes[kSensorBytes] = {0, 0};
  const int status =
      FW_ReadI2c(bytes, device, static_cast<std::uint32_t>(reg), kSensorBytes, kI2cModeSensor);
  if (status != 0) {
    return status;
  }
  *temperature = sensor_degrees(bytes[0], bytes[1]);
  return 0;
}

// Written values are whole degrees: the half-degree bit (bit 7 of the low
// byte) stays 0.
int write_sensor(std::uint32_t device, int temperature, int reg) {
  if (temperature < kSensorMinWrite || temperature > kSensorMaxWrite) {
    return -1;
  }
  const std::uint8_t bytes[kSensorBytes] = {static_cast<std::uint8_t>(temperature & 0xff), 0x00};
  return FW_WriteI2c(bytes, device, static_cast<std::uint32_t>(reg), kSensorBytes, kI2cModeSensor);
}

// ---- Shelf signal map -----------------------------------------------------------
// One GPIO line per signal. Levels as read or driven:
//                                                         line  dir  0         1
constexpr std::uint8_t kLineCardEquip0 = 0x14;          //  20   in   absent    present
constexpr std::uint8_t kLineCardEquip1 = 0x15;          //  21   in   absent    present
constexpr std::uint8_t kLineCardEquip2 = 0x16;          //  22   in   absent    present
constexpr std::uint8_t kLineCardEquip3 = 0x17;          //  23   in   absent    present
constexpr std::uint8_t kLineCardEquip4 = 0x18;          //  24   in   absent    present
constexpr std::uint8_t kLineHk1 = 0x19;                 //  25   in   event     no event
constexpr std::uint8_t kLineHk2 = 0x1a;                 //  26   in   event     no event
constexpr std::uint8_t kLineHk3 = 0x1b;                 //  27   in   event     no event
constexpr std::uint8_t kLineFibreOpticsUnit1 = 0x1c;    //  28   in   active    not active
constexpr std::uint8_t kLineFibreOpticsUnit2 = 0x1d;    //  29   in   active    not active
constexpr std::uint8_t kLineAcoButton = 0x3a;           //  58   in   pushed    not pushed
constexpr std::uint8_t kLineNtAlarmLedRed = 0x3b;       //  59   out  red off   red on
constexpr std::uint8_t kLineNtAlarmLedGreen = 0x3c;     //  60   out  green off green on
constexpr std::uint8_t kLineNtSystemLedRed = 0x3d;      //  61   out  red on    red off
constexpr std::uint8_t kLineNtSystemLedGreen = 0x3e;    //  62   out  green on  green off
constexpr std::uint8_t kLineFanErrsig = 0x3f;           //  63   in   normal    fan error
constexpr std::uint8_t kLineBpVersion0 = 0x40;          //  64   in   back-plane version bit 0
constexpr std::uint8_t kLineHostBusControl0 = 0x41;     //  65   out  disable   enable
constexpr std::uint8_t kLineHostBusControl1 = 0x42;     //  66   out  disable   enable
constexpr std::uint8_t kLineHostBusControl2 = 0x43;     //  67   out  disable   enable
constexpr std::uint8_t kLineHostBusControl3 = 0x44;     //  68   out  disable   enable
constexpr std::uint8_t kLineBpVersion1 = 0x45;          //  69   in   back-plane version bit 1
constexpr std::uint8_t kLineBpVersion2 = 0x46;          //  70   in   back-plane version bit 2
constexpr std::uint8_t kLineHostBusControl4 = 0x47;     //  71   out  disable   enable
constexpr std::uint8_t kLineSwRst0 = 0x48;              //  72   out  reset     normal
constexpr std::uint8_t kLineSwRst1 = 0x49;              //  73   out  reset     normal
constexpr std::uint8_t kLineSwRst2 = 0x4a;              //  74   out  reset     normal
constexpr std::uint8_t kLineBpVersion3 = 0x4b;          //  75   in   back-plane version bit 3
constexpr std::uint8_t kLineNtVersion0 = 0x4c;          //  76   in   NT card version bit 0
constexpr std::uint8_t kLineSwRst3 = 0x4d;              //  77   out  reset     normal
constexpr std::uint8_t kLineSwRst4 = 0x4e;              //  78   out  reset     normal
constexpr std::uint8_t kLineAlarm1 = 0x4f;              //  79   out  alarm     no alarm
constexpr std::uint8_t kLineAlarm2 = 0x50;              //  80   out  alarm     no alarm
constexpr std::uint8_t kLineNtVersion1 = 0x51;          //  81   in   NT card version bit 1
constexpr std::uint8_t kLineNtVersion2 = 0x52;          //  82   in   NT card version bit 2
constexpr std::uint8_t kLineAllBusEn = 0x53;            //  83   out  enable    disable
constexpr std::uint8_t kLineEthRst = 0x54;              //  84   out  normal    reset
constexpr std::uint8_t kLineFanEn = 0x55;               //  85   out  fan on    fan off
constexpr std::uint8_t kLineGigaPhyRst = 0x56;          //  86   out  reset     normal
constexpr std::uint8_t kLineNtVersion3 = 0x57;          //  87   in   NT card version bit 3

// Multi-line values, most significant line first.
constexpr std::uint8_t kNtVersionLines[] = {kLineNtVersion3, kLineNtVersion2, kLineNtVersion1,
                                            kLineNtVersion0};
constexpr std::uint8_t kBpVersionLines[] = {kLineBpVersion3, kLineBpVersion2, kLineBpVersion1,
                                            kLineBpVersion0};
constexpr std::uint8_t kHkLines[] = {kLineHk3, kLineHk2, kLineHk1};

#ifndef MORVIN_EARLY_BUILD
constexpr std::uint8_t kCardEquipLines[] = {kLineCardEquip0, kLineCardEquip1, kLineCardEquip2,
                                            kLineCardEquip3, kLineCardEquip4};
#endif

// A two-colour NT LED: code bit 0 drives the red element, bit 1 the green
// one. The system LED's elements light on a low level, so its code bits are
// inverted on the lines.
struct nt_led {
  std::uint8_t red_line;
  std::uint8_t green_line;
  std::uint8_t invert;  // XOR-ed into the code: 0x00 active high, 0xff active low
};
constexpr nt_led kNtAlarmLed = {kLineNtAlarmLedRed, kLineNtAlarmLedGreen, 0x00};
constexpr nt_led kNtSystemLed = {kLineNtSystemLedRed, kLineNtSystemLedGreen, 0xff};
constexpr std::uint8_t kLedCodeMask = 0x03;

// The GPIO layer reports 0 or a negative status; any non-negative one counts
// as success.
int read_line(std::uint8_t line, std::uint8_t *level) {
  const int status = FW_ReadGpio(level, line);
  return status < 0 ? status : 0;
}

int write_line(std::uint8_t line, std::uint8_t value) { return FW_WriteGpio(value, line); }

// The caller's byte collects the bits as they arrive, so after a failing read
// it holds the bits gathered before it (untouched if the first read fails).
int read_lines(std::span<const std::uint8_t> lines, std::uint8_t *value) {
  bool first = true;
  for (const std::uint8_t line : lines) {
    std::uint8_t bit = 0;
    const int status = read_line(line, &bit);
    if (status != 0) {
      return status;
    }
    *value = first ? bit : static_cast<std::uint8_t>((*value << 1) | bit);
    first = false;
  }
  return 0;
}

// Only bit 0 of each written byte reaches its line. The red line goes first,
// so the LED briefly shows the new red element with the old green one. Both
// lines are driven whatever the first write reports, so that a failed red
// write still leaves the green element as asked; the first failure is the
// result.
int write_nt_led(const nt_led &led, std::uint8_t code) {
  const std::uint8_t levels = static_cast<std::uint8_t>(code ^ led.invert);
  const int red = write_line(led.red_line, levels);
  const int green = write_line(led.green_line, static_cast<std::uint8_t>(levels >> 1));
  return red != 0 ? red : green;
}

// Both lines are read whatever the first read reports; on a failure the
// caller's byte is left alone and the first failure is the result.
int read_nt_led(const nt_led &led, std::uint8_t *code) {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  const int red_status = read_line(led.red_line, &red);
  const int green_status = read_line(led.green_line, &green);
  if (red_status != 0) {
    return red_status;
  }
  if (green_status != 0) {
    return green_status;
  }
  *code = static_cast<std::uint8_t>(((red | (green << 1)) ^ led.invert) & kLedCodeMask);
  return 0;
}

}  // namespace

// ---- Line-card registers ----------------------------------------------------

int FW_GetLtCardType(std::uint32_t card, std::uint8_t *value) {
  return read_lt(kLtCardTypeBase, card, value);
}

int FW_GetLtCardVersion(std::uint32_t card, std::uint8_t *value) {
  return read_lt(kLtCardVersionBase, card, value);
}

int FW_GetLtCardUtopia(std::uint32_t card, std::uint8_t *value) {
  return read_lt(kLtUtopiaControlBase, card, value);
}

int FW_SetLtCardUtopia(std::uint32_t card, std::uint8_t value) {
  return write_lt(kLtUtopiaControlBase, card, value);
}

int FW_GetLtSystemLed(std::uint32_t card, std::uint8_t *value) {
  return read_lt_led(card, kLtSystemLedMask, value);
}

int FW_SetLtSystemLed(std::uint32_t card, std::uint8_t value) {
  return write_lt_led(card, kLtSystemLedKeep, value);
}

int FW_GetLtDslLed(std::uint32_t card, std::uint8_t *value) {
  return read_lt_led(card, kLtDslLedMask, value);
}

int FW_SetLtDslLed(std::uint32_t card, std::uint8_t value) {
  return write_lt_led(card, kLtDslLedKeep, value);
}

// ---- Temperature sensors and inventory EEPROMs --------------------------------

int FW_GetNtTemperature(int *temperature, int reg) {
  return read_sensor(kNtSensorDevice, temperature, reg);
}

int FW_SetNtTemperature(int temperature, int reg) {
  return write_sensor(kNtSensorDevice, temperature, reg);
}

int FW_GetLtTemperature(int *temperature, int reg) {
  return read_sensor(kLtSensorDevice, temperature, reg);
}

int FW_SetLtTemperature(int temperature, int reg) {
  return write_sensor(kLtSensorDevice, temperature, reg);
}

int FW_GetNtInventory(std::uint8_t *block) {
  return FW_ReadI2c(block, kNtInventoryDevice, 0, kInventoryBytes, kI2cModeEeprom);
}

int FW_SetNtInventory(const std::uint8_t *block) {
  return FW_WriteI2c(block, kNtInventoryDevice, 0, kInventoryBytes, kI2cModeEeprom);
}

int FW_GetLtInventory(std::uint32_t card, std::uint8_t *block) {
  if (card >= kLtCardCount) {
    return -1;
  }
  return FW_ReadI2c(block, kLtInventoryDeviceBase + card, 0, kInventoryBytes, kI2cModeEeprom);
}

int FW_SetLtInventory(std::uint32_t card, const std::uint8_t *block) {
  if (card >= kLtCardCount) {
    return -1;
  }
  return FW_WriteI2c(block, kLtInventoryDeviceBase + card, 0, kInventoryBytes, kI2cModeEeprom);
}

// ---- Shelf signals ------------------------------------------------------------

int FW_GetBpAllCardEquip0(std::uint8_t *present) { return read_line(kLineCardEquip0, present); }
int FW_GetBpAllCardEquip1(std::uint8_t *present) { return read_line(kLineCardEquip1, present); }
int FW_GetBpAllCardEquip2(std::uint8_t *present) { return read_line(kLineCardEquip2, present); }
int FW_GetBpAllCardEquip3(std::uint8_t *present) { return read_line(kLineCardEquip3, present); }
int FW_GetBpAllCardEquip4(std::uint8_t *present) { return read_line(kLineCardEquip4, present); }

#ifndef MORVIN_EARLY_BUILD
int FW_GetBpAllCardEquipAll(std::int32_t card, std::uint8_t *present) {
  if (card < 0 || card >= static_cast<std::int32_t>(std::size(kCardEquipLines))) {
    return -1;
  }
  return read_line(kCardEquipLines[card], present);
}
#endif

int FW_GetFibreOpticsUnit1(std::uint8_t *inactive) {
  return read_line(kLineFibreOpticsUnit1, inactive);
}
int FW_GetFibreOpticsUnit2(std::uint8_t *inactive) {
  return read_line(kLineFibreOpticsUnit2, inactive);
}
int FW_GetAcoButton(std::uint8_t *released) { return read_line(kLineAcoButton, released); }
int FW_GetBpFanErrsig(std::uint8_t *error) { return read_line(kLineFanErrsig, error); }

int FW_GetNtVersion(std::uint8_t *version) { return read_lines(kNtVersionLines, version); }
int FW_GetBpVersion(std::uint8_t *version) { return read_lines(kBpVersionLines, version); }
int FW_GetBpHk(std::uint8_t *housekeeping) { return read_lines(kHkLines, housekeeping); }

int FW_SetBpHostBusControl0(std::uint8_t enable) { return write_line(kLineHostBusControl0, enable); }
int FW_SetBpHostBusControl1(std::uint8_t enable) { return write_line(kLineHostBusControl1, enable); }
int FW_SetBpHostBusControl2(std::uint8_t enable) { return write_line(kLineHostBusControl2, enable); }
int FW_SetBpHostBusControl3(std::uint8_t enable) { return write_line(kLineHostBusControl3, enable); }
int FW_SetBpHostBusControl4(std::uint8_t enable) { return write_line(kLineHostBusControl4, enable); }
int FW_SetBpSwRst0(std::uint8_t normal) { return write_line(kLineSwRst0, normal); }
int FW_SetBpSwRst1(std::uint8_t normal) { return write_line(kLineSwRst1, normal); }
int FW_SetBpSwRst2(std::uint8_t normal) { return write_line(kLineSwRst2, normal); }
int FW_SetBpSwRst3(std::uint8_t normal) { return write_line(kLineSwRst3, normal); }
int FW_SetBpSwRst4(std::uint8_t normal) { return write_line(kLineSwRst4, normal); }
int FW_SetAlarm1(std::uint8_t no_alarm) { return write_line(kLineAlarm1, no_alarm); }
int FW_SetAlarm2(std::uint8_t no_alarm) { return write_line(kLineAlarm2, no_alarm); }
int FW_SetAllBusEn(std::uint8_t disable) { return write_line(kLineAllBusEn, disable); }
int FW_SetEthRst(std::uint8_t reset) { return write_line(kLineEthRst, reset); }
int FW_SetBpFanEn(std::uint8_t off) { return write_line(kLineFanEn, off); }
int FW_SetGigaPhyRst(std::uint8_t normal) { return write_line(kLineGigaPhyRst, normal); }

int FW_SetNtAlarmLed(std::uint8_t colour) { return write_nt_led(kNtAlarmLed, colour); }
int FW_GetNtAlarmLed(std::uint8_t *colour) { return read_nt_led(kNtAlarmLed, colour); }
int FW_SetNtSystemLed(std::uint8_t colour) { return write_nt_led(kNtSystemLed, colour); }
int FW_GetNtSystemLed(std::uint8_t *colour) { return read_nt_led(kNtSystemLed, colour); }
