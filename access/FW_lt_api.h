// Host-bus access: the registers of the line cards in slots 0 to 4.
// Every call opens the node, seeks to the bus address, makes one transfer
// and closes the node again. Failures are reported on standard error with
// perror("open"), perror("lseek"), perror("read") or perror("write").
#ifndef FW_LT_API_H
#define FW_LT_API_H

#include "FW_api_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

FW_CONSTANT(const char *const, kHostBusNode, "/dev/tz58_host_bus_drv");

// Reads count bytes from the host-bus address into buffer.
// Returns 0; -1 for a negative count, with no access and no report; or the
// negative result of the failing open, lseek or read;
// a failing close after a good read is returned as well.
int FW_ReadLT(uint8_t *buffer, uint32_t address, int count);

// Writes count bytes from buffer to the host-bus address.
// Returns 0; -1 for a negative count, as for a read; or the negative result
// of the failing open, lseek or write.
int FW_WriteLT(const uint8_t *buffer, uint32_t address, int count);

#ifdef __cplusplus
}
#endif

#endif
