/*
 * The board library's headers in a C program: every header alone and all of
 * them together compile as C11 without a warning, the sizes are constant
 * expressions, and the flash command record has the driver's layout. Built
 * (never run) for both builds; the link of the C example shows the
 * operations' C linkage.
 */
#include "FW_boot_api.h"
#include "FW_cardinfo_api.h"
#include "FW_flash_api.h"
#include "FW_gpio_api.h"
#include "FW_i2c_api.h"
#include "FW_lt_api.h"
#include "FW_mainbus_api.h"
#include "FW_cardinfo_api.h" /* a header included twice is harmless */

#include <stddef.h>

/* File-scope arrays need constant sizes. */
static uint8_t inventory[kInventoryBytes];
static flash_command record;

_Static_assert(sizeof inventory == 256, "an inventory block is 256 bytes");
_Static_assert(sizeof(flash_command) == 8212, "the driver takes an 8212-byte record");
_Static_assert(offsetof(flash_command, erase_start) == 4, "erase start after the operation");
_Static_assert(offsetof(flash_command, program_length) == 16, "program length before the data");
_Static_assert(sizeof record.data == 2 * kFlashRecordWords, "4096 data words");

/* Register numbers serve as case labels. */
int c_headers_register_name(int reg);
int c_headers_register_name(int reg) {
  switch (reg) {
    case kSensorTemperature: return 'T';
    case kSensorHysteresis: return 'H';
    case kSensorOverTemperature: return 'O';
    default: return 0;
  }
}

/* The operations and the named values as C sees them. */
int c_headers_use(void);
int c_headers_use(void) {
  int (*const get_type)(uint32_t, uint8_t *) = FW_GetLtCardType;
  int (*const copy)(const char *, int) = FW_FlashCopy;
  int (*const reset)(void) = FW_MipsReset;
  record.operation = kFlashProgram;
  record.program_start = kFlashParameterOffset / 2;
  record.program_length = 1;
  const uint32_t word = FW_I2cAddressWord(kI2cModeSensor, kNtSensorDevice, kSensorTemperature);
  const char *const nodes[] = {kHostBusNode, kMainBusNode, kGpioNode, kI2cNode, kFlashNode};
  return get_type != NULL && copy != NULL && reset != NULL && word == 0x014e0000U &&
         nodes[4][0] == '/' && inventory[0] == 0 && kFlashBase + kFlashSeekBias == 0xbf800000U &&
         kLtSystemLedMask == 0xc0 && kFlashWholeImage == 0 && kFlashBank == 1;
}
