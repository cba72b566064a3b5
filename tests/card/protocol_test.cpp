// The emulated card's control line: what one side sends, the other finds,
// whatever way the bytes arrive; a damaged, oversized or cut frame is
// dropped and the frames after it are found. And the mailbox's header is
// taken only when its slots lie inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using card::Frame;

// The fixed seed makes a failure repeatable. The distribution draws int because the standard does
// not allow it a one-byte type.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 255);
  Bytes b(n);
  for (auto &x : b) x = static_cast<std::uint8_t>(pick(gen));
  return b;
}

Bytes frame(Frame type, const Bytes &payload = {}) { return card::frame_bytes(type, payload.data(), payload.size()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The defaulted comparison covers type and payload, which lets the tests compare whole vectors of
// frames at once.
struct Got {
  Frame type;
  Bytes payload;
  bool operator==(const Got &) const = default;
};

// Everything the reader finds in stream, fed to it piece bytes at a time.
std::vector<Got> read_all(const Bytes &stream, std::size_t piece) {
  // One reader serves the whole stream, so a frame split between pieces has to be put together
  // from what it kept.
  card::FrameReader reader;
  std::vector<Got> got;
  Bytes payload;
  // piece must not be zero, or the loop would not advance. The last piece may be shorter, which
  // the min() below allows for.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.add(stream.data() + at, std::min(piece, stream.size() - at));
    while (auto type = reader.take(payload)) got.push_back({*type, payload});
  }
  return got;
}

const Bytes kText = {'M', 'o', 'r', 'v', 'i', 'n', '>', ' '};

TEST(CardFrames, WhatIsSentIsFoundHoweverItArrives) {
  const Bytes big = random_bytes(card::kMaxPiece, 1);
  const Bytes stream = concat({frame(Frame::kWant), frame(Frame::kOut, kText), frame(Frame::kErr, big),
                               frame(Frame::kExit, {0, 0, 0, 3})});
  const std::vector<Got> want = {
      {Frame::kWant, {}}, {Frame::kOut, kText}, {Frame::kErr, big}, {Frame::kExit, {0, 0, 0, 3}}};
  // One byte at a time splits every field, five bytes cuts frames at shifting places, and the full
  // size delivers all four frames in a single add().
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_all(stream, piece), want);
  }
}

// Flips a single bit and leaves the checksum as it was, so the two no longer agree.
Bytes damaged(Bytes f, std::size_t at) {
  f[at] ^= 0x10;
  return f;
}

// The length is the big-endian word at offset 3, after the two magic bytes and the type; the
// payload starts at offset 7, so damaged(out, 9) hits its third byte.
Bytes with_length(Bytes f, std::uint32_t length) {
  card::put_be32(f.data() + 3, length);
  return f;
}

// The cases fail for different reasons: the damaged ones by their checksum, the exit frame by its
// 8-byte payload although it is built correctly. After the bare magic, the next frame's 'M' stands
// where a type belongs, so the reader must find a frame that starts inside what it rejects.
TEST(CardFrames, UnsoundFramesAreDroppedAndTheNextOneFound) {
  const Bytes out = frame(Frame::kOut, kText);
  const struct {
    const char *name;
    Bytes bad;
  } cases[] = {
      {"a payload byte damaged", damaged(out, 9)},
      {"the type damaged", damaged(out, 2)},
      {"the checksum damaged", damaged(out, out.size() - 1)},
      {"a length that overruns its type's limit", with_length(out, card::kMaxPiece + 1)},
      {"a length of 4 GiB", with_length(out, 0xffffffffu)},
      {"an exit status of more than four bytes", frame(Frame::kExit, kText)},
      {"a type that does not exist", concat({{'M', 'C', 'Z', 0, 0, 0, 0}, {0, 0, 0, 0}})},
      {"noise", random_bytes(300, 2)},
      {"magic and nothing more", {'M', 'C'}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Two sound frames follow the bad bytes, so a reader that recovers by skipping one frame too
    // many fails too.
    const Bytes stream = concat({c.bad, frame(Frame::kOut, {'o', 'k'}), frame(Frame::kExit, {0, 0, 0, 0})});
    const std::vector<Got> want = {{Frame::kOut, {'o', 'k'}}, {Frame::kExit, {0, 0, 0, 0}}};
    EXPECT_EQ(read_all(stream, 1), want);
    EXPECT_EQ(read_all(stream, stream.size()), want);
  }
}

// A card takes the frames of its own boot only: those the bridge sent the
// boot before (just before a restart) may still arrive after it.
TEST(CardFrames, TheCardTakesOnlyTheFramesOfItsOwnBoot) {
  // Boot 7 is the card's own. Frames of boots 6 and 8 must both go, as must the end frame whose
  // two payload bytes come without card_frame_bytes().
  const Bytes stream = concat({card::card_frame_bytes(Frame::kIn, 6, kText.data(), kText.size()),
                               card::card_frame_bytes(Frame::kEof, 6), frame(Frame::kEof, {0, 0}),
                               card::card_frame_bytes(Frame::kStart, 7, kText.data(), 2),
                               card::card_frame_bytes(Frame::kIn, 7, kText.data(), kText.size()),
                               card::card_frame_bytes(Frame::kEof, 8), card::card_frame_bytes(Frame::kEof, 7)});
  std::vector<Got> taken;
  // Each frame is taken by value because of_boot() also strips the boot number from the payload;
  // the expected payloads below are without it.
  for (Got g : read_all(stream, 3)) {
    if (card::of_boot(g.payload, 7)) taken.push_back(g);
  }
  const std::vector<Got> want = {{Frame::kStart, {'M', 'o'}}, {Frame::kIn, kText}, {Frame::kEof, {}}};
  EXPECT_EQ(taken, want);
}

Bytes header(std::uint32_t magic, std::uint32_t version, std::uint32_t count, std::uint32_t offset,
             std::uint32_t stride) {
  // The vector starts out zeroed, so the word at offset 8, which is not set here, reads as 0.
  Bytes h(64);
  card::put_be32(h.data(), magic);
  card::put_be32(h.data() + 4, version);
  card::put_be32(h.data() + 12, count);
  card::put_be32(h.data() + 16, offset);
  card::put_be32(h.data() + 20, stride);
  return h;
}

TEST(CardMailbox, AHeaderIsTakenOnlyWhenItsSlotsLieInTheMailbox) {
  const std::uint32_t magic = card::kMailboxMagic;
  const std::uint32_t version = card::kMailboxVersion;
  const auto layout = card::slot_layout(header(magic, version, 16, 4096, 12288).data());
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->count, 16u);
  // The last two rows guard against 32-bit arithmetic: 0xfffff000 + 12288 wraps to 8192, and 4096
  // + 2 * 0xffffffff wraps to 4094, both of which would look like a place inside the mailbox.
  const struct {
    const char *name;
    Bytes h;
  } refused[] = {
      {"no magic (not yet booted)", header(0, version, 16, 4096, 12288)},
      {"another version", header(magic, version + 1, 16, 4096, 12288)},
      {"no slots", header(magic, version, 0, 4096, 12288)},
      {"more slots than the bridge serves", header(magic, version, card::kMaxSlots + 1, 4096, 12288)},
      {"slots over the header", header(magic, version, 16, 0, 12288)},
      {"slots too small for a record", header(magic, version, 16, 4096, 4096)},
      {"slots past the mailbox's end", header(magic, version, 64, 4096, 16384)},
      {"an offset past the end", header(magic, version, 1, 0xfffff000u, 12288)},
      {"a stride that wraps", header(magic, version, 2, 4096, 0xffffffffu)},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(card::slot_layout(c.h.data()));
  }
}

}  // namespace
