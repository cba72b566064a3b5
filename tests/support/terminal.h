// Test support: a program on a pseudo-terminal of the test's own, as on an
// operator's terminal. The terminal is the program's standard input, output
// and error and its controlling terminal, so a Ctrl-C typed reaches it as
// SIGINT. Echo is off, so the screen holds what the program wrote, each
// line end as the terminal turns it out ("\r\n").
#ifndef TESTS_TERMINAL_H
#define TESTS_TERMINAL_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shelf_test.h"

namespace testing_support {

class Terminal {
 public:
  // args[0] is looked up on PATH; env is the whole environment.
  Terminal(std::vector<std::string> args, std::vector<std::string> env);
  // A console program on the shelf.
  explicit Terminal(const Program &program);
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Reads the screen until it holds text after position from: where the
  // text starts, or npos when the program's side closed first or the
  // deadline, far beyond any run, passed.
  std::size_t wait_for(std::string_view text, std::size_t from = 0,
                       std::chrono::seconds limit = std::chrono::seconds(120));
  // Whether the text shows after position from (wait_for found it).
  bool shows(std::string_view text, std::size_t from = 0) { return wait_for(text, from) != std::string::npos; }
  // Reads whatever comes within the time given.
  void drain(std::chrono::milliseconds time);
  void type(std::string_view keys);
  // The exit status once the program has ended (what it wrote until then
  // read), or 128 + the signal.
  int status();
  const std::string &screen() const { return screen_; }
  // The screen with the terminal's line ends back as the program wrote them.
  std::string text() const;

 private:
  explicit Terminal(Launch command) : Terminal(std::move(command.args), std::move(command.env)) {}
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

}  // namespace testing_support

#endif
