// card_bridge binds the shelf before it boots the card: a shelf it cannot
// use is refused with the reason shelfsim itself gives, word for word, so
// the user mends it the same way whichever program met it first.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// ---- the boot loader: what the flash region the boot parameter selects holds ----

std::uint32_t crc32(const std::string &bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (const char ch : bytes) {
    crc ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xedb88320U ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A card image as card/pack-image lays it out; crc_delta spoils its CRC-32.
std::string card_image(const std::string &kernel, const std::string &initrd, std::uint32_t crc_delta = 0) {
  return "MCI1" + be32(static_cast<std::uint32_t>(kernel.size())) + be32(static_cast<std::uint32_t>(initrd.size())) +
         be32(crc32(kernel + initrd) + crc_delta) + kernel + initrd;
}

std::string write_file(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// A region with no whole card image: one line from the boot loader, and
// the card stays off (status 3) without an emulator started (none would
// run here: --qemu names a program that fails).
TEST_F(CardBridgeShelf, ARegionWithNoWholeCardImageLeavesTheCardOffWithOneLine) {
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> shelfsim_steps;  // after a factory reset
    std::string image;                                      // loaded at bank 1's start when not empty
    std::string found;
  } cases[] = {
      {"the factory's placeholder in bank 1", {}, "", "bank 1: no card image there"},
      {"bank 2 selected, erased", {{"flash", "parameter", "2"}}, "", "bank 2: erased throughout"},
      {"the whole area selected, the placeholder", {{"flash", "parameter", "0"}}, "",
       "the whole image area: no card image there"},
      {"a card image whose CRC-32 does not match", {}, card_image("kernel", "initramfs", 1),
       "bank 1: a broken card image (CRC-32 0x" },
      {"a card image header whose lengths pass the flash's end", {}, "MCI1" + be32(0x01000000) + be32(16) + be32(0),
       "bank 1: a card image header with lengths that do not fit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_shelf();
    for (std::vector<std::string> step : c.shelfsim_steps) {
      step.insert(step.begin(), {"--state", dir});
      ASSERT_EQ(shelfsim(step).status, 0);
    }
    if (!c.image.empty()) {
      ASSERT_EQ(shelfsim({"--state", dir, "flash", "load", write_file(dir + "/image", c.image), "0x80000"}).status, 0);
    }
    const ToolRun r = bridge({"run", "--state", dir, "--qemu", "false", "/bin/true"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("boot loader: no bootable image in " + std::string(c.found))) << r.err;
    EXPECT_TRUE(r.err.ends_with("; the card stays off\n")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// The factory's step: a flash with no card image gets the given one in bank
// 1, selected; a rebuilt image replaces it while the selected region still
// holds exactly that one; an image installed otherwise stays.
TEST_F(CardBridgeShelf, TheFactoryProgramsBank1OnlyWhileTheFlashHoldsNoImageButItsOwn) {
  const std::string dir = fresh_shelf();
  const std::string built = write_file(dir + "/built.img", card_image(std::string(70000, 'k'), "first"));
  const std::string rebuilt = write_file(dir + "/rebuilt.img", card_image(std::string(70000, 'k'), "second"));
  const std::string installed = write_file(dir + "/installed.img", card_image("installed", "image"));
  // Their initramfs is no gzip stream: the boot after the step fails, and
  // says so, before an emulator starts.
  auto boot_with = [&](const std::string &factory) {
    return bridge({"run", "--state", dir, "--factory", factory, "--qemu", "false", "/bin/true"});
  };
  auto boots = [&](const std::string &image) {
    return shelfsim({"--state", dir, "flash", "boot", image}).out;
  };
  ToolRun r = boot_with(built);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("factory: card image " + built + " (70021 bytes, CRC-32 0x")) << r.err;
  EXPECT_NE(r.err.find(") programmed into bank 1, bank 1 selected\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("card_bridge: cannot unpack the card image of bank 1"), std::string::npos) << r.err;
  EXPECT_NE(boots(built).find(built + ": whole in bank 1"), std::string::npos) << boots(built);

  r = boot_with(rebuilt);
  EXPECT_TRUE(r.err.starts_with("factory: card image " + rebuilt)) << r.err;
  EXPECT_NE(boots(rebuilt).find(rebuilt + ": whole in bank 1"), std::string::npos) << boots(rebuilt);

  // Another image in bank 2, selected: the factory leaves it.
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "load", installed, "0x880000"}).status, 0);
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "parameter", "2"}).status, 0);
  r = boot_with(built);
  EXPECT_EQ(r.err.find("factory:"), std::string::npos) << r.err;
  EXPECT_NE(boots(installed).find(installed + ": whole in bank 2"), std::string::npos) << boots(installed);

  // Not a card image: refused before anything is programmed.
  r = boot_with(dir + "/rebuilt.img.missing");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "card_bridge: " + dir + "/rebuilt.img.missing is not a card image (scripts/system build makes one)\n");
}

// A program that restarts the controller while its output is on the line
// leaves an output frame cut short there. What the old card wrote whole,
// before the reset call and after it until the machine went down, is output
// as any other; the card that comes back (known from its mailbox) runs the
// console again, and what it writes arrives whole: the cut frame is dropped,
// never taken as the head of the next. The emulator's stand-in plays both
// cards.
TEST_F(CardBridgeShelf, AFrameCutByARestartIsDroppedAndTheOutputAfterItArrivesWhole) {
  const std::string dir = fresh_shelf();
  ASSERT_EQ(shelfsim({"--state", dir, "trace", "clear"}).status, 0);
  const ToolRun r = bridge({"console", "--state", dir, "--kernel", "/dev/null", "--initrd", "/dev/null", "--qemu",
                            CARD_QEMU_STAND_IN_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "before the restart\nas it went down\nafter the restart\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shelfsim({"--state", dir, "trace"}).out,
            "open mainbus O_RDWR\n"
            "lseek mainbus 0x1f010c40 -> 0x1f010c40\n"
            "write mainbus @0x1f010c40 4 [00*4] -> 4\n"
            "reset controller\n");
  // The card is off again, and the front panel says so.
  EXPECT_NE(shelfsim({"--state", dir, "show"}).out.find("\n| CPU    off | |"), std::string::npos);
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
