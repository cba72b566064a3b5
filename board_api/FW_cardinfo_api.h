// Board access API for the line cards, the sensors and inventory memories,
// and the shelf signals on the controller's GPIO lines.
//
// Every operation returns an int status: 0 on success, negative on failure
// (the status of the failing access, passed up unchanged, or -1 of the
// operation's own for an argument out of range). Values come back through
// pointers to caller-owned storage.
#ifndef FW_CARDINFO_API_H
#define FW_CARDINFO_API_H

#include <cstdint>

// ---- Line-card registers (host bus) ---------------------------------------
// A register of card n lies at its base + (n << 18). Card numbers are not
// checked here; callers pass 0 to 4.
inline constexpr std::uint32_t kLtCardTypeBase = 0x1f418000;
inline constexpr std::uint32_t kLtCardVersionBase = 0x1f428000;
inline constexpr std::uint32_t kLtUtopiaControlBase = 0x1f430000;
inline constexpr std::uint32_t kLtLedControlBase = 0x1f438000;
inline constexpr unsigned kLtCardShift = 18;

// LED control register: two 2-bit colour fields (0 off, 1 red, 2 green, 3 yellow).
inline constexpr std::uint8_t kLtSystemLedMask = 0xc0;  // bits 7..6
inline constexpr std::uint8_t kLtDslLedMask = 0x30;     // bits 5..4
inline constexpr unsigned kLtSystemLedShift = 6;
inline constexpr unsigned kLtDslLedShift = 4;

int FW_GetLtCardType(std::uint32_t card, std::uint8_t *value);
int FW_GetLtCardVersion(std::uint32_t card, std::uint8_t *value);
// Utopia control, bit 0: 0 = bus enabled, 1 = disabled; passed through unchanged.
int FW_GetLtCardUtopia(std::uint32_t card, std::uint8_t *value);
int FW_SetLtCardUtopia(std::uint32_t card, std::uint8_t value);
// LED getters hand back the register byte masked to the field, not shifted.
// LED setters take the colour already in the field's position and merge it
// into the register; a failed read of the register writes nothing.
int FW_GetLtSystemLed(std::uint32_t card, std::uint8_t *value);
int FW_SetLtSystemLed(std::uint32_t card, std::uint8_t value);
int FW_GetLtDslLed(std::uint32_t card, std::uint8_t *value);
int FW_SetLtDslLed(std::uint32_t card, std::uint8_t value);

// ---- Temperature sensors and inventory EEPROMs (I2C) -----------------------
inline constexpr std::uint32_t kNtSensorDevice = 0x4e;
inline constexpr std::uint32_t kLtSensorDevice = 0x4f;
inline constexpr std::uint32_t kNtInventoryDevice = 0x50;
// The inventory EEPROM of line card n answers at 0x51 + n.
inline constexpr std::uint32_t kLtInventoryDeviceBase = 0x51;
inline constexpr int kInventoryBytes = 256;

// Sensor registers.
inline constexpr int kSensorTemperature = 0;
inline constexpr int kSensorHysteresis = 2;
inline constexpr int kSensorOverTemperature = 3;

// Temperatures are whole degrees Celsius. A getter stores nothing when the
// read fails; a setter refuses a value outside -125 to 125 with -1.
int FW_GetNtTemperature(int *temperature, int reg);
int FW_SetNtTemperature(int temperature, int reg);
int FW_GetLtTemperature(int *temperature, int reg);
int FW_SetLtTemperature(int temperature, int reg);

// 256-byte inventory blocks. The line-card pair refuses a card above 4 with -1.
int FW_GetNtInventory(std::uint8_t *block);
int FW_SetNtInventory(const std::uint8_t *block);
int FW_GetLtInventory(std::uint32_t card, std::uint8_t *block);
int FW_SetLtInventory(std::uint32_t card, const std::uint8_t *block);

// ---- Shelf signals (GPIO) --------------------------------------------------
// Readers leave 0 or 1 (or the assembled value) in the caller's byte; a
// failed read leaves it untouched. Writers drive bit 0 of the value.
int FW_GetBpAllCardEquip0(std::uint8_t *present);
int FW_GetBpAllCardEquip1(std::uint8_t *present);
int FW_GetBpAllCardEquip2(std::uint8_t *present);
int FW_GetBpAllCardEquip3(std::uint8_t *present);
int FW_GetBpAllCardEquip4(std::uint8_t *present);
#ifndef MORVIN_EARLY_BUILD
// Card 0 to 4; any other card number returns -1 before any access.
int FW_GetBpAllCardEquipAll(std::int32_t card, std::uint8_t *present);
#endif
int FW_GetFibreOpticsUnit1(std::uint8_t *inactive);
int FW_GetFibreOpticsUnit2(std::uint8_t *inactive);
int FW_GetAcoButton(std::uint8_t *released);
int FW_GetBpFanErrsig(std::uint8_t *error);

// Multi-line values, most significant line first. A failing read stops the
// operation; the byte then holds the bits gathered so far.
int FW_GetNtVersion(std::uint8_t *version);
int FW_GetBpVersion(std::uint8_t *version);
int FW_GetBpHk(std::uint8_t *housekeeping);

int FW_SetBpHostBusControl0(std::uint8_t enable);
int FW_SetBpHostBusControl1(std::uint8_t enable);
int FW_SetBpHostBusControl2(std::uint8_t enable);
int FW_SetBpHostBusControl3(std::uint8_t enable);
int FW_SetBpHostBusControl4(std::uint8_t enable);
int FW_SetBpSwRst0(std::uint8_t normal);
int FW_SetBpSwRst1(std::uint8_t normal);
int FW_SetBpSwRst2(std::uint8_t normal);
int FW_SetBpSwRst3(std::uint8_t normal);
int FW_SetBpSwRst4(std::uint8_t normal);
int FW_SetAlarm1(std::uint8_t no_alarm);
int FW_SetAlarm2(std::uint8_t no_alarm);
int FW_SetAllBusEn(std::uint8_t disable);
int FW_SetEthRst(std::uint8_t reset);
int FW_SetBpFanEn(std::uint8_t off);
int FW_SetGigaPhyRst(std::uint8_t normal);

// NT LEDs, colour code 0 off, 1 red, 2 green, 3 yellow (bits 0 and 1 count).
// They stop at the first failing line access and return its status; a
// getter then leaves the caller's byte untouched.
int FW_SetNtAlarmLed(std::uint8_t colour);
int FW_GetNtAlarmLed(std::uint8_t *colour);
int FW_SetNtSystemLed(std::uint8_t colour);
int FW_GetNtSystemLed(std::uint8_t *colour);

#endif
