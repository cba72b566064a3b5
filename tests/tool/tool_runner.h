// The shelfsim tool run as a process on the test's shelf, as a user runs it.
#ifndef TESTS_TOOL_RUNNER_H
#define TESTS_TOOL_RUNNER_H

#include <map>
#include <string>
#include <vector>

#include "shelf_test.h"

namespace tool_test {

// What a run of the tool printed and its exit status (or 128 + signal).
using ToolRun = testing_support::Run;

struct ToolOptions {
  std::string input;       // standard input
  std::string stdout_to;   // a file for standard output instead of a pipe (e.g. /dev/full)
  bool close_stdin = false;
  std::vector<std::string> env;  // NAME=VALUE added to the environment
};

// shelfsim ARGS... with SHELFSIM_STATE set to the test's state directory.
ToolRun shelfsim(const std::vector<std::string> &args, const ToolOptions &options = {});

// A program of the development machine (bash, cmake, script), found on PATH,
// run the same way.
ToolRun run_host(std::vector<std::string> words, const ToolOptions &options = {});

// The command that starts shelfsim here: the emulator of a cross build, then
// the program.
std::vector<std::string> shelfsim_command();

// Every state file of the shelf by name, for "nothing changed" checks (the
// trace is left out: reading the shelf from the tool writes nothing to it,
// and a check that it stays empty says so on its own).
std::map<std::string, std::string> state_files();

// The lines of a text.
std::vector<std::string> lines(const std::string &text);

}  // namespace tool_test

#endif
