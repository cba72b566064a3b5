// The boot flash on the simulated shelf: word reads and command records
// through the flash node, the bank erase and boot parameter update, and the
// image copy, with the exact trace of every record and the whole flash
// compared with what it must hold afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FW_flash_api.h"
#include "core/bytes.h"
#include "flash.h"
#include "flash_images.h"
#include "flash_trace.h"
#include "shelf_test.h"
#include "tool.h"

namespace {

using shelfsim::Flash;
using testing_support::ShelfTest;
using testing_support::bytes_text;
using testing_support::operator+;
using namespace testing_support::flash_trace;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The main build waits a second after every erase record the driver accepted.
constexpr bool kWaits = true;

// The library's addresses start at 0x1f800000 for flash offset 0, so this is byte offset 0x40000.
// Traces show the node position, which is higher by 0xa0000000: 0x1f840000 appears there as
// 0xbf840000.
constexpr std::uint32_t kParameterAddress = 0x1f840000;
// 8 KiB are 4096 words, the most one program record may carry; the refusal row with 4097 words
// pins that limit.
constexpr std::size_t kChunk = 0x2000;
// For bank 1 this is 0x380000 bytes before the reserved stretch plus 0x400000 after it; bank 2 has
// the same size in one piece.
constexpr std::size_t kBankCapacity = 0x780000;
// 0x380000 bytes before the reserved stretch plus 0xb80000 from 0x480000 to the end of the flash.
constexpr std::size_t kAreaCapacity = 0xf00000;

// ---- Expected traces ----------------------------------------------------------

std::string text(const char *format, auto... values) {
  // snprintf cuts the result at 511 characters, so this suits short lines; a program line listing
  // a chunk's data would lose its tail.
  char out[512];
  std::snprintf(out, sizeof out, format, values...);
  return out;
}

// start is a byte offset while count is in blocks of 64 KiB. The sleep line belongs to an accepted
// record, so tests of a refused erase spell out their lines instead of calling this.
Lines erase_sent(std::uint32_t start, std::uint32_t count) {
  Lines out = record_sent(erase_line(start, count), erase_record(start, count));
  if (kWaits) out.push_back("sleep 1");
  return out;
}

// No wait follows a program record, unlike an erase.
Lines program_sent(const flash_command &r) { return record_sent(program_line(r), r); }

// FW_FlashParameter's record keeps the rest of its data area zero.
Lines parameter_update(std::uint16_t value) {
  // High byte first, as the flash stores words: 0x1234 becomes 12 34.
  const std::array<std::uint8_t, 2> word{static_cast<std::uint8_t>(value >> 8),
                                         static_cast<std::uint8_t>(value)};
  // The two records name the same place in different units: the erase takes byte offset 0x40000,
  // the program word address 0x20000. The erase has to come first because programming can clear
  // bits but not set them.
  return erase_sent(0x40000, 1) + program_sent(program_record(0x20000, word, 0x00));
}

Lines parameter_read(std::uint16_t value) {
  // The counts in a read line are words, so 1 -> 1 delivers two bytes.
  return {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
          text("read flash @0xbf840000 1 -> 1 [%02x %02x]", value >> 8, value & 0xff), "close flash"};
}

// Long traces are compared line by line, so that a difference shows as one
// line and not as two dumps of thousands.
void expect_lines(const Lines &actual, const Lines &expected) {
  // Only the common length is compared here. When one trace is the beginning of the other, the
  // loop finds nothing and the size check below names the first line too many or missing.
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "trace line " << i << " of " << expected.size() << "\n  actual:   " << actual[i]
                    << "\n  expected: " << expected[i];
      return;
    }
  }
  if (actual.size() != expected.size()) {
    ADD_FAILURE() << "trace has " << actual.size() << " lines, expected " << expected.size()
                  << (actual.size() > n ? "; next: " + actual[n] : "; missing: " + expected[n]);
  }
}

// ---- Flash layout as the boot loader sees it ----------------------------------

struct Extent {
  // A half-open range of byte offsets, end not included. Both bounds lie on 64 KiB blocks, as the
  // expected erase counts come from dividing the length by 0x10000.
  std::uint32_t start;
  std::uint32_t end;
};

// The extents stand in image order: an image fills the first one completely before it goes on in
// the next, and their lengths add up to the target's capacity. The trace and content helpers below
// all rely on that order.
struct Target {
  const char *name;
  int partition;
  std::uint16_t parameter_before;  // what the boot parameter reads before the copy
  std::vector<Extent> extents;
  std::uint16_t parameter_after;
};

// parameter_before has to be a value that sends a bank copy here, and that takes low bits of 2.
// The gap between the extents, 0x400000 to 0x480000, is the reserved stretch.
const Target kBank1{"Bank1", 1, 0x0002, {{0x80000, 0x400000}, {0x480000, 0x880000}}, 1};
// Bank 2 lies wholly beyond the reserved stretch, so one erase record of 0x780000 / 0x10000 = 120
// blocks covers it.
const Target kBank2{"Bank2", 1, 0x0001, {{0x880000, 0x1000000}}, 2};
// The old parameter has no say in where this copy goes. It is 2 and not 0 so that a missing update
// would show.
const Target kWholeArea{"WholeArea", 0, 0x0002, {{0x80000, 0x400000}, {0x480000, 0x1000000}}, 0};

Lines target_erase(const Target &t) {
  Lines out;
  // One record per extent, and the complete erase comes before the first program record. Bank 1
  // gives 56 blocks from 0x80000 and then 64 blocks from 0x480000.
  for (const Extent &e : t.extents) out = out + erase_sent(e.start, (e.end - e.start) / 0x10000);
  return out;
}

// The program records of a copy: full 8 KiB chunks in ascending order, the
// last one cut short with its odd byte completed by 0xff.
Lines target_program(const Target &t, const Bytes &image) {
  Lines out;
  std::size_t at = 0;
  for (const Extent &e : t.extents) {
    // at counts image bytes and o flash bytes. They part where the extent changes: at image byte
    // 0x380000 in bank 1, o goes on at 0x480000. The extents are multiples of the chunk size, so
    // no full record straddles the gap.
    for (std::uint32_t o = e.start; o < e.end && at < image.size(); o += kChunk) {
      const std::size_t n = std::min(kChunk, image.size() - at);
      // Program records take word addresses, hence half the byte offset: 0x880000 is sent as
      // 0x440000.
      out = out + program_sent(program_record(o / 2, {image.data() + at, n}));
      at += n;
    }
  }
  return out;
}

// The whole trace of a successful copy.
Lines copy_trace(const Target &t, const Bytes &image) {
  // A bank copy has to read the boot parameter to learn which bank is in use; a copy over the
  // whole area starts with its erase. The parameter update closes the trace, so a copy that stops
  // before it leaves the old selection.
  const Lines read = t.partition == 1 ? parameter_read(t.parameter_before) : Lines{};
  return read + target_erase(t) + target_program(t, image) + parameter_update(t.parameter_after);
}

// What the whole flash holds after a successful copy: the target erased and
// the image in it, stepping over the reserved stretch, the parameter block
// erased but for the new boot parameter, everything else as it was.
Bytes after_copy(Bytes flash, const Target &t, const Bytes &image) {
  std::size_t at = 0;
  for (const Extent &e : t.extents) {
    // The extent is erased to its end even when the image is shorter. The 0xff that completes an
    // odd last word needs no step of its own, as it equals an erased byte.
    std::fill(flash.begin() + e.start, flash.begin() + e.end, std::uint8_t{0xff});
    for (std::uint32_t o = e.start; o < e.end && at < image.size(); ++o) flash[o] = image[at++];
  }
  std::fill(flash.begin() + 0x40000, flash.begin() + 0x50000, std::uint8_t{0xff});
  flash[0x40000] = static_cast<std::uint8_t>(t.parameter_after >> 8);
  flash[0x40001] = static_cast<std::uint8_t>(t.parameter_after);
  return flash;
}

// A patterned image: neighbouring bytes, words and chunks all differ.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The 32-bit product wraps, and the shift and the cast keep its bits 23 to 30. One step of i
    // adds 0x9e3779b1, which moves those bits by 60 or 61 modulo 256, so neighbouring bytes
    // differ.
    b[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 0x9e3779b1U + seed) >> 23);
  }
  return b;
}

// Open descriptors of this process, to see that the image file is closed.
std::size_t open_descriptors() {
  // The count includes the entries "." and ".." and the descriptor opendir itself uses, so a
  // single result means little; compare two calls made under the same conditions.
  std::size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// What an operation returned and printed.
struct Outcome {
  int status;
  std::string out;
};

template <typename F>
Outcome call(F &&operation) {
  // The capture has to enclose the operation, since the library prints its messages to standard
  // output. GoogleTest allows one capture at a time, so calls must not be nested.
  CaptureStdout();
  const int status = operation();
  return {status, GetCapturedStdout()};
}

class FlashTest : public ShelfTest {
 protected:
  void TearDown() override {
    for (const std::string &path : files_) ::unlink(path.c_str());
  }
  static Flash &flash() { return models().flash; }
  static Bytes contents() { return Bytes(flash().bytes().begin(), flash().bytes().end()); }
  // Gives every byte of the flash a value other than 0xff, so that an erase
  // that is missing, or one too many, shows in the contents.
  static void fill_everywhere() {
    auto b = flash().writable();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 37 + (i >> 16)) & 0x7f);
  }
  static void expect_contents(const Bytes &expected) {
    const auto b = flash().bytes();
    ASSERT_EQ(b.size(), expected.size());
    const auto diff = std::mismatch(b.begin(), b.end(), expected.begin());
    if (diff.first != b.end()) {
      ADD_FAILURE() << "flash differs first at offset 0x" << std::hex << (diff.first - b.begin())
                    << ": 0x" << unsigned{*diff.first} << ", expected 0x" << unsigned{*diff.second};
    }
  }
  std::string image_file(const Bytes &image) {
    const std::string path = testing_support::state_dir() + "/image-" + std::to_string(files_.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(fd);
    files_.push_back(path);
    return path;
  }
  std::string fifo() {
    const std::string path = testing_support::state_dir() + "/pipe-" + std::to_string(files_.size());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    files_.push_back(path);
    return path;
  }
  std::vector<std::string> files_;
};

// Writes an image into a named pipe in pieces of odd sizes, from a thread of
// its own, as a slow producer does: each piece waits until the copy has
// taken the one before, so the copy's reads come back short in the middle
// of its chunks.
class PipeFeeder {
 public:
  PipeFeeder(std::string path, const Bytes &image) {
    // Without this, writing to a pipe whose reader has gone would end the whole test process. Now
    // write returns -1 and the loop stops. The setting applies to the process and is not undone.
    signal(SIGPIPE, SIG_IGN);  // the copy may stop reading early
    // The image is captured by reference, so it has to outlive the feeder; the path is moved into
    // the thread.
    thread_ = std::thread([path = std::move(path), &image] {
      // Opening a named pipe for writing blocks until a reader opens it. On the calling thread
      // this would hang, because the copy that reads starts after the constructor returns.
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      // One round adds up to 24916 bytes, 340 more than three chunks, so piece and chunk
      // boundaries shift against each other from round to round. The last piece is larger than a
      // chunk.
      static constexpr std::size_t kPieces[] = {1, 7, 4093, 8191, 333, 2, 12289};
      std::size_t at = 0;
      for (std::size_t i = 0; at < image.size() && drained(fd); ++i) {
        const std::size_t n = std::min(kPieces[i % std::size(kPieces)], image.size() - at);
        // The write may take fewer bytes than offered, so at advances by what was taken.
        const ssize_t w = ::write(fd, image.data() + at, n);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
  }
  // Waits for the writer, which ends when the image is through or the reader has gone. The tests
  // close the feeder's scope before their checks, so the image is no longer in use by then.
  ~PipeFeeder() { thread_.join(); }

  // Waits until the pipe is empty; false once nobody reads it any more.
  static bool drained(int fd) {
    for (;;) {
      int queued = 0;
      // A failing ioctl also counts as drained and leaves it to the following write to find the
      // error. The same holds when the reader left an empty pipe.
      if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return true;
      pollfd p{fd, POLLOUT, 0};
      // Bytes left behind by a reader that closed early would stay queued for good, so the loop
      // also has to look for POLLERR, which the writing end reports once there is no reader. The
      // zero timeout makes this a check and not a wait.
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  PipeFeeder(const PipeFeeder &) = delete;
  PipeFeeder &operator=(const PipeFeeder &) = delete;

 private:
  std::thread thread_;
};

// ---- Flash node access --------------------------------------------------------

TEST_F(FlashTest, ReadDeliversWholeWordsHighByteFirst) {
  flash().set_boot_parameter(0x1234);
  // Room for two words although one is requested: the bytes left at 0x55 show that the count is in
  // words and nothing beyond it is stored.
  std::array<std::uint8_t, 4> buffer{0x55, 0x55, 0x55, 0x55};
  const Outcome r = call([&] { return FW_ReadFlash(kParameterAddress, 1, buffer.data()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{0x12, 0x34, 0x55, 0x55}));
  EXPECT_EQ(trace(), (Lines{"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
                            "read flash @0xbf840000 1 -> 1 [12 34]", "close flash"}));
}

TEST_F(FlashTest, WriteHandsTheWholeRecordToTheDriver) {
  const flash_command record = erase_record(0x50000, 2);
  fill_everywhere();
  Bytes expected = contents();
  // Two blocks of 64 KiB: 0x50000 up to, but not including, 0x70000.
  std::fill(expected.begin() + 0x50000, expected.begin() + 0x70000, std::uint8_t{0xff});
  // The length is 1 although the record has 8212 bytes: the driver counts records here, and
  // refuses the byte size, as the RecordWithItsSize row shows.
  const Outcome r = call([&] { return FW_WriteFlash(0x1f800000, 1, &record); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The summary of the written bytes counts all 8212 of them.
  EXPECT_EQ(trace(), record_sent("flash erase start=0x50000 count=2", record));
  expect_contents(expected);
}

// One armed fault and what a single access makes of it. The write flag picks FW_WriteFlash or
// FW_ReadFlash, and rows with status 0 are faults the library does not report.
struct AccessFailure {
  const char *name;
  const char *fault;
  bool write;
  int status;
  const char *output;
  Lines trace;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const AccessFailure &c, std::ostream *os) { *os << c.name; }

class FlashAccessFailures : public FlashTest, public ::testing::WithParamInterface<AccessFailure> {};

TEST_P(FlashAccessFailures, ReportCloseAndLeaveTheFlash) {
  const AccessFailure &c = GetParam();
  arm({c.fault});
  const Bytes before = contents();
  std::array<std::uint8_t, 2> buffer{0x77, 0x77};
  // The factory parameter is 0x0001, so programming 0x0000 here would change the flash if it went
  // through, and the content check at the end would see it.
  const flash_command record = program_record(0x20000, std::array<std::uint8_t, 2>{0x00, 0x00});
  const Outcome r = call([&] {
    return c.write ? FW_WriteFlash(0x1f800000, 1, &record) : FW_ReadFlash(kParameterAddress, 1, buffer.data());
  });
  EXPECT_EQ(r.out, c.output);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(trace(), c.trace);
  if (!c.write && c.status != 0) {
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x77, 0x77})) << "a failed read leaves the buffer";
  }
  if (c.status != 0) expect_contents(before);
}

// A seek that lands elsewhere makes the library return the position as its status: 0x1f840000
// stays positive, 0xbf840000 turns negative as an int, and 0 is replaced by -1. Callers therefore
// have to compare the status with 0, since a failure need not be negative.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashAccessFailures,
    ::testing::Values(
        AccessFailure{"ReadNodeMissing", "flash missing", false, -1, "open error\n",
                      {"open flash O_RDONLY -> -1 ENOENT"}},
        AccessFailure{"WriteNodeMissing", "flash missing", true, -1, "open error\n",
                      {"open flash O_WRONLY -> -1 ENOENT"}},
        AccessFailure{"OpenFails", "flash fail-open", true, -1, "open error\n",
                      {"open flash O_WRONLY -> -1 EIO"}},
        AccessFailure{"ReadSeekFails", "flash fail-seek", false, -1, "lseek error address : ffffffff\n",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> -1 EIO (fault)", "close flash"}},
        AccessFailure{"WriteSeekFails", "flash fail-seek", true, -1, "lseek error address : ffffffff\n",
                      {"open flash O_WRONLY", "lseek flash 0xbf800000 -> -1 EIO (fault)", "close flash"}},
        // The position reached is printed and returned, and nothing is moved.
        AccessFailure{"ReadSeekLandsElsewhere", "flash seek-to=0x1f840000", false, 0x1f840000,
                      "lseek error address : 1f840000\n",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0x1f840000 (fault)", "close flash"}},
        AccessFailure{"WriteSeekLandsElsewhere", "flash seek-to=0xbf840000", true,
                      static_cast<int>(0xbf840000U), "lseek error address : bf840000\n",
                      {"open flash O_WRONLY", "lseek flash 0xbf800000 -> 0xbf840000 (fault)", "close flash"}},
        // Landing on position 0 must not pass for success.
        AccessFailure{"SeekLandsOnZero", "flash seek-to=0", false, -1, "lseek error address : 0\n",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0x0 (fault)", "close flash"}},
        AccessFailure{"ReadFails", "flash fail-read", false, -1, "Read form Flash error\n",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
                       "read flash @0xbf840000 1 -> -1 EIO (fault)", "close flash"}},
        AccessFailure{"WriteFails", "flash fail-write", true, -1, "Write to Flash error:-1\n",
                      {"open flash O_WRONLY", "lseek flash 0xbf800000 -> 0xbf800000",
                       "write flash @0xbf800000 1 -> -1 EIO (fault)", "close flash"}},
        AccessFailure{"DriverRefusesTheRecord", "flash program-fail word=0x20000", true, -1,
                      "Write to Flash error:-1\n",
                      {"open flash O_WRONLY", "lseek flash 0xbf800000 -> 0xbf800000",
                       "flash program word-address=0x20000 words=1 data=[00 00] -> EIO (fault at word address 0x20000)",
                       "write flash @0xbf800000 1 -> -1 EIO", "close flash"}},
        // A read that delivers nothing, and a failing close, go unnoticed.
        AccessFailure{"ReadDeliversNothing", "flash short-read=0", false, 0, "",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
                       "read flash @0xbf840000 1 -> 0 [] (short)", "close flash"}},
        AccessFailure{"CloseFails", "flash fail-close", false, 0, "",
                      {"open flash O_RDONLY", "lseek flash 0xbf840000 -> 0xbf840000",
                       "read flash @0xbf840000 1 -> 1 [00 01]", "close flash -> -1 EIO (fault)"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashTest, ReadThatDeliversNothingLeavesTheBuffer) {
  arm({"flash short-read=0"});
  // Two different bytes, neither of which the flash supplies here: with a status of 0, the
  // unchanged buffer is the one sign that no word arrived.
  std::array<std::uint8_t, 2> buffer{0x77, 0x66};
  EXPECT_EQ(call([&] { return FW_ReadFlash(kParameterAddress, 1, buffer.data()); }).status, 0);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x77, 0x66}));
}

// ---- The simulated flash ------------------------------------------------------

TEST_F(FlashTest, ProgrammingWithoutEraseOnlyClearsBits) {
  // Programming works like an AND: 0xf0f0 & 0x3c3c is 0x3030. The second word is erased, takes
  // 0x1234 as it is, and so is not counted in the message about words that were not erased.
  flash().set_word(0x60000, 0xf0f0);
  flash().set_word(0x60002, 0xffff);
  const flash_command record = program_record(0x30000, std::array<std::uint8_t, 4>{0x3c, 0x3c, 0x12, 0x34});
  EXPECT_EQ(call([&] { return FW_WriteFlash(0x1f800000, 1, &record); }).status, 0);
  EXPECT_EQ(flash().word(0x60000), 0x3030);
  EXPECT_EQ(flash().word(0x60002), 0x1234);
  EXPECT_EQ(trace_starting("flash"),
            (Lines{"flash program word-address=0x30000 words=2 data=[3c 3c 12 34]",
                   "flash byte-offset=0x60000: 1 word(s) were not erased; their 0 bits stay 0"}));
}

// A record long enough to be programmed eight bytes a step, with words that
// were not erased inside those steps and in the words after them; a word
// whose 0 bits the new word clears anyway is no such word.
TEST_F(FlashTest, ALongRecordCountsEachWordThatWasNotErased) {
  std::array<std::uint8_t, 20> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::uint32_t at = 0x70000; at < 0x70000 + data.size(); at += 2) flash().set_word(at, 0xffff);
  flash().set_word(0x70004, 0x0fff);  // word 2, inside the steps: keeps a 0 the new word does not have
  flash().set_word(0x70008, 0x00ff);  // word 4: its 0 bits are cleared in the new word too
  data[8] = 0x00;
  data[9] = 0xff;
  flash().set_word(0x70012, 0xfff0);  // word 9, after the steps
  const flash_command record = program_record(0x38000, data);
  EXPECT_EQ(call([&] { return FW_WriteFlash(0x1f800000, 1, &record); }).status, 0);
  EXPECT_EQ(flash().word(0x70004), 0x0fff & 0xa4a5);
  EXPECT_EQ(flash().word(0x70008), 0x00ff);
  EXPECT_EQ(flash().word(0x70012), 0xfff0 & 0xb2b3);
  EXPECT_EQ(flash().word(0x70000), 0xa0a1);
  EXPECT_EQ(trace_starting("flash byte-offset"),
            (Lines{"flash byte-offset=0x70000: 2 word(s) were not erased; their 0 bits stay 0"}));
}

TEST_F(FlashTest, ReadStopsAtTheEndOfTheFlash) {
  // The last word of the 16 MiB flash. Library address 0x1f800000 + 0xfffffe is 0x207ffffe, so the
  // second of the two words requested below lies past the end; the read still reports 0.
  flash().set_word(0xfffffe, 0xbeef);
  std::array<std::uint8_t, 4> buffer{0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(call([&] { return FW_ReadFlash(0x207ffffe, 2, buffer.data()); }).status, 0);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{0xbe, 0xef, 0x33, 0x44}));
  EXPECT_EQ(trace_starting("read"), (Lines{"read flash @0xc07ffffe 2 -> 1 [be ef]"}));
}

TEST_F(FlashTest, SeekOutsideTheWindowFails) {
  std::array<std::uint8_t, 2> buffer{0x77, 0x77};
  // One word below the window's start, so the device refuses the seek itself and the failed
  // position -1 is printed as ffffffff.
  const Outcome r = call([&] { return FW_ReadFlash(0x1f7ffffe, 1, buffer.data()); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "lseek error address : ffffffff\n");
  EXPECT_EQ(trace(), (Lines{"open flash O_RDONLY",
                            "flash seek 0xbf7ffffe -> EINVAL (outside the window 0xbf800000-0xc07fffff)",
                            "lseek flash 0xbf7ffffe -> -1 EINVAL", "close flash"}));
}

// Address and count are separate from the record because some rows send a good record to the wrong
// place or with the wrong length.
struct Refusal {
  const char *name;
  std::uint32_t address;
  int count;
  flash_command record;
  const char *device_line;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

flash_command with_operation(std::uint8_t operation) {
  // Starts from a valid erase record, so the changed operation is the one reason for a refusal.
  flash_command r = erase_record(0x50000, 1);
  r.operation = operation;
  return r;
}

flash_command with_length(std::uint32_t length) {
  flash_command r = program_record(0x30000, std::array<std::uint8_t, 2>{0, 0});
  // program_record is given data and no length, so the length is altered afterwards and the rest
  // stays a good one-word record.
  r.program_length = length;
  return r;
}

class FlashRefusals : public FlashTest, public ::testing::WithParamInterface<Refusal> {};

// A record the driver cannot carry out fails and changes nothing at all.
TEST_P(FlashRefusals, FailAndChangeNothing) {
  const Refusal &c = GetParam();
  fill_everywhere();
  const Bytes before = contents();
  const Outcome r = call([&] { return FW_WriteFlash(c.address, c.count, &c.record); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
  const Lines t = trace();
  // The five lines are open, seek, the device's reason, the write's result and close. The check
  // has to be fatal because the indexes below depend on it.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2], c.device_line);
  EXPECT_TRUE(t[3].ends_with("-> -1 EINVAL")) << t[3];
  expect_contents(before);
}

// The limits are met closely: 0xff0000 is the last block and 0x7fffff the last word, and both rows
// ask for two. In EraseCountWraps, 0x10000 + 0xffffffff * 0x10000 is 0 in 32 bits, so a range
// check done in 32 bits would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRefusals,
    ::testing::Values(
        Refusal{"ErasePastTheEnd", 0x1f800000, 1, erase_record(0xff0000, 2),
                "flash erase start=0xff0000 count=2 -> EINVAL (past the end of the flash)"},
        Refusal{"EraseCountWraps", 0x1f800000, 1, erase_record(0x10000, 0xffffffffU),
                "flash erase start=0x10000 count=4294967295 -> EINVAL (past the end of the flash)"},
        Refusal{"EraseOffTheBlock", 0x1f800000, 1, erase_record(0x40002, 1),
                "flash erase start=0x40002 count=1 -> EINVAL (start not on a 64 KiB block)"},
        Refusal{"ProgramPastTheEnd", 0x1f800000, 1,
                program_record(0x7fffff, std::array<std::uint8_t, 4>{1, 2, 3, 4}),
                "flash program word-address=0x7fffff words=2 data=[01 02 03 04] -> EINVAL (past the end of the flash)"},
        Refusal{"ProgramLengthZero", 0x1f800000, 1, with_length(0),
                "flash program word-address=0x30000 words=0 -> EINVAL (not 1 to 4096 words)"},
        Refusal{"ProgramTooLong", 0x1f800000, 1, with_length(4097),
                "flash program word-address=0x30000 words=4097 -> EINVAL (not 1 to 4096 words)"},
        Refusal{"UnknownOperation", 0x1f800000, 1, with_operation(2),
                "flash record operation=2 -> EINVAL (neither erase (0) nor program (1))"},
        Refusal{"RecordElsewhere", 0x1f840000, 1, erase_record(0x50000, 1),
                "flash write @0xbf840000 length=1 -> EINVAL (a command record is one write of length 1 at 0xbf800000)"},
        Refusal{"RecordWithItsSize", 0x1f800000, 8212, erase_record(0x50000, 1),
                "flash write @0xbf800000 length=8212 -> EINVAL (a command record is one write of length 1 at 0xbf800000)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Byte order -----------------------------------------------------------------

// The driver takes the record's 32-bit fields in the processor's own order,
// whatever that is; the data words are high byte first everywhere.
TEST_F(FlashTest, RecordFieldsAreInTheProcessorsOrderAndWordsHighByteFirst) {
  const Outcome r = call([] { return FW_FlashParameter(0x1234); });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The records' bytes, laid out field by field from native 32-bit values.
  auto native = [](std::uint8_t operation, std::array<std::uint32_t, 4> fields, std::uint8_t b0,
                   std::uint8_t b1) {
    // The record's 8212 bytes are the operation, three bytes of padding, four 32-bit fields at 4
    // to 19 and 8192 data bytes from 20 on.
    std::array<std::uint8_t, 8212> bytes{};
    bytes[0] = operation;
    // memcpy keeps the processor's own byte order, so the expected bytes are right on big-endian
    // and little-endian machines alike.
    std::memcpy(bytes.data() + 4, fields.data(), sizeof fields);
    bytes[20] = b0;
    bytes[21] = b1;
    return "write flash @0xbf800000 1 [" + bytes_text(bytes) + "] -> 1";
  };
  // An erase uses the first two fields, byte offset and block count; a program uses the last two,
  // word address and word count. The pair not in use is sent as zero.
  EXPECT_EQ(trace_starting("write flash"),
            (Lines{native(0, {0x40000, 1, 0, 0}, 0, 0), native(1, {0, 0, 0x20000, 1}, 0x12, 0x34)}));
  EXPECT_EQ(flash().bytes()[0x40000], 0x12);
  EXPECT_EQ(flash().bytes()[0x40001], 0x34);
  std::array<std::uint8_t, 2> back{};
  ASSERT_EQ(call([&] { return FW_ReadFlash(kParameterAddress, 1, back.data()); }).status, 0);
  EXPECT_EQ(back, (std::array<std::uint8_t, 2>{0x12, 0x34}));
}

// ---- Bank erase -----------------------------------------------------------------

struct EraseCase {
  const char *name;
  int partition;
  // Without effect when the partition is 0, as the row WholeAreaIgnoresTheBank shows.
  std::uint16_t bank;
  std::vector<Extent> erased;  // empty: the call is refused
};
void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.name; }

class FlashErase : public FlashTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(FlashErase, SendsItsRecordsAndErasesExactlyItsBlocks) {
  const EraseCase &c = GetParam();
  fill_everywhere();
  Bytes expected = contents();
  Lines expected_trace;
  // With no extents this loop leaves an empty trace and unchanged contents as the expectation, so
  // refused calls need no branch of their own.
  for (const Extent &e : c.erased) {
    std::fill(expected.begin() + e.start, expected.begin() + e.end, std::uint8_t{0xff});
    expected_trace = expected_trace + erase_sent(e.start, (e.end - e.start) / 0x10000);
  }
  const Outcome r = call([&] { return FW_FlashErase(c.partition, c.bank); });
  EXPECT_EQ(r.status, c.erased.empty() ? -1 : 0);
  EXPECT_EQ(r.out, "");
  expect_lines(trace(), expected_trace);
  expect_contents(expected);
}

// Within partition 1, bank 1 is matched exactly, while 0 and 3 fall to bank 2. The boot loader's
// rule differs, as low bits of 3 select bank 1 there, so a raw boot parameter is no substitute for
// the bank number.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlashErase,
    ::testing::Values(EraseCase{"WholeArea", 0, 0, {{0x80000, 0x400000}, {0x480000, 0x1000000}}},
                      EraseCase{"WholeAreaIgnoresTheBank", 0, 2, {{0x80000, 0x400000}, {0x480000, 0x1000000}}},
                      EraseCase{"Bank1", 1, 1, {{0x80000, 0x400000}, {0x480000, 0x880000}}},
                      EraseCase{"Bank2", 1, 2, {{0x880000, 0x1000000}}},
                      EraseCase{"BankZeroMeansBank2", 1, 0, {{0x880000, 0x1000000}}},
                      EraseCase{"BankThreeMeansBank2", 1, 3, {{0x880000, 0x1000000}}},
                      EraseCase{"PartitionTwoIsRefused", 2, 1, {}},
                      EraseCase{"NegativePartitionIsRefused", -1, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashTest, EraseStopsAtTheFirstFailedRecordWithoutWaiting) {
  arm({"flash erase-fail block=72"});  // 0x480000, the second record of bank 1
  fill_everywhere();
  Bytes expected = contents();
  // The first record is not undone: its 56 blocks stay erased although the call fails.
  std::fill(expected.begin() + 0x80000, expected.begin() + 0x400000, std::uint8_t{0xff});
  const Outcome r = call([] { return FW_FlashErase(1, 1); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
  // The one sleep comes from the first record, inside erase_sent; the refused second record ends
  // with its close.
  expect_lines(trace(), erase_sent(0x80000, 56) +
                            Lines{"open flash O_WRONLY", "lseek flash 0xbf800000 -> 0xbf800000",
                                  "flash erase start=0x480000 count=64 -> EIO (fault at block 72, offset 0x480000)",
                                  "write flash @0xbf800000 1 -> -1 EIO", "close flash"});
  expect_contents(expected);
}

TEST_F(FlashTest, EraseSendsNothingAfterAFailedFirstRecord) {
  // The whole area takes two erase records. Failing the first one and finding a single open shows
  // that the second was not tried.
  arm({"flash fail-write at=1"});
  const Outcome r = call([] { return FW_FlashErase(0, 0); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
  EXPECT_EQ(trace_starting("open").size(), 1u);
  EXPECT_TRUE(trace_starting("sleep").empty());
}

// ---- Boot parameter ---------------------------------------------------------------

TEST_F(FlashTest, ParameterErasesItsBlockThenProgramsTheWord) {
  flash().set_word(0x40010, 0x1234);  // the rest of the block is not kept
  const Outcome r = call([] { return FW_FlashParameter(2); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_lines(trace(), parameter_update(2));
  EXPECT_EQ(flash().boot_parameter(), 0x0002);
  EXPECT_EQ(flash().word(0x40010), 0xffff);
}

TEST_F(FlashTest, ParameterIsNotProgrammedWhenTheEraseFails) {
  // Block 4 is 4 * 0x10000 = 0x40000, the boot parameter's block.
  arm({"flash erase-fail block=4"});
  const Outcome r = call([] { return FW_FlashParameter(2); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
  EXPECT_TRUE(trace_starting("flash program").empty());
  EXPECT_TRUE(trace_starting("sleep").empty());
  EXPECT_EQ(flash().boot_parameter(), 0x0001);
}

TEST_F(FlashTest, ParameterLeftErasedWhenTheProgramFails) {
  arm({"flash program-fail word=0x20000"});
  const Outcome r = call([] { return FW_FlashParameter(2); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
  // The erase had already gone through, so the word reads 0xffff and not the old value. Its low
  // bits are 3, which counts as bank 1 selected, whatever was selected before.
  EXPECT_EQ(flash().boot_parameter(), 0xffff);
}

// ---- Image copy -----------------------------------------------------------------

struct CopyCase {
  // Points to one of the Target constants at namespace scope, which outlive the parameter list.
  const Target *target;
  std::size_t size;
};
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.target->name << ", " << c.size << " bytes"; }

class FlashCopy : public FlashTest, public ::testing::WithParamInterface<CopyCase> {};

// The whole trace and the whole flash afterwards, for images from empty to
// the full capacity of each target.
TEST_P(FlashCopy, ErasesProgramsAndSelects) {
  const Target &t = *GetParam().target;
  const Bytes image = pattern(GetParam().size, 0x5a17);
  fill_everywhere();
  // Must follow fill_everywhere, which overwrites the parameter, and precede the snapshot from
  // which the expected contents are built.
  flash().set_boot_parameter(t.parameter_before);
  const Bytes expected = after_copy(contents(), t, image);
  const std::string path = image_file(image);
  // Taken after image_file has closed its own descriptor, so a difference after the copy comes
  // from the copy.
  const std::size_t descriptors = open_descriptors();
  const Outcome r = call([&] { return FW_FlashCopy(path.c_str(), t.partition); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(open_descriptors(), descriptors) << "the image file stays open";
  expect_lines(trace(), copy_trace(t, image));
  expect_contents(expected);
}

// Size 0 sends no program record for the image but still erases, selects and succeeds. kChunk + 1
// leaves a single byte, sent as one word. 0x380000 bytes are 448 full chunks and end exactly at
// the reserved stretch; two bytes more add a one-word record at 0x480000.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FlashCopy,
    ::testing::Values(CopyCase{&kBank2, 0}, CopyCase{&kBank2, 3}, CopyCase{&kBank1, 3},
                      CopyCase{&kWholeArea, 3}, CopyCase{&kBank2, kChunk}, CopyCase{&kBank1, kChunk + 1},
                      // Up to the reserved stretch exactly, and one word beyond it.
                      CopyCase{&kBank1, 0x380000}, CopyCase{&kBank1, 0x380002},
                      CopyCase{&kWholeArea, 0x380002}, CopyCase{&kBank2, 0x380002},
                      // Full targets: the last chunk ends at the last byte.
                      CopyCase{&kBank1, kBankCapacity}, CopyCase{&kBank2, kBankCapacity},
                      CopyCase{&kWholeArea, kAreaCapacity}),
    [](const auto &info) { return std::string(info.param.target->name) + "_" + std::to_string(info.param.size); });

TEST_F(FlashTest, CopyOfThreeBytesCompletesTheLastWordWithFf) {
  const std::string path = image_file({0xa1, 0xb2, 0xc3});
  EXPECT_EQ(call([&] { return FW_FlashCopy(path.c_str(), 1); }).status, 0);
  // The first program line is the image's, as the boot parameter's record comes last. The factory
  // parameter 1 sends the copy to bank 2 at 0x880000, word address 0x440000.
  EXPECT_EQ(trace_starting("flash program").front(), "flash program word-address=0x440000 words=2 data=[a1 b2 c3 ff]");
  EXPECT_EQ(flash().word(0x880000), 0xa1b2);
  EXPECT_EQ(flash().word(0x880002), 0xc3ff);
}

TEST_F(FlashTest, CopySkipsTheReservedStretchOnlyOutsideBank2) {
  struct Case {
    const Target *target;
    std::uint32_t next;  // word address of the record after the first 0x380000 bytes
  };
  // After 0x380000 bytes bank 1 and the whole area go on at byte 0x480000, word 0x240000. Bank 2
  // runs straight on: 0x880000 + 0x380000 = 0xc00000, word 0x600000.
  for (const Case &c : {Case{&kBank1, 0x240000}, Case{&kWholeArea, 0x240000}, Case{&kBank2, 0x600000}}) {
    SCOPED_TRACE(c.target->name);
    shelf().factory_reset();
    flash().set_boot_parameter(c.target->parameter_before);
    const std::string path = image_file(pattern(0x380000 + kChunk, 7));
    ASSERT_EQ(call([&] { return FW_FlashCopy(path.c_str(), c.target->partition); }).status, 0);
    ::unlink(path.c_str());
    const Lines programs = trace_starting("flash program");
    // 0x380000 / 0x2000 is 448 chunks, and the extra chunk makes 449, so index 448 is the first
    // record past the point where the paths part.
    ASSERT_EQ(programs.size(), 449u + 1u);  // and the boot parameter's
    EXPECT_TRUE(programs[448].starts_with(text("flash program word-address=0x%x words=4096 ", c.next))) << programs[448];
    for (const std::string &line : programs) {
      unsigned start = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "flash program word-address=0x%x", &start), 1);
      // In words, 0x200000 to 0x240000 is the reserved stretch from byte 0x400000 to 0x480000.
      EXPECT_FALSE(start >= 0x200000 && start < 0x240000) << "programmed into the reserved stretch: " << line;
    }
  }
}

struct Choice {
  std::uint16_t parameter;
  const Target *target;
};
void PrintTo(const Choice &c, std::ostream *os) { *os << text("boot parameter 0x%04x", c.parameter); }

class FlashBankChoice : public FlashTest, public ::testing::WithParamInterface<Choice> {};

// Only the low two bits of the boot parameter count: 2 is bank 2 selected.
TEST_P(FlashBankChoice, CopiesIntoTheBankNotSelected) {
  const Choice &c = GetParam();
  flash().set_boot_parameter(c.parameter);
  // A copy of the shared Target, because the expected trace has to show the parameter value
  // actually read, upper bits included.
  Target t = *c.target;
  t.parameter_before = c.parameter;
  const Bytes image = pattern(5, c.parameter);
  const Bytes expected = after_copy(contents(), t, image);
  const std::string path = image_file(image);
  const Outcome r = call([&] { return FW_FlashCopy(path.c_str(), 1); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_lines(trace(), copy_trace(t, image));
  expect_contents(expected);
}

// 0x0006 and 0x0102 have low bits 2, so bank 2 is in use and the copy goes to bank 1. Low bits of
// 3, as in 0x0003 and 0xffff, count as bank 1 selected and send it to bank 2.
INSTANTIATE_TEST_SUITE_P(Parameters, FlashBankChoice,
                         ::testing::Values(Choice{0x0002, &kBank1}, Choice{0x0006, &kBank1},
                                           Choice{0x0102, &kBank1}, Choice{0x0000, &kBank2},
                                           Choice{0x0001, &kBank2}, Choice{0x0003, &kBank2},
                                           Choice{0xffff, &kBank2}),
                         [](const auto &info) { return text("Parameter%04x", info.param.parameter); });

// A parameter read that delivers no word leaves the live bank unknown: the
// copy erases nothing, whichever bank is selected.
TEST_F(FlashTest, BankCopyRefusedWhenTheParameterReadDeliversNothing) {
  for (const std::uint16_t selected : {0x0000, 0x0001, 0x0002}) {
    SCOPED_TRACE(text("boot parameter 0x%04x", selected));
    shelf().factory_reset();
    flash().set_boot_parameter(selected);
    // Affects the first read, which is the parameter's. FW_ReadFlash reports 0 for such a read, so
    // its status alone would not stop the copy.
    arm({"flash short-read=0 at=1"});
    const Bytes before = contents();
    const std::string path = image_file({1, 2});
    const Outcome r = call([&] { return FW_FlashCopy(path.c_str(), 1); });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "Read flash error\n");
    EXPECT_EQ(trace_starting("open").size(), 1u) << "only the parameter read";
    expect_contents(before);
  }
}

// With the whole image area selected (low bits 0) the copy takes bank 2, as
// the boot loader's rule has it, whatever bank 2 holds: the boot parameter
// is the only flash word read, so no read of bank 2 can fail or refuse it.
// A copy that failed halfway leaves the selection at 0, and the next one
// goes ahead.
TEST_F(FlashTest, BankCopyWithTheWholeAreaSelectedTakesBank2) {
  struct Case {
    const char *name;
    std::size_t old_image;  // bytes of the whole-area image there before
  };
  // Bank 2 starts 0x780000 bytes into a whole-area image.
  for (const Case &c : {Case{"Bank2Erased", 0x1000}, Case{"ImageTailInBank2", 0x780000 + 3 * kChunk},
                        Case{"ImageFillsTheArea", kAreaCapacity}}) {
    SCOPED_TRACE(c.name);
    shelf().factory_reset();
    Target whole = kWholeArea;
    whole.parameter_before = 0x0002;
    const Bytes old_image = pattern(c.old_image, 0x31);
    const Bytes before = after_copy(contents(), whole, old_image);
    std::copy(before.begin(), before.end(), flash().writable().begin());
    ASSERT_EQ(flash().boot_parameter(), 0x0000);
    Target bank2 = kBank2;
    bank2.parameter_before = 0x0000;
    const Bytes image = pattern(3 * kChunk + 3, 0x47);
    const std::string path = image_file(image);

    // The second program record fails: bank 2 is left erased and partly
    // programmed, the whole area still selected.
    arm({"flash program-fail word=0x441000"});
    const Outcome failed = call([&] { return FW_FlashCopy(path.c_str(), 1); });
    EXPECT_EQ(failed.status, -1);
    EXPECT_EQ(failed.out, "Write to Flash error:-1\n");
    EXPECT_EQ(flash().boot_parameter(), 0x0000);
    EXPECT_EQ(trace_starting("flash erase"), Lines{"flash erase start=0x880000 count=120"});

    // The retry: one flash read (the boot parameter's), then bank 2 erased,
    // the image programmed from 0x880000 and bank 2 selected. A read after
    // the first would fail here.
    arm({"flash fail-read at=2", "flash fail-read at=3"});
    clear_trace();
    const Bytes partly = contents();
    const Outcome retried = call([&] { return FW_FlashCopy(path.c_str(), 1); });
    EXPECT_EQ(retried.status, 0);
    EXPECT_EQ(retried.out, "");
    expect_lines(trace(), copy_trace(bank2, image));
    EXPECT_EQ(trace_starting("open flash O_RDONLY").size(), 1u);
    expect_contents(after_copy(partly, bank2, image));
  }
}

TEST_F(FlashTest, ImageTooLargeForTheTargetTouchesNothing) {
  for (const Target *t : {&kBank1, &kBank2, &kWholeArea}) {
    SCOPED_TRACE(t->name);
    clear_trace();
    flash().set_boot_parameter(t->parameter_before);
    const Bytes before = contents();
    const std::size_t capacity = t->partition == 0 ? kAreaCapacity : kBankCapacity;
    // One byte over the capacity of this target. With a regular file the copy can refuse this
    // before its first access.
    const std::string path = image_file(pattern(capacity + 1, 3));
    const Outcome r = call([&] { return FW_FlashCopy(path.c_str(), t->partition); });
    ::unlink(path.c_str());
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(trace(), Lines{}) << "not even the boot parameter is read";
    expect_contents(before);
  }
}

// A pipe's size is only known at its end: the target is used up, then the
// copy fails and the old selection stands.
TEST_F(FlashTest, ImageTooLargeFromAPipeFailsAndKeepsTheSelection) {
  // One word more than bank 2 holds, in a pattern the feeder's thread reads by reference, so it is
  // declared outside the feeder's scope.
  const Bytes image = pattern(kBankCapacity + 2, 11);
  const std::string path = fifo();
  Outcome r{};
  {
    PipeFeeder feeder(path, image);
    r = call([&] { return FW_FlashCopy(path.c_str(), 1); });
  }
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");
  // target_program ends with the extents, so it yields 960 full records and leaves out the two
  // bytes that do not fit. No parameter update is expected.
  expect_lines(trace(), parameter_read(0x0001) + target_erase(kBank2) + target_program(kBank2, image));
  EXPECT_EQ(flash().boot_parameter(), 0x0001);
}

TEST_F(FlashTest, ImageFromAPipeInOddPiecesStillGoesInFullChunks) {
  // Goes past the reserved stretch and ends in an odd tail shorter than a chunk, so both special
  // cases meet short reads.
  const Bytes image = pattern(0x380000 + 0x1235, 23);
  fill_everywhere();
  flash().set_boot_parameter(kBank1.parameter_before);
  const Bytes expected = after_copy(contents(), kBank1, image);
  const std::string path = fifo();
  Outcome r{};
  {
    PipeFeeder feeder(path, image);
    r = call([&] { return FW_FlashCopy(path.c_str(), 1); });
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The same trace as for a regular file: the short reads have to be gathered into 8 KiB before a
  // record is sent, or more and smaller records would appear here.
  expect_lines(trace(), copy_trace(kBank1, image));
  expect_contents(expected);
}

// ---- Copy failures --------------------------------------------------------------

enum class Source { kFile, kMissing, kDirectory };

// The rows leave the factory parameter 1 in place, so a bank copy that reaches its erase goes to
// bank 2.
struct CopyFailure {
  const char *name;
  std::vector<std::string> faults;
  Source source;
  int partition;
  std::size_t size;
  const char *output;
  bool erases;              // whether bank 2 was erased
  std::uint16_t parameter;  // what the boot parameter reads afterwards
};
void PrintTo(const CopyFailure &c, std::ostream *os) { *os << c.name; }

class FlashCopyFailures : public FlashTest, public ::testing::WithParamInterface<CopyFailure> {};

TEST_P(FlashCopyFailures, FailWithTheSelectionAsItWas) {
  const CopyFailure &c = GetParam();
  // A directory can be opened for reading but not read, so this source fails at the first read,
  // when the bank has already been erased.
  const std::string path = c.source == Source::kMissing     ? testing_support::state_dir() + "/no-such-image"
                           : c.source == Source::kDirectory ? testing_support::state_dir()
                                                            : image_file(pattern(c.size, 99));
  arm(c.faults);
  const Bytes before = contents();
  const std::size_t descriptors = open_descriptors();
  const Outcome r = call([&] { return FW_FlashCopy(path.c_str(), c.partition); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, c.output);
  EXPECT_EQ(open_descriptors(), descriptors) << "the image file stays open";
  EXPECT_EQ(flash().boot_parameter(), c.parameter);
  const Lines erases = trace_starting("flash erase start=0x880000 count=120");
  // An erase the device refused has its reason appended to the line, so it does not equal the
  // plain line and counts as not erased.
  EXPECT_EQ(erases == Lines{"flash erase start=0x880000 count=120"}, c.erases);
  // After a successful erase bank 2 is bound to differ, so for those rows the parameter check
  // above stands for the selection.
  if (!c.erases) expect_contents(before);
}

// Bank 2's erase record covers blocks 136 to 255. The fault at block 200 fails the record as a
// whole: the blocks before it keep their contents too, which the content check confirms.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlashCopyFailures,
    ::testing::Values(
        CopyFailure{"NoSuchFileWholeArea", {}, Source::kMissing, 0, 0, "No such file\n", false, 0x0001},
        CopyFailure{"NoSuchFileBank", {}, Source::kMissing, 1, 0, "No such file\n", false, 0x0001},
        CopyFailure{"NoSuchFileBeforeThePartitionIsLookedAt", {}, Source::kMissing, 5, 0, "No such file\n",
                    false, 0x0001},
        CopyFailure{"PartitionTwo", {}, Source::kFile, 2, 16, "Invalid partition value\n", false, 0x0001},
        CopyFailure{"NegativePartition", {}, Source::kFile, -1, 16, "Invalid partition value\n", false, 0x0001},
        CopyFailure{"ParameterNodeMissing", {"flash missing"}, Source::kFile, 1, 16,
                    "open error\nRead flash error\n", false, 0x0001},
        CopyFailure{"ParameterSeekFails", {"flash fail-seek"}, Source::kFile, 1, 16,
                    "lseek error address : ffffffff\nRead flash error\n", false, 0x0001},
        CopyFailure{"ParameterReadFails", {"flash fail-read"}, Source::kFile, 1, 16,
                    "Read form Flash error\nRead flash error\n", false, 0x0001},
        CopyFailure{"EraseFails", {"flash erase-fail block=200"}, Source::kFile, 1, 16,
                    "Write to Flash error:-1\n", false, 0x0001},
        CopyFailure{"FileCannotBeRead", {}, Source::kDirectory, 1, 0, "", true, 0x0001},
        // The second chunk of a bank-2 copy.
        CopyFailure{"ProgramFails", {"flash program-fail word=0x441000"}, Source::kFile, 1, 3 * kChunk,
                    "Write to Flash error:-1\n", true, 0x0001},
        CopyFailure{"ParameterEraseFails", {"flash erase-fail block=4"}, Source::kFile, 1, 16,
                    "Write to Flash error:-1\n", true, 0x0001},
        // The erase of the parameter block went through: the word stays erased.
        CopyFailure{"ParameterProgramFails", {"flash program-fail word=0x20000"}, Source::kFile, 1, 16,
                    "Write to Flash error:-1\n", true, 0xffff}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashTest, CopyRefusalsSendNothing) {
  const std::string path = image_file({1, 2, 3});
  const Outcome partition = call([&] { return FW_FlashCopy(path.c_str(), 2); });
  // Partition 5 is invalid as well, yet the missing file is what gets reported, so the file is
  // looked at first.
  const Outcome missing = call([] { return FW_FlashCopy((testing_support::state_dir() + "/missing").c_str(), 5); });
  EXPECT_EQ(partition.status, -1);
  EXPECT_EQ(partition.out, "Invalid partition value\n");
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "No such file\n");
  EXPECT_EQ(trace(), Lines{});
}

TEST_F(FlashTest, ImageStaysProgrammedWhenTheParameterUpdateFails) {
  arm({"flash program-fail word=0x20000"});
  const Bytes image = pattern(0x100, 5);
  const std::string path = image_file(image);
  EXPECT_EQ(call([&] { return FW_FlashCopy(path.c_str(), 1); }).status, -1);
  // The image is complete in bank 2 but not selected: the parameter was left erased, and 0xffff
  // counts as bank 1.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash().bytes().begin() + 0x880000));
  EXPECT_EQ(flash().boot_parameter(), 0xffff);
}

// ---- End to end ---------------------------------------------------------------

// A copy of a full-capacity image, read back through the flash node.
TEST_F(FlashTest, FullImageReadsBackByteForByte) {
  // The targets run one after the other on the same flash, so the whole-area copy goes over two
  // full banks and depends on its own erase.
  for (const Target *t : {&kBank2, &kBank1, &kWholeArea}) {
    SCOPED_TRACE(t->name);
    // The seed differs between bank and whole-area copies, so data left from a bank copy does not
    // match the last image.
    const Bytes image = pattern(t->partition == 0 ? kAreaCapacity : kBankCapacity, 0x77 + t->partition);
    flash().set_boot_parameter(t->parameter_before);
    const std::string path = image_file(image);
    ASSERT_EQ(call([&] { return FW_FlashCopy(path.c_str(), t->partition); }).status, 0);
    ::unlink(path.c_str());
    Bytes back;
    // Reading the extents in order and joining them leaves out the reserved stretch and gives the
    // image in one piece.
    for (const Extent &e : t->extents) {
      // Prefilled because a short read still reports 0; words that were not delivered would stay
      // 0x5a and show in the comparison.
      Bytes part(e.end - e.start, 0x5a);
      ASSERT_EQ(call([&] {
                  // The count is in words, half the bytes: bank 2 is read as 0x3c0000 words in one
                  // call.
                  return FW_ReadFlash(0x1f800000 + e.start, static_cast<int>(part.size() / 2), part.data());
                }).status,
                0);
      back.insert(back.end(), part.begin(), part.end());
    }
    ASSERT_EQ(back.size(), image.size());
    const auto diff = std::mismatch(back.begin(), back.end(), image.begin());
    EXPECT_TRUE(diff.first == back.end()) << "image byte 0x" << std::hex << (diff.first - back.begin());
    std::array<std::uint8_t, 2> parameter{};
    ASSERT_EQ(call([&] { return FW_ReadFlash(kParameterAddress, 1, parameter.data()); }).status, 0);
    EXPECT_EQ(parameter, (std::array<std::uint8_t, 2>{0, static_cast<std::uint8_t>(t->parameter_after)}));
    EXPECT_EQ(flash().word(0x400000), 0xffff) << "the reserved stretch stays erased";
  }
}

// ---- Tool ---------------------------------------------------------------------

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun tool(std::vector<std::string_view> args) {
  const testing_support::Run r = testing_support::with_streams(
      [&](std::FILE *out, std::FILE *err) { return shelfsim::tool::command(shelfsim::models().flash, args, out, err); });
  return {r.status, r.out, r.err};
}

// A read of whole 8 KiB records takes its line's sum from what the flash
// keeps of each record where a program or an erase has summed it. Whatever
// changed a record since, the line sums what the read delivered. The read
// spans two records in two blocks; each case changes the first, which was
// programmed whole, then read, before the change.
struct KeptSumCase {
  const char *name;
  void (*change)();
};

constexpr std::uint32_t kFirstRecord = 0x10e000;  // the last record of block 0x100000

// Records of different seeds differ in every byte.
void program_first_record(std::uint32_t seed, std::size_t bytes = kChunk) {
  const Bytes data = pattern(bytes, seed << 23);
  const flash_command record = program_record(kFirstRecord / 2, data);
  ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &record), 0);
}

class FlashKeptSums : public FlashTest, public ::testing::WithParamInterface<KeptSumCase> {
 public:
  static Flash &the_flash() { return flash(); }
  static void arm_one(const std::string &fault) { arm({fault}); }
};

TEST_P(FlashKeptSums, AReadOfWholeRecordsSumsWhatTheFlashHolds) {
  const auto read_both = [] {
    Bytes got(2 * kChunk);
    EXPECT_EQ(FW_ReadFlash(0x1f800000 + kFirstRecord, 2 * kChunk / 2, got.data()), 0);
    return got;
  };
  // The line as it must read for the bytes delivered, summed afresh.
  const auto expect_line = [](const Bytes &got) {
    char shown[256];
    (void)shelfsim::format_bytes(got, shown);
    EXPECT_EQ(trace_starting("read flash"),
              (Lines{text("read flash @0x%x 8192 -> 8192 [%s]", 0xbf800000 + kFirstRecord, shown)}));
  };
  const flash_command erase = erase_record(0x100000, 2);
  ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &erase), 0);
  program_first_record(0x11);
  const flash_command second = program_record((kFirstRecord + kChunk) / 2, pattern(kChunk, 0x22U << 23));
  ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &second), 0);
  (void)read_both();

  GetParam().change();
  clear_trace();
  const Bytes got = read_both();
  expect_line(got);
  // And the flash holds what was read, unless a stuck bit changed the read.
  const Bytes held(flash().bytes().begin() + kFirstRecord, flash().bytes().begin() + kFirstRecord + 2 * kChunk);
  if (std::string_view(GetParam().name).find("Afterwards") == std::string_view::npos) {
    EXPECT_EQ(got, held);
  }
  // A second read, which may take the sums the first one kept.
  clear_trace();
  EXPECT_EQ(read_both(), got);
  expect_line(got);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FlashKeptSums,
    ::testing::Values(
        KeptSumCase{"Nothing", [] {}},
        KeptSumCase{"ErasedAndProgrammedAgain",
                    [] {
                      const flash_command erase = erase_record(0x100000, 1);
                      ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &erase), 0);
                      program_first_record(0x33);
                    }},
        KeptSumCase{"ErasedOnly",
                    [] {
                      const flash_command erase = erase_record(0x100000, 1);
                      ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &erase), 0);
                    }},
        KeptSumCase{"ProgrammedWholeOverBitsNotErased", [] { program_first_record(0x44); }},
        KeptSumCase{"AFewWordsProgrammed", [] { program_first_record(0x55, 6); }},
        KeptSumCase{"AWordSet", [] { FlashKeptSums::the_flash().set_word(kFirstRecord + 0x100, 0x1234); }},
        KeptSumCase{"AByteChangedByHand", [] { FlashKeptSums::the_flash().writable()[kFirstRecord + kChunk - 1] ^= 0x80; }},
        KeptSumCase{"ErasedByTheTool", [] { ASSERT_EQ(tool({"erase", "0x100000"}).status, 0); }},
        KeptSumCase{"FactoryReset", [] { FlashKeptSums::the_flash().factory_reset(); }},
        KeptSumCase{"LoadedByTheTool",
                    [] {
                      const std::string path = testing_support::state_dir() + "/kept-sums-load";
                      const Bytes data = pattern(16, 0x77);
                      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                      ASSERT_EQ(::write(fd, data.data(), data.size()), 16);
                      ::close(fd);
                      EXPECT_EQ(tool({"load", path, text("0x%x", kFirstRecord + 0x40)}).status, 0);
                      ::unlink(path.c_str());
                    }},
        KeptSumCase{"StuckBitArmedAfterwards",
                    [] {
                      const unsigned low = FlashKeptSums::the_flash().bytes()[kFirstRecord + 1] & 1U;
                      FlashKeptSums::arm_one(text("flash stuck word=0x%x bit=0 level=%u", kFirstRecord / 2, low ^ 1U));
                    }},
        KeptSumCase{"ErasedAndProgrammedWithAStuckBit",
                    [] {
                      FlashKeptSums::arm_one(text("flash stuck word=0x%x bit=15 level=0", kFirstRecord / 2 + 7));
                      const flash_command erase = erase_record(0x100000, 1);
                      ASSERT_EQ(FW_WriteFlash(0x1f800000, 1, &erase), 0);
                      program_first_record(0x66);
                    }}),
    [](const ::testing::TestParamInfo<KeptSumCase> &info) { return std::string(info.param.name); });

TEST_F(FlashTest, ToolShowsWhatTheBootParameterSelects) {
  struct Case {
    const char *value;
    const char *line;
  };
  // Only the low two bits decide: 0x0106 ends in binary 10, so it selects bank 2 just as 2 does.
  for (const Case &c : {
           Case{"0x0001", "boot parameter 0x0001: selects bank 1 (boots from 0x080000); a bank copy goes to bank 2\n"},
           Case{"2", "boot parameter 0x0002: selects bank 2 (boots from 0x880000); a bank copy goes to bank 1\n"},
           Case{"0x0106", "boot parameter 0x0106: selects bank 2 (boots from 0x880000); a bank copy goes to bank 1\n"},
           Case{"0", "boot parameter 0x0000: selects the whole image area (boots from 0x080000); a bank copy goes to bank 2\n"},
           Case{"0xffff", "boot parameter 0xffff: low bits 3, not bank 2: selects bank 1 (boots from 0x080000), "
                          "the word is erased; a bank copy goes to bank 2\n"}}) {
    const ToolRun r = tool({"parameter", c.value});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line);
  }
  // The command stores the value as well as explaining it; this is the last one accepted. The next
  // value, 0x10000, does not fit in 16 bits and is a usage error.
  EXPECT_EQ(flash().boot_parameter(), 0xffff);
  EXPECT_EQ(tool({"parameter", "0x10000"}).status, 2);
}

TEST_F(FlashTest, ToolDumpsAndLoadsARange) {
  const std::string path = testing_support::state_dir() + "/range";
  files_.push_back(path);
  ASSERT_EQ(tool({"dump", path, "0x80000", "40"}).status, 0);
  // Larger than the 40 bytes requested, so a dump that wrote too much would show in the count read
  // returns.
  Bytes dumped(64);
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::read(fd, dumped.data(), dumped.size()), 40);
    ::close(fd);
  }
  dumped.resize(40);
  EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), flash().bytes().begin() + 0x80000));
  ASSERT_EQ(tool({"load", path, "0x880000"}).status, 0);
  EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), flash().bytes().begin() + 0x880000));
  EXPECT_EQ(flash().bytes()[0x880000 + 40], 0xff);
  // A file that does not fit changes nothing, and a range must lie inside.
  EXPECT_EQ(tool({"load", path, "0xffffe0"}).status, 1);
  // 0xffffe0 + 40 is 0x1000008, eight bytes past the end. The part that would fit is not written
  // either.
  EXPECT_EQ(flash().bytes()[0xffffe0], 0xff);
  // 0xfffff0 + 0x11 is 0x1000001, one byte too far. A bad range is a usage error with status 2,
  // while a file that does not fit gives 1.
  EXPECT_EQ(tool({"dump", path, "0xfffff0", "0x11"}).status, 2);
}

TEST_F(FlashTest, ToolArmsFlashFaultsBesideTheOthers) {
  arm({"gpio fail-read"});
  EXPECT_EQ(tool({"erase-fail", "block=136"}).status, 0);
  EXPECT_EQ(tool({"program-fail", "word=0x20000"}).status, 0);
  // An erase fault without a block is refused and not added, so three faults are expected below.
  EXPECT_EQ(tool({"erase-fail", "at=2"}).status, 2);
  const auto faults = shelf().faults().all();
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].kind_name(), "fail-read");
  EXPECT_EQ(faults[1].kind_name(), "erase-fail");
  EXPECT_EQ(faults[1].option("block").value_or(0), 136u);
  EXPECT_EQ(faults[2].option("word").value_or(0), 0x20000u);
  // Block 136 is 0x880000, the first block of bank 2, so the fault armed through the tool stops
  // this erase.
  const Outcome r = call([] { return FW_FlashErase(1, 2); });
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Write to Flash error:-1\n");
}

// The line `shelfsim flash boot` gives a region holding image, a card
// image (its MCI2 header's release, size and payload CRC-32).
std::string whole_card_image(const char *region, const Bytes &image) {
  char text[200];
  std::snprintf(text, sizeof text, "  %s holds a whole card image: release \"%s\", %zu bytes, payload CRC-32 0x%02x%02x%02x%02x\n",
                region, reinterpret_cast<const char *>(image.data() + 16), image.size(), image[12], image[13],
                image[14], image[15]);
  return text;
}

// The boot loader's view: the region it boots and why, what each bank
// holds, and whether the region booted holds each image given whole, laid
// out as a real copy lays it out.
TEST_F(FlashTest, ToolSaysWhatTheBootLoaderWouldStart) {
  // A card image that runs past the reserved stretch.
  const Bytes image = testing_support::card_image(0x380000 + kChunk + 3, 11);
  const std::string copied = image_file(image);
  const std::string other = image_file(Bytes(40, 0x5a));
  flash().set_boot_parameter(0x0002);
  // Into bank 1, which the copy selects: on trial, as every rewrite of the
  // boot parameter leaves it.
  ASSERT_EQ(call([&] { return FW_FlashCopy(copied.c_str(), 1); }).status, 0);
  struct Case {
    const char *name;
    std::uint16_t parameter;
    std::vector<std::string_view> images;
    int status;
    std::string out;
  };
  const std::string banks = whole_card_image("bank 1", image) + "  bank 2 is erased throughout\n";
  const std::string trial = " selected on trial: 0 of 3 attempts used; this boot is attempt 1, 2 left after it\n";
  const std::string starts1 = "boot parameter 0x0001: the boot loader starts bank 1\nbank 1" + trial + banks;
  for (const Case &c : {
           Case{"NoImage", 0x0001, {}, 0, starts1},
           Case{"Copied", 0x0001, {copied}, 0, starts1 + copied + ": whole in bank 1\n"},
           Case{"OtherThenCopied", 0x0003, {other, copied}, 0,
                "boot parameter 0x0003: the boot loader starts bank 1\nbank 1" + trial +
                    banks + other + ": not in bank 1: differs from image byte 0x0 (flash offset 0x080000) on\n" +
                    copied + ": whole in bank 1\n"},
           // Bank 2 holds nothing: the boot loader takes the other bank.
           Case{"Bank2", 0x0006, {copied}, 0,
                "boot parameter 0x0006: the boot loader starts bank 1\nbank 2 selected, but it is erased "
                "throughout: the boot loader falls back to bank 1\n" +
                    banks + copied + ": whole in bank 1\n"},
           // The whole image area lays an image out as bank 1 does.
           Case{"WholeArea", 0xfff0, {copied}, 0,
                "boot parameter 0xfff0: the boot loader starts the whole image area\nthe whole image area" + trial +
                    whole_card_image("the whole image area", image) + banks + copied +
                    ": whole in the whole image area\n"},
       }) {
    SCOPED_TRACE(c.name);
    flash().set_boot_parameter(c.parameter);
    const ToolRun r = tool([&] {
      std::vector<std::string_view> args{"boot"};
      args.insert(args.end(), c.images.begin(), c.images.end());
      return args;
    }());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // One byte changed past the reserved stretch, where the copy went on: the
  // image is broken, and with bank 2 erased nothing boots.
  flash().set_boot_parameter(0x0001);
  flash().writable()[0x480000] ^= 0x01;
  ToolRun r = tool({"boot", copied});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(
      "boot parameter 0x0001: the boot loader starts nothing: the card stays off\nnothing to boot: neither bank 1 "
      "(selected) nor bank 2 holds a whole card image\n  bank 1 holds a broken card image: payload CRC-32 0x"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  bank 2 is erased throughout\n" + copied +
                              ": not in bank 1: differs from image byte 0x380000 (flash offset 0x480000) on\n"))
      << r.out;
  flash().writable()[0x480000] ^= 0x01;
  // An image larger than the region, and a file that cannot be read.
  Bytes larger = image;
  larger.resize(kBankCapacity + 1, 0xff);  // what bank 1 holds, and one byte more
  const std::string large = image_file(larger);
  r = tool({"boot", large});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, starts1 + large + ": does not fit in bank 1\n");
  r = tool({"boot", "/nonexistent/image"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read /nonexistent/image"), std::string::npos) << r.err;
}

// An empty image is in no region, and a region erased throughout holds
// nothing to boot, whatever image is asked about (one of 0xff bytes once
// counted as whole there). Standard input can be named once only.
TEST_F(FlashTest, ToolFindsNothingToBootInAnErasedRegionOrAnEmptyImage) {
  const Bytes image = testing_support::card_image(300, 5);
  std::copy(image.begin(), image.end(), flash().writable().begin() + 0x80000);  // in bank 1
  const std::string loaded = image_file(image);
  const std::string empty = image_file({});
  const std::string blank = image_file(Bytes(300, 0xff));
  const std::string banks = whole_card_image("bank 1", image) + "  bank 2 is erased throughout\n";
  const std::string starts1 =
      "boot parameter 0x0001: the boot loader starts bank 1\nbank 1 selected and confirmed: a plain boot\n" + banks;
  const std::string falls_back =
      "boot parameter 0x0002: the boot loader starts bank 1\nbank 2 selected, but it is erased throughout: the boot "
      "loader falls back to bank 1\n" + banks;
  const std::string nothing = "nothing to boot: neither bank 2 (selected) nor bank 1 holds a whole card image\n"
                              "  bank 1 is erased throughout\n  bank 2 is erased throughout\n";
  struct Case {
    const char *name;
    std::uint16_t parameter;
    bool erase_image_area;
    std::vector<std::string_view> images;
    int status;
    std::string out;
  };
  for (const Case &c : {
           Case{"EmptyImage", 0x0001, false, {empty}, 1, starts1 + empty + ": empty, so never whole\n"},
           Case{"EmptyThenLoaded", 0x0001, false, {empty, loaded}, 0,
                starts1 + empty + ": empty, so never whole\n" + loaded + ": whole in bank 1\n"},
           // Bank 2 erased: the image in bank 1 boots, and is what is compared.
           Case{"ErasedNoImage", 0x0002, false, {}, 0, falls_back},
           Case{"ErasedEmptyImage", 0x0002, false, {empty}, 1, falls_back + empty + ": empty, so never whole\n"},
           Case{"ErasedBlankImage", 0x0002, false, {blank}, 1,
                falls_back + blank + ": not in bank 1: differs from image byte 0x0 (flash offset 0x080000) on\n"},
           Case{"BothErased", 0x0002, true, {blank}, 1,
                "boot parameter 0x0002: the boot loader starts nothing: the card stays off\n" + nothing + blank +
                    ": not in bank 2, which is erased throughout\n"},
           Case{"WholeAreaErased", 0x0000, true, {blank}, 1,
                "boot parameter 0x0000: the boot loader starts nothing: the card stays off\nnothing to boot: neither "
                "the whole image area (selected) nor bank 2 holds a whole card image\n  the whole image area is "
                "erased throughout\n  bank 1 is erased throughout\n  bank 2 is erased throughout\n" +
                    blank + ": not in the whole image area, which is erased throughout\n"},
           // Bytes in bank 1 other than the image's are something to boot.
           Case{"Bank1NotErased", 0x0001, false, {blank}, 1,
                starts1 + blank + ": not in bank 1: differs from image byte 0x0 (flash offset 0x080000) on\n"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.erase_image_area) std::fill(flash().writable().begin() + 0x80000, flash().writable().end(), std::uint8_t{0xff});
    flash().set_boot_parameter(c.parameter);
    std::vector<std::string_view> args{"boot"};
    args.insert(args.end(), c.images.begin(), c.images.end());
    const ToolRun r = tool(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (c.erase_image_area) std::copy(image.begin(), image.end(), flash().writable().begin() + 0x80000);
  }
  // A second '-' is a usage error, found before anything is read or said.
  flash().set_boot_parameter(0x0001);
  for (const std::vector<std::string_view> &args : {std::vector<std::string_view>{"boot", "-", "-"},
                                                   std::vector<std::string_view>{"boot", "-", loaded, "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun r = tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'-' (standard input) named more than once"), std::string::npos) << r.err;
  }
}

TEST_F(FlashTest, FactoryShelfBootsAnImageInBank1) {
  const ToolRun r = tool({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("boot parameter 0x0001 at 0x040000: selects bank 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x080000-0x3fffff bank 1, first part    56 blocks, 1 with data, up to 0x081827, "
                       "starts \"MORVIN NT R3.1 image, bank 1\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0x880000-0xffffff bank 2               120 blocks, erased"), std::string::npos) << r.out;
  // The factory's selection has come up: it is confirmed, not on trial.
  EXPECT_NE(r.out.find("boot parameter 0x0001 at 0x040000: selects bank 1 (boots from 0x080000); a bank copy goes "
                       "to bank 2\n  selection confirmed (word 1: 0x0000)\n"),
            std::string::npos)
      << r.out;
}

// The flash's view gives the selection's trial state from the parameter
// block's words 1 to 3, as the boot loader reads them.
TEST_F(FlashTest, ToolShowsWhetherTheSelectionIsOnTrial) {
  const struct {
    const char *name;
    std::array<std::uint16_t, 3> words;  // confirmation, attempts used, attempts allowed
    const char *line;
  } cases[] = {
      {"Erased", {0xffff, 0xffff, 0xffff}, "  selection on trial: 0 of 3 attempts used (words 1-3: 0xffff 0xffff 0xffff)\n"},
      {"OneUsedOfFive", {0xffff, 0xfffe, 0x0005}, "  selection on trial: 1 of 5 attempts used (words 1-3: 0xffff 0xfffe 0x0005)\n"},
      {"Spent", {0xffff, 0xfff8, 0xffff}, "  selection on trial: 3 of 3 attempts used, none left (words 1-3: 0xffff 0xfff8 0xffff)\n"},
      {"ConfirmedWithAnyProgrammedValue", {0x7fff, 0xfff8, 0xffff}, "  selection confirmed (word 1: 0x7fff)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.words.size(); ++i) flash().set_word(Flash::kParameterOffset + 2 + 2 * i, c.words[i]);
    const ToolRun r = tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("a bank copy goes to bank 2\n" + std::string(c.line)), std::string::npos) << r.out;
  }
}

}  // namespace
