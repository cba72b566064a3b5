// The emulated card's control line packs the payloads of node calls and
// replies: whatever goes in must come out byte for byte, runs must shrink,
// and a damaged payload must be refused rather than overrun its limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed, int alphabet) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, alphabet - 1);
  Bytes b(n);
  for (auto &x : b) x = static_cast<std::uint8_t>(pick(gen));
  return b;
}

Bytes run_of(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Payload {
  std::string name;
  Bytes bytes;
};

std::vector<Payload> payloads() {
  std::vector<Payload> p{
      {"empty", {}},
      {"one byte", {0x42}},
      {"two alike", {7, 7}},
      {"shortest run", run_of(3, 0xaa)},
      {"longest run", run_of(130, 0x55)},
      {"one past the longest run", run_of(131, 0x55)},
      {"longest literal", random_bytes(128, 1, 256)},
      {"one past the longest literal", random_bytes(129, 2, 256)},
      {"SRAM block behind a request header", concat(random_bytes(32, 3, 256), run_of(1024, 0x55))},
      {"erased flash record", concat(random_bytes(20, 4, 256), run_of(8192, 0xff))},
      {"noise", random_bytes(8244, 5, 256)},
      {"short runs everywhere", random_bytes(8244, 6, 2)},
  };
  return p;
}

TEST(CardPacking, EveryPayloadComesBackAsItWas) {
  for (const Payload &p : payloads()) {
    SCOPED_TRACE(p.name);
    Bytes packed, back;
    card::pack(p.bytes.data(), p.bytes.size(), packed);
    ASSERT_TRUE(card::unpack(packed.data(), packed.size(), back, p.bytes.size()));
    EXPECT_EQ(back, p.bytes);
  }
}

TEST(CardPacking, RunsShrinkAndNoiseGrowsByLittle) {
  Bytes packed;
  const Bytes block = run_of(1024, 0x55);
  card::pack(block.data(), block.size(), packed);
  EXPECT_LE(packed.size(), 16u);
  const Bytes noise = random_bytes(8244, 7, 256);
  card::pack(noise.data(), noise.size(), packed);
  EXPECT_LE(packed.size(), noise.size() + noise.size() / 128 + 1);
}

TEST(CardPacking, DamagedPayloadsAreRefused) {
  const struct {
    const char *name;
    Bytes packed;
    std::size_t limit;
  } cases[] = {
      {"literal cut short", {0x05, 1, 2}, 100},
      {"run without its byte", {0x80}, 100},
      {"run past the limit", {0xff, 7}, 100},
      {"literal past the limit", concat({0x7f}, random_bytes(128, 8, 256)), 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(card::unpack(c.packed.data(), c.packed.size(), out, c.limit));
    EXPECT_LE(out.size(), c.limit);
  }
}

}  // namespace
