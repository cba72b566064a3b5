// Callers' bad arguments at the drivers: a null buffer fails with EFAULT, a
// count past the most a node moves (a negative count among them) with
// EINVAL, and no device reads or writes a byte past the node's transfer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using testing_support::Lines;

struct NodeCase {
  const char *path;
  const char *name;
  std::uint64_t offset;
  std::size_t longest;  // 0: not checked here (the flash's 8 Mi words)
  const char *file;     // where the device keeps its state
};

constexpr NodeCase kNodes[] = {
    {"/dev/tz58_host_bus_drv", "hostbus", 0x1f418000, 1, "linecards"},
    {"/dev/tz58_mainbus_drv", "mainbus", 0x1f300000, 1024, "sram"},
    {"/dev/tz58_gpio_drv", "gpio", 0x3a, 1, "gpio"},
    {"/dev/tz58_i2c_master", "i2c", 0x00500000, 256, "i2c"},
    {"/dev/tz58_flash_drv", "flash", 0xbf880000, 0, "flash"},
};

class DriverArguments : public testing_support::ShelfTest {
 protected:
  // One open-seek-transfer-close of node; returns the transfer's result and
  // its errno.
  static std::pair<long, int> transfer(const NodeCase &n, bool write, void *buf, std::size_t length) {
    const int fd = open(n.path, O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, static_cast<off_t>(n.offset), SEEK_SET), static_cast<off_t>(n.offset));
    errno = 0;
    const long r = write ? ::write(fd, buf, length) : ::read(fd, buf, length);
    const int error = errno;
    close(fd);
    return {r, error};
  }
};

TEST_F(DriverArguments, RefusedBeforeAnyDeviceSeesThem) {
  const std::size_t negative = static_cast<std::size_t>(-5);  // a count of -5 as the driver sees it
  for (const NodeCase &n : kNodes) {
    for (const bool write : {false, true}) {
      struct Case {
        const char *what;
        bool null_buffer;
        std::size_t length;
        int error;
        std::string why;
      };
      const std::string most = " (the node moves at most " + std::to_string(n.longest) +
                               (n.longest == 1 ? " byte)" : " bytes)");
      const Case cases[] = {
          {"a null buffer", true, n.longest == 0 ? 1 : n.longest, EFAULT, " (no buffer)"},
          {"a negative count", false, negative, EINVAL, " (a negative count)"},
          {"one past the longest", false, n.longest + 1, EINVAL, most},
          {"far past the longest", false, n.longest + 4096, EINVAL, most},
      };
      for (const Case &c : cases) {
        if (n.longest == 0 && c.error == EINVAL && c.why == most) continue;
        SCOPED_TRACE(std::string(n.name) + (write ? " write, " : " read, ") + c.what);
        std::vector<std::uint8_t> buf(8192, 0xa5);
        const std::string state = testing_support::state_dir() + "/" + n.file;
        const std::string before = shelfsim_tests::read_file(state);
        clear_trace();
        const auto [r, error] = transfer(n, write, c.null_buffer ? nullptr : buf.data(), c.length);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(8192, 0xa5)) << "the caller's buffer was written";
        EXPECT_TRUE(shelfsim_tests::read_file(state) == before) << "the device changed";
        const std::string at = testing_support::hex(static_cast<std::uint32_t>(n.offset));
        ASSERT_EQ(trace().size(), 4u);
        EXPECT_EQ(trace()[2], std::string(write ? "write " : "read ") + n.name + " @" + at + " " +
                                  std::to_string(c.length) + " -> -1 " + (c.error == EFAULT ? "EFAULT" : "EINVAL") +
                                  c.why);
      }
    }
  }
}

}  // namespace
