// I2C master access. The seek offset is an address word:
//   bits 27..24 transfer mode, bits 23..16 7-bit device address (not
//   shifted), bits 15..0 register number or byte offset in the device.
// Bits of an argument beyond its field are dropped.
#ifndef FW_I2C_API_H
#define FW_I2C_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

FW_CONSTANT(const char *const, kI2cNode, "/dev/tz58_i2c_master");

// Transfer modes the board uses.
FW_INT_CONSTANT(uint32_t, kI2cModeEeprom, 0);  // 256-byte inventory blocks
FW_INT_CONSTANT(uint32_t, kI2cModeSensor, 1);  // 2-byte sensor registers

// The seek offset for a transfer with device at register reg in mode.
FW_CONSTEXPR uint32_t FW_I2cAddressWord(uint32_t mode, uint32_t device, uint32_t reg) {
  return ((mode & 0xfU) << 24) | ((device & 0xffU) << 16) | (reg & 0xffffU);
}

// Reads count bytes from device, starting at reg. Returns 0; -1 for a
// negative count, with no access; the negative result of the failing open,
// lseek or read, or that of a failing close.
int FW_ReadI2c(uint8_t *buffer, uint32_t device, uint32_t reg, int count,
               uint32_t mode);

// Writes count bytes to device, starting at reg. Returns 0; -1 for a
// negative count, with no access; or the negative result of the failing
// open, lseek or write.
int FW_WriteI2c(const uint8_t *buffer, uint32_t device, uint32_t reg, int count,
                uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif
