// The shelfsim tool's command line: one parser for every argument that any
// command takes, so that numbers have the same forms everywhere and each is
// range-checked before the shelf is touched.
//
// Numbers are decimal or hexadecimal with 0x (shelfsim::parse_number, the
// form the fault list uses too): no sign, no blanks, nothing after the
// digits; a value that does not fit 64 bits is out of range, never wrapped.
// Temperatures are degrees Celsius in steps of 0.5 ("45", "45.5", "-0.5").
//
// The first mistake is kept: it names the bad argument and what was
// expected, and every later call gives a neutral value, so that a command
// reads all its arguments and then, before it changes anything, asks
// whether they were good (ok(), end()). fail() reports the mistake with
// status 2; failure() reports a command that was understood but could not
// be carried out (a file that cannot be read), status 1.
#ifndef SHELFSIM_TOOL_CLI_H
#define SHELFSIM_TOOL_CLI_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shelfsim::cli {

// How a range is written in a message: bytes, addresses and offsets in hex,
// counts and levels in decimal.
enum class Radix : std::uint8_t { kDecimal, kHex };

struct Range {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  Radix radix = Radix::kDecimal;
};

inline constexpr Range kByte{0, 0xff, Radix::kHex};
inline constexpr Range kWord16{0, 0xffff, Radix::kHex};
inline constexpr Range kWord32{0, 0xffffffff, Radix::kHex};

// The number in text, or nothing when it is not one of the forms above or
// does not fit 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Degrees Celsius in steps of 0.5, as half degrees.
std::optional<std::int64_t> parse_half_degrees(std::string_view text);
// "a number from 0x0 to 0xff" / "a number from 1 to 3".
std::string describe(const Range &range);
// Half degrees as degrees: 83 -> "41.5", -1 -> "-0.5".
std::string degrees(std::int64_t half_degrees);
// "a, b or c"
std::string alternatives(std::initializer_list<std::string_view> choices);
std::string alternatives(std::span<const std::string_view> choices);
// 'text', control characters as \xHH.
std::string quoted(std::string_view text);

// Whether "--help" or "-h" is among the words.
bool asks_for_help(std::span<const std::string_view> words);

// FILE or, for "-", standard input: at most limit + 1 bytes of it, so that a
// caller sees a file too large. False with a message in error.
bool read_input(std::string_view path, std::size_t limit, std::vector<std::uint8_t> &data, std::string &error);
// Bytes to FILE or, for "-", standard output. False with a message in error.
bool write_output(std::string_view path, std::span<const std::uint8_t> bytes, std::string &error);
// How a file is named in messages: "-" as standard input or output.
std::string input_name(std::string_view path);

// The arguments of one command, taken from the front.
class Args {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // command names the command in messages ("shelfsim hostbus: ..."); topic
  // is what "Try 'shelfsim help TOPIC'" names (the command when empty).
  Args(std::string command, std::span<const std::string_view> words, std::FILE *err, std::string topic = {});

  // The command as messages name it: "flash", then "flash read" once the
  // sub-command is known.
  const std::string &command() const { return command_; }
  void enter(std::string_view sub_command) { command_ += " " + std::string(sub_command); }

  bool ok() const { return error_.empty(); }
  bool empty() const { return next_ == words_.size(); }
  std::string_view peek() const { return empty() ? std::string_view{} : words_[next_]; }
  std::span<const std::string_view> rest() const { return words_.subspan(next_); }
  // Takes every word left.
  void skip_rest() { next_ = words_.size(); }

  // Takes the next word when it is w.
  bool take(std::string_view w);
  // The next word, which must be there; what names it in the message when
  // it is missing ("FILE", "SETTING").
  std::string_view word(std::string_view what);
  // The next word, one of choices: its index, or kNone.
  std::size_t choice(std::string_view what, std::initializer_list<std::string_view> choices);
  std::size_t choice(std::string_view what, std::span<const std::string_view> choices);
  // The next word as a number within range.
  std::uint64_t number(std::string_view what, const Range &range);
  // The next word as a temperature in half degrees within min..max.
  std::int64_t half_degrees(std::string_view what, std::int64_t min, std::int64_t max);
  // No words may be left; true when every argument was good.
  bool end();

  // Mistakes found by the command itself.
  void refuse(std::string_view message);
  void bad_value(std::string_view what, std::string_view text, std::string_view expected);

  // Reports the mistake on the error stream; returns 2.
  int fail() const;
  // Reports a failure; returns 1.
  int failure(std::string_view message) const;

 private:
  std::string command_;
  std::string topic_;
  std::span<const std::string_view> words_;
  std::size_t next_ = 0;
  std::FILE *err_;
  std::string error_;
};

// A number checked against a range outside an Args (a KEY=VALUE option).
std::optional<std::uint64_t> in_range(std::string_view text, const Range &range);

}  // namespace shelfsim::cli

#endif
