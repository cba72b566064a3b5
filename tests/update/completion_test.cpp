// Bash completion for morvin_update, as the source tree carries it: sourced
// into bash and its function called as bash calls it on a Tab.
#include <string>
#include <vector>

#include "update_support.h"

namespace update_test {
namespace {

using Words = std::vector<std::string>;

// Feeds a script to a bare bash on standard input: it loads the completion file, sets COMP_WORDS
// and COMP_CWORD as bash would, calls the function and prints COMPREPLY one entry a line. Exit
// status 3 means the file could not be sourced, 4 that nothing is registered for morvin_update.
Words complete(const Words &typed) {
  std::string script = "source '" MORVIN_SOURCE_DIR "/update/completion/morvin_update.bash' || exit 3\n"
                       "complete -p morvin_update >/dev/null || exit 4\nCOMP_WORDS=(";
  // The single quotes keep an empty word as a word of its own, so a Tab after a space can be asked
  // for.
  for (const std::string &w : typed) script += " '" + w + "'";
  // The cursor is on the last word: {"morvin_update", "s"} gives COMP_CWORD=1, so typed must hold
  // at least one word.
  script += " )\nCOMP_CWORD=" + std::to_string(typed.size() - 1) +
            "\n_morvin_update\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  testing_support::Command command;
  command.args = {"bash", "--norc", "--noprofile"};
  command.env = {"PATH=/usr/bin:/bin"};
  command.input = script;
  const testing_support::Run r = testing_support::run_command(command);
  EXPECT_EQ(r.status, 0) << r.err;
  Words offered = testing_support::lines(r.out);
  // printf runs its format once even without arguments, so an empty COMPREPLY still prints one
  // blank line.
  if (offered.size() == 1 && offered[0].empty()) offered.clear();
  return offered;
}

TEST(UpdateCompletion, OffersCommandsOptionsAndBanks) {
  struct Case {
    Words typed;
    Words offered;
  };
  for (const Case &c : {Case{{"morvin_update", ""}, {"status", "crc", "install", "verify", "select", "confirm", "--help", "--version"}},
                        Case{{"morvin_update", "s"}, {"status", "select"}},
                        Case{{"morvin_update", "install", "--"}, {"--raw", "--attempts", "--force", "--quiet"}},
                        Case{{"morvin_update", "verify", "x", "--bank", ""}, {"1", "2"}},
                        Case{{"morvin_update", "select", ""}, {"1", "2"}},
                        Case{{"morvin_update", "select", "1", "--i"}, {"--image"}},
                        Case{{"morvin_update", "status", ""}, {"--json"}}}) {
    EXPECT_EQ(complete(c.typed), c.offered) << ::testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace update_test
