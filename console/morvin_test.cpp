// The diagnostic console: the prompt loop, the answer reader `decode`,
// `command_table` and the 31 command handlers. Each handler is a short
// dialogue on standard input and output around one or two board operations.
//
// The shell's own parts come first (its texts, the standard streams, decode
// and the dialogue helpers every handler uses) and last (the command rows,
// command_table and main). In between, one section per command family: the
// family's texts in one table, then the runners that the family's handlers
// share, then its p_ handlers, each a short composition of the helpers.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include <unistd.h>

#include "FW_cardinfo_api.h"
#include "FW_flash_api.h"
#include "FW_mainbus_api.h"

namespace {

// ---- Shell ------------------------------------------------------------------

constexpr int kCommandCount = 31;
constexpr int kLastCommand = kCommandCount - 1;

// An answer is one word of at most 7 characters and its terminator.
constexpr std::size_t kWordBytes = 8;
constexpr int kCommandWidth = 2;
constexpr int kDigitWidth = 1;
constexpr int kTemperatureWidth = 3;

// Status of a dialogue whose answer never came: the input ended.
constexpr int kNoAnswer = -1;

constexpr int kLastCard = 4;

constexpr int kMenuGet = 1;
constexpr int kMenuSet = 2;

constexpr std::size_t kStreamBufferBytes = 4096;

constexpr const char *kBanner = "Welcome to morvin test program for R3.1\n";
constexpr const char *kPrompt = "\nMorvin>";
constexpr const char *kInvalidCommand = "Invalid command,enter <h> to get help\n";
constexpr const char *kInvalidValue = "Invalid value\n";
constexpr const char *kCardQuestion = "Input card number(0~4)>";
constexpr const char *kColourQuestion = "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>";

constexpr const char *kHelpHeader[] = {
    "Morvin test command:\n",
    "h :help\n",
    "q :quit\n",
};

// ---- Standard streams -------------------------------------------------------

// Static stream buffers: the C library would otherwise allocate them.
char stdin_buffer[kStreamBufferBytes];
char stdout_buffer[kStreamBufferBytes];

void say(const char *text) { std::fputs(text, stdout); }

// Set for good once standard output has failed to take what the console
// printed (a full device, a closed descriptor, a pipe nobody reads): an
// operator who cannot see the outcomes must not drive the hardware on.
bool output_lost = false;

// Everything printed so far reaches the terminal before the program waits.
// Once some of it could not be written, no more input is read: the input
// ends here, and the shell ends with status 1.
int next_char() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    output_lost = true;
  }
  if (output_lost) {
    return EOF;
  }
  return std::getchar();
}

bool is_white_space(int c) { return std::isspace(c) != 0; }

}  // namespace

// ---- decode -----------------------------------------------------------------

namespace {

// The help list: its header, then the help line of every command, from the
// command rows at the end of this unit.
void print_help();

}  // namespace

// Converts the first width characters of word into *number. Returns 0 when
// all are decimal digits; else prints the help list (for h) or the
// invalid-command message and returns -1, leaving the digits taken so far.
int decode(const char *word, int *number, int width) {
  *number = 0;
  for (int i = 0; i < width; ++i) {
    const auto c = static_cast<signed char>(word[i]);
    if (c >= '0' && c <= '9') {
      *number = *number * 10 + (c - '0');
      continue;
    }
    if (c == 'h') {
      print_help();
    } else {
      say(kInvalidCommand);
    }
    return -1;
  }
  return 0;
}

// ---- Dialogue helpers -------------------------------------------------------

namespace {

// The head of every get/set dialogue: title and the two menu lines.
struct menu_texts {
  const char *title;
  const char *get_line;
  const char *set_line;
};

// One of two sentences, chosen by whether a bit or byte is non-zero.
struct two_sentences {
  const char *when_set;
  const char *when_clear;
};

// Reads the next white-space-separated word. A word longer than the buffer
// keeps its first 7 characters and the rest of it is consumed, so it never
// turns into another answer. The delimiter stays in the input: the
// inventory text begins with it. Returns -1 when the input ends before a word.
int read_word(char (&word)[kWordBytes]) {
  int c = next_char();
  while (c != EOF && is_white_space(c)) {
    c = next_char();
  }
  if (c == EOF) {
    return -1;
  }
  std::size_t length = 0;
  while (c != EOF && !is_white_space(c)) {
    if (length < kWordBytes - 1) {
      word[length++] = static_cast<char>(c);
    }
    c = next_char();
  }
  if (c != EOF) {
    std::ungetc(c, stdin);
  }
  word[length] = '\0';
  return 0;
}

// Prints the question and reads the answer at width. decode's verdict is not
// used: a rejected answer goes on with the digits decode took. Returns
// kNoAnswer, with *answer untouched, when the input has ended.
int ask_number(const char *question, int width, int *answer) {
  say(question);
  char word[kWordBytes];
  if (read_word(word) != 0) {
    return kNoAnswer;
  }
  decode(word, answer, width);
  return 0;
}

int ask_digit(const char *question, int *answer) {
  return ask_number(question, kDigitWidth, answer);
}

int ask_card(int *card) { return ask_digit(kCardQuestion, card); }

// Prints the dialogue's head and reads the menu choice, ending its line.
int ask_menu(const menu_texts &menu, int *choice) {
  say(menu.title);
  say(menu.get_line);
  if (ask_digit(menu.set_line, choice) != 0) {
    return kNoAnswer;
  }
  say("\n");
  return 0;
}

int refuse() {
  say(kInvalidValue);
  return -1;
}

int fail(const char *error) {
  say(error);
  return -1;
}

// Prints a formatted outcome line and passes the status on.
__attribute__((format(printf, 2, 3))) int print_outcome(int status, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  return status;
}

const char *sentence(const two_sentences &sentences, bool set) {
  return set ? sentences.when_set : sentences.when_clear;
}

// Only bit 0 of a two-state answer reaches its line.
bool bit0(int answer) { return (static_cast<unsigned>(answer) & 1U) != 0; }

unsigned colour_code(unsigned value) { return value & 3U; }

std::uint32_t card_number(int card) { return static_cast<std::uint32_t>(card); }

std::uint8_t as_byte(int answer) { return static_cast<std::uint8_t>(answer); }

// The shelf signal operations, as the status and control families pass them.
using signal_reader = int (*)(std::uint8_t *value);
using signal_writer = int (*)(std::uint8_t value);

}  // namespace

// ==== Main-bus family (00, 29, 30) ===========================================

namespace {

constexpr std::uint32_t kSramBase = 0x1f300000;
constexpr int kSramBlockBytes = 1024;
constexpr int kSramBlocks = 1024;
constexpr std::uint8_t kSramPatterns[] = {0x55, 0xaa};

// Byte registers come in pairs on consecutive bytes, each pair 8 bytes above
// the previous one.
constexpr std::uint32_t kRegisterBlockBase = 0x1f202800;
constexpr std::uint32_t kRegisterPairStride = 8;

constexpr std::uint32_t register_address(std::uint8_t reg) {
  return kRegisterBlockBase + (reg / 2U) * kRegisterPairStride + reg % 2U;
}
static_assert(register_address(0x1f) == 0x1f202879);

constexpr std::uint8_t kDumpedRegisters[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x1f,
};

constexpr struct {
  const char *sram_title;
  const char *sram_write_error;
  const char *sram_read_error;
  const char *sram_mismatch;  // offset in the window %x, pattern %x
  const char *sram_ok;
  const char *reset_title;
  const char *dump_title;
  const char *dump_value;   // register %02x, byte %x
  const char *dump_failed;  // register %02x
} kMainBus = {
    .sram_title = "SRAM check test...\n",
    .sram_write_error = "Write SRAM function error\n",
    .sram_read_error = "Read SRAM function errorr\n",
    .sram_mismatch = "Error Address:%x ,Write Value:%x\n",
    .sram_ok = "OK\n",
    .reset_title = "MIPS Reset test...\n",
    .dump_title = "Test...\n",
    .dump_value = "RD:0x%02x=%x\n",
    .dump_failed = "RD:0x%02x=read error\n",
};

}  // namespace

// Each pass writes the whole window before reading any of it back. Before
// each block is read the buffer holds the pattern's complement, so a read
// that moved nothing cannot pass as good data.
int p_SRAM() {
  say(kMainBus.sram_title);
  std::uint8_t block[kSramBlockBytes];
  for (const std::uint8_t pattern : kSramPatterns) {
    std::fill_n(block, kSramBlockBytes, pattern);
    for (int b = 0; b < kSramBlocks; ++b) {
      const std::uint32_t address = kSramBase + static_cast<std::uint32_t>(b * kSramBlockBytes);
      const int status = FW_WriteMainBus(address, kSramBlockBytes, block);
      if (status != 0) {
        say(kMainBus.sram_write_error);
        return status;
      }
    }
    for (int b = 0; b < kSramBlocks; ++b) {
      const std::uint32_t address = kSramBase + static_cast<std::uint32_t>(b * kSramBlockBytes);
      std::fill_n(block, kSramBlockBytes, static_cast<std::uint8_t>(~pattern));
      const int status = FW_ReadMainBus(address, kSramBlockBytes, block);
      if (status != 0) {
        say(kMainBus.sram_read_error);
        return status;
      }
      for (int i = 0; i < kSramBlockBytes; ++i) {
        if (block[i] != pattern) {
          return print_outcome(-1, kMainBus.sram_mismatch,
                               static_cast<unsigned>(b * kSramBlockBytes + i), unsigned{pattern});
        }
      }
    }
  }
  say(kMainBus.sram_ok);
  return 0;
}

int p_MipsReset() {
  say(kMainBus.reset_title);
  // A reset that takes effect never returns: the title must be out first.
  std::fflush(stdout);
  return FW_MipsReset();
}

// A read that moved no byte has no value to show, so it is shown as failed
// like one the driver refused.
int p_test() {
  say(kMainBus.dump_title);
  int result = 0;
  for (const std::uint8_t reg : kDumpedRegisters) {
    std::uint8_t value = 0;
    if (FW_ReadMainBusWhole(register_address(reg), 1, &value) != 0) {
      std::printf(kMainBus.dump_failed, unsigned{reg});
      result = -1;
    } else {
      std::printf(kMainBus.dump_value, unsigned{reg}, unsigned{value});
    }
  }
  return result;
}

// ==== Line-card family (01 to 05) ============================================

namespace {

// Commands 01 and 02: one card question, one register read.
struct lt_reader_texts {
  const char *title;
  const char *result;  // card %d, byte %x
  const char *error;
};

// Commands 03 to 05: a register field shown and set through a menu. The
// field is code_mask wide at field_shift; states and successes are indexed by
// the field's code and carry the card number (%d).
struct lt_menu_texts {
  menu_texts menu;
  const char *get_error;
  const char *states[4];
  const char *value_question;
  const char *set_error;
  const char *successes[4];
  unsigned field_shift;
  unsigned code_mask;
};

constexpr struct {
  lt_reader_texts type;
  lt_reader_texts version;
  lt_menu_texts utopia;
  lt_menu_texts system_led;
  lt_menu_texts dsl_led;
} kLineCard = {
    .type =
        {
            .title = "Get Lt card type...\n",
            .result = "\nLt card %d type : %x\n",
            .error = "\nGet Lt card type function error\n",
        },
    .version =
        {
            .title = "Get Lt card version...\n",
            .result = "\nLt card %d version : %x\n",
            .error = "\nGet Lt card version function error\n",
        },
    .utopia =
        {
            .menu = {"Lt card Utopia bus test...\n", "1 : Get Lt card Utopia bus status\n",
                     "2 : Set Lt card Utopia bus enable or disable\n"},
            .get_error = "\nGet Lt card Utopia bus status error\n",
            .states = {"\nLt card %d Utopia status : enable\n",
                       "\nLt card %d Utopia status : disable\n", nullptr, nullptr},
            .value_question = "\nInput 0:enable or 1:disable>",
            .set_error = "\nSet Lt card Utopia bus error\n",
            .successes = {"\nSet Lt card %d Utopia status enable successful\n",
                          "\nSet Lt card %d Utopia status disable successful\n", nullptr, nullptr},
            .field_shift = 0,  // bit 0: 0 enabled, 1 disabled
            .code_mask = 1,
        },
    .system_led =
        {
            .menu = {"Lt card system LED test...\n", "1 : Get Lt card system LED status\n",
                     "2 : Set Lt card system LED\n"},
            .get_error = "\nGet Lt card system LED status error\n",
            .states = {"\nLt card %d system LED : TURN OFF\n", "\nLt card %d system LED : RED\n",
                       "\nLt card %d system LED : GREEN\n", "\nLt card %d system LED : YELLOW\n"},
            .value_question = kColourQuestion,
            .set_error = "\nSet Lt card system LED error\n",
            .successes = {"\nSet Lt card %d system LED TURN OFF successful\n",
                          "\nSet Lt card %d system LED RED successful\n",
                          "\nSet Lt card %d system LED GREEN successful\n",
                          "\nSet Lt card %d system LED YELLOW successful\n"},
            .field_shift = kLtSystemLedShift,
            .code_mask = 3,
        },
    .dsl_led =
        {
            .menu = {"Lt card DSL LED test...\n", "1 : Get Lt card DSL LED status\n",
                     "2 : Set Lt card DSL LED\n"},
            .get_error = "\nGet Lt card DSL LED status error\n",
            .states = {"\nLt card %d DSL LED : TURN OFF\n", "\nLt card %d DSL LED : RED\n",
                       "\nLt card %d DSL LED : GREEN\n", "\nLt card %d DSL LED : YELLOW\n"},
            .value_question = kColourQuestion,
            .set_error = "\nSet Lt card DSL LED error\n",
            .successes = {"\nSet Lt card %d DSL LED TURN OFF successful\n",
                          "\nSet Lt card %d DSL LED RED successful\n",
                          "\nSet Lt card %d DSL LED GREEN successful\n",
                          "\nSet Lt card %d DSL LED YELLOW successful\n"},
            .field_shift = kLtDslLedShift,
            .code_mask = 3,
        },
};

using lt_getter = int (*)(std::uint32_t card, std::uint8_t *value);
using lt_setter = int (*)(std::uint32_t card, std::uint8_t value);

// Card numbers above 4 would address beyond the last slot's registers; they
// are refused only after every answer has been read, so scripted input is
// consumed the same way whatever the card. Like every other outcome of these
// dialogues, the refusal starts on a line of its own.
int refuse_card() {
  say("\n");
  return refuse();
}

int run_lt_reader(const lt_reader_texts &texts, lt_getter get) {
  say(texts.title);
  int card = 0;
  if (ask_card(&card) != 0) {
    return kNoAnswer;
  }
  if (card > kLastCard) {
    return refuse_card();
  }
  std::uint8_t value = 0;
  const int status = get(card_number(card), &value);
  if (status != 0) {
    say(texts.error);
    return status;
  }
  return print_outcome(status, texts.result, card, unsigned{value});
}

int lt_menu_get(const lt_menu_texts &texts, lt_getter get) {
  int card = 0;
  if (ask_card(&card) != 0) {
    return kNoAnswer;
  }
  if (card > kLastCard) {
    return refuse_card();
  }
  std::uint8_t value = 0;
  const int status = get(card_number(card), &value);
  if (status != 0) {
    return fail(texts.get_error);
  }
  const unsigned code = (unsigned{value} >> texts.field_shift) & texts.code_mask;
  return print_outcome(status, texts.states[code], card);
}

int lt_menu_set(const lt_menu_texts &texts, lt_setter set) {
  int card = 0;
  int answer = 0;
  if (ask_card(&card) != 0 || ask_digit(texts.value_question, &answer) != 0) {
    return kNoAnswer;
  }
  if (card > kLastCard) {
    return refuse_card();
  }
  const unsigned code = static_cast<unsigned>(answer) & texts.code_mask;
  const int status = set(card_number(card), static_cast<std::uint8_t>(code << texts.field_shift));
  if (status != 0) {
    return fail(texts.set_error);
  }
  return print_outcome(status, texts.successes[code], card);
}

int run_lt_menu(const lt_menu_texts &texts, lt_getter get, lt_setter set) {
  int choice = 0;
  if (ask_menu(texts.menu, &choice) != 0) {
    return kNoAnswer;
  }
  if (choice == kMenuGet) {
    return lt_menu_get(texts, get);
  }
  if (choice == kMenuSet) {
    return lt_menu_set(texts, set);
  }
  return refuse();
}

}  // namespace

int p_LtType() { return run_lt_reader(kLineCard.type, FW_GetLtCardType); }

int p_LtVersion() { return run_lt_reader(kLineCard.version, FW_GetLtCardVersion); }

int p_LtUtopia() { return run_lt_menu(kLineCard.utopia, FW_GetLtCardUtopia, FW_SetLtCardUtopia); }

int p_LtSysLED() {
  return run_lt_menu(kLineCard.system_led, FW_GetLtSystemLed, FW_SetLtSystemLed);
}

int p_LtDslLED() { return run_lt_menu(kLineCard.dsl_led, FW_GetLtDslLed, FW_SetLtDslLed); }

// ==== Temperature family (06, 07) ============================================

namespace {

// Commands 06 and 07.
struct temperature_texts {
  menu_texts menu;
  const char *get_error;
  const char *temperature_question;
  const char *set_error;
};

constexpr struct {
  const char *get_register_question;
  const char *set_register_question;
  const char *get_line;  // register %x, temperature %d
  const char *set_line;  // register %x, temperature %d
  temperature_texts nt;
  temperature_texts lt;
} kTemperature = {
    .get_register_question = "Input Register Address 0:temperature, 2:tHYST, 3:tOS",
    .set_register_question = "Input Register Address 2:tHYST, 3:tOS",
    .get_line = "\nGet Register %x value : %d\n",
    .set_line = "\nSet Register %x value : %d successful\n",
    .nt =
        {
            .menu = {"Nt card temperature test...\n", "1 : Get Nt card temperature status\n",
                     "2 : Set Nt card temperature\n"},
            .get_error = "\nGet Nt card temperature status error\n",
            .temperature_question = "Input temperature(-125~125) 3 bytes number>",
            .set_error = "\nSet Nt card temperature error\n",
        },
    .lt =
        {
            .menu = {"Lt card temperature test...\n", "1 : Get Lt card temperature status\n",
                     "2 : Set Lt card temperature\n"},
            .get_error = "\nGet Lt card temperature status error\n",
            .temperature_question = "Input temperature(-125~125)>",
            .set_error = "\nSet Lt card temperature error\n",
        },
};

// A temperature is three digits after an optional minus sign.
int ask_temperature(const char *question, int *temperature) {
  say(question);
  char word[kWordBytes];
  if (read_word(word) != 0) {
    return kNoAnswer;
  }
  if (word[0] == '-') {
    decode(word + 1, temperature, kTemperatureWidth);
    *temperature = -*temperature;
  } else {
    decode(word, temperature, kTemperatureWidth);
  }
  return 0;
}

using temperature_getter = int (*)(int *temperature, int reg);
using temperature_setter = int (*)(int temperature, int reg);

int run_temperature_menu(const temperature_texts &texts, temperature_getter get,
                         temperature_setter set) {
  int choice = 0;
  if (ask_menu(texts.menu, &choice) != 0) {
    return kNoAnswer;
  }
  int reg = 0;
  int temperature = 0;
  if (choice == kMenuGet) {
    if (ask_digit(kTemperature.get_register_question, &reg) != 0) {
      return kNoAnswer;
    }
    const int status = get(&temperature, reg);
    if (status != 0) {
      return fail(texts.get_error);
    }
    return print_outcome(status, kTemperature.get_line, static_cast<unsigned>(reg), temperature);
  }
  if (choice == kMenuSet) {
    if (ask_temperature(texts.temperature_question, &temperature) != 0 ||
        ask_digit(kTemperature.set_register_question, &reg) != 0) {
      return kNoAnswer;
    }
    const int status = set(temperature, reg);
    if (status != 0) {
      return fail(texts.set_error);
    }
    return print_outcome(status, kTemperature.set_line, static_cast<unsigned>(reg), temperature);
  }
  return refuse();
}

}  // namespace

int p_NtTemperature() {
  return run_temperature_menu(kTemperature.nt, FW_GetNtTemperature, FW_SetNtTemperature);
}

int p_LtTemperature() {
  return run_temperature_menu(kTemperature.lt, FW_GetLtTemperature, FW_SetLtTemperature);
}

// ==== Inventory family (08, 09) ==============================================

namespace {

// Commands 08 and 09.
struct inventory_texts {
  menu_texts menu;
  const char *get_error;
  const char *set_error;
  const char *success;
};

// The listing shows the block four bytes to a line.
constexpr int kInventoryBytesPerLine = 4;

constexpr struct {
  const char *text_question;
  const char *listing_line;  // four bytes, %1x each
  inventory_texts nt;
  inventory_texts lt;
} kInventory = {
    .text_question = "Input 256 bytes Information>",
    .listing_line = "%1x, %1x, %1x, %1x\n",
    .nt =
        {
            .menu = {"Nt card inventory test...\n", "1 : Get Nt card inventory\n",
                     "2 : Set Nt card inventory\n"},
            .get_error = "\nGet Nt card inventory error\n",
            .set_error = "\nSet Nt card inventory error\n",
            .success = "\nSet Nt card inventory successful\n",
        },
    .lt =
        {
            .menu = {"Lt card inventory test...\n", "1 : Get Lt card inventory\n",
                     "2 : Set Lt card inventory\n"},
            .get_error = "\nGet Lt card inventory error\n",
            .set_error = "\nSet Lt card inventory error\n",
            .success = "\nSet Lt card inventory successful\n",
        },
};

using inventory_block = std::uint8_t[kInventoryBytes];

// The text is raw: blanks and line ends are characters of the block, and the
// first one is whatever directly follows the previous answer. A text cut
// short by the end of input is never written.
int ask_inventory_text(inventory_block &block) {
  say(kInventory.text_question);
  for (std::uint8_t &byte : block) {
    const int c = next_char();
    if (c == EOF) {
      return -1;
    }
    byte = static_cast<std::uint8_t>(c);
  }
  return 0;
}

int show_inventory(const inventory_texts &texts, int status, const inventory_block &block) {
  if (status != 0) {
    return fail(texts.get_error);
  }
  say("\n");
  for (int i = 0; i < kInventoryBytes; i += kInventoryBytesPerLine) {
    std::printf(kInventory.listing_line, unsigned{block[i]}, unsigned{block[i + 1]},
                unsigned{block[i + 2]}, unsigned{block[i + 3]});
  }
  return status;
}

int finish_inventory_set(const inventory_texts &texts, int status) {
  if (status != 0) {
    return fail(texts.set_error);
  }
  say(texts.success);
  return status;
}

}  // namespace

int p_NtInformation() {
  const inventory_texts &texts = kInventory.nt;
  int choice = 0;
  if (ask_menu(texts.menu, &choice) != 0) {
    return kNoAnswer;
  }
  inventory_block block = {};
  if (choice == kMenuGet) {
    return show_inventory(texts, FW_GetNtInventory(block), block);
  }
  if (choice == kMenuSet) {
    if (ask_inventory_text(block) != 0) {
      return fail(texts.set_error);
    }
    return finish_inventory_set(texts, FW_SetNtInventory(block));
  }
  return refuse();
}

// The inventory operations refuse a card above 4 themselves; on the set path
// that happens only after the whole text has been read.
int p_LtInformation() {
  const inventory_texts &texts = kInventory.lt;
  int choice = 0;
  if (ask_menu(texts.menu, &choice) != 0) {
    return kNoAnswer;
  }
  inventory_block block = {};
  int card = 0;
  if (choice == kMenuGet) {
    if (ask_card(&card) != 0) {
      return kNoAnswer;
    }
    return show_inventory(texts, FW_GetLtInventory(card_number(card), block), block);
  }
  if (choice == kMenuSet) {
    if (ask_card(&card) != 0) {
      return kNoAnswer;
    }
    if (ask_inventory_text(block) != 0) {
      return fail(texts.set_error);
    }
    return finish_inventory_set(texts, FW_SetLtInventory(card_number(card), block));
  }
  return refuse();
}

// ==== Status family (10 to 15, 18) ===========================================

namespace {

// Commands 10 and 11: a multi-line value shown in decimal.
struct value_texts {
  const char *title;
  const char *line;  // value %d
  const char *error;
};

// Commands 12 to 15 and 18: readings of one or more signals.
struct reading_texts {
  const char *title;
  const char *error;
  two_sentences readings[3];
};

constexpr int kHousekeepingInputs = 3;
constexpr int kFibreUnits = 2;

constexpr struct {
  value_texts nt_version;
  value_texts bp_version;
  reading_texts equipment;  // one reading, with the card number (%d)
  reading_texts housekeeping;
  reading_texts fibre;
  reading_texts aco;
  reading_texts fan;
} kStatus = {
    .nt_version =
        {
            .title = "Get Nt card version test...\n",
            .line = "Nt card version : %d\n",
            .error = "Get Nt card version error\n",
        },
    .bp_version =
        {
            .title = "Get back-plane version test...\n",
            .line = "Back-plane version : %d\n",
            .error = "Get back-plane version error\n",
        },
    .equipment =
        {
            .title = "Get Lt card equipment test...\n",
            .error = "Get Lt card equipment error\n",
            .readings = {{"Lt card %d Equipment\n", "Lt card %d Un-Equipment\n"}},
        },
    .housekeeping =
        {
            .title = "Get house keeping test...\n",
            .error = "Get house keeping error\n",
            .readings = {{"House keeping 1 no event\n", "House keeping 1 event\n"},
                         {"House keeping 2 no event\n", "House keeping 2 event\n"},
                         {"House keeping 3 no event\n", "House keeping 3 event\n"}},
        },
    .fibre =
        {
            .title = "Get Fibre status test...\n",
            .error = "Get Fibre status error\n",
            .readings = {{"Fibre 1 NO active\n", "Fibre 1 active\n"},
                         {"Fibre 2 NO active\n", "Fibre 2 active\n"}},
        },
    .aco =
        {
            .title = "Get ACO button status test...\n",
            .error = "Get ACO button status error\n",
            .readings = {{"NO push ACO button\n", "Push ACO button\n"}},
        },
    .fan =
        {
            .title = "Get FAN error signal test...\n",
            .error = "Get FAN error signal error\n",
            .readings = {{"FAN ERROR\n", "FAN normal\n"}},
        },
};

int show_value(const value_texts &texts, signal_reader get) {
  say(texts.title);
  std::uint8_t value = 0;
  const int status = get(&value);
  if (status != 0) {
    say(texts.error);
    return status;
  }
  return print_outcome(status, texts.line, static_cast<int>(value));
}

// A single signal read as one of its two sentences.
int show_reading(const reading_texts &texts, signal_reader get) {
  say(texts.title);
  std::uint8_t value = 0;
  if (get(&value) != 0) {
    return fail(texts.error);
  }
  say(sentence(texts.readings[0], value != 0));
  return 0;
}

// The per-slot signals have one operation per slot.
int read_equipment(int card, std::uint8_t *present) {
  switch (card) {
    case 0: return FW_GetBpAllCardEquip0(present);
    case 1: return FW_GetBpAllCardEquip1(present);
    case 2: return FW_GetBpAllCardEquip2(present);
    case 3: return FW_GetBpAllCardEquip3(present);
    case 4: return FW_GetBpAllCardEquip4(present);
    default: return -1;
  }
}

}  // namespace

int p_NtVersion() { return show_value(kStatus.nt_version, FW_GetNtVersion); }

int p_BpVersion() { return show_value(kStatus.bp_version, FW_GetBpVersion); }

int p_CardEquipment() {
  const reading_texts &texts = kStatus.equipment;
  say(texts.title);
  int card = 0;
  if (ask_card(&card) != 0) {
    return kNoAnswer;
  }
  say("\n");
  if (card > kLastCard) {
    return refuse();
  }
  std::uint8_t present = 0;
  const int status = read_equipment(card, &present);
  if (status != 0) {
    say(texts.error);
    return status;
  }
  return print_outcome(0, sentence(texts.readings[0], present != 0), card);
}

int p_HouseKeeping() {
  const reading_texts &texts = kStatus.housekeeping;
  say(texts.title);
  std::uint8_t inputs = 0;
  if (FW_GetBpHk(&inputs) != 0) {
    return fail(texts.error);
  }
  for (int i = 0; i < kHousekeepingInputs; ++i) {
    say(sentence(texts.readings[i], ((inputs >> i) & 1U) != 0));
  }
  return 0;
}

// Unit 2 is read only once unit 1 has been read.
int p_FibreStatus() {
  const reading_texts &texts = kStatus.fibre;
  say(texts.title);
  std::uint8_t inactive[kFibreUnits] = {};
  if (FW_GetFibreOpticsUnit1(&inactive[0]) != 0 || FW_GetFibreOpticsUnit2(&inactive[1]) != 0) {
    return fail(texts.error);
  }
  for (int i = 0; i < kFibreUnits; ++i) {
    say(sentence(texts.readings[i], inactive[i] != 0));
  }
  return 0;
}

int p_AcoButton() { return show_reading(kStatus.aco, FW_GetAcoButton); }

int p_FanErrorSignal() { return show_reading(kStatus.fan, FW_GetBpFanErrsig); }

// ==== NT LED family (16, 17) =================================================

namespace {

// Commands 16 and 17; states and confirmations are indexed by colour code.
struct nt_led_texts {
  menu_texts menu;
  const char *get_error;
  const char *states[4];
  const char *set_error;
  const char *confirmations[4];
  bool echoes;  // the alarm LED dialogue echoes the code read and the answer
};

constexpr struct {
  nt_led_texts alarm;
  nt_led_texts system;
} kNtLed = {
    .alarm =
        {
            .menu = {"Nt card alarm LED test...\n", "1 : Get Nt card alarm LED status\n",
                     "2 : Set Nt card alarm LED\n"},
            .get_error = "\nGet Nt card alarm LED status error\n",
            .states = {"\nNt card alarm LED : TURN OFF\n", "\nNt card alarm LED : RED\n",
                       "\nNt card alarm LED : GREEN\n", "\nNt card alarm LED : YELLOW\n"},
            .set_error = "\nSet Nt card alarm LED error\n",
            .confirmations = {"\nSet Nt card alarm LED TURN OFF successful\n",
                              "\nSet Nt card alarm LED RED successful\n",
                              "\nSet Nt card alarm LED GREEN successful\n",
                              "\nSet Nt card alarm LED YELLOW successful\n"},
            .echoes = true,
        },
    .system =
        {
            .menu = {"Nt card system LED test...\n", "1 : Get Nt card system LED status\n",
                     "2 : Set Nt card system LED\n"},
            .get_error = "\nGet Nt card system LED status error\n",
            .states = {"\nNt card system LED : TURN OFF\n", "\nNt card system LED : RED\n",
                       "\nNt card system LED : GREEN\n", "\nNt card system LED : YELLOW\n"},
            .set_error = "\nSet Nt card system LED error\n",
            .confirmations = {"\nSet Nt card system LED TURN OFF successful\n",
                              "\nSet Nt card system LED RED successful\n",
                              "\nSet Nt card system LED GREEN successful\n",
                              "\nSet Nt card system LED YELLOW successful\n"},
            .echoes = false,
        },
};

int run_nt_led_menu(const nt_led_texts &texts, signal_reader get, signal_writer set) {
  int choice = 0;
  if (ask_menu(texts.menu, &choice) != 0) {
    return kNoAnswer;
  }
  if (choice == kMenuGet) {
    std::uint8_t code = 0;
    const int status = get(&code);
    if (status != 0) {
      return fail(texts.get_error);
    }
    if (texts.echoes) {
      std::printf("%x\n", unsigned{code});
    }
    say(texts.states[colour_code(code)]);
    return status;
  }
  if (choice == kMenuSet) {
    int answer = 0;
    if (ask_digit(kColourQuestion, &answer) != 0) {
      return kNoAnswer;
    }
    if (texts.echoes) {
      std::printf("%x\n", static_cast<unsigned>(answer));
    }
    const int status = set(as_byte(answer));
    if (status != 0) {
      return fail(texts.set_error);
    }
    say(texts.confirmations[colour_code(static_cast<unsigned>(answer))]);
    return status;
  }
  return refuse();
}

}  // namespace

int p_NtAlarmLED() { return run_nt_led_menu(kNtLed.alarm, FW_GetNtAlarmLed, FW_SetNtAlarmLed); }

int p_NtSysLED() { return run_nt_led_menu(kNtLed.system, FW_GetNtSystemLed, FW_SetNtSystemLed); }

// ==== Line-card control family (19, 20) ======================================

namespace {

// Commands 19, 20 and 22 to 25: one two-state answer driven onto a line.
// The confirmations of 19 and 20 carry the card number (%d).
struct switch_texts {
  const char *title;
  const char *prompt;
  two_sentences confirmation;  // chosen by bit 0 of the answer
  const char *error;
};

constexpr struct {
  switch_texts host_bus;
  switch_texts software_reset;
} kLineCardControl = {
    .host_bus =
        {
            .title = "Set Lt card host bus test...\n",
            .prompt = "\nInput 1:enable or 0:disable>",
            .confirmation = {"Set Lt card %d host bus enable successful\n",
                             "Set Lt card %d host bus disable successful\n"},
            .error = "Set Lt card host bus error\n",
        },
    .software_reset =
        {
            .title = "Set Lt card software reset test...\n",
            .prompt = "\nInput 0:reset or 1:normal>",
            .confirmation = {"Set Lt card %d normal successful\n",
                             "Set Lt card %d reset successful\n"},
            .error = "Set Lt card software reset error\n",
        },
};

int drive_host_bus(int card, std::uint8_t enable) {
  switch (card) {
    case 0: return FW_SetBpHostBusControl0(enable);
    case 1: return FW_SetBpHostBusControl1(enable);
    case 2: return FW_SetBpHostBusControl2(enable);
    case 3: return FW_SetBpHostBusControl3(enable);
    case 4: return FW_SetBpHostBusControl4(enable);
    default: return -1;
  }
}

int drive_software_reset(int card, std::uint8_t normal) {
  switch (card) {
    case 0: return FW_SetBpSwRst0(normal);
    case 1: return FW_SetBpSwRst1(normal);
    case 2: return FW_SetBpSwRst2(normal);
    case 3: return FW_SetBpSwRst3(normal);
    case 4: return FW_SetBpSwRst4(normal);
    default: return -1;
  }
}

using card_signal_writer = int (*)(int card, std::uint8_t value);

// Both answers are read before the card number is checked.
int run_card_switch(const switch_texts &texts, card_signal_writer drive) {
  say(texts.title);
  int card = 0;
  int answer = 0;
  if (ask_card(&card) != 0 || ask_digit(texts.prompt, &answer) != 0) {
    return kNoAnswer;
  }
  say("\n");
  if (card > kLastCard) {
    return refuse();
  }
  const int status = drive(card, as_byte(answer));
  if (status != 0) {
    say(texts.error);
    return status;
  }
  return print_outcome(status, sentence(texts.confirmation, bit0(answer)), card);
}

}  // namespace

int p_LtHostBus() { return run_card_switch(kLineCardControl.host_bus, drive_host_bus); }

int p_LtSwRst() { return run_card_switch(kLineCardControl.software_reset, drive_software_reset); }

// ==== Alarm family (21) ======================================================

namespace {

// One alarm output of command 21.
struct alarm_texts {
  const char *question;
  const char *error;
  two_sentences confirmation;
};

constexpr struct {
  const char *title;
  alarm_texts outputs[2];
} kAlarm = {
    .title = "Set alarm output test...\n",
    .outputs =
        {
            {
                .question = "Input alarm 1 value 1:NO alarm or 0:alarm>",
                .error = "\nSet alarm 1 output error\n",
                .confirmation = {"\nSet alarm 1 NO alarm successful\n",
                                 "\nSet alarm 1 alarm successful\n"},
            },
            {
                .question = "Input alarm 2 value 1:NO alarm or 0:alarm>",
                .error = "\nSet alarm 2 output error\n",
                .confirmation = {"\nSet alarm 2 NO alarm successful\n",
                                 "\nSet alarm 2 alarm successful\n"},
            },
        },
};

// Sets one alarm output from its answer; the caller confirms both at the end.
int set_alarm(const alarm_texts &texts, signal_writer drive, int *answer) {
  if (ask_digit(texts.question, answer) != 0) {
    return kNoAnswer;
  }
  if (drive(as_byte(*answer)) != 0) {
    return fail(texts.error);
  }
  return 0;
}

}  // namespace

// Alarm 1 is driven as soon as it is answered and keeps its value if alarm 2
// then fails; both are confirmed only after both were set.
int p_AlarmOutput() {
  say(kAlarm.title);
  int first = 0;
  int second = 0;
  int status = set_alarm(kAlarm.outputs[0], FW_SetAlarm1, &first);
  if (status != 0) {
    return status;
  }
  status = set_alarm(kAlarm.outputs[1], FW_SetAlarm2, &second);
  if (status != 0) {
    return status;
  }
  say(sentence(kAlarm.outputs[0].confirmation, bit0(first)));
  say(sentence(kAlarm.outputs[1].confirmation, bit0(second)));
  return 0;
}

// ==== Single-signal family (22 to 25) ========================================

namespace {

constexpr struct {
  switch_texts all_bus;
  switch_texts ethernet_reset;
  switch_texts fan;
  switch_texts giga_phy;
} kSingleSignal = {
    .all_bus =
        {
            .title = "Set Nt card all bus test...\n",
            .prompt = "Input 0:enable or 1:disable>",
            .confirmation = {"\nSet Nt card all bus disable successful\n",
                             "\nSet Nt card all bus enable successful\n"},
            .error = "\nSet Nt card all bus error\n",
        },
    .ethernet_reset =
        {
            .title = "Set ethernet controller reset test...\n",
            .prompt = "Input 0:normal or 1:reset>",
            .confirmation = {"\nSet ethernet controller RESET successful\n",
                             "\nSet ethernet controller Normal successful\n"},
            .error = "\nSet ethernet controller reset error\n",
        },
    .fan =
        {
            .title = "FAN turn on or turn off test...\n",
            .prompt = "Input 0:turn ON or 1:turn OFF>",
            .confirmation = {"\nFAN TURN OFF successful\n", "\nFAN TURN ON successful\n"},
            .error = "\nFAN turn on or turn off error\n",
        },
    .giga_phy =
        {
            .title = "Set GiGa PHY reset test...\n",
            .prompt = "Input 0:reset or 1:normal>",
            .confirmation = {"\nSet GiGa PHY Normal successful\n",
                             "\nSet GiGa PHY RESET successful\n"},
            .error = "\nSet GiGa PHY reset error\n",
        },
};

int run_switch(const switch_texts &texts, signal_writer drive) {
  say(texts.title);
  int answer = 0;
  if (ask_digit(texts.prompt, &answer) != 0) {
    return kNoAnswer;
  }
  if (drive(as_byte(answer)) != 0) {
    return fail(texts.error);
  }
  say(sentence(texts.confirmation, bit0(answer)));
  return 0;
}

}  // namespace

int p_NtAllBus() { return run_switch(kSingleSignal.all_bus, FW_SetAllBusEn); }

int p_EthCtrlRst() { return run_switch(kSingleSignal.ethernet_reset, FW_SetEthRst); }

int p_FanCtrl() { return run_switch(kSingleSignal.fan, FW_SetBpFanEn); }

int p_GiGaPHY() { return run_switch(kSingleSignal.giga_phy, FW_SetGigaPhyRst); }

// ==== Flash family (26 to 28) ================================================

namespace {

constexpr int kFlashReadWords = 20;
constexpr std::size_t kFlashProgramWords = 10;
constexpr std::uint32_t kEarlyFlashOffset = 0x800000;

// The fixed targets: the main build works on the boot parameter word and the
// start of the image area, the early build on flash offset 0x800000.
struct flash_targets {
  std::uint32_t read_address;  // bus address of the 20 words shown
  std::uint32_t program_start;  // word address
  std::uint32_t program_length;  // words
  std::uint16_t program_words[kFlashProgramWords];
  std::uint32_t erase_start;  // byte offset
  std::uint32_t erase_count;  // 64 KiB blocks
};

#ifdef MORVIN_EARLY_BUILD
constexpr bool kEarlyBuild = true;
#else
constexpr bool kEarlyBuild = false;
#endif

constexpr flash_targets kFlashTargetsByBuild[] = {
    // main build
    {
        .read_address = kFlashBase + kFlashImageOffset,
        .program_start = kFlashParameterOffset / 2,
        .program_length = 1,
        .program_words = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
        .erase_start = kFlashParameterOffset,
        .erase_count = 1,
    },
    // early build
    {
        .read_address = kFlashBase + kEarlyFlashOffset,
        .program_start = kEarlyFlashOffset / 2,
        .program_length = 10,
        .program_words = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
        .erase_start = kEarlyFlashOffset,
        .erase_count = 2,
    },
};
constexpr const flash_targets &kFlashTargets = kFlashTargetsByBuild[kEarlyBuild ? 1 : 0];
static_assert(kFlashTargetsByBuild[0].read_address == 0x1f880000);
static_assert(kFlashTargetsByBuild[1].read_address == 0x20000000);
static_assert(kFlashTargetsByBuild[0].program_start == 0x20000);
static_assert(kFlashTargetsByBuild[1].program_start == 0x400000);
static_assert(kFlashTargets.program_length <= kFlashProgramWords);

constexpr struct {
  const char *read_title;
  const char *read_error;
  const char *word_line;  // one word %x
  const char *write_title;
  const char *write_error;
  const char *erase_title;
  const char *erase_error;
} kFlash = {
    .read_title = "Read Flash test...\n",
    .read_error = "Read Flash error\n",
    .word_line = "%x\n",
    .write_title = "Write Flash test...\n",
    .write_error = "Write Flash error\n",
    .erase_title = "Erase Flash test...\n",
    .erase_error = "Erase Flash error\n",
};

int send_flash_record(const flash_command &record, const char *error) {
  if (FW_WriteFlash(kFlashBase, 1, &record) != 0) {
    return fail(error);
  }
  return 0;
}

}  // namespace

int p_ReadFlash() {
  say(kFlash.read_title);
  std::uint8_t words[kFlashReadWords * 2] = {};
  if (FW_ReadFlash(kFlashTargets.read_address, kFlashReadWords, words) != 0) {
    return fail(kFlash.read_error);
  }
  // Flash words are high byte first.
  for (int i = 0; i < kFlashReadWords; ++i) {
    std::printf(kFlash.word_line, (unsigned{words[2 * i]} << 8) | unsigned{words[2 * i + 1]});
  }
  return 0;
}

// Programs over whatever the target holds; there is no erase first.
int p_WriteFlash() {
  say(kFlash.write_title);
  flash_command record = {};
  record.operation = kFlashProgram;
  record.program_start = kFlashTargets.program_start;
  record.program_length = kFlashTargets.program_length;
  for (std::size_t i = 0; i < kFlashProgramWords; ++i) {
    const std::uint16_t word = kFlashTargets.program_words[i];
    record.data[2 * i] = static_cast<std::uint8_t>(word >> 8);
    record.data[2 * i + 1] = static_cast<std::uint8_t>(word);
  }
  return send_flash_record(record, kFlash.write_error);
}

int p_EraseFlash() {
  say(kFlash.erase_title);
  flash_command record = {};
  record.operation = kFlashErase;
  record.erase_start = kFlashTargets.erase_start;
  record.erase_count = kFlashTargets.erase_count;
  return send_flash_record(record, kFlash.erase_error);
}

// ---- Command table and main -------------------------------------------------

using command_handler = int (*)();

namespace {

// One row per command, in command order: its number, its handler and the
// line the help list shows for it. Both the dispatch and the help list come
// from these rows.
struct command_row {
  int number;
  command_handler handler;
  const char *help_line;
};

constexpr command_row kCommands[] = {
    {0, p_SRAM, "00:SRAM check\n"},
    {1, p_LtType, "01:Get Lt card Type\n"},
    {2, p_LtVersion, "02:Get Lt card version\n"},
    {3, p_LtUtopia, "03:Lt card Utopia functions\n"},
    {4, p_LtSysLED, "04:Lt card system LED functions\n"},
    {5, p_LtDslLED, "05:Lt card xDSL LED functions\n"},
    {6, p_NtTemperature, "06:Nt card temperature functions\n"},
    {7, p_LtTemperature, "07:Lt card temperature functions\n"},
    {8, p_NtInformation, "08:Nt card information functions\n"},
    {9, p_LtInformation, "09:Lt card information functions\n"},
    {10, p_NtVersion, "10:Get Nt card version\n"},
    {11, p_BpVersion, "11:Get back-plane version\n"},
    {12, p_CardEquipment, "12:Get Lt card x equipment\n"},
    {13, p_HouseKeeping, "13:Get house keeping\n"},
    {14, p_FibreStatus, "14:Get fibre status\n"},
    {15, p_AcoButton, "15:Get ACO button\n"},
    {16, p_NtAlarmLED, "16:Nt card alarm LED functions\n"},
    {17, p_NtSysLED, "17:Nt card system LED functions\n"},
    {18, p_FanErrorSignal, "18:Get FAN error signal\n"},
    {19, p_LtHostBus, "19:Lt card x host bus enable or disable\n"},
    {20, p_LtSwRst, "20:Lt card x software reset\n"},
    {21, p_AlarmOutput, "21:Set alarm\n"},
    {22, p_NtAllBus, "22:Nt card all bus enable or disable\n"},
    {23, p_EthCtrlRst, "23:Ethernet Controller reset\n"},
    {24, p_FanCtrl, "24:FAN turn on or turn off\n"},
    {25, p_GiGaPHY, "25:GiGa PHY reset\n"},
    {26, p_ReadFlash, "26:Flash Read\n"},
    {27, p_WriteFlash, "27:Flash Write\n"},
    {28, p_EraseFlash, "28:Flash Erase\n"},
    {29, p_MipsReset, "29:MIPS Reset\n"},
    {30, p_test, "30:Test\n"},
};
static_assert(std::size(kCommands) == kCommandCount, "one row per command");

// Row i is command i, and its help line opens with the number in two digits.
constexpr bool rows_in_command_order() {
  int expected = 0;
  for (const command_row &row : kCommands) {
    const char *line = row.help_line;
    if (row.number != expected || line[0] != '0' + expected / 10 ||
        line[1] != '0' + expected % 10 || line[2] != ':') {
      return false;
    }
    ++expected;
  }
  return true;
}
static_assert(rows_in_command_order(), "commands in order, each help line under its number");

}  // namespace

command_handler command_table[kCommandCount];

namespace {

void fill_command_table() {
  for (const command_row &row : kCommands) {
    command_table[row.number] = row.handler;
  }
}

void print_help() {
  for (const char *line : kHelpHeader) {
    say(line);
  }
  for (const command_row &row : kCommands) {
    say(row.help_line);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
  // On a terminal each line shows as it is printed, so that an operator sees
  // a long command's title while it runs; elsewhere (a pipe, a file) the
  // output goes out in whole buffers, and before every read in both cases.
  std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, sizeof stdout_buffer);
  fill_command_table();
  say(kBanner);
  for (;;) {
    say(kPrompt);
    char word[kWordBytes];
    if (read_word(word) != 0) {
      return output_lost ? 1 : 0;
    }
    say("\n");
    if (word[0] == 'q') {
      return 0;
    }
    int number = 0;
    const int decoded = decode(word, &number, kCommandWidth);
    if (number > kLastCommand) {
      say(kInvalidCommand);
      continue;
    }
    if (decoded != 0) {
      continue;
    }
    std::printf("Function %d go\n", number);
    command_table[number]();
  }
}
