// Standard output that fails: on a full device, closed, or a pipe whose
// reader has gone (with SIGPIPE ignored, so that the write fails rather than
// killing the console). Before it reads any more input the console checks
// that everything it printed was written; when it was not, it reads nothing
// more, runs no further command and ends with status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "card_run.h"
#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::ShelfTest;

enum class Output {
  kFullDevice,        // /dev/full: every write fails with ENOSPC
  kClosed,            // descriptor 1 not open: EBADF
  kReaderGone,        // a pipe with no reader: EPIPE from the first write
  kReaderGoesLater,   // the reader takes the banner and prompt, then goes
};

struct OutputCase {
  const char *name;
  Output output;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
};

// Writes all of text to fd; the pipe holds far more than these inputs.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs program on the shelf with its standard output set up as output and
// input on its standard input. For kReaderGoesLater the input is given only
// after the reader has taken the first prompt and gone.
Outcome run_with_output(const Program &program, Output output, std::string_view input) {
  Outcome result;
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // An ignored signal stays ignored in the program started.
  signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  switch (output) {
    case Output::kFullDevice: posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0); break;
    case Output::kClosed: posix_spawn_file_actions_addclose(&actions, 1); break;
    case Output::kReaderGone:
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
      [[fallthrough]];
    case Output::kReaderGoesLater: posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1); break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  testing_support::Launch command = testing_support::launch(program);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, command.argv[0], &actions, nullptr, command.argv.data(), command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command.argv[0] << ": " << std::strerror(spawned);
    ::close(in_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    return result;
  }
  if (output == Output::kReaderGoesLater) {
    // The console prints the banner and the prompt before its first read.
    const std::string first = std::string(testing_support::kBanner) + std::string(testing_support::kPrompt);
    std::string got;
    char buf[256];
    while (got.size() < first.size()) {
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, first);
  }
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  // A console that has already given up may have gone before its input
  // arrives; then the write fails, which is no fault of the run.
  write_all(in_pipe[1], input);
  ::close(in_pipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

const OutputCase kOutputCases[] = {
    {"FullDevice", Output::kFullDevice},
    {"Closed", Output::kClosed},
    {"PipeReaderGone", Output::kReaderGone},
};

class OutputFailure : public ShelfTest,
                      public ::testing::WithParamInterface<std::tuple<Program, OutputCase>> {};

// The banner and the first prompt cannot be written, so not even the first
// command is read: no node is ever opened.
TEST_P(OutputFailure, NothingIsReadAfterTheBannerIsLost) {
  if (testing_support::card_socket() != nullptr) {
    GTEST_SKIP() << "the program's standard output is set up by this test here; on the emulated card the bridge relays it";
  }
  const auto &[program, c] = GetParam();
  const Outcome o = run_with_output(program, c.output, "13\n04\n2\n1\n1\n30\nq\n");
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(trace(), testing_support::Lines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFailure,
                         ::testing::Combine(::testing::ValuesIn(testing_support::programs()),
                                            ::testing::ValuesIn(kOutputCases)),
                         [](const auto &info) {
                           return std::get<1>(info.param).name +
                                  std::string(std::get<0>(info.param).early ? "_early" : "");
                         });

class OutputLostMidSession : public ShelfTest, public ::testing::WithParamInterface<Program> {};

// The reader goes after the first prompt. Command 13 asks nothing, so it
// runs and prints its readings into the pipe; the check before the next
// read finds them lost, and neither the LED set of 04 nor the dump of 30
// that follow in the input reaches the shelf.
TEST_P(OutputLostMidSession, NoFurtherCommandRuns) {
  if (testing_support::card_socket() != nullptr) {
    GTEST_SKIP() << "the program's standard output is set up by this test here; on the emulated card the bridge relays it";
  }
  const Outcome o = run_with_output(GetParam(), Output::kReaderGoesLater, "13\n04\n2\n1\n1\n30\nq\n");
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1);
  const auto accesses = testing_support::node_accesses(trace());
  ASSERT_EQ(accesses.size(), 3u) << "the three housekeeping inputs, and nothing after them";
  for (const auto &a : accesses) {
    EXPECT_EQ(a.node, "gpio");
    EXPECT_FALSE(a.writes) << a.lines.front();
  }
  EXPECT_EQ(testing_support::unclosed_access(accesses), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputLostMidSession, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
