// shelfsim(1) keeps up with the tool: every command that `shelfsim --help`
// lists and every fault kind of the shelf's table has its entry.
#include <fstream>
#include <sstream>
#include <string>

#include "shelfsim.h"
#include "shelf_test.h"
#include "tool_runner.h"

namespace {

std::string page() {
  std::ifstream in(std::string(MORVIN_SOURCE_DIR) + "/man/shelfsim.1");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A name as man(7) markup writes it: each hyphen escaped.
std::string marked_up(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(ShelfsimManual, HasEveryCommandAndEveryFaultKind) {
  const std::string manual = page();
  ASSERT_FALSE(manual.empty());
  const std::string help = tool_test::shelfsim({"--help"}).out;
  std::size_t commands = 0;
  for (const std::string &line : tool_test::lines(help)) {
    if (!line.starts_with("  ") || line.size() < 3 || line[2] < 'a' || line[2] > 'z') continue;
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    ++commands;
    EXPECT_NE(manual.find("\n.B " + marked_up(command)), std::string::npos) << command;
  }
  EXPECT_GE(commands, 13u);
  for (const shelfsim::FaultKindSpec &k : shelfsim::fault_kinds()) {
    EXPECT_NE(manual.find(marked_up(k.name)), std::string::npos) << k.name;
  }
  EXPECT_NE(manual.find("power\\-cut at="), std::string::npos);
}

}  // namespace
