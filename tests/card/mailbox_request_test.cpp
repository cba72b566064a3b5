// A node call as card_bridge takes it from a mailbox slot: each field of a
// request comes from the card's memory, so each one out of its bounds ends
// the call with its error before the shelf is asked; what passes stays
// within the slot's data and the bridge's record buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "mailbox_request.h"

namespace {

using card::Op;

struct Fields {
  std::uint8_t op = static_cast<std::uint8_t>(Op::kRead);
  std::uint8_t node = 0;
  std::uint32_t handle = 1;
  std::uint32_t arg = 0;
  std::uint32_t length = 0;
  std::uint32_t given = 0;
  std::uint64_t offset = 0;
};

// The request bytes as the driver writes them (big-endian), at the offsets
// written out here rather than taken from the driver's struct, so that a
// struct that drifted from the wire shows.
card::Request request(const Fields &f, const char *name = "morvin_test", std::uint32_t pid = 42) {
  std::uint8_t r[card::kRequestBytes] = {};
  r[0] = f.op;
  r[1] = f.node;
  card::put_be32(r + 4, 7);
  card::put_be32(r + 8, f.handle);
  card::put_be32(r + 12, f.arg);
  card::put_be32(r + 16, f.length);
  card::put_be32(r + 20, f.given);
  card::put_be64(r + 24, f.offset);
  card::put_be32(r + 32, pid);
  std::memcpy(r + 36, name, std::min(std::strlen(name), card::kProgramNameBytes));
  return card::read_request(r);
}

constexpr auto kOpen = static_cast<std::uint8_t>(Op::kOpen);
constexpr auto kLseek = static_cast<std::uint8_t>(Op::kLseek);
constexpr auto kRead = static_cast<std::uint8_t>(Op::kRead);
constexpr auto kWrite = static_cast<std::uint8_t>(Op::kWrite);
constexpr auto kClose = static_cast<std::uint8_t>(Op::kClose);
constexpr std::uint32_t kMax = card::kMaxTransfer;
constexpr std::uint8_t kGpio = 2;
constexpr std::uint8_t kFlash = card::kFlashNode;
const std::optional<std::uint8_t> kNoFile;

TEST(CardMailboxRequest, EachFieldOutOfItsBoundsEndsTheCallWithItsError) {
  const struct {
    const char *name;
    Fields f;
    std::optional<std::uint8_t> file;  // the node of the open file the handle names
    int want;
  } cases[] = {
      // op
      {"op 0", {.op = 0}, kGpio, -EINVAL},
      {"op past close", {.op = kClose + 1}, kGpio, -EINVAL},
      {"op 255", {.op = 255}, kGpio, -EINVAL},
      // node (open)
      {"open of each node", {.op = kOpen, .node = 0}, kNoFile, 0},
      {"open of the flash", {.op = kOpen, .node = kFlash}, kNoFile, 0},
      {"open of a node past the flash", {.op = kOpen, .node = card::kNodeCount}, kNoFile, -ENODEV},
      {"open of node 255", {.op = kOpen, .node = 255}, kNoFile, -ENODEV},
      // handle
      {"lseek of no open file", {.op = kLseek}, kNoFile, -EBADF},
      {"read of no open file", {.op = kRead}, kNoFile, -EBADF},
      {"write of no open file", {.op = kWrite}, kNoFile, -EBADF},
      {"close of no open file", {.op = kClose}, kNoFile, -EBADF},
      {"a file of a node that does not exist", {.op = kClose}, card::kNodeCount, -EBADF},
      {"lseek, any offset (the driver layer judges it)", {.op = kLseek, .arg = 9, .offset = ~0ull}, kGpio, 0},
      {"close", {.op = kClose}, kGpio, 0},
      // read lengths
      {"read of a whole record", {.op = kRead, .arg = kMax, .length = kMax}, kGpio, 0},
      {"read of nothing", {.op = kRead}, kGpio, 0},
      {"read past a record", {.op = kRead, .arg = kMax, .length = kMax + 1}, kGpio, -EINVAL},
      {"read of 4 Gi", {.op = kRead, .arg = kMax, .length = 0xffffffffu}, kGpio, -EINVAL},
      {"read with more room than a record", {.op = kRead, .arg = kMax + 1, .length = 1}, kGpio, -EINVAL},
      {"read of more than its room", {.op = kRead, .arg = 3, .length = 4}, kGpio, -EINVAL},
      {"flash read of half a record in words", {.op = kRead, .arg = kMax, .length = kMax / 2}, kFlash, 0},
      {"flash read whose words overrun a record", {.op = kRead, .arg = kMax, .length = kMax / 2 + 1}, kFlash,
       -EINVAL},
      {"flash read of 1 Mi words", {.op = kRead, .arg = kMax, .length = 1u << 20}, kFlash, -EINVAL},
      {"flash read whose words overrun its room", {.op = kRead, .arg = 7, .length = 4}, kFlash, -EINVAL},
      {"flash read of 2 Gi words (a byte count that wraps 32 bits)", {.op = kRead, .arg = kMax, .length = 0x80000000u},
       kFlash, -EINVAL},
      // write lengths
      {"write of a whole record", {.op = kWrite, .length = kMax, .given = kMax}, kFlash, 0},
      {"write with more given than a record", {.op = kWrite, .length = 1, .given = kMax + 1}, kGpio, -EINVAL},
      {"write of 4 Gi given", {.op = kWrite, .length = 1, .given = 0xffffffffu}, kGpio, -EINVAL},
      {"write longer than a record", {.op = kWrite, .length = kMax + 1, .given = 1}, kGpio, -EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card::check_request(request(c.f), c.file), c.want);
  }
}

TEST(CardMailboxRequest, FieldsAreReadInTheCardsByteOrder) {
  const card::Request q =
      request({.op = kWrite, .node = 3, .handle = 0x01020304u, .arg = 0x0a0b0c0du, .length = 0x100u, .given = 0x20u,
               .offset = 0x1122334455667788ull},
              "console", 0x80000063u);
  EXPECT_EQ(q.op, kWrite);
  EXPECT_EQ(q.node, 3);
  EXPECT_EQ(q.seq, 7u);
  EXPECT_EQ(q.handle, 0x01020304u);
  EXPECT_EQ(q.arg, 0x0a0b0c0du);
  EXPECT_EQ(q.length, 0x100u);
  EXPECT_EQ(q.given, 0x20u);
  EXPECT_EQ(q.offset, 0x1122334455667788ull);
  EXPECT_EQ(q.pid, 0x63u);  // never a negative process number
  EXPECT_STREQ(q.name, "console");
}

TEST(CardMailboxRequest, TheProgramsNameIsMadeFitForATraceLine) {
  const struct {
    const char *name;
    const char *want;
  } cases[] = {
      {"morvin_test", "morvin_test"},
      {"", "?"},
      {"a b[c]\x7f\x01", "a?b?c???"},
      {"sixteen-byte-nam", "sixteen-byte-nam"},  // all 16 bytes, no zero after them
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(request({}, c.name).name, c.want);
  }
}

}  // namespace
