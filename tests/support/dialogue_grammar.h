// A grammar of console input for randomized runs: command words and the
// dialogues they start, answered the way people at a shelf and scripts
// answer them — right, wrong, too long, in raw bytes, or not at all because
// the input ends — and the faults a run arms on the simulated shelf.
//
// Everything comes from one std::mt19937_64, so a run is reproduced from
// its seed alone.
#ifndef TESTS_DIALOGUE_GRAMMAR_H
#define TESTS_DIALOGUE_GRAMMAR_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What one question of a dialogue takes.
enum class Ask : std::uint8_t {
  kMenu,         // 1 get, 2 set, any other value refused
  kCard,         // 0 to 4
  kDigit,        // a two-state value, a colour code or a sensor register
  kTemperature,  // three digits after an optional minus sign
  kText,         // 256 raw characters of inventory text
};

// The questions that command asks after its menu answer (if it has a menu),
// when that answer counts as menu.
bool has_menu(int command);
std::vector<Ask> questions(int command, int menu);

// The number decode leaves for the first width characters of word: the
// digits before the first character that is not one.
int decoded_value(std::string_view word, int width);

// One word typed at the prompt and the answers that follow it.
struct Segment {
  std::size_t begin = 0;  // offset of the command word in the input
  int command = -1;       // the command the shell runs for the word, or -1
  bool quits = false;     // the word begins with q
  std::size_t asked = 0;  // answers the dialogue asks on the branch taken
  std::size_t given = 0;  // answers in the input before it ends
  bool cut() const { return given < asked; }
};

struct Dialogue {
  std::string input;
  std::vector<Segment> segments;
};

Dialogue generate_dialogue(std::mt19937_64 &random);

// Zero to three fault lines of the simulated shelf ("<node> <kind>[=v]
// [at=N] ..."), any node and any kind.
std::vector<std::string> generate_faults(std::mt19937_64 &random);

// text with every byte that would not show as itself written as \n, \t, \r
// or \ooo (three octal digits), and \ and " escaped: a C string literal's contents.
std::string escaped(std::string_view text);

// Whether the programs under test run under an emulator (the MIPS build
// under QEMU), where every run takes about ten times longer.
bool emulated();

}  // namespace testing_support

#endif
