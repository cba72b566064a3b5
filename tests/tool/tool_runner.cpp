/*
 * Runs programs as child processes on the test's shelf and takes snapshots of its state directory.
 * shelfsim() puts the tool's start command before the arguments and hands over to run_host(),
 * which sets up environment, input and output for both kinds of program. Tests compare two
 * state_files() results to see whether a command changed anything.
 */
#include "tool_runner.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace tool_test {

std::vector<std::string> shelfsim_command() {
  std::vector<std::string> words = shelfsim::split_words(MORVIN_EMULATOR);
  words.emplace_back(SHELFSIM_PATH);
  return words;
}

ToolRun shelfsim(const std::vector<std::string> &args, const ToolOptions &options) {
  std::vector<std::string> words = shelfsim_command();
  words.insert(words.end(), args.begin(), args.end());
  return run_host(words, options);
}

ToolRun run_host(std::vector<std::string> words, const ToolOptions &options) {
  testing_support::Command command;
  command.args = std::move(words);
  // Of the variables that change what the tool does, only the test's shelf
  // and what the test adds reach it.
  command.env = testing_support::shelf_environment({"SHELFSIM_", "LD_PRELOAD=", "QEMU_SET_ENV=", "NO_COLOR="});
  command.env.insert(command.env.end(), options.env.begin(), options.env.end());
  command.input = options.input;
  command.close_stdin = options.close_stdin;
  command.stdout_to = options.stdout_to;
  ToolRun result = testing_support::run_command(command);
  // Reported here as a test failure, so callers need no timeout check; they still get the result.
  if (result.timed_out) ADD_FAILURE() << "did not finish: " << ::testing::PrintToString(command.args);
  return result;
}

std::map<std::string, std::string> state_files() {
  std::map<std::string, std::string> files;
  const std::string &dir = testing_support::state_dir();
  DIR *d = opendir(dir.c_str());
  // A directory that can't be opened gives the same empty map as one without files.
  if (d == nullptr) return files;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "trace") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(d);
  return files;
}

std::vector<std::string> lines(const std::string &text) { return testing_support::lines(text); }

}  // namespace tool_test
