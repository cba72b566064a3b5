// Callers' bad arguments at the drivers: a null buffer, or one that runs past
// the caller's memory, fails with EFAULT, a count past the most a node moves
// (a negative count among them) with EINVAL, and no device reads or writes a
// byte past the node's transfer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

namespace {

// Pages of the test's own, the last of them given back, so that a buffer
// placed before it runs into memory the program does not have.
class Hole {
 public:
  static constexpr std::size_t kPages = 4;
  Hole() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void *p = mmap(nullptr, kPages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<std::uint8_t *>(p);
    std::memset(base_, 0xa5, (kPages - 1) * page_);
    EXPECT_EQ(munmap(end(), page_), 0);
  }
  ~Hole() { munmap(base_, (kPages - 1) * page_); }
  Hole(const Hole &) = delete;
  Hole &operator=(const Hole &) = delete;
  // Where the memory ends: the first byte of the page given back.
  std::uint8_t *end() const { return base_ + (kPages - 1) * page_; }
  std::uint8_t *base() const { return base_; }
  std::size_t bytes() const { return (kPages - 1) * page_; }

 private:
  std::size_t page_;
  std::uint8_t *base_ = nullptr;
};

// A buffer that is there but shorter than the transfer (or read-only, for a
// read) fails with EFAULT, as the card's driver answers it: no device reads
// or writes a byte, nothing past the caller's memory is touched, and the
// trace says why. One that ends exactly where the memory ends is whole.
TEST_F(DriverArguments, ABufferThatRunsPastTheCallersMemoryFailsWithEfault) {
  const NodeCase &hostbus = kNodes[0];
  const NodeCase &mainbus = kNodes[1];
  const NodeCase &i2c = kNodes[3];
  // Command records go to the start of the flash's window.
  const NodeCase flash_records{"/dev/tz58_flash_drv", "flash", 0xbf800000, 0, "flash"};
  const NodeCase &flash = kNodes[4];
  struct Case {
    const char *what;
    const NodeCase &node;
    bool write;
    std::size_t length;
    std::size_t there;  // how many bytes of the buffer lie before the hole
    bool read_only;
    bool refused;
  };
  const Case cases[] = {
      {"a main-bus read 24 bytes short", mainbus, false, 1024, 1000, false, true},
      {"a main-bus write 24 bytes short", mainbus, true, 1024, 1000, false, true},
      {"a main-bus read into read-only memory", mainbus, false, 1024, 2048, true, true},
      {"a main-bus write from read-only memory", mainbus, true, 1024, 2048, true, false},
      {"a main-bus read that just fits", mainbus, false, 1024, 1024, false, false},
      {"an EEPROM read a byte short", i2c, false, 256, 255, false, true},
      {"a line-card read in the hole", hostbus, false, 1, 0, false, true},
      {"a flash command record cut after 100 bytes", flash_records, true, 1, 100, false, true},
      {"a flash command record a byte short", flash_records, true, 1, 8211, false, true},
      {"a flash command record that just fits", flash_records, true, 1, 8212, false, false},
      {"a flash read of 16 words, 20 bytes there", flash, false, 16, 20, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Hole hole;
    std::uint8_t *buf = hole.end() - c.there;
    if (c.write && c.node.file == std::string("flash")) {
      // An erase record of one block at the flash's start, as far as it is there.
      std::memset(hole.base(), 0, hole.bytes());
      const std::uint32_t one = 1;
      if (c.there >= 12) std::memcpy(buf + 8, &one, sizeof one);
    }
    if (c.read_only) {
      ASSERT_EQ(mprotect(hole.base(), hole.bytes(), PROT_READ), 0);
    }
    const std::vector<std::uint8_t> memory_before(hole.base(), hole.end());
    const std::string state = testing_support::state_dir() + "/" + c.node.file;
    const std::string before = shelfsim_tests::read_file(state);
    clear_trace();
    const auto [r, error] = transfer(c.node, c.write, buf, c.length);
    if (!c.refused) {
      EXPECT_EQ(r, static_cast<long>(c.length));
      continue;
    }
    const Lines lines = trace();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error, EFAULT);
    EXPECT_TRUE(std::vector<std::uint8_t>(hole.base(), hole.end()) == memory_before) << "the caller's memory changed";
    EXPECT_TRUE(shelfsim_tests::read_file(state) == before) << "the device changed";
    const std::string at = testing_support::hex(static_cast<std::uint32_t>(c.node.offset));
    EXPECT_EQ(lines[2], std::string(c.write ? "write " : "read ") + c.node.name + " @" + at + " " +
                            std::to_string(c.length) + " -> -1 EFAULT (the buffer runs past the caller's memory)");
  }
}

}  // namespace
