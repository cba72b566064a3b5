// Placeholder: every operation fails until it is written.
#include "FW_flash_api.h"

flash_command flash_option_info{};

int FW_ReadFlash(std::uint32_t address, int count, std::uint8_t *buffer) { (void)address; (void)count; (void)buffer; return -1; }
int FW_WriteFlash(std::uint32_t address, int count, const void *buffer) { (void)address; (void)count; (void)buffer; return -1; }
int FW_FlashCopy(const char *path, int partition) { (void)path; (void)partition; return -1; }
int FW_FlashErase(int partition, std::uint16_t bank) { (void)partition; (void)bank; return -1; }
int FW_FlashParameter(std::uint16_t value) { (void)value; return -1; }
