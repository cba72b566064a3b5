// Board access API for the line cards, the sensors and inventory memories,
// and the shelf signals on the controller's GPIO lines.
//
// Every operation returns an int status: 0 on success, negative on failure
// (the status of the failing access, passed up unchanged, or -1 of the
// operation's own for an argument out of range). Values come back through
// pointers to caller-owned storage.
#ifndef FW_CARDINFO_API_H
#define FW_CARDINFO_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Line-card registers (host bus) ---------------------------------------
// A register of card n lies at its base + (n << 18). Card numbers are not
// checked here; callers pass 0 to 4.
FW_CONSTANT(uint32_t, kLtCardTypeBase, 0x1f418000);
FW_CONSTANT(uint32_t, kLtCardVersionBase, 0x1f428000);
FW_CONSTANT(uint32_t, kLtUtopiaControlBase, 0x1f430000);
FW_CONSTANT(uint32_t, kLtLedControlBase, 0x1f438000);
FW_INT_CONSTANT(unsigned, kLtCardShift, 18);

// LED control register: two 2-bit colour fields (0 off, 1 red, 2 green, 3 yellow).
FW_INT_CONSTANT(uint8_t, kLtSystemLedMask, 0xc0);  // bits 7..6
FW_INT_CONSTANT(uint8_t, kLtDslLedMask, 0x30);     // bits 5..4
FW_INT_CONSTANT(unsigned, kLtSystemLedShift, 6);
FW_INT_CONSTANT(unsigned, kLtDslLedShift, 4);

int FW_GetLtCardType(uint32_t card, uint8_t *value);
int FW_GetLtCardVersion(uint32_t card, uint8_t *value);
// Utopia control, bit 0: 0 = bus enabled, 1 = disabled; passed through unchanged.
int FW_GetLtCardUtopia(uint32_t card, uint8_t *value);
int FW_SetLtCardUtopia(uint32_t card, uint8_t value);
// LED getters hand back the register byte masked to the field, not shifted.
// LED setters take the colour already in the field's position and merge it
// into the register; a failed read of the register writes nothing.
int FW_GetLtSystemLed(uint32_t card, uint8_t *value);
int FW_SetLtSystemLed(uint32_t card, uint8_t value);
int FW_GetLtDslLed(uint32_t card, uint8_t *value);
int FW_SetLtDslLed(uint32_t card, uint8_t value);

// ---- Temperature sensors and inventory EEPROMs (I2C) -----------------------
FW_INT_CONSTANT(uint32_t, kNtSensorDevice, 0x4e);
FW_INT_CONSTANT(uint32_t, kLtSensorDevice, 0x4f);
FW_INT_CONSTANT(uint32_t, kNtInventoryDevice, 0x50);
// The inventory EEPROM of line card n answers at 0x51 + n.
FW_INT_CONSTANT(uint32_t, kLtInventoryDeviceBase, 0x51);
FW_INT_CONSTANT(int, kInventoryBytes, 256);

// Sensor registers.
FW_INT_CONSTANT(int, kSensorTemperature, 0);
FW_INT_CONSTANT(int, kSensorHysteresis, 2);
FW_INT_CONSTANT(int, kSensorOverTemperature, 3);

// Temperatures are whole degrees Celsius. A getter stores nothing when the
// read fails; a setter refuses a value outside -125 to 125 with -1.
int FW_GetNtTemperature(int *temperature, int reg);
int FW_SetNtTemperature(int temperature, int reg);
int FW_GetLtTemperature(int *temperature, int reg);
int FW_SetLtTemperature(int temperature, int reg);

// 256-byte inventory blocks. The line-card pair refuses a card above 4 with -1.
int FW_GetNtInventory(uint8_t *block);
int FW_SetNtInventory(const uint8_t *block);
int FW_GetLtInventory(uint32_t card, uint8_t *block);
int FW_SetLtInventory(uint32_t card, const uint8_t *block);

// ---- Shelf signals (GPIO) --------------------------------------------------
// Readers leave 0 or 1 (or the assembled value) in the caller's byte; a
// failed read leaves it untouched. Writers drive bit 0 of the value.
int FW_GetBpAllCardEquip0(uint8_t *present);
int FW_GetBpAllCardEquip1(uint8_t *present);
int FW_GetBpAllCardEquip2(uint8_t *present);
int FW_GetBpAllCardEquip3(uint8_t *present);
int FW_GetBpAllCardEquip4(uint8_t *present);
#ifndef MORVIN_EARLY_BUILD
// Card 0 to 4; any other card number returns -1 before any access.
int FW_GetBpAllCardEquipAll(int32_t card, uint8_t *present);
#endif
int FW_GetFibreOpticsUnit1(uint8_t *inactive);
int FW_GetFibreOpticsUnit2(uint8_t *inactive);
int FW_GetAcoButton(uint8_t *released);
int FW_GetBpFanErrsig(uint8_t *error);

// Multi-line values, most significant line first. A failing read stops the
// operation; the byte then holds the bits gathered so far.
int FW_GetNtVersion(uint8_t *version);
int FW_GetBpVersion(uint8_t *version);
int FW_GetBpHk(uint8_t *housekeeping);

int FW_SetBpHostBusControl0(uint8_t enable);
int FW_SetBpHostBusControl1(uint8_t enable);
int FW_SetBpHostBusControl2(uint8_t enable);
int FW_SetBpHostBusControl3(uint8_t enable);
int FW_SetBpHostBusControl4(uint8_t enable);
int FW_SetBpSwRst0(uint8_t normal);
int FW_SetBpSwRst1(uint8_t normal);
int FW_SetBpSwRst2(uint8_t normal);
int FW_SetBpSwRst3(uint8_t normal);
int FW_SetBpSwRst4(uint8_t normal);
int FW_SetAlarm1(uint8_t no_alarm);
int FW_SetAlarm2(uint8_t no_alarm);
int FW_SetAllBusEn(uint8_t disable);
int FW_SetEthRst(uint8_t reset);
int FW_SetBpFanEn(uint8_t off);
int FW_SetGigaPhyRst(uint8_t normal);

// NT LEDs, colour code 0 off, 1 red, 2 green, 3 yellow (bits 0 and 1 count).
// Each accesses both of its lines, red first, whatever the first access
// reports, and returns the status of the first one that failed; a getter
// then leaves the caller's byte untouched.
int FW_SetNtAlarmLed(uint8_t colour);
int FW_GetNtAlarmLed(uint8_t *colour);
int FW_SetNtSystemLed(uint8_t colour);
int FW_GetNtSystemLed(uint8_t *colour);

#ifdef __cplusplus
}
#endif

#endif
