// Test support: a fresh simulated shelf for every test, its trace and its
// faults, and the console programs run as processes on it.
#ifndef TESTS_SHELF_TEST_H
#define TESTS_SHELF_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sim.h"

namespace testing_support {

// The shelf state directory of this test process.
const std::string &state_dir();

// Every test starts on a factory-fresh shelf with an empty trace.
class ShelfTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static shelfsim::Shelf &shelf() { return shelfsim::shelf(); }
  // Replaces the armed faults (and restarts the access counts).
  static void arm(std::initializer_list<std::string_view> faults);
  static void arm(const std::vector<std::string> &faults);
  static void clear_trace() { shelf().trace().clear(); }
  // The whole trace, a line per event.
  static std::vector<std::string> trace();
  // The trace lines about one node: its accesses and its device's events.
  static std::vector<std::string> trace_of(std::string_view node);
  // Trace lines that start with prefix.
  static std::vector<std::string> trace_starting(std::string_view prefix);
};

// A console program to run on the shelf.
struct Program {
  std::string name;  // "morvin_test" or "morvin_test_early"
  std::string path;
  bool early = false;
};
const std::vector<Program> &programs();
const Program &main_program();
const Program &early_program();

struct Run {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or 128 + signal
  bool timed_out = false;
};

// Runs program on the shelf with input on its standard input (closed after
// it) and collects its output.
Run run(const Program &program, std::string_view input,
        std::chrono::seconds limit = std::chrono::seconds(120));

// Lines of text (without their line ends).
std::vector<std::string> lines(std::string_view text);

// The console's fixed texts.
inline constexpr std::string_view kBanner = "Welcome to morvin test program for R3.1\n";
inline constexpr std::string_view kPrompt = "\nMorvin>";
inline constexpr std::string_view kInvalidCommand = "Invalid command,enter <h> to get help\n";
std::string help_list();
// The output of a session: the banner, then for each word read by the shell
// the prompt, the "\n" printed after the word and what followed it; then the
// last prompt, and its "\n" when the session ends with q rather than with
// the end of the input.
std::string session(std::initializer_list<std::string_view> outputs, bool quit = true);

}  // namespace testing_support

#endif
