// card_bridge binds the shelf before it boots the card: a shelf it cannot
// use is refused with the reason shelfsim itself gives, word for word, so
// the user mends it the same way whichever program met it first.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using testing_support::ShelfTest;
using tool_test::ToolRun;
using tool_test::run_host;
using tool_test::shelfsim;

class CardBridgeShelf : public ShelfTest {
 protected:
  void TearDown() override {
    for (const std::string &dir : dirs_) run_host({"rm", "-rf", dir});
  }

  // A factory shelf of its own, the user's alone.
  std::string fresh_shelf() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/bridge-shelf-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return pattern;
    }
    dirs_.push_back(pattern);
    EXPECT_EQ(chmod(pattern.c_str(), 0755), 0);
    EXPECT_EQ(shelfsim({"--state", pattern, "reset"}).status, 0);
    return pattern;
  }

 private:
  std::vector<std::string> dirs_;
};

// No card is booted: the images need not exist.
ToolRun bridge(const std::vector<std::string> &words) {
  std::vector<std::string> command = {CARD_BRIDGE_PATH};
  command.insert(command.end(), words.begin(), words.end());
  return run_host(command);
}

TEST_F(CardBridgeShelf, AShelfItCannotUseIsRefusedWithShelfsimsReason) {
  const struct {
    const char *name;
    void (*spoil)(const std::string &dir);
  } cases[] = {
      {"a directory others can write", [](const std::string &dir) { ASSERT_EQ(chmod(dir.c_str(), 0775), 0); }},
      {"a damaged state file",
       [](const std::string &dir) { ASSERT_EQ(truncate((dir + "/gpio").c_str(), 1), 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_shelf();
    c.spoil(dir);
    const ToolRun show = shelfsim({"--state", dir, "show"});
    ASSERT_EQ(show.status, 1);
    ASSERT_TRUE(show.err.starts_with("shelfsim: ")) << show.err;
    const std::vector<std::string> images = {"--kernel", dir + "/no-vmlinux", "--initrd", dir + "/no-initrd"};
    for (const std::string mode : {"run", "console"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> words = {mode, "--state", dir};
      words.insert(words.end(), images.begin(), images.end());
      if (mode == "run") words.push_back("/bin/true");
      const ToolRun r = bridge(words);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, show.err);
    }
  }
}

// A program or file that cannot be read is named before the card boots
// (the images here do not exist: a boot would fail otherwise).
TEST_F(CardBridgeShelf, AProgramThatCannotBeReadIsNamedBeforeTheCardBoots) {
  const std::string dir = fresh_shelf();
  const ToolRun r = bridge({"run", "--state", dir, "--kernel", dir + "/no-vmlinux", "--initrd", dir + "/no-initrd",
                            dir + "/no-such-program"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "card_bridge: cannot read " + dir + "/no-such-program\n");
}

// --help is an answer, on standard output; a word it does not know is a
// mistake, named on standard error with the usage, before anything boots.
TEST(CardBridgeArguments, HelpIsAnAnswerAndAWrongWordIsNamed) {
  for (const std::vector<std::string> &words : {std::vector<std::string>{"--help"}, {"run", "--help"}}) {
    const ToolRun r = bridge(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: card_bridge console")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const struct {
    std::vector<std::string> words;
    const char *named;
  } wrong[] = {
      {{"console", "--kernel", "k", "--initrd", "i", "--bogus"}, "card_bridge: unknown option --bogus\n"},
      {{"boot", "--kernel", "k", "--initrd", "i"}, "card_bridge: unknown command boot\n"},
      {{"run", "--kernel"}, "card_bridge: a value is missing after --kernel\n"},
  };
  for (const auto &c : wrong) {
    SCOPED_TRACE(c.named);
    const ToolRun r = bridge(c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.named)) << r.err;
    EXPECT_NE(r.err.find("usage: card_bridge"), std::string::npos) << r.err;
  }
}

}  // namespace
