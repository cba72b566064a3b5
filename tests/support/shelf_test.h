// Test support: a fresh simulated shelf for every test, its trace and its
// faults, and the console programs run as processes on it.
#ifndef TESTS_SHELF_TEST_H
#define TESTS_SHELF_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program_start.h"
#include "shelfsim.h"

namespace testing_support {

// The shelf state directory of this test process.
const std::string &state_dir();

// Every test starts on a factory-fresh shelf with an empty trace.
class ShelfTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static shelfsim::Shelf &shelf() { return shelfsim::shelf(); }
  static shelfsim::Models &models() { return shelfsim::models(); }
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
//
// On the host, MORVIN_TEST_WRAPPER in the environment names a command (words
// separated by blanks) that is put in front of the program, for example
//   valgrind --error-exitcode=99 --leak-check=full -q
// A run that ends with kMemoryCheckerStatus fails the test: the wrapper or
// the program's own sanitizer runtime found a memory error.
Run run(const Program &program, std::string_view input,
        std::chrono::seconds limit = std::chrono::seconds(120));
inline constexpr int kMemoryCheckerStatus = 99;

// A process of this machine run to its end: its standard input fed from
// input (then closed), its standard output and error collected together so
// that no pipe fills up.
struct Command {
  std::vector<std::string> args;  // the command line; args[0] is looked up on PATH
  std::vector<std::string> env;   // the whole environment
  std::string_view input;
  bool close_stdin = false;  // starts it with no standard input at all
  std::string stdout_to;     // a file (created or emptied) for standard output instead of a pipe
  // Killed when it has not ended by then, with timed_out set.
  std::chrono::seconds limit = std::chrono::seconds(120);
};
Run run_command(const Command &command);

// This process's environment for a program on the test's shelf:
// SHELFSIM_STATE and TMPDIR name state_dir(), and every variable that begins with
// one of dropped is left out (as is SHELFSIM_STATE's earlier value).
std::vector<std::string> shelf_environment(std::initializer_list<std::string_view> dropped);

// argv or envp for posix_spawn: pointers into words, then a null pointer.
using shelfsim::pointers_to;

// The command line and environment that start program on the shelf, for a
// test that sets up the program's descriptors itself (posix_spawnp with
// argv[0], argv and envp). argv and envp point into args and env.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char *> argv;
  std::vector<char *> envp;
};
Launch launch(const Program &program);

// What f wrote on the two streams it is handed (standard output and error
// of a tool's command, say), and its status.
Run with_streams(const std::function<int(std::FILE *out, std::FILE *err)> &f);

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

// ---- Node accesses in the trace ----------------------------------------------
// One open-seek-transfer-close cycle of a node as the trace shows it: the
// lines from its open up to the next open, so the device's events, the
// waits and a controller reset that follow it belong to it.
struct NodeAccess {
  std::string node;
  bool opened = false;  // the open succeeded
  bool closed = false;
  bool writes = false;  // its transfer is a write
  bool resets = false;  // the controller restarted during it
  std::vector<std::string> lines;
  // The same cycle without results, bytes and device events: which node,
  // mode, offset and length, and the waits.
  std::vector<std::string> shape;
};
std::vector<NodeAccess> node_accesses(const std::vector<std::string> &trace);
// An empty text when every access that opened its node closed it again (or
// went down with the controller); else which one did not.
std::string unclosed_access(const std::vector<NodeAccess> &accesses);

// ---- Faults armed at one access ------------------------------------------------
// Each step of an access made to fail in turn: the node missing, the open,
// the seek, the transfer or the close failing, or a transfer that moves
// nothing.
enum class StepFault { kMissing, kFailOpen, kFailSeek, kFailTransfer, kFailClose, kShortTransfer };
inline constexpr StepFault kStepFaults[] = {StepFault::kMissing,      StepFault::kFailOpen,
                                            StepFault::kFailSeek,     StepFault::kFailTransfer,
                                            StepFault::kFailClose,    StepFault::kShortTransfer};
// The fault line that arms it at access number `access` (from 1) of node,
// e.g. "gpio fail-write at=2".
std::string fault_line(std::string_view node, StepFault fault, bool write, int access);

// What the access layers make of a fault. A failing open, seek or transfer
// reaches the caller everywhere; a failing close only on the host-bus and
// I2C reads, which return the close's result; a short transfer nowhere.
bool fault_detected(std::string_view node, StepFault fault, bool write);
// What the access layer prints for it: the host bus through perror on
// standard error, the flash node on standard output, the others nothing.
struct LayerReport {
  std::string out;
  std::string err;
};
LayerReport layer_report(std::string_view node, StepFault fault, bool write);

// ---- Trace lines --------------------------------------------------------------
using Lines = std::vector<std::string>;
// 0x1f438000, as the trace writes addresses.
std::string hex(std::uint32_t value);
// The trace lines of one host-bus access that reads or writes one byte.
Lines hostbus_read_trace(std::uint32_t address, std::uint8_t byte);
Lines hostbus_write_trace(std::uint32_t address, std::uint8_t byte);
// a followed by b.
Lines operator+(Lines a, const Lines &b);
// Bytes as the trace writes them: "00 1f 80".
std::string bytes_text(std::span<const std::uint8_t> bytes);

}  // namespace testing_support

#endif
