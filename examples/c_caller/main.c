/*
 * c_caller: a shelf report from a C program on the installed board library,
 * built with pkg-config:
 *
 *   cc -std=c11 main.c $(pkg-config --cflags --libs morvin) -o c_caller
 *
 *   c_caller [system-led off|red|green|yellow]
 *
 * Lists the line cards in the five slots, the two sensors' temperatures,
 * the NT card's system LED and the boot parameter. With system-led it first
 * sets the NT system LED, as an operator lights it to find the shelf.
 * Exit status 0 when every reading succeeded, 1 when one failed, 2 for a
 * wrong command line.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "FW_cardinfo_api.h"
#include "FW_flash_api.h"

static const char *const colours[] = {"off", "red", "green", "yellow"};

/* Each slot's presence bit has an operation of its own. */
static int (*const card_present[])(uint8_t *present) = {
    FW_GetBpAllCardEquip0, FW_GetBpAllCardEquip1, FW_GetBpAllCardEquip2,
    FW_GetBpAllCardEquip3, FW_GetBpAllCardEquip4,
};

static int report_slots(void) {
  int failures = 0;
  for (uint32_t card = 0; card < sizeof card_present / sizeof card_present[0]; ++card) {
    uint8_t present = 0;
    uint8_t type = 0;
    uint8_t version = 0;
    if (card_present[card](&present) != 0) {
      printf("slot %u: presence cannot be read\n", (unsigned)card);
      ++failures;
    } else if (!present) {
      printf("slot %u: empty\n", (unsigned)card);
    } else if (FW_GetLtCardType(card, &type) != 0 || FW_GetLtCardVersion(card, &version) != 0) {
      printf("slot %u: card registers cannot be read\n", (unsigned)card);
      ++failures;
    } else {
      printf("slot %u: type 0x%02x, version 0x%02x\n", (unsigned)card, type, version);
    }
  }
  return failures;
}

static int report_temperatures(void) {
  int nt = 0;
  int lt = 0;
  if (FW_GetNtTemperature(&nt, kSensorTemperature) != 0 ||
      FW_GetLtTemperature(&lt, kSensorTemperature) != 0) {
    printf("temperatures cannot be read\n");
    return 1;
  }
  printf("NT sensor %d C, LT sensor %d C\n", nt, lt);
  return 0;
}

static int report_system_led(void) {
  uint8_t colour = 0;
  if (FW_GetNtSystemLed(&colour) != 0) {
    printf("NT system LED cannot be read\n");
    return 1;
  }
  printf("NT system LED %s\n", colours[colour & 3U]);
  return 0;
}

/* The boot parameter word is high byte first; its low two bits select the bank. */
static int report_boot_parameter(void) {
  uint8_t word[2] = {0xff, 0xff};
  if (FW_ReadFlash(kFlashBase + kFlashParameterOffset, 1, word) != 0) {
    printf("boot parameter cannot be read\n");
    return 1;
  }
  const unsigned parameter = (unsigned)word[0] << 8 | word[1];
  printf("boot parameter 0x%04x, bank %d selected\n", parameter, (parameter & 3U) == 2 ? 2 : 1);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "system-led") == 0) {
    int colour = -1;
    for (int i = 0; i < 4; ++i) {
      if (strcmp(argv[2], colours[i]) == 0) {
        colour = i;
      }
    }
    if (colour < 0) {
      fprintf(stderr, "c_caller: unknown colour %s (off, red, green or yellow)\n", argv[2]);
      return 2;
    }
    if (FW_SetNtSystemLed((uint8_t)colour) != 0) {
      printf("NT system LED cannot be set\n");
      return 1;
    }
  } else if (argc != 1) {
    fprintf(stderr, "usage: c_caller [system-led off|red|green|yellow]\n");
    return 2;
  }
  const int failures =
      report_slots() + report_temperatures() + report_system_led() + report_boot_parameter();
  return failures ? 1 : 0;
}
