// The console on a terminal: each line shows as soon as it is printed, not
// only when the console next waits for input. The terminal is a pseudo-
// terminal of the test's own; the test holds the shelf's lock while the SRAM
// check runs, so the check stops at its first node call and cannot end until
// the test lets it.
#include <gtest/gtest.h>


#include <string>
#include <string_view>

#include "card_run.h"
#include "shelf_test.h"
#include "terminal.h"

namespace {

using testing_support::Program;
using testing_support::session;
using testing_support::ShelfTest;
using testing_support::Terminal;

class OnATerminal : public ShelfTest, public ::testing::WithParamInterface<Program> {
 protected:
  static std::size_t lines_with(std::string_view what) {
    std::size_t n = 0;
    for (const std::string &line : trace()) n += line.find(what) != std::string::npos;
    return n;
  }
};

TEST_P(OnATerminal, ALongCommandShowsItsTitleWhileItRuns) {
  if (testing_support::card_socket() != nullptr) {
    GTEST_SKIP() << "the program's terminal is made by this test here; on the emulated card the bridge relays its output";
  }
  Terminal t(GetParam());
  ASSERT_TRUE(t.shows(testing_support::kPrompt)) << t.text();
  {
    // With the lock held here, the check's first write to the main bus waits
    // for it: what the screen shows now was printed before any node call.
    shelfsim::Shelf::Locked held(shelf());
    t.type("00\n");
    EXPECT_TRUE(t.shows("Function 0 go\r\nSRAM check test...\r\n")) << t.text();
    EXPECT_EQ(lines_with("open "), 0u) << "the check ran while the lock was held";
  }
  ASSERT_TRUE(t.shows("OK\r\n\r\nMorvin>")) << t.text();
  EXPECT_EQ(t.text() + "\n", session({"Function 0 go\nSRAM check test...\nOK\n"}))
      << "the texts and their order are those of a pipe";
  t.type("q\n");
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(lines_with("write mainbus @"), 2048u);
}

INSTANTIATE_TEST_SUITE_P(Programs, OnATerminal, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
