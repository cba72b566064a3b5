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
#include <iterator>
#include <string>
#include <vector>

#include "FW_boot_api.h"
#include "protocol.h"
#include "shelf_test.h"
#include "terminal.h"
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

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A gzip stream of nothing: an initramfs that unpacks, to no bytes.
const std::string kEmptyGzip("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20);

constexpr const char *kBank1 = "0x80000";
constexpr const char *kBank2 = "0x880000";

// The parameter block's four words, as the flash holds them after an erase
// and one record.
void set_boot_words(const std::string &dir, const std::vector<std::uint16_t> &words) {
  std::string bytes;
  for (const std::uint16_t w : words) bytes += {static_cast<char>(w >> 8), static_cast<char>(w)};
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "erase", "0x40000"}).status, 0);
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "load", write_file(dir + "/words", bytes), "0x40000"}).status, 0);
}

std::string boot_words(const std::string &dir) {
  return shelfsim({"--state", dir, "flash", "read", "0x40000", "4"}).out;
}

void load_image(const std::string &dir, const char *at, const std::string &image) {
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "load", write_file(dir + "/image", image), at}).status, 0);
}

// The console session on the emulator's stand-in, playing a card that dies
// as CARD_STAND_IN says; from the flash unless kernel is given.
ToolRun stand_in_console(const std::string &dir, const char *play, bool from_flash = true,
                         const std::vector<std::string> &env = {}) {
  std::vector<std::string> command = {CARD_BRIDGE_PATH, "console", "--state", dir, "--log", dir + "/card.log",
                                      "--qemu", CARD_QEMU_STAND_IN_PATH};
  if (!from_flash) command.insert(command.end(), {"--kernel", "/dev/null", "--initrd", "/dev/null"});
  tool_test::ToolOptions options;
  options.env = env;
  options.env.push_back(std::string("CARD_STAND_IN=") + play);
  return run_host(command, options);
}

const std::string kPanicLine =
    "its kernel panicked; the kernel's last line: "
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100";

// A region with no whole card image, and none in the other bank either:
// one line from the boot loader naming both, and the card stays off
// (status 3) without an emulator started (none would run here: --qemu
// names a program that fails).
TEST_F(CardBridgeShelf, NoRegionWithAWholeCardImageLeavesTheCardOffWithOneLine) {
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> shelfsim_steps;  // after a factory reset
    std::string image;                                      // loaded at bank 1's start when not empty
    std::string found;
  } cases[] = {
      {"the factory's placeholder in bank 1", {}, "", "bank 1 (no card image there) nor in bank 2 (erased throughout)"},
      {"bank 2 selected, erased", {{"flash", "parameter", "2"}}, "",
       "bank 2 (erased throughout) nor in bank 1 (no card image there)"},
      {"the whole area selected, the placeholder", {{"flash", "parameter", "0"}}, "",
       "the whole image area (no card image there) nor in bank 2 (erased throughout)"},
      {"a card image whose CRC-32 does not match", {}, card_image("kernel", "initramfs of 20 bytes", 1),
       "bank 1 (a broken card image (its CRC-32 differs from its header's)) nor in bank 2" },
      {"a card image header whose lengths pass the flash's end", {}, "MCI1" + be32(0x01000000) + be32(16) + be32(0),
       "bank 1 (a card image header with lengths that do not fit) nor in bank 2"},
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
  // Their initramfs is no gzip stream (its last word, the size a gzip
  // trailer gives, is small): the boot after the step fails, and says so,
  // before an emulator starts.
  const std::string not_gzip(16, '\0');
  const std::string built = write_file(dir + "/built.img", card_image(std::string(70000, 'k'), "first" + not_gzip));
  const std::string rebuilt = write_file(dir + "/rebuilt.img", card_image(std::string(70000, 'k'), "second" + not_gzip));
  const std::string installed = write_file(dir + "/installed.img", card_image("installed", "image" + not_gzip));
  auto boot_with = [&](const std::string &factory) {
    return bridge({"run", "--state", dir, "--factory", factory, "--qemu", "false", "/bin/true"});
  };
  auto boots = [&](const std::string &image) {
    return shelfsim({"--state", dir, "flash", "boot", image}).out;
  };
  ToolRun r = boot_with(built);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("factory: card image " + built + " (70037 bytes, payload CRC-32 0x")) << r.err;
  EXPECT_NE(r.err.find(") programmed into bank 1, bank 1 selected\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("card_bridge: cannot unpack the card image of bank 1"), std::string::npos) << r.err;
  EXPECT_NE(boots(built).find(built + ": whole in bank 1"), std::string::npos) << boots(built);
  // Selected confirmed: the factory's image is the one known to boot.
  EXPECT_EQ(shelfsim({"--state", dir, "flash", "read", "0x40000", "4"}).out, "0x040000: 0001 0000 ffff ffff\n");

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
  const ToolRun r = bridge({"console", "--state", dir, "--kernel", "/dev/null", "--initrd", "/dev/null", "--log",
                            dir + "/card.log", "--qemu", CARD_QEMU_STAND_IN_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "before the restart\nas it went down\nafter the restart\n");
  EXPECT_EQ(r.err, "");
  // The reset ended the first emulator; the second appended its log.
  EXPECT_EQ(read_text(dir + "/card.log"), "card: stand-in boot 1\r\ncard: stand-in boot 2\r\n");
  EXPECT_EQ(shelfsim({"--state", dir, "trace"}).out,
            "open mainbus O_RDWR\n"
            "lseek mainbus 0x1f010c40 -> 0x1f010c40\n"
            "write mainbus @0x1f010c40 4 [00*4] -> 4\n"
            "reset controller\n");
  // The card is off again, and the front panel says so.
  EXPECT_NE(shelfsim({"--state", dir, "show"}).out.find("\n| CPU    off | |"), std::string::npos);
}

// ---- the boot loader's fallback and trial boots, and a card that dies ----

// The selected bank holds nothing bootable, the other a whole image: one
// line, in the kernel log too, and the card boots the other bank, which
// its kernel command line and the front panel's word say.
TEST_F(CardBridgeShelf, ASelectedBankWithNothingBootableIsPassedOverForTheOther) {
  const std::string dir = fresh_shelf();
  load_image(dir, kBank1, card_image("kernel", kEmptyGzip));
  ASSERT_EQ(shelfsim({"--state", dir, "flash", "parameter", "2"}).status, 0);
  const ToolRun r = stand_in_console(dir, "panic-on-trial", true, {"CARD_STAND_IN_PANEL=" + dir + "/card"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "panel: up 1 fallback 0\nup on morvin.boot=1 morvin.why=fallback morvin.left=0\n");
  EXPECT_EQ(read_text(dir + "/card"), "off\n");
  EXPECT_EQ(r.err, "boot loader: bank 2: erased throughout; booting bank 1\n");
  EXPECT_TRUE(read_text(dir + "/card.log").starts_with("boot loader: bank 2: erased throughout; booting bank 1\n"));
  // Nothing was written: no attempt is counted for a fallback (word 1 is
  // the factory's confirmation, which "flash parameter" leaves alone).
  EXPECT_EQ(boot_words(dir), "0x040000: 0002 0000 ffff ffff\n");
}

// A bank on trial whose kernel panics before the card is up: each boot is
// an attempt, counted in the flash, and once they are used up the boot
// loader goes back to the other bank by itself, and stays there.
TEST_F(CardBridgeShelf, ATrialThatNeverComesUpGoesBackToTheOtherBankAfterItsAttempts) {
  const std::string dir = fresh_shelf();
  load_image(dir, kBank1, card_image("kernel", kEmptyGzip));
  load_image(dir, kBank2, card_image("kernel 2", kEmptyGzip));
  set_boot_words(dir, {2, 0xffff, 0xffff, 0xffff});
  const std::string went_down = "card_bridge: the card on trial went down (" + kPanicLine + "); booting again\n";
  ToolRun r = stand_in_console(dir, "panic-on-trial");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "up on morvin.boot=1 morvin.why=fallback morvin.left=0\n");
  EXPECT_EQ(r.err, "boot loader: bank 2 on trial, attempt 1 of 3\n" + went_down +
                       "boot loader: bank 2 on trial, attempt 2 of 3\n" + went_down +
                       "boot loader: bank 2 on trial, attempt 3 of 3\n" + went_down +
                       "boot loader: bank 2: not confirmed after 3 attempts; booting bank 1\n");
  EXPECT_EQ(boot_words(dir), "0x040000: 0002 ffff fff8 ffff\n");
  // The kernel log holds each boot's line before its kernel's words.
  const std::string log = read_text(dir + "/card.log");
  EXPECT_TRUE(log.starts_with("boot loader: bank 2 on trial, attempt 1 of 3\ncard: stand-in boot 1\r\n")) << log;
  EXPECT_NE(log.find("exitcode=0x00000100\r\nboot loader: bank 2: not confirmed after 3 attempts; booting bank 1\ncard: stand-in boot 4"),
            std::string::npos)
      << log;

  r = stand_in_console(dir, "panic-on-trial");
  EXPECT_EQ(r.err, "boot loader: bank 2: not confirmed after 3 attempts; booting bank 1\n");
  EXPECT_EQ(boot_words(dir), "0x040000: 0002 ffff fff8 ffff\n");
}

// A card that dies by itself, not on trial, from the flash or from files:
// the bridge ends at once, with one line that names what happened and the
// kernel's last line, and a status of its own. One on trial that dies once
// up is booted again until its attempts are spent.
TEST_F(CardBridgeShelf, ACardThatDiesEndsTheBridgeWithItsLineUnlessOnTrial) {
  const std::string died = "card_bridge: the card died: " + kPanicLine + "\n";
  const std::string went_down = "card_bridge: the card on trial went down (" + kPanicLine + "); booting again\n";
  const struct {
    const char *name;
    std::vector<std::uint16_t> words;
    bool from_flash;
    std::string err;
  } cases[] = {
      {"bank 1, confirmed", {1, 0, 0xffff, 0xffff}, true, died},
      {"booted from files", {1, 0, 0xffff, 0xffff}, false, died},
      {"bank 2 on trial, 2 attempts",
       {2, 0xffff, 0xffff, 2},
       true,
       "boot loader: bank 2 on trial, attempt 1 of 2\n" + went_down + "boot loader: bank 2 on trial, attempt 2 of 2\n" +
           went_down + "boot loader: bank 2: not confirmed after 2 attempts; booting bank 1\n" + died},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_shelf();
    load_image(dir, kBank1, card_image("kernel", kEmptyGzip));
    load_image(dir, kBank2, card_image("kernel 2", kEmptyGzip));
    set_boot_words(dir, c.words);
    const ToolRun r = stand_in_console(dir, "panic-at-start", c.from_flash);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_text(dir + "/card"), "off\n");
  }
}

// An initramfs whose gzip trailer claims a few bytes but that unpacks to
// more than the card's RAM: the unpacking stops there, never writing more
// (the file size limit would end the bridge), the region is not bootable,
// and the boot loader goes to the other bank.
TEST_F(CardBridgeShelf, AnInitramfsThatUnpacksPastTheCardsRamIsNotBootableAndNotWrittenWhole) {
  const std::string dir = fresh_shelf();
  const std::string bomb_path = dir + "/bomb.gz";
  ASSERT_EQ(run_host({"sh", "-c", "head -c 150000000 /dev/zero | gzip -1 >" + bomb_path}).status, 0);
  std::string bomb = read_text(bomb_path);
  ASSERT_GT(bomb.size(), 1000u);
  bomb.replace(bomb.size() - 4, 4, std::string("\x00\x10\x00\x00", 4));  // 4096 bytes, it says
  load_image(dir, kBank1, card_image("kernel", bomb));
  load_image(dir, kBank2, card_image("kernel 2", kEmptyGzip));
  set_boot_words(dir, {1, 0, 0xffff, 0xffff});
  const std::string tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  tool_test::ToolOptions options;
  options.env = {"CARD_STAND_IN=panic-on-trial", "TMPDIR=" + tmp};
  const ToolRun r = run_host({"prlimit", "--fsize=" + std::to_string(kBootCardRamBytes), CARD_BRIDGE_PATH, "console",
                              "--state", dir, "--qemu", CARD_QEMU_STAND_IN_PATH},
                             options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "boot loader: bank 1: an initramfs that unpacks to more than the card's RAM; booting bank 2\n");
  EXPECT_EQ(r.out, "up on morvin.boot=2 morvin.why=fallback morvin.left=0\n");
  EXPECT_EQ(run_host({"find", tmp, "-mindepth", "1"}).out, "");
}

// ---- run: the files an argument names, and the terminal ----

// run in dir, on the emulator's stand-in that reports what the start frame
// and the files put into the card say.
std::vector<std::string> args_run(const std::string &dir) {
  return {"env", "-C", dir + "/work", CARD_BRIDGE_PATH, "run", "--state", dir, "--kernel", "/dev/null", "--initrd",
          "/dev/null", "--qemu", CARD_QEMU_STAND_IN_PATH};
}

// A file named by a relative path below where the bridge stands goes to
// that path under the card's /tmp, where the program works, and the
// argument reaches the program as it was written; one named otherwise, or
// whose place the program or another file takes, goes to /tmp/N-name,
// which the argument then names. A word that names no file passes as it is.
TEST_F(CardBridgeShelf, AFileArgumentKeepsTheUsersRelativePathInTheCard) {
  const std::string dir = fresh_shelf();
  for (const char *sub : {"/work", "/work/images", "/work/bin"}) ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
  write_file(dir + "/work/bin/tool", "program");
  write_file(dir + "/work/new.img", "new");
  write_file(dir + "/work/images/two.img", "second");
  write_file(dir + "/work/tool", "not the program");
  write_file(dir + "/up.img", "above");
  const std::string program = dir + "/work/bin/tool";
  const struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"install", "new.img"}, "put /tmp/tool 493 7\nput /tmp/new.img 420 3\narg /tmp/tool\narg install\narg new.img\n"},
      {{"images/two.img", "./images//two.img"},
       "put /tmp/tool 493 7\nput /tmp/images/two.img 420 6\narg /tmp/tool\narg images/two.img\narg ./images//two.img\n"},
      {{dir + "/work/new.img", "../up.img"},
       "put /tmp/tool 493 7\nput /tmp/1-new.img 420 3\nput /tmp/2-up.img 420 5\narg /tmp/tool\narg /tmp/1-new.img\narg "
       "/tmp/2-up.img\n"},
      // The program's own place, and a file of another that would make a
      // directory of it.
      {{"tool", "bin/tool"}, "put /tmp/tool 493 7\nput /tmp/1-tool 420 15\nput /tmp/bin/tool 420 7\narg /tmp/tool\narg "
                             "/tmp/1-tool\narg bin/tool\n"},
      {{"tool/x"}, "put /tmp/tool 493 7\narg /tmp/tool\narg tool/x\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    std::vector<std::string> command = args_run(dir);
    command.push_back(program);
    command.insert(command.end(), c.args.begin(), c.args.end());
    tool_test::ToolOptions options;
    options.env = {"CARD_STAND_IN_PLAY=args"};
    const ToolRun r = run_host(command, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "flags 0\n" + c.out);
  }
}

// On a terminal the program's standard output and error are terminals in
// the card too (one for both); from pipes, pipes.
TEST_F(CardBridgeShelf, AProgramRunFromATerminalWritesToATerminalInTheCard) {
  const std::string dir = fresh_shelf();
  ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
  std::vector<std::string> command = args_run(dir);
  command.push_back("/bin/true");
  std::vector<std::string> env = {"CARD_STAND_IN_PLAY=args", "PATH=" + std::string(std::getenv("PATH"))};
  testing_support::Terminal terminal(command, env);
  EXPECT_TRUE(terminal.shows("arg /tmp/true")) << terminal.screen();
  EXPECT_EQ(terminal.status(), 0);
  const unsigned both = card::kOutTerminal | card::kErrTerminal;
  EXPECT_TRUE(terminal.text().starts_with("flags " + std::to_string(both) + "\n")) << terminal.screen();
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
