// `shelfsim run` waits for its program and ends as it ended: a program that
// the controller's restart took down is named on standard error with its
// status, and the program never outlives the run, however the run is ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::kBanner;
using testing_support::kPrompt;

class ProgramRun : public testing_support::ShelfTest {};

TEST_F(ProgramRun, ARestartOfTheControllerIsNamedWithTheProgramsStatus) {
  const std::string dir = fresh_dir("restart");
  const std::string program = testing_support::main_program().path;
  // The console goes down with the controller: 10 is never read.
  const Proc restarted = console(dir, "29\n10\nq\n");
  EXPECT_EQ(restarted.status, 0);
  EXPECT_EQ(restarted.out, std::string(kBanner) + std::string(kPrompt) + "\nFunction 29 go\nMIPS Reset test...\n");
  EXPECT_EQ(restarted.err, "shelfsim run: the controller restarted and " + program + " ended with it, status 0\n");

  // A program that ends by itself, after the restart of an earlier one, is
  // not named.
  const Proc quit = console(dir, "10\nq\n");
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.err, "");
  EXPECT_NE(quit.out.find("Nt card version"), std::string::npos);

}

// Ends `shelfsim run` of a console waiting at its prompt with a signal: the
// run ends by that signal, and the console with it (its output reaches its
// end only when every process that holds it has gone).
TEST_F(ProgramRun, TheProgramEndsWithTheRun) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    const std::string dir = fresh_dir("signalled");
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::vector<std::string> words = emulator_words();
    for (const std::string &w : {std::string(SHELFSIM_TOOL_PATH), std::string("--state"), dir, std::string("run"),
                                 testing_support::main_program().path}) {
      words.push_back(w);
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t tool = fork();
    if (tool == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string seen;
    char buf[256];
    while (seen.find(kPrompt) == std::string::npos) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the console ended before its prompt: " << seen;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(kill(tool, signal_number), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(tool, &wstatus, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << wstatus;
    // The console's input stays open: only its end closes its output.
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    close(in[1]);
  }
}

}  // namespace
