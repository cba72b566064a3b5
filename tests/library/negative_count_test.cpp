// A negative byte or word count reaches a driver as a huge size once it is
// passed to read or write. Every transfer operation of the library refuses
// one with -1 before it touches anything: no node is opened, nothing is
// printed and the caller's buffer is left as it was.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "FW_flash_api.h"
#include "FW_i2c_api.h"
#include "FW_lt_api.h"
#include "FW_mainbus_api.h"
#include "shelf_test.h"

namespace {

using testing_support::ShelfTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Big enough for any count the board passes; filled so that a transfer
// into it would show.
using Buffer = std::array<std::uint8_t, 16>;

struct TransferCase {
  const char *name;
  std::function<int(int count, Buffer &buffer)> call;
};

const TransferCase kTransfers[] = {
    {"ReadLT", [](int n, Buffer &b) { return FW_ReadLT(b.data(), 0x1f418000, n); }},
    {"WriteLT", [](int n, Buffer &b) { return FW_WriteLT(b.data(), 0x1f438000, n); }},
    {"ReadMainBus", [](int n, Buffer &b) { return FW_ReadMainBus(0x1f300000, n, b.data()); }},
    {"ReadMainBusWhole", [](int n, Buffer &b) { return FW_ReadMainBusWhole(0x1f202800, n, b.data()); }},
    {"WriteMainBus", [](int n, Buffer &b) { return FW_WriteMainBus(0x1f300000, n, b.data()); }},
    {"ReadI2c", [](int n, Buffer &b) { return FW_ReadI2c(b.data(), 0x4e, 0, n, kI2cModeSensor); }},
    {"WriteI2c", [](int n, Buffer &b) { return FW_WriteI2c(b.data(), 0x4e, 3, n, kI2cModeSensor); }},
    {"ReadFlash", [](int n, Buffer &b) { return FW_ReadFlash(0x1f840000, n, b.data()); }},
    {"WriteFlash", [](int n, Buffer &b) { return FW_WriteFlash(kFlashBase, n, b.data()); }},
};

class NegativeCount : public ShelfTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(NegativeCount, IsRefusedWithoutAccess) {
  for (const int count : {-1, -2, INT_MIN}) {
    SCOPED_TRACE(count);
    clear_trace();
    Buffer buffer;
    buffer.fill(0x5a);
    CaptureStdout();
    CaptureStderr();
    const int status = GetParam().call(count, buffer);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(trace(), testing_support::Lines{});
    EXPECT_EQ(out + err, "");
    Buffer untouched;
    untouched.fill(0x5a);
    EXPECT_EQ(buffer, untouched);
  }
}

// A count of 0 is a transfer like any other: the node is opened.
TEST_P(NegativeCount, ZeroIsStillATransfer) {
  Buffer buffer{};
  GetParam().call(0, buffer);
  EXPECT_FALSE(trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, NegativeCount, ::testing::ValuesIn(kTransfers),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
