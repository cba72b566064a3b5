// The front panel at the top of `shelfsim show`, and `shelfsim watch`, which
// redraws it on a terminal as the shelf changes, on pseudo-terminals of the
// test's own (tests/support/terminal.h).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flash.h"
#include "gpio.h"
#include "linecards.h"
#include "shelf_test.h"
#include "terminal.h"
#include "tool_runner.h"

namespace {

using shelfsim::Gpio;
using shelfsim::LineCards;
using testing_support::ShelfTest;
using tool_test::ToolRun;
using tool_test::shelfsim;

class FrontPanel : public ShelfTest {};

const std::string kFactoryPanel =
    "Front panel:\n"
    "+------------+ +----------+ +----------+ +----------+ +----------+ +----------+\n"
    "| NT card    | | slot 0   | | slot 1   | | slot 2   | | slot 3   | | slot 4   |\n"
    "| SYS      - | | SYS    G | | SYS    G | |          | | SYS    R | |          |\n"
    "| ALM      - | | DSL    - | | DSL    G | |          | | DSL    R | |          |\n"
    "| ALARM1 off | | type  0a | | type  0b | |          | | type  1c | |          |\n"
    "| ALARM2 off | | running  | | running  | |  empty   | | running  | |  empty   |\n"
    "| FAN     on | | bus on   | | bus on   | |          | | bus on   | |          |\n"
    "| FAN ERR no | |          | |          | |          | |          | |          |\n"
    "| BANK     1 | |          | |          | |          | |          | |          |\n"
    "+------------+ +----------+ +----------+ +----------+ +----------+ +----------+\n";

TEST_F(FrontPanel, ShowOpensWithThePanel) {
  const ToolRun r = shelfsim({"show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(kFactoryPanel + "\n")) << r.out;
}

TEST_F(FrontPanel, ShowsWhatHoldsACardOffTheBusAndTheShelfSignals) {
  Gpio &gpio = models().gpio;
  LineCards &cards = models().line_cards;
  gpio.set_level(Gpio::kSwResetLines[0], 0);  // slot 0 held in reset
  gpio.set_level(Gpio::kHostBusLines[1], 0);  // slot 1's host bus disabled
  gpio.set_level(Gpio::kSwResetLines[3], 0);  // slot 3 both
  gpio.set_level(Gpio::kHostBusLines[3], 0);
  cards.set_equipped(4, true);
  cards.set_reg(4, LineCards::kLed, 0xf0);  // yellow and yellow
  cards.set_reg(4, LineCards::kType, 0x2d);
  gpio.set_level(Gpio::kSystemLedRedLine, 1);  // system LED green (active low)
  gpio.set_level(Gpio::kSystemLedGreenLine, 0);
  gpio.set_level(Gpio::kAlarmLedRedLine, 1);  // alarm LED red
  gpio.set_level(Gpio::kAlarmLines[1], 0);    // alarm output 2 raised
  gpio.set_level(Gpio::kFanEnableLine, 1);    // fan off
  gpio.set_level(Gpio::kFanErrorLine, 1);
  models().flash.set_boot_parameter(0x0106);  // low bits 2: bank 2
  EXPECT_TRUE(shelfsim({"show"}).out.starts_with(
      "Front panel:\n"
      "+------------+ +----------+ +----------+ +----------+ +----------+ +----------+\n"
      "| NT card    | | slot 0   | | slot 1   | | slot 2   | | slot 3   | | slot 4   |\n"
      "| SYS      G | | SYS    G | | SYS    G | |          | | SYS    R | | SYS    Y |\n"
      "| ALM      R | | DSL    - | | DSL    G | |          | | DSL    R | | DSL    Y |\n"
      "| ALARM1 off | | type  0a | | type  0b | |          | | type  1c | | type  2d |\n"
      "| ALARM2  ON | | in reset | | running  | |  empty   | | in reset | | running  |\n"
      "| FAN    off | | bus on   | | bus off  | |          | | bus off  | | bus on   |\n"
      "| FAN ERR !! | |          | |          | |          | |          | |          |\n"
      "| BANK     2 | |          | |          | |          | |          | |          |\n"
      "+------------+ +----------+ +----------+ +----------+ +----------+ +----------+\n"))
      << shelfsim({"show"}).out;
  // Only the parameter's low two bits count; 0 is the whole image area.
  for (const auto &[parameter, bank] : {std::pair{0x0000, "all"}, std::pair{0x0003, "1"}, std::pair{0xfff2, "2"}}) {
    models().flash.set_boot_parameter(static_cast<std::uint16_t>(parameter));
    const std::string out = shelfsim({"show"}).out;
    EXPECT_NE(out.find(std::string("| BANK ") + std::string(5 - std::strlen(bank), ' ') + bank + " |"), std::string::npos)
        << parameter << "\n" << out;
  }
}

// A shelf that card_bridge runs an emulated card on: the NT card's box ends
// with the card's processor, from the word the bridge keeps in <state>/card
// and the lock it holds on that file while it runs the card. A card booted
// from the flash other than plainly has one row more: its trial with the
// attempts left, the bank it fell back to, or a spent trial booted once
// more. A shelf that never had one keeps the panel above, line for line.
TEST_F(FrontPanel, ShowsWhetherTheEmulatedCardRunsAndHowItBooted) {
  const struct {
    const char *name;
    const char *word;
    bool held;  // a bridge runs the card
    const char *row;
    const char *boot_row;  // nullptr: none
  } cases[] = {
      {"booting", "booting\n", true, "| CPU   boot |", nullptr},
      {"up", "up\n", true, "| CPU     up |", nullptr},
      {"powered off", "off\n", false, "| CPU    off |", nullptr},
      {"its bridge ended without a word", "up\n", false, "| CPU    off |", nullptr},
      {"a word it does not know", "running\n", true, "| CPU    off |", nullptr},
      {"up plainly", "up 1 plain 0\n", true, "| CPU     up |", nullptr},
      {"up on trial", "up 2 trial 2\n", true, "| CPU     up |", "| TRY 2 left |"},
      {"booting its last attempt", "booting 2 trial 0\n", true, "| CPU   boot |", "| TRY 0 left |"},
      {"fallen back to bank 1", "booting 1 fallback 0\n", true, "| CPU   boot |", "| FALLBACK 1 |"},
      {"a spent trial booted again", "up 2 last 0\n", true, "| CPU     up |", "| TRY  spent |"},
      {"fallen back, but off now", "up 1 fallback 0\n", false, "| CPU    off |", nullptr},
      {"boot fields it does not read", "up 7 trial x\n", true, "| CPU     up |", nullptr},
      {"boot fields cut short", "up 2 trial\n", true, "| CPU     up |", nullptr},
  };
  const std::string path = std::string(shelf().dir()) + "/card";
  const std::string border =
      "+------------+ +----------+ +----------+ +----------+ +----------+ +----------+\n";
  const std::string blank = " |          | |          | |          | |          | |          |\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.word, std::strlen(c.word)), static_cast<ssize_t>(std::strlen(c.word)));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (c.held) {
      ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
    }
    const std::string out = shelfsim({"show"}).out;
    ::close(fd);
    const std::string boot = c.boot_row != nullptr ? c.boot_row + blank : "";
    EXPECT_TRUE(out.starts_with(kFactoryPanel.substr(0, kFactoryPanel.size() - border.size()) + c.row + blank +
                                boot + border + "\n"))
        << out;
  }
}

// ---- Programs on a pseudo-terminal ---------------------------------------------
// shelfsim with args on a terminal, in colour unless no_colour.
class Terminal : public testing_support::Terminal {
 public:
  Terminal(const std::vector<std::string> &shelfsim_args, bool no_colour)
      : testing_support::Terminal(command(shelfsim_args), environment(no_colour)) {}

 private:
  static std::vector<std::string> command(const std::vector<std::string> &shelfsim_args) {
    std::vector<std::string> words = tool_test::shelfsim_command();
    words.insert(words.end(), shelfsim_args.begin(), shelfsim_args.end());
    return words;
  }
  static std::vector<std::string> environment(bool no_colour) {
    std::vector<std::string> env =
        testing_support::shelf_environment({"SHELFSIM_", "NO_COLOR=", "TERM=", "LD_PRELOAD="});
    env.push_back("TERM=xterm");
    if (no_colour) env.push_back("NO_COLOR=1");
    return env;
  }
};

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(FrontPanel, OnATerminalTheLedsAreLitGlyphsInColourUnlessNoColorIsSet) {
  {
    Terminal t({"show"}, false);
    ASSERT_NE(t.wait_for("Line cards"), std::string::npos) << t.screen();
    EXPECT_EQ(t.status(), 0);
    // Slot 0: system LED green, DSL LED off; slot 3 both red.
    EXPECT_NE(t.screen().find("| SYS    \x1b[1;32m\u25cf\x1b[0m |"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("| DSL    \x1b[2m\u25cb\x1b[0m |"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("| SYS    \x1b[1;31m\u25cf\x1b[0m |"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("| SYS    G |"), std::string::npos);
  }
  Terminal t({"show"}, true);
  ASSERT_NE(t.wait_for("Line cards"), std::string::npos) << t.screen();
  EXPECT_EQ(t.status(), 0);
  EXPECT_NE(t.screen().find("| SYS    G |"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find('\x1b'), std::string::npos) << t.screen();
}

TEST_F(FrontPanel, WatchRedrawsInPlaceWhenTheConsoleChangesAnLed) {
  Terminal t({"watch"}, true);
  const std::size_t first = t.wait_for("| SYS    G | | SYS    G |");
  ASSERT_NE(first, std::string::npos) << t.screen();
  ASSERT_NE(t.wait_for("| BANK     1 |", first), std::string::npos) << t.screen();
  // An unchanged shelf is not drawn again.
  t.drain(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(t.screen(), "Front panel:"), 1u) << t.screen();

  // The operator sets card 0's system LED red at the console (04, set, card 0, red).
  const testing_support::Run console = testing_support::run(testing_support::main_program(), "04\n2\n0\n1\nq\n");
  ASSERT_NE(console.out.find("Set Lt card 0 system LED RED successful"), std::string::npos) << console.out;
  const std::size_t second = t.wait_for("| SYS    R | | SYS    G |", first);
  ASSERT_NE(second, std::string::npos) << t.screen();
  // Drawn over the first panel: the cursor goes home before it.
  const std::size_t home = t.screen().rfind("\x1b[H", second);
  EXPECT_TRUE(home != std::string::npos && home > first) << t.screen();

  t.type("\x03");  // Ctrl-C on the terminal
  EXPECT_EQ(t.status(), 0) << t.screen();
  EXPECT_NE(t.screen().find("\x1b[?25h", second), std::string::npos) << "the cursor is shown again";
}

}  // namespace
