// The early build's boot flash operations: the same records in the same
// order as the main build's, with no wait after any erase record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "FW_flash_api.h"
#include "flash.h"
#include "flash_trace.h"
#include "shelf_test.h"

namespace {

using testing_support::ShelfTest;
using testing_support::bytes_text;
using testing_support::operator+;
using namespace testing_support::flash_trace;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Runs the flash erase, parameter and copy calls against the simulated shelf and checks what they
// leave behind. The helpers build expected trace lines from the records themselves, and the tests
// compare them with the recorded trace, so an extra or reordered step fails. The copy and
// parameter tests also read flash words back.
static_assert(
#ifdef MORVIN_EARLY_BUILD
    true,
#else
    false,
#endif
    "these tests are for the early profile's board library");

// An erase record and nothing after it: no "sleep 1".
Lines erase_sent(std::uint32_t start, std::uint32_t count) {
  return record_sent(erase_line(start, count), erase_record(start, count));
}

Lines program_sent(std::uint32_t word_address, std::span<const std::uint8_t> data, std::uint8_t fill) {
  const flash_command r = program_record(word_address, data, fill);
  return record_sent(program_line(r), r);
}

// Erase takes a byte address and program a word address, so both name one place: 0x20000 words is
// 0x40000 bytes. The value goes in the low byte, so 2 reads back as 0x0002.
Lines parameter_update(std::uint8_t value) {
  return erase_sent(0x40000, 1) + program_sent(0x20000, std::array<std::uint8_t, 2>{0, value}, 0x00);
}

class FlashEarly : public ShelfTest {
 protected:
  void TearDown() override {
    if (!image_.empty()) ::unlink(image_.c_str());
  }
  // The returned reference is to the fixture's own string, so a second call changes the path seen
  // through the first.
  const std::string &image_file(const Bytes &image) {
    image_ = testing_support::state_dir() + "/image";
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(fd);
    return image_;
  }
  // Returns the operation's status and fails the test if it printed anything to stdout.
  template <typename F>
  static int quietly(F &&operation) {
    CaptureStdout();
    const int status = operation();
    EXPECT_EQ(GetCapturedStdout(), "");
    return status;
  }
  std::string image_;
};

TEST_F(FlashEarly, EraseRowsSendTheirRecordsWithoutWaiting) {
  struct Row {
    int partition;
    std::uint16_t bank;
    Lines trace;
  };
  // With 0x10000-byte blocks, 56 from 0x80000 end at 0x400000, and the next erase starts at
  // 0x480000, leaving the stretch between untouched. Bank 1's 64 blocks end at 0x880000, where
  // bank 2 starts.
  for (const Row &row : {Row{0, 0, erase_sent(0x80000, 56) + erase_sent(0x480000, 184)},
                         Row{1, 1, erase_sent(0x80000, 56) + erase_sent(0x480000, 64)},
                         Row{1, 2, erase_sent(0x880000, 120)}}) {
    SCOPED_TRACE(testing::Message() << "partition " << row.partition << ", bank " << row.bank);
    clear_trace();
    EXPECT_EQ(quietly([&] { return FW_FlashErase(row.partition, row.bank); }), 0);
    EXPECT_EQ(trace(), row.trace);
  }
}

TEST_F(FlashEarly, ParameterUpdateDoesNotWait) {
  EXPECT_EQ(quietly([] { return FW_FlashParameter(2); }), 0);
  EXPECT_EQ(trace(), parameter_update(2));
  EXPECT_EQ(models().flash.boot_parameter(), 0x0002);
}

// A bank copy from the factory shelf's selection (bank 1) into bank 2.
TEST_F(FlashEarly, CopyIsTheMainBuildsWithoutWaits) {
  const std::string &path = image_file({0xa1, 0xb2, 0xc3});
  EXPECT_EQ(quietly([&] { return FW_FlashCopy(path.c_str(), 1); }), 0);
  const Lines read{"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
                   "read flash @0xbf840000 1 -> 1 [00 01]", "close flash"};
  EXPECT_EQ(trace(), read + erase_sent(0x880000, 120) +
                         program_sent(0x440000, std::array<std::uint8_t, 3>{0xa1, 0xb2, 0xc3}, 0xff) +
                         parameter_update(2));
  EXPECT_EQ(models().flash.word(0x880002), 0xc3ff);
}

TEST_F(FlashEarly, CopyOverTheWholeAreaStepsOverTheReservedStretch) {
  Bytes image(0x380002);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  const std::string &path = image_file(image);
  EXPECT_EQ(quietly([&] { return FW_FlashCopy(path.c_str(), 0); }), 0);
  const Lines programs = trace_starting("flash program");
  ASSERT_EQ(programs.size(), 448u + 1u + 1u);
  EXPECT_EQ(programs[448], "flash program word-address=0x240000 words=1 data=[c0 c7]");
  EXPECT_TRUE(trace_starting("sleep").empty());
  EXPECT_EQ(models().flash.word(0x480000), 0xc0c7);
  EXPECT_EQ(models().flash.word(0x400000), 0xffff);
  EXPECT_EQ(models().flash.boot_parameter(), 0x0000);
}

}  // namespace
