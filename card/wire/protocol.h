// The emulated controller card's two paths to the development machine.
//
// Node calls: the kernel driver (card/target/tz58/tz58.c) and card_bridge
// (card/host/call_server.cpp) share a mailbox in the card's RAM; its layout is the
// driver's header (card/wire/tz58_mailbox.h), and the driver's comment says
// how a call travels.
//
// Streams: the card's init (card/target/card_init.cpp) and card_bridge exchange frames
// over the card's second serial port (ttyS1): program starts, standard
// streams, files put into the card. A frame is the two bytes 'M' 'C', a
// type byte, a 32-bit big-endian payload length, the payload and the
// CRC-32 of type, length and payload (big-endian). A reader takes a frame
// only when its type is known, its length within that type's limit and its
// checksum right; on anything else it skips one byte and looks again, so a
// damaged or cut frame is dropped and the line comes back in step.
#ifndef CARD_PROTOCOL_H
#define CARD_PROTOCOL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tz58_mailbox.h"

namespace card {

inline constexpr std::uint8_t kMagic0 = 'M';
inline constexpr std::uint8_t kMagic1 = 'C';
inline constexpr std::size_t kFrameHeaderBytes = 7;
inline constexpr std::size_t kFrameTrailerBytes = 4;
// Streams and files travel in pieces of at most this many bytes.
inline constexpr std::uint32_t kMaxPiece = 64u << 10;

enum class Frame : std::uint8_t {
  // card -> development machine
  kOut = 'O',     // bytes the program wrote to its standard output
  kErr = 'E',     // ... and to its standard error
  kWant = 'W',    // the program read all its input so far and waits for more: the next line, please
  kExit = 'X',    // the program ended: 32-bit exit status (128 + signal when killed)
  kFlushed = 'D', // all the output the program wrote before its node call is on the line (kFlush)
  // development machine -> card
  kPut = 'U',     // a piece of a file for the card's RAM, see below
  kStart = 'S',   // run a program (see StartFlags)
  kIn = 'I',      // bytes for the program's standard input
  kEof = 'F',     // the program's standard input ends
  kPowerOff = 'P',
  // An operation that restarts the controller is answered only after this:
  // the init hands on all that the program's pipes hold (the program waits
  // in its node call, so that is all it wrote before it), then says kFlushed.
  kFlush = 'L',
};

// Every frame to the card begins its payload with the generation of the
// boot it is meant for (the mailbox header's, below, as the bridge found it
// when the card came up); what the payloads below describe follows. The
// card takes only the frames of its own boot: those sent just before a
// restart may still be on the line when the next boot reads it.
inline constexpr std::size_t kGenerationBytes = 4;

inline constexpr bool to_card(Frame type) {
  switch (type) {
    case Frame::kPut:
    case Frame::kStart:
    case Frame::kIn:
    case Frame::kEof:
    case Frame::kPowerOff:
    case Frame::kFlush: return true;
    default: return false;
  }
}

// kPut payload: 32-bit mode, a flags byte (kPutFirst: the file starts
// afresh), the path ended by a zero byte. The piece's bytes wait in the
// mailbox's file window (below), which the card's init reads through the
// driver's /dev/tz58_files: the serial line would move them at some
// 60 KB/s.
inline constexpr std::uint8_t kPutFirst = 0x1;

// kStart payload: a flags byte, the erase character of the operator's
// terminal, then the arguments, each ended by a zero byte; the first names
// the program (one in the card, or one put there).
enum StartFlags : std::uint8_t {
  // The program's standard streams are the operator's console (ttyS0) in
  // its terminal line discipline; else pipes relayed as kIn/kOut/kErr.
  kOnConsole = 0x1,
  // Input is asked for one line at a time (kWant) once the program has read
  // everything it was given; else kIn frames are handed on as they come.
  kLineByLine = 0x2,
  // Relayed: the program's standard output, or its standard error, is a
  // terminal where the bridge's is, a pseudo-terminal in the card whose
  // bytes come back unchanged as kOut or kErr (the development machine's
  // terminal does the line endings); with both, one pseudo-terminal holds
  // both streams, in the order the program wrote them, as kOut.
  kOutTerminal = 0x4,
  kErrTerminal = 0x8,
};

// The largest payload a frame of this type may have; nullopt for a type
// that does not exist.
inline std::optional<std::uint32_t> payload_limit(std::uint8_t type) {
  constexpr std::uint32_t g = kGenerationBytes;
  switch (static_cast<Frame>(type)) {
    case Frame::kWant:
    case Frame::kFlushed: return 0;
    case Frame::kEof:
    case Frame::kPowerOff:
    case Frame::kFlush: return g;
    case Frame::kExit: return 4;
    case Frame::kOut:
    case Frame::kErr: return kMaxPiece;
    case Frame::kIn:
    case Frame::kStart: return g + kMaxPiece;
    case Frame::kPut: return g + 4 + 1 + 256;
  }
  return std::nullopt;
}

inline std::uint32_t crc32(const std::uint8_t *p, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

inline std::uint32_t get_be32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint64_t get_be64(const std::uint8_t *p) {
  return static_cast<std::uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}
inline void put_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_be64(std::uint8_t *p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// A whole frame as it goes on the line. The payload must be within its
// type's limit.
inline std::vector<std::uint8_t> frame_bytes(Frame type, const void *payload = nullptr, std::size_t size = 0) {
  std::vector<std::uint8_t> f(kFrameHeaderBytes + size + kFrameTrailerBytes);
  f[0] = kMagic0;
  f[1] = kMagic1;
  f[2] = static_cast<std::uint8_t>(type);
  put_be32(f.data() + 3, static_cast<std::uint32_t>(size));
  if (size > 0) std::memcpy(f.data() + kFrameHeaderBytes, payload, size);
  put_be32(f.data() + kFrameHeaderBytes + size, crc32(f.data() + 2, 5 + size));
  return f;
}

// A whole frame to the card of this generation.
inline std::vector<std::uint8_t> card_frame_bytes(Frame type, std::uint32_t generation, const void *payload = nullptr,
                                                  std::size_t size = 0) {
  std::vector<std::uint8_t> p(kGenerationBytes + size);
  put_be32(p.data(), generation);
  if (size > 0) std::memcpy(p.data() + kGenerationBytes, payload, size);
  return frame_bytes(type, p.data(), p.size());
}

// Whether a frame to the card that was taken from the line is meant for the
// card's boot of this generation; if so, payload keeps only what follows
// the generation.
inline bool of_boot(std::vector<std::uint8_t> &payload, std::uint32_t generation) {
  if (payload.size() < kGenerationBytes || get_be32(payload.data()) != generation) return false;
  payload.erase(payload.begin(), payload.begin() + kGenerationBytes);
  return true;
}

// The frames of a byte stream, as they arrive.
class FrameReader {
 public:
  void add(const std::uint8_t *p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  std::size_t buffered() const { return buf_.size() - start_; }

  // The next whole, sound frame, if one has arrived; what cannot be the
  // start of one is dropped on the way.
  std::optional<Frame> take(std::vector<std::uint8_t> &payload) {
    for (;;) {
      compact();
      if (buffered() < kFrameHeaderBytes) return std::nullopt;
      const std::uint8_t *h = buf_.data() + start_;
      const auto limit = payload_limit(h[2]);
      const std::uint32_t size = get_be32(h + 3);
      if (h[0] != kMagic0 || h[1] != kMagic1 || !limit || size > *limit) {
        ++start_;
        continue;
      }
      if (buffered() < kFrameHeaderBytes + size + kFrameTrailerBytes) return std::nullopt;
      if (crc32(h + 2, 5 + size) != get_be32(h + kFrameHeaderBytes + size)) {
        ++start_;  // damaged, or cut short and followed by other bytes
        continue;
      }
      payload.assign(h + kFrameHeaderBytes, h + kFrameHeaderBytes + size);
      start_ += kFrameHeaderBytes + size + kFrameTrailerBytes;
      return static_cast<Frame>(h[2]);
    }
  }

 private:
  void compact() {
    if (start_ > 0 && (start_ == buf_.size() || start_ >= 65536)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

// ---- The mailbox ------------------------------------------------------------
//
// Its layout is the driver's (tz58_mailbox.h, the same text the
// kernel builds with): a MiB of the card's 128 MiB of RAM, at 64 MiB
// (clear of the kernel at the bottom and the initramfs at the top), which
// the kernel is told to keep off (memmap=1M$64M); all fields big-endian.
// The bridge reads it as bytes, at the offsets of the driver's structs,
// and takes the slots where the header says they are.
inline constexpr std::uint64_t kRamBytes = 128u << 20;
inline constexpr std::uint64_t kMailboxAt = TZ58_MAILBOX_PHYS;
inline constexpr std::size_t kMailboxBytes = TZ58_MAILBOX_BYTES;
inline constexpr std::uint32_t kMailboxMagic = TZ58_MAGIC;
inline constexpr std::uint32_t kMailboxVersion = TZ58_VERSION;
// The most slots the bridge serves, whatever a header says.
inline constexpr std::size_t kMaxSlots = 64;
static_assert(TZ58_SLOTS <= kMaxSlots);

// The file window: a state word (kFree, or kRequest while a piece waits for
// the card), the piece's length, and from TZ58_WINDOW_DATA the piece.
inline constexpr std::size_t kWindowBytes = TZ58_WINDOW_BYTES;

enum class SlotState : std::uint32_t { kFree = TZ58_FREE, kRequest = TZ58_REQUEST, kServing = TZ58_SERVING, kReply = TZ58_REPLY };
enum class Op : std::uint8_t { kOpen = TZ58_OPEN, kLseek = TZ58_LSEEK, kRead = TZ58_READ, kWrite = TZ58_WRITE, kClose = TZ58_CLOSE };

// The request as the slot holds it.
inline constexpr std::size_t kRequestBytes = sizeof(tz58_request);
inline constexpr std::size_t kProgramNameBytes = TZ58_NAME_BYTES;

// One flash command record: the largest transfer the driver hands over.
inline constexpr std::size_t kMaxTransfer = TZ58_MAX_DATA;

// Where the slots of a mailbox whose header says so lie, checked against
// the mailbox's bounds; nullopt when the header is not sound.
struct SlotLayout {
  std::size_t count = 0;
  std::size_t offset = 0;
  std::size_t stride = 0;
};
inline std::optional<SlotLayout> slot_layout(const std::uint8_t *header) {
  if (get_be32(header + offsetof(tz58_header, magic)) != kMailboxMagic ||
      get_be32(header + offsetof(tz58_header, version)) != kMailboxVersion) {
    return std::nullopt;
  }
  const SlotLayout l{get_be32(header + offsetof(tz58_header, slots)),
                     get_be32(header + offsetof(tz58_header, slot_offset)),
                     get_be32(header + offsetof(tz58_header, slot_stride))};
  if (l.count == 0 || l.count > kMaxSlots || l.offset < 64 || l.stride < sizeof(tz58_slot) ||
      l.offset > kMailboxBytes || (kMailboxBytes - l.offset) / l.stride < l.count) {
    return std::nullopt;
  }
  return l;
}

}  // namespace card

#endif
