// GPIO access: one line per call, the line number is the seek offset and
// the level travels in bit 0 of one byte.
#ifndef FW_GPIO_API_H
#define FW_GPIO_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

FW_CONSTANT(const char *const, kGpioNode, "/dev/tz58_gpio_drv");

// Reads the level of line into *level (0 or 1). Returns 0 or the negative
// result of the failing open, lseek or read; a failed read leaves *level
// untouched.
int FW_ReadGpio(uint8_t *level, uint8_t line);

// Drives line to bit 0 of value. Returns 0 or the negative result of the
// failing open, lseek or write.
int FW_WriteGpio(uint8_t value, uint8_t line);

#ifdef __cplusplus
}
#endif

#endif
