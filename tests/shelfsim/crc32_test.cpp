// The trace's CRC-32: eight bytes a step, against the plain bit-at-a-time
// form, and two spans' CRCs combined without their bytes; and a flash
// program record's line, whose data the flash summed first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

std::uint32_t bitwise_crc32(const std::uint8_t *p, std::size_t n) {
  std::uint32_t crc = 0xffffffffU;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

std::vector<std::uint8_t> varied_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 0x12345678;
  for (auto &b : v) {
    x = x * 1103515245U + 12345U;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

TEST(Crc32, MatchesTheBitwiseFormAtEveryLengthAndAlignment) {
  const std::string check = "123456789";
  EXPECT_EQ(shelfsim::crc32({reinterpret_cast<const std::uint8_t *>(check.data()), check.size()}), 0xcbf43926U);
  const std::vector<std::uint8_t> bytes = varied_bytes(200);
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t n = 0; start + n <= bytes.size(); n += 7) {
      EXPECT_EQ(shelfsim::crc32({bytes.data() + start, n}), bitwise_crc32(bytes.data() + start, n))
          << "start " << start << ", length " << n;
    }
  }
}

TEST(Crc32, CombinedSpansGiveTheCrcOfTheirJoin) {
  const std::vector<std::uint8_t> bytes = varied_bytes(8212);
  const std::uint32_t whole = shelfsim::crc32(bytes);
  for (std::size_t head : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{4095}, std::size_t{8211},
                           std::size_t{8212}}) {
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(shelfsim::crc32_combine(shelfsim::crc32(all.first(head)), shelfsim::crc32(all.subspan(head)),
                                      bytes.size() - head),
              whole)
        << "split after " << head;
  }
}

TEST(Crc32, ATailAlreadySummedGivesTheSameText) {
  const std::vector<std::uint8_t> bytes = varied_bytes(300);
  const std::span<const std::uint8_t> all(bytes);
  char plain[256];
  char told[256];
  const auto summed = shelfsim::format_bytes(all, plain);
  ASSERT_TRUE(summed.has_value());
  EXPECT_EQ(*summed, shelfsim::crc32(all));
  EXPECT_EQ(shelfsim::format_bytes(all, told, {280, shelfsim::crc32(all.subspan(20))}), summed);
  EXPECT_STREQ(told, plain);
}

}  // namespace
