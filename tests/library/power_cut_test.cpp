// The shelf's power cut: "power-cut at=N" stops the program as access N of
// the whole shelf begins, keeps the flash as it was programmed and brings
// the devices back up at their power-on values.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FW_cardinfo_api.h"
#include "FW_flash_api.h"
#include "FW_gpio_api.h"
#include "FW_lt_api.h"
#include "flash.h"
#include "shelf_test.h"

namespace {

using testing_support::ShelfTest;

// Runs body in a child process on the shelf; returns its exit status (-1
// when it did not exit).
int in_child(const std::function<void()> &body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class PowerCut : public ShelfTest {};

TEST_F(PowerCut, FaultLineTakesOneAccessNumber) {
  struct Case {
    const char *line;
    bool accepted;
    std::uint32_t at;
  };
  for (const Case &c : {Case{"power-cut at=1", true, 1}, Case{"power-cut  at=0x10", true, 16},
                        Case{"power-cut at=4294967295", true, 0xffffffffU}, Case{"power-cut", false, 0},
                        Case{"power-cut at=0", false, 0}, Case{"power-cut at=4294967296", false, 0},
                        Case{"power-cut at=x", false, 0}, Case{"power-cut at=1 at=2", false, 0},
                        Case{"power-cut block=3", false, 0}, Case{"power-cut=1 at=1", false, 0}}) {
    SCOPED_TRACE(c.line);
    shelfsim::Fault f;
    std::array<char, 160> error{};
    EXPECT_EQ(shelfsim::Faults::parse(c.line, f, error), c.accepted) << error.data();
    if (c.accepted) {
      EXPECT_EQ(f.kind, shelfsim::FaultKind::kPowerCut);
      EXPECT_EQ(f.kind_name(), "power-cut");
      EXPECT_EQ(f.at, c.at);
    } else {
      EXPECT_NE(std::string(error.data()).find("power-cut"), std::string::npos) << error.data();
    }
  }
}

// Access numbers run over all nodes together: the third access is the flash
// read, which never happens.
TEST_F(PowerCut, CountsTheAccessesOfAllNodesTogether) {
  arm({"power-cut at=3"});
  const int status = in_child([] {
    std::uint8_t byte = 0;
    std::array<std::uint8_t, 2> word{};
    (void)FW_ReadLT(&byte, 0x1f438000, 1);
    (void)FW_ReadGpio(&byte, 0x3a);
    (void)FW_ReadFlash(0x1f840000, 1, word.data());
    _exit(1);  // not reached
  });
  EXPECT_EQ(status, shelfsim::kPowerCutStatus);
  const auto lines = trace();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "power cut at access 3: open flash O_RDONLY");
  EXPECT_TRUE(trace_starting("open flash").empty());
  EXPECT_EQ(trace_starting("open hostbus").size(), 1u);
  EXPECT_EQ(trace_starting("open gpio").size(), 1u);
}

// The flash keeps what was programmed before the cut; the controller's
// outputs come back at their power-on levels.
TEST_F(PowerCut, FlashKeepsItsContentsAndVolatileStateRestarts) {
  std::uint8_t initial = 0xff;
  ASSERT_EQ(FW_GetNtAlarmLed(&initial), 0);
  const std::uint8_t lit = initial == 3 ? 1 : 3;
  ASSERT_EQ(FW_SetNtAlarmLed(lit), 0);
  flash_command record{};
  record.operation = kFlashProgram;
  record.program_start = 0x440000;  // offset 0x880000, erased on the factory shelf
  record.program_length = 1;
  record.data[0] = 0x12;
  record.data[1] = 0x34;
  ASSERT_EQ(FW_WriteFlash(kFlashBase, 1, &record), 0);
  arm({"power-cut at=2"});
  const int status = in_child([] {
    std::uint8_t colour = 0;
    (void)FW_GetNtAlarmLed(&colour);  // two lines: cut at the second
    _exit(1);
  });
  EXPECT_EQ(status, shelfsim::kPowerCutStatus);
  // This test's own process used the shelf too, so the child's lines say whose they are.
  const std::string last = trace().back();
  EXPECT_TRUE(last.starts_with("library_tests[") && last.ends_with("]: power cut at access 2: open gpio O_RDONLY"))
      << last;
  std::uint8_t colour = 0xff;
  ASSERT_EQ(FW_GetNtAlarmLed(&colour), 0);
  EXPECT_EQ(colour, initial);
  EXPECT_EQ(models().flash.word(0x880000), 0x1234);
}

// Every program on the shelf counts on the same counter, and no count is
// lost when several count at once: the cut falls on the access after all of
// theirs.
TEST_F(PowerCut, ProgramsTogetherCountEveryAccess) {
  constexpr int kPrograms = 3;
  constexpr int kAccesses = 200;
  arm({"power-cut at=" + std::to_string(kPrograms * kAccesses + 1)});
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < kPrograms; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::uint8_t level = 0;
      for (int i = 0; i < kAccesses; ++i) (void)FW_ReadGpio(&level, 0x3a);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a power cut came too early";
  }
  EXPECT_TRUE(trace_starting("power cut").empty());
  EXPECT_EQ(in_child([] {
              std::uint8_t level = 0;
              (void)FW_ReadGpio(&level, 0x3a);
            }),
            shelfsim::kPowerCutStatus);
}

}  // namespace
