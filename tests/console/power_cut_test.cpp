// A power cut stops a console program as it is, on both programs: no access
// after the cut, the exit status that says so, the cut in the trace.
#include <gtest/gtest.h>

#include <string>

#include "shelf_test.h"

namespace {

using testing_support::Program;
using testing_support::ShelfTest;

class PowerCutProgram : public ShelfTest, public ::testing::WithParamInterface<Program> {};

TEST_P(PowerCutProgram, StopsAtTheAccessItCutsOff) {
  // Two flash reads (command 26): the second never happens.
  arm({"power-cut at=2"});
  const testing_support::Run r = testing_support::run(GetParam(), "26\n26\nq\n");
  EXPECT_EQ(r.status, shelfsim::kPowerCutStatus);
  EXPECT_EQ(trace_starting("read flash").size(), 1u);
  ASSERT_FALSE(trace().empty());
  EXPECT_EQ(trace().back(), "power cut at access 2: open flash O_RDONLY");
}

INSTANTIATE_TEST_SUITE_P(Programs, PowerCutProgram, ::testing::ValuesIn(testing_support::programs()),
                         [](const auto &info) { return info.param.early ? std::string("early") : std::string("main"); });

}  // namespace
