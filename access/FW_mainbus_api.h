// Main-bus access: the controller's SRAM window, its byte register block
// and the processor's reset register. Nothing is printed here; callers
// treat any non-zero status as failure.
#ifndef FW_MAINBUS_API_H
#define FW_MAINBUS_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

FW_CONSTANT(const char *const, kMainBusNode, "/dev/tz58_mainbus_drv");

// 32-bit reset register, bytes in big-endian bus order.
FW_CONSTANT(uint32_t, kMipsResetRegister, 0x1f010c40);

// Reads count bytes from the main-bus address into buffer. A short read is
// not a failure. Returns 0; -1 for a negative count, with no access; -1 when
// the node cannot be opened; the position reached when the seek does not
// land on the address (-1 when it fails outright); the negative result of a
// failed read.
int FW_ReadMainBus(uint32_t address, int count, uint8_t *buffer);

// As FW_ReadMainBus, and -1 as well when the driver moved fewer than count
// bytes: for callers that cannot tell the bytes a short read left out from
// data.
int FW_ReadMainBusWhole(uint32_t address, int count, uint8_t *buffer);

// Writes count bytes from buffer to the main-bus address; results as for
// FW_ReadMainBus.
int FW_WriteMainBus(uint32_t address, int count, const uint8_t *buffer);

// Resets the processor: keeps bits 31..24 of the reset register and clears
// bits 23..0. Returns the first non-zero status of the read or the write,
// or -1 without writing when the read moved no byte (a read of 1 to 3
// bytes has delivered bits 31..24); when the reset takes effect it does not
// return at all.
int FW_MipsReset(void);

#ifdef __cplusplus
}
#endif

#endif
