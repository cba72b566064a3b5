// The trace's CRC-32: eight bytes a step, against the plain bit-at-a-time
// form, and two spans' CRCs combined without their bytes; a flash program
// record's line, whose data the flash summed first; and the runs a
// transfer's bytes are shown in, against a byte-at-a-time form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// The bytes as a trace line shows them, a byte at a time: each byte, or a
// byte and its count where it runs four times or more, 32 of them, then the
// length and the CRC-32 of them all.
std::string plainly_shown(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  std::size_t items = 0;
  char piece[64];
  for (std::size_t i = 0; i < bytes.size(); ++items) {
    if (items == 32) {
      std::snprintf(piece, sizeof piece, " ... (%zu bytes, crc32 %08x)", bytes.size(),
                    static_cast<unsigned>(bitwise_crc32(bytes.data(), bytes.size())));
      return out + piece;
    }
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    std::snprintf(piece, sizeof piece, "%s%02x", items != 0 ? " " : "", bytes[i]);
    out += piece;
    if (run >= 4) {
      out += "*" + std::to_string(run);
      i += run;
    } else {
      ++i;
    }
  }
  return out;
}

TEST(FormatBytes, RunsAreShownAsABytesByteLookFindsThem) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (std::size_t n : {1, 2, 4, 32, 33, 63, 64, 65, 1024}) cases.push_back({"one fill", std::vector<std::uint8_t>(n, 0x55)});
  // One byte that breaks the fill, at the places the run's steps meet.
  for (std::size_t at : {1, 8, 31, 32, 33, 34, 40, 63, 64, 65, 500, 1022, 1023}) {
    std::vector<std::uint8_t> bytes(1024, 0xaa);
    bytes[at] = 0x01;
    cases.push_back({"a fill broken once", bytes});
  }
  std::vector<std::uint8_t> runs;
  for (std::size_t length : {3, 4, 33, 34, 65, 1, 100}) runs.insert(runs.end(), length, static_cast<std::uint8_t>(length));
  cases.push_back({"runs of many lengths", runs});
  std::vector<std::uint8_t> head_then_fill = varied_bytes(5);
  head_then_fill.insert(head_then_fill.end(), 2000, 0xff);
  cases.push_back({"a fill to the end after other bytes", head_then_fill});
  cases.push_back({"no runs, past 32 bytes", varied_bytes(8212)});
  for (const Case &c : cases) {
    char shown[512];
    shelfsim::format_bytes(c.bytes, shown);
    EXPECT_EQ(shown, plainly_shown(c.bytes)) << c.name << ", " << c.bytes.size() << " bytes";
  }
}

}  // namespace
