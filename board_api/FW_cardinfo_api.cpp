// Placeholder: every operation fails until it is written.
#include "FW_cardinfo_api.h"

int FW_GetLtCardType(std::uint32_t card, std::uint8_t *value) { (void)card; (void)value; return -1; }
int FW_GetLtCardVersion(std::uint32_t card, std::uint8_t *value) { (void)card; (void)value; return -1; }
int FW_GetLtCardUtopia(std::uint32_t card, std::uint8_t *value) { (void)card; (void)value; return -1; }
int FW_SetLtCardUtopia(std::uint32_t card, std::uint8_t value) { (void)card; (void)value; return -1; }
int FW_GetLtSystemLed(std::uint32_t card, std::uint8_t *value) { (void)card; (void)value; return -1; }
int FW_SetLtSystemLed(std::uint32_t card, std::uint8_t value) { (void)card; (void)value; return -1; }
int FW_GetLtDslLed(std::uint32_t card, std::uint8_t *value) { (void)card; (void)value; return -1; }
int FW_SetLtDslLed(std::uint32_t card, std::uint8_t value) { (void)card; (void)value; return -1; }
int FW_GetNtTemperature(int *temperature, int reg) { (void)temperature; (void)reg; return -1; }
int FW_SetNtTemperature(int temperature, int reg) { (void)temperature; (void)reg; return -1; }
int FW_GetLtTemperature(int *temperature, int reg) { (void)temperature; (void)reg; return -1; }
int FW_SetLtTemperature(int temperature, int reg) { (void)temperature; (void)reg; return -1; }
int FW_GetNtInventory(std::uint8_t *block) { (void)block; return -1; }
int FW_SetNtInventory(const std::uint8_t *block) { (void)block; return -1; }
int FW_GetLtInventory(std::uint32_t card, std::uint8_t *block) { (void)card; (void)block; return -1; }
int FW_SetLtInventory(std::uint32_t card, const std::uint8_t *block) { (void)card; (void)block; return -1; }
int FW_GetBpAllCardEquip0(std::uint8_t *present) { (void)present; return -1; }
int FW_GetBpAllCardEquip1(std::uint8_t *present) { (void)present; return -1; }
int FW_GetBpAllCardEquip2(std::uint8_t *present) { (void)present; return -1; }
int FW_GetBpAllCardEquip3(std::uint8_t *present) { (void)present; return -1; }
int FW_GetBpAllCardEquip4(std::uint8_t *present) { (void)present; return -1; }
#ifndef MORVIN_EARLY_BUILD
int FW_GetBpAllCardEquipAll(std::int32_t card, std::uint8_t *present) { (void)card; (void)present; return -1; }
#endif
int FW_GetFibreOpticsUnit1(std::uint8_t *inactive) { (void)inactive; return -1; }
int FW_GetFibreOpticsUnit2(std::uint8_t *inactive) { (void)inactive; return -1; }
int FW_GetAcoButton(std::uint8_t *released) { (void)released; return -1; }
int FW_GetBpFanErrsig(std::uint8_t *error) { (void)error; return -1; }
int FW_GetNtVersion(std::uint8_t *version) { (void)version; return -1; }
int FW_GetBpVersion(std::uint8_t *version) { (void)version; return -1; }
int FW_GetBpHk(std::uint8_t *housekeeping) { (void)housekeeping; return -1; }
int FW_SetBpHostBusControl0(std::uint8_t enable) { (void)enable; return -1; }
int FW_SetBpHostBusControl1(std::uint8_t enable) { (void)enable; return -1; }
int FW_SetBpHostBusControl2(std::uint8_t enable) { (void)enable; return -1; }
int FW_SetBpHostBusControl3(std::uint8_t enable) { (void)enable; return -1; }
int FW_SetBpHostBusControl4(std::uint8_t enable) { (void)enable; return -1; }
int FW_SetBpSwRst0(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetBpSwRst1(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetBpSwRst2(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetBpSwRst3(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetBpSwRst4(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetAlarm1(std::uint8_t no_alarm) { (void)no_alarm; return -1; }
int FW_SetAlarm2(std::uint8_t no_alarm) { (void)no_alarm; return -1; }
int FW_SetAllBusEn(std::uint8_t disable) { (void)disable; return -1; }
int FW_SetEthRst(std::uint8_t reset) { (void)reset; return -1; }
int FW_SetBpFanEn(std::uint8_t off) { (void)off; return -1; }
int FW_SetGigaPhyRst(std::uint8_t normal) { (void)normal; return -1; }
int FW_SetNtAlarmLed(std::uint8_t colour) { (void)colour; return -1; }
int FW_GetNtAlarmLed(std::uint8_t *colour) { (void)colour; return -1; }
int FW_SetNtSystemLed(std::uint8_t colour) { (void)colour; return -1; }
int FW_GetNtSystemLed(std::uint8_t *colour) { (void)colour; return -1; }
