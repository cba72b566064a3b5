#include "dialogue_grammar.h"

#include "card_run.h"

#include <array>
#include <cstdio>

#ifndef MORVIN_EMULATOR
#define MORVIN_EMULATOR ""
#endif

namespace testing_support {

namespace {

using Random = std::mt19937_64;

int between(Random &random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

bool chance(Random &random, double p) { return std::bernoulli_distribution(p)(random); }

template <typename T, std::size_t N>
const T &one_of(Random &random, const std::array<T, N> &items) {
  return items[static_cast<std::size_t>(between(random, 0, static_cast<int>(N) - 1))];
}

// The bytes that end a word: the C library's white space.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string two_digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// A byte that does not end a word: NUL, a byte above 0x7f, or any other.
char raw_byte(Random &random) {
  const int roll = between(random, 0, 9);
  int c = 0;
  if (roll == 0) {
    c = 0;
  } else if (roll < 6) {
    c = between(random, 0x80, 0xff);
  } else {
    do {
      c = between(random, 0x01, 0x7f);
    } while (is_space(static_cast<unsigned char>(c)));
  }
  return static_cast<char>(c);
}

std::string raw_word(Random &random, int length) {
  std::string word;
  for (int i = 0; i < length; ++i) word += raw_byte(random);
  return word;
}

// A word longer than the 7 characters an answer buffer keeps.
std::string long_word(Random &random) {
  const int length = between(random, 8, 40);
  std::string word;
  switch (between(random, 0, 3)) {
    case 0:  // digits: only the first ones count
      for (int i = 0; i < length; ++i) word += static_cast<char>('0' + between(random, 0, 9));
      break;
    case 1:  // a command number with a tail that must not become a word of its own
      word = two_digits(between(random, 0, 30));
      while (static_cast<int>(word.size()) < length) word += static_cast<char>('0' + between(random, 0, 9));
      break;
    case 2:
      for (int i = 0; i < length; ++i) word += static_cast<char>('a' + between(random, 0, 25));
      break;
    default:
      word = raw_word(random, length);
      break;
  }
  return word;
}

std::string separator(Random &random) {
  static const std::array<std::string, 8> kSeparators{"\n", " ", "\t", "\n\n", " \n\t\n", "\r\n", "\n\n\n\n", "\n"};
  return chance(random, 0.5) ? std::string("\n") : one_of(random, kSeparators);
}

// Words that are not a command number: out of range, too short, help,
// wrong case, signs, raw bytes.
std::string odd_command_word(Random &random) {
  static const std::array<std::string, 14> kOdd{"31", "47", "99", "5", "0", "h", "0h", "H",
                                               "Q", "x", "-1", "+5", "3h", "1x"};
  switch (between(random, 0, 5)) {
    case 0: return raw_word(random, between(random, 1, 4));
    case 1: return long_word(random);
    case 2: return std::string(1, '\0') + "5";
    default: return one_of(random, kOdd);
  }
}

std::string command_word(Random &random) {
  if (chance(random, 0.01)) return chance(random, 0.5) ? "q" : "quit";  // the rest is never read
  if (chance(random, 0.22)) return odd_command_word(random);
  // 00 is rare because its SRAM check is long, 29 because it ends the program.
  int command = between(random, 1, 29);
  if (command == 29) command = 30;
  if (chance(random, 0.02)) command = 0;
  if (chance(random, 0.02)) command = 29;
  std::string word = two_digits(command);
  if (chance(random, 0.1)) {
    static const std::array<std::string, 5> kTails{"9", "abc", "h", "\xff", "123456789"};
    word += one_of(random, kTails);
  }
  return word;
}

// A command with a dialogue to cut short; those that write a whole block
// from raw text come up most.
std::string dialogue_command_word(Random &random) {
  static const std::array<int, 24> kDialogues{1,  2,  3,  4,  5,  6,  7,  8,  8,  8,  9,  9,
                                              9,  12, 16, 17, 19, 20, 21, 22, 23, 24, 25, 21};
  return two_digits(one_of(random, kDialogues));
}

// The command the shell runs for word (decode at width 2, then the range
// check), or -1.
int shell_command(std::string_view word) {
  if (word.size() < 2 || !is_digit(word[0]) || !is_digit(word[1])) return -1;
  const int n = decoded_value(word, 2);
  return n <= 30 ? n : -1;
}

std::string odd_answer(Random &random) {
  static const std::array<std::string, 10> kOdd{"x", "h", "q", "quit", "Q", "H", "-", "+1", "0h", "h1"};
  switch (between(random, 0, 5)) {
    case 0: return raw_word(random, between(random, 1, 3));
    case 1: return long_word(random);
    case 2: return std::string(1, '\0') + "1";
    default: return one_of(random, kOdd);
  }
}

std::string temperature_word(Random &random, bool in_range) {
  if (!in_range) {
    static const std::array<std::string, 11> kOutside{"126", "-126", "999", "-999", "1234", "25",
                                                      "-5",  "+25",  "-",   "--1",  "-1250"};
    return one_of(random, kOutside);
  }
  const int t = chance(random, 0.1) ? (chance(random, 0.5) ? 125 : -125) : between(random, -125, 125);
  char text[16];
  std::snprintf(text, sizeof text, t < 0 ? "-%03d" : "%03d", t < 0 ? -t : t);
  return text;
}

std::string answer(Random &random, Ask ask) {
  const int roll = between(random, 0, 99);
  if (roll >= 75) return odd_answer(random);
  const bool valid = roll < 60;
  switch (ask) {
    case Ask::kMenu:
      if (valid) return std::to_string(between(random, 1, 2));
      return std::to_string(one_of(random, std::array<int, 8>{0, 3, 4, 5, 6, 7, 8, 9}));
    case Ask::kCard:
      return std::to_string(valid ? between(random, 0, 4) : between(random, 5, 9));
    case Ask::kDigit:
      if (valid) return std::to_string(between(random, 0, 9));
      return std::to_string(between(random, 10, 99));
    case Ask::kTemperature:
      return temperature_word(random, valid);
    case Ask::kText:
      break;
  }
  return "0";
}

// 256 characters read raw; the first is the white space that ended the
// previous answer. Now and then the operator types more than 256: the rest
// stays in the input as the next words.
std::string inventory_text(Random &random) {
  static const std::array<std::string, 3> kLeads{"\n", " ", "\t"};
  std::string text = chance(random, 0.8) ? std::string("\n") : one_of(random, kLeads);
  const std::size_t length = chance(random, 0.05) ? 256 + static_cast<std::size_t>(between(random, 1, 44)) : 256;
  switch (between(random, 0, 2)) {
    case 0: {  // a readable record, over several lines
      static const std::array<std::string, 4> kFields{"NT-3 ", "serial 0042\n", "rev B ", "2004-11-02\n"};
      while (text.size() < length) text += one_of(random, kFields);
      break;
    }
    case 1:  // any byte at all, white space and NUL included
      while (text.size() < length) text += static_cast<char>(between(random, 0, 255));
      break;
    default:  // digits, as a script would send them
      while (text.size() < length) text += chance(random, 0.05) ? '\n' : static_cast<char>('0' + between(random, 0, 9));
      break;
  }
  text.resize(length);
  return text;
}

std::string ending(Random &random) {
  static const std::array<std::string, 8> kEndings{"q\n", "q\n", "quit\n", "", "\n", "\n", "q", "\n\n \n"};
  return one_of(random, kEndings);
}

}  // namespace

bool has_menu(int command) {
  return (command >= 3 && command <= 9) || command == 16 || command == 17;
}

std::vector<Ask> questions(int command, int menu) {
  const bool get = menu == 1;
  const bool set = menu == 2;
  switch (command) {
    case 1: case 2: case 12:
      return {Ask::kCard};
    case 3: case 4: case 5:
      if (get) return {Ask::kCard};
      if (set) return {Ask::kCard, Ask::kDigit};
      return {};
    case 6: case 7:
      if (get) return {Ask::kDigit};
      if (set) return {Ask::kTemperature, Ask::kDigit};
      return {};
    case 8:
      if (set) return {Ask::kText};
      return {};
    case 9:
      if (get) return {Ask::kCard};
      if (set) return {Ask::kCard, Ask::kText};
      return {};
    case 16: case 17:
      if (set) return {Ask::kDigit};
      return {};
    case 19: case 20: case 21:
      return {Ask::kDigit, Ask::kDigit};
    case 22: case 23: case 24: case 25:
      return {Ask::kDigit};
    default:
      return {};
  }
}

int decoded_value(std::string_view word, int width) {
  int n = 0;
  for (int i = 0; i < width && static_cast<std::size_t>(i) < word.size() && is_digit(word[i]); ++i) {
    n = n * 10 + (word[i] - '0');
  }
  return n;
}

Dialogue generate_dialogue(Random &random) {
  Dialogue d;
  if (chance(random, 0.03)) {
    static const std::array<std::string, 3> kNothing{"", "\n", "  \n\t\n"};
    d.input = one_of(random, kNothing);
    return d;
  }
  const int count = between(random, 1, 20);
  const bool cut_last = chance(random, 0.35);
  for (int i = 0; i < count; ++i) {
    Segment s;
    s.begin = d.input.size();
    const bool last = i == count - 1;
    const std::string word = last && cut_last ? dialogue_command_word(random) : command_word(random);
    d.input += word;
    s.quits = word[0] == 'q';
    s.command = s.quits ? -1 : shell_command(word);

    // The answers, each with the white space before it (the inventory text
    // brings its own).
    std::vector<std::string> pieces;
    std::vector<Ask> asks;
    if (s.command >= 0) {
      int menu = 0;
      if (has_menu(s.command)) {
        const std::string choice = answer(random, Ask::kMenu);
        pieces.push_back(separator(random) + choice);
        asks.push_back(Ask::kMenu);
        menu = decoded_value(choice, 1);
      }
      for (const Ask ask : questions(s.command, menu)) {
        pieces.push_back(ask == Ask::kText ? inventory_text(random) : separator(random) + answer(random, ask));
        asks.push_back(ask);
      }
    }
    s.asked = pieces.size();

    if (last && cut_last && s.asked > 0) {
      s.given = static_cast<std::size_t>(between(random, 0, static_cast<int>(s.asked) - 1));
      // A text cut short is the cut most likely to write what was not typed.
      if (asks.back() == Ask::kText && chance(random, 0.5)) s.given = s.asked - 1;
      for (std::size_t k = 0; k < s.given; ++k) d.input += pieces[k];
      const std::string &missing = pieces[s.given];
      if (asks[s.given] == Ask::kText) {
        d.input += missing.substr(0, static_cast<std::size_t>(between(random, 0, 255)));
      } else if (chance(random, 0.5)) {
        d.input += separator(random);  // the answer's line is empty
      }
      d.segments.push_back(s);
      return d;
    }
    s.given = s.asked;
    for (const std::string &piece : pieces) d.input += piece;
    d.segments.push_back(s);
    d.input += last ? ending(random) : separator(random);
  }
  return d;
}

std::vector<std::string> generate_faults(Random &random) {
  static const std::array<std::string, 5> kNodes{"hostbus", "mainbus", "gpio", "i2c", "flash"};
  // Positions a seek may land on instead: the start of the node, a neighbour
  // of the real target, a target of another command.
  static const std::array<std::array<std::uint64_t, 5>, 5> kPositions{{
      {0, 0x1f418000, 0x1f518000, 0x1f4b8000, 0x1f538000},
      {0, 0x1f300000, 0x1f300400, 0x1f010c40, 0x1f202800},
      {0, 0x3b, 0x55, 0xff, 0x100},
      {0, 0x014e0000, 0x00500000, 0x00550000, 0x10000000},
      {0, 0xbf800000, 0xbf880000, 0xc0000000, 0xbf800001},
  }};
  static const std::array<int, 6> kShort{0, 1, 2, 3, 19, 255};
  static const std::array<std::string, 5> kPlain{"missing", "fail-open", "fail-seek", "fail-read", "fail-write"};
  std::vector<std::string> faults;
  const int count = one_of(random, std::array<int, 10>{0, 0, 1, 1, 1, 1, 2, 2, 2, 3});
  for (int i = 0; i < count; ++i) {
    const int node = between(random, 0, 4);
    std::string line = kNodes[static_cast<std::size_t>(node)] + " ";
    char text[96];
    // The nine kinds every node has and the device's own, alike often.
    const int kind = between(random, 0, 9);
    switch (kind) {
      case 0: case 1: case 2: case 3: case 4:
        line += kPlain[static_cast<std::size_t>(kind)];
        break;
      case 5:
        line += "fail-close";
        break;
      case 6: {
        const std::uint64_t position = chance(random, 0.2) ? std::uniform_int_distribution<std::uint64_t>(0, 0xffffffffU)(random)
                                                           : one_of(random, kPositions[static_cast<std::size_t>(node)]);
        std::snprintf(text, sizeof text, "seek-to=0x%llx", static_cast<unsigned long long>(position));
        line += text;
        break;
      }
      case 7:
        line += "short-read=" + std::to_string(one_of(random, kShort));
        break;
      case 8:
        line += "short-write=" + std::to_string(one_of(random, kShort));
        break;
      default:  // the device's own kind
        switch (node) {
          case 0:  // the line cards have no faults of their own: a second write failure
            line += "fail-write";
            break;
          case 1:
            std::snprintf(text, sizeof text, "stuck offset=0x%x bit=%d level=%d", between(random, 0, 0xfffff),
                          between(random, 0, 7), between(random, 0, 1));
            line += text;
            break;
          case 2: {
            static const std::array<int, 8> kLines{0x14, 0x19, 0x1c, 0x3a, 0x3b, 0x3d, 0x4c, 0x57};
            std::snprintf(text, sizeof text, "raw=0x%x line=0x%x", between(random, 0, 255), one_of(random, kLines));
            line += text;
            break;
          }
          case 3:
            line += "no-ack";
            if (chance(random, 0.6)) {
              std::snprintf(text, sizeof text, " device=0x%x", between(random, 0x4e, 0x55));
              line += text;
            }
            break;
          default:
            if (chance(random, 0.5)) {
              line += "erase-fail";
              if (chance(random, 0.5)) line += " block=" + std::to_string(one_of(random, std::array<int, 3>{4, 128, 129}));
            } else {
              line += "program-fail";
              if (chance(random, 0.5)) line += " word=" + std::to_string(one_of(random, std::array<int, 3>{0x20000, 0x400000, 0x400009}));
            }
            break;
        }
        break;
    }
    // The devices' own faults hold for every access and take no at=.
    const bool per_access = kind != 9 || node == 0;
    if (chance(random, 0.5) && per_access) line += " at=" + std::to_string(between(random, 1, 8));
    faults.push_back(line);
  }
  return faults;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Three octal digits always: a digit after the escape stays a character.
          char octal[8];
          std::snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += ch;
        }
        break;
    }
  }
  return out;
}

// Under user-mode emulation, or in the emulated controller card.
bool emulated() {
  return card_socket() != nullptr || std::string_view(MORVIN_EMULATOR).find_first_not_of(' ') != std::string_view::npos;
}

}  // namespace testing_support
