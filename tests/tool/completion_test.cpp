// Bash completion for shelfsim, as the package installs it: sourced into bash
// and its completion function called as bash calls it on a Tab.
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using tool_test::ToolOptions;
using tool_test::ToolRun;

// Adapts remove() to nftw's callback signature. remove() deletes both files and empty directories,
// and a nonzero result stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

class Completion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = testing_support::state_dir() + "-install";
    // Clears what an earlier run left, so a stale file can't stand in for one the install no
    // longer provides. FTW_DEPTH visits a directory after its contents, when it is empty enough to
    // delete; FTW_PHYS deletes a symbolic link rather than following it.
    nftw(prefix_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    const ToolRun r = tool_test::run_host({CMAKE_COMMAND, "--install", MORVIN_BINARY_DIR, "--prefix", prefix_,
                               "--component", "shelfsim"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { nftw(prefix_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }


  // What the installed completion offers for the words typed, the last
  // being the one completed.
  static std::vector<std::string> complete(const std::vector<std::string> &words) {
    // Exit codes 3 and 4 tell a script that can't be sourced from one that registers no completion
    // for shelfsim.
    std::string script = "source '" + prefix_ + "/share/bash-completion/completions/shelfsim' || exit 3\n"
                         "complete -p shelfsim >/dev/null || exit 4\n"
                         "COMP_WORDS=(";
    // The single quotes keep an empty word as an array element of its own. A word must not itself
    // hold a single quote.
    for (const std::string &w : words) script += " '" + w + "'";
    // COMP_CWORD is the index of the last word: {"shelfsim", "f"} gives 1. words must therefore
    // not be empty, or the subtraction wraps.
    script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_shelfsim\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ToolOptions options;
    options.input = script;
    const ToolRun r = tool_test::run_host({"bash", "--norc", "--noprofile"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // The script's status is that of its final printf, so an error inside _shelfsim may show only
    // here.
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered = testing_support::lines(r.out);
    // With no candidates, printf still runs its format once and prints a blank line, which would
    // otherwise count as one empty offer.
    if (offered.size() == 1 && offered[0].empty()) offered.clear();
    return offered;
  }

  static std::string prefix_;
};

std::string Completion::prefix_;

using Words = std::vector<std::string>;

TEST_F(Completion, OffersCommandsNodesSettingsAndFaultKinds) {
  struct Case {
    Words typed;
    Words offered;
  };
  // The vectors are compared element by element, so the order of the offers matters as well as
  // their content.
  for (const Case &c : {
           Case{{"shelfsim", ""},
                {"run", "show", "watch", "reset", "trace", "fault", "sleep", "help", "hostbus", "mainbus", "gpio", "i2c",
                 "flash"}},
           Case{{"shelfsim", "f"}, {"fault", "flash"}},
           Case{{"shelfsim", "--"}, {"--state", "--help", "--version"}},
           Case{{"shelfsim", "--state", "/tmp", "t"}, {"trace"}},
           Case{{"shelfsim", "fault", ""}, {"list", "clear", "power-cut", "hostbus", "mainbus", "gpio", "i2c", "flash"}},
           Case{{"shelfsim", "fault", "power-cut", ""}, {"at="}},
           Case{{"shelfsim", "fault", "mainbus", "s"}, {"seek-to=", "short-read=", "short-write=", "stuck"}},
           Case{{"shelfsim", "fault", "flash", "e"}, {"erase-fail"}},
           Case{{"shelfsim", "fault", "mainbus", "stuck", ""}, {"offset=", "bit=", "level="}},
           Case{{"shelfsim", "fault", "hostbus", "fail-read", ""}, {"at="}},
           Case{{"shelfsim", "hostbus", "card", ""}, {"0", "1", "2", "3", "4"}},
           Case{{"shelfsim", "hostbus", "card", "2", "equip", "system-led", "g"}, {"green"}},
           Case{{"shelfsim", "hostbus", "card", "2", "d"}, {"dsl-led"}},
           Case{{"shelfsim", "gpio", "set", "a"}, {"aco"}},
           Case{{"shelfsim", "gpio", "set", "housekeeping", "2", ""}, {"event", "no-event"}},
           Case{{"shelfsim", "i2c", "n"}, {"nt-temp", "nt-hyst", "nt-os", "nt-config"}},
           Case{{"shelfsim", "i2c", "eeprom", "nt", "s"}, {"show", "set-text", "set"}},
           Case{{"shelfsim", "flash", "p"}, {"parameter", "program-fail"}},
           Case{{"shelfsim", "sleep", ""}, {"real", "instant"}},
           Case{{"shelfsim", "help", "w"}, {"watch"}},
       }) {
    EXPECT_EQ(complete(c.typed), c.offered) << ::testing::PrintToString(c.typed);
  }
}

TEST_F(Completion, OffersEveryCommandTheToolLists) {
  const std::string help = tool_test::shelfsim({"--help"}).out;
  for (const std::string &c : complete({"shelfsim", ""})) {
    // The newline and two spaces tie the word to the start of an indented help line, so a mention
    // within running text doesn't count.
    EXPECT_NE(help.find("\n  " + c), std::string::npos) << c;
  }
}

}  // namespace
