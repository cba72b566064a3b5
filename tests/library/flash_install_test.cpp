// The board library's safe install operations on the simulated shelf: the
// accesses each makes, in order, and what they report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FW_flash_api.h"
#include "boot_view.h"
#include "flash.h"
#include "shelf_test.h"

namespace {

using shelfsim::Flash;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The low byte of i * 7 repeats every 256 bytes, so i >> 8 is added to make neighbouring pages
// differ: byte 0 gives 0 ^ seed, byte 256 gives 1 ^ seed. A page or chunk put in the wrong place
// then shows up in a comparison.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) ^ seed);
  return b;
}

// The fixture keeps one image file and one descriptor at a time. TearDown closes what fd_ holds
// last and removes the file, so a test that calls image() twice has to close the first descriptor
// itself.
class FlashInstall : public testing_support::ShelfTest {
 protected:
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  static Flash &flash() { return models().flash; }

  int image(const Bytes &bytes) {
    path_ = testing_support::state_dir() + "/install-image";
    const int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(out);
    // Opening the file again gives a read-only descriptor at offset 0, where the one just written
    // through stood at the end.
    fd_ = ::open(path_.c_str(), O_RDONLY);
    return fd_;
  }

  // Each flash access as its transfer line without the result, and the
  // records the flash carried out.
  static Lines transfers() {
    Lines out;
    for (const auto &a : testing_support::node_accesses(trace())) {
      EXPECT_TRUE(a.closed) << a.lines.front();
      // The transfer is the third line of an access, at index 2. An access with fewer lines adds
      // its first line instead, so it still counts and still breaks an expected order.
      out.push_back(a.shape.size() > 2 ? a.shape[2] : a.shape.front());
    }
    return out;
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(FlashInstall, ProgramBankReadsEveryChunkBackAndSelectsNothing) {
  const Bytes bytes = pattern(0x2000 + 3, 0x5a);
  // Bank 2 is selected while bank 1 is programmed, so a parameter written by the call would show
  // below.
  flash().set_boot_parameter(0x0002);
  flash_transfer result{};
  ASSERT_EQ(FW_FlashProgramBank(image(bytes), kFlashRegionBank1, nullptr, nullptr, &result), 0);
  EXPECT_EQ(result.failure, kFlashDone);
  EXPECT_EQ(result.bytes, bytes.size());
  EXPECT_EQ(result.crc32, shelfsim::crc32(bytes));
  EXPECT_EQ(transfers(), (Lines{"write flash @0xbf800000 1", "write flash @0xbf800000 1",    // bank 1's two erases
                                "write flash @0xbf800000 1", "read flash @0xbf880000 4096",  // chunk 1 and its read back
                                "write flash @0xbf800000 1", "read flash @0xbf882000 2"}));  // 3 bytes: two words
  // The flash counts in words: the second chunk starts at byte 0x80000 + 0x2000 = 0x82000, which
  // is word 0x41000. Its 3 bytes round up to 2 words.
  EXPECT_EQ(trace_starting("flash program word-address=0x41000 words=2").size(), 1u);
  EXPECT_EQ(flash().boot_parameter(), 0x0002) << "the boot parameter is the caller's to write";
  EXPECT_EQ(shelfsim::boot_view::holds(flash(), shelfsim::boot_view::Region::kBank1, bytes), shelfsim::boot_view::kWhole);
  EXPECT_EQ(flash().bytes()[0x82003], 0xff) << "the odd last word's second byte is sent erased";
}

TEST_F(FlashInstall, ProgramBankChecksBeforeTheFlashIsTouched) {
  flash_transfer result{};
  EXPECT_EQ(FW_FlashProgramBank(image({}), kFlashRegionBank2, nullptr, nullptr, &result), -1);
  EXPECT_EQ(result.failure, kFlashFailEmpty);
  ::close(fd_);
  // One byte more than a bank's capacity of 0x780000.
  EXPECT_EQ(FW_FlashProgramBank(image(Bytes(0x780001, 1)), kFlashRegionBank2, nullptr, nullptr, &result), -1);
  EXPECT_EQ(result.failure, kFlashFailTooLarge);
  // Uses the oversized file's descriptor again; here the region is what gets reported.
  EXPECT_EQ(FW_FlashProgramBank(fd_, kFlashRegionWhole, nullptr, nullptr, &result), -1);
  EXPECT_EQ(result.failure, kFlashFailInvalid);
  EXPECT_TRUE(trace().empty());
}

TEST_F(FlashInstall, SelectWritesTheParameterAndReadsItBack) {
  ASSERT_EQ(FW_FlashSelect(kFlashRegionBank2), 0);
  EXPECT_EQ(transfers(), (Lines{"write flash @0xbf800000 1", "write flash @0xbf800000 1", "read flash @0xbf840000 1"}));
  EXPECT_EQ(flash().boot_parameter(), 2);
  // Emptied so that the check below sees just the two refused calls.
  clear_trace();
  EXPECT_EQ(FW_FlashSelect(0), -1);
  EXPECT_EQ(FW_FlashSelect(3), -1);
  EXPECT_TRUE(trace().empty());
  // Word 0x20000 is byte 0x40000, the boot parameter. With bit 0 held at 1, the 2 that is written
  // reads back as 3, which only the read back can notice.
  arm({"flash stuck word=0x20000 bit=0 level=1"});
  EXPECT_EQ(FW_FlashSelect(kFlashRegionBank2), -1) << "the word reads back as 3";
  std::uint16_t value = 0;
  ASSERT_EQ(FW_FlashReadParameter(&value), 0);
  EXPECT_EQ(value, 3);
  arm({"flash short-read=0"});
  // A marker value, to show that a failed read leaves the caller's word alone.
  value = 0x1234;
  EXPECT_EQ(FW_FlashReadParameter(&value), -1);
  EXPECT_EQ(value, 0x1234);
}

TEST_F(FlashInstall, RegionStatusEndsAtTheLastProgrammedByte) {
  auto bytes = flash().writable();
  std::fill(bytes.begin() + 0x80000, bytes.end(), std::uint8_t{0xff});
  flash_region_status status{};
  ASSERT_EQ(FW_FlashRegionStatus(kFlashRegionBank1, &status), 0);
  EXPECT_EQ(status.capacity, 0x780000u);
  EXPECT_EQ(status.used, 0u);
  // 0x780000 bytes at 8192 a read make 960 reads; an erased bank is still read to its end.
  EXPECT_EQ(transfers().size(), 960u) << "a bank in reads of 4096 words";
  // A byte past the reserved stretch, an erased-looking byte before it.
  bytes = flash().writable();
  bytes[0x80000] = 0x12;
  // Positions in bank 1 skip a reserved 0x80000 bytes: 0x480004 - 0x80000 - 0x80000 = 0x380004. So
  // used is 0x380005, while end is the flash offset of that last byte itself.
  bytes[0x480004] = 0x34;
  ASSERT_EQ(FW_FlashRegionStatus(kFlashRegionBank1, &status), 0);
  EXPECT_EQ(status.used, 0x380005u);
  EXPECT_EQ(status.end, 0x480004u);
  // The expected content in image positions, without the reserved stretch; the untouched bytes
  // between the two count as 0xff in the CRC.
  Bytes held(0x380005, 0xff);
  held[0] = 0x12;
  held[0x380004] = 0x34;
  EXPECT_EQ(status.crc32, shelfsim::crc32(held));
  EXPECT_EQ(FW_FlashRegionStatus(3, &status), -1);
}

TEST_F(FlashInstall, VerifyFindsTheFirstDifferenceFromAnOddByteOn) {
  const Bytes bytes = pattern(0x3000, 0x21);
  auto flash_bytes = flash().writable();
  std::copy(bytes.begin(), bytes.end(), flash_bytes.begin() + 0x880000);
  flash_transfer result{};
  // 0x101 + 0x2eff = 0x3000, so the range ends with the pattern's last byte. That byte is flipped
  // next, which proves the comparison reaches the end.
  EXPECT_EQ(FW_FlashVerify(kFlashRegionBank2, 0x101, bytes.data() + 0x101, 0x2eff, &result), 0);
  flash().writable()[0x882fff] ^= 1;
  EXPECT_EQ(FW_FlashVerify(kFlashRegionBank2, 0x101, bytes.data() + 0x101, 0x2eff, &result), -1);
  EXPECT_EQ(result.failure, kFlashFailDiffers);
  // The position counts from the start of the bank, not from the 0x101 where the comparison began;
  // offset is the same byte in the flash, 0x880000 + 0x2fff.
  EXPECT_EQ(result.at, 0x2fffu);
  EXPECT_EQ(result.offset, 0x882fffu);
  EXPECT_EQ(result.expected, bytes[0x2fff]);
  EXPECT_EQ(result.found, bytes[0x2fff] ^ 1);
  // 0x77ffff + 2 is one byte past the capacity.
  EXPECT_EQ(FW_FlashVerify(kFlashRegionBank2, 0x77ffff, bytes.data(), 2, &result), -1);
  EXPECT_EQ(result.failure, kFlashFailTooLarge);
  EXPECT_EQ(FW_FlashRegionOffset(kFlashRegionBank1, 0x380000), 0x480000u);
  // The position just past the last byte is accepted and gives the end of the flash.
  EXPECT_EQ(FW_FlashRegionOffset(kFlashRegionBank2, 0x780000), kFlashBytes);
  // The standard check value of CRC-32.
  EXPECT_EQ(FW_FlashCrc32(0, reinterpret_cast<const std::uint8_t *>("123456789"), 9), 0xcbf43926u);
}

// The update's CRC-32, eight bytes a step from the first aligned word on,
// against the bit-at-a-time form: at every length and alignment, and taken
// on in pieces of every size.
TEST(FlashCrc32, MatchesTheBitwiseFormAtEveryLengthAlignmentAndPiece) {
  const auto bitwise = [](const std::uint8_t *p, std::size_t n) {
    std::uint32_t crc = 0xffffffffU;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied without a branch.
      for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
    return ~crc;
  };
  const Bytes bytes = pattern(300, 0x5a);
  for (std::size_t start = 0; start < 9; ++start) {
    // Steps of 7 share no factor with 8, so the lengths run through every remainder of an
    // eight-byte step, and the nine starts cover every alignment. Length 0 must give 0.
    for (std::size_t n = 0; start + n <= bytes.size(); n += 7) {
      EXPECT_EQ(FW_FlashCrc32(0, bytes.data() + start, static_cast<std::uint32_t>(n)), bitwise(bytes.data() + start, n))
          << "start " << start << ", length " << n;
    }
  }
  for (std::size_t piece = 1; piece <= 17; ++piece) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // Each result is the starting value of the next call, with 0 for the first. The last piece
      // may be shorter: at 17 bytes a piece, 289 bytes go in full pieces and 11 remain.
      crc = FW_FlashCrc32(crc, bytes.data() + at, static_cast<std::uint32_t>(std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(crc, bitwise(bytes.data(), bytes.size())) << "pieces of " << piece;
  }
}

}  // namespace
