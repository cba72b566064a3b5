// The emulated controller card's control line: the frames that the card's
// agent (card/agent.cpp) and the development machine's side
// (card/bridge.cpp) exchange over the card's second serial port (ttyS1).
//
// A frame is the two bytes 'M' 'C', a type byte, a 32-bit big-endian
// payload length and the payload. A reader that meets anything else skips
// ahead to the next 'M' 'C', so the line comes back in step after the card
// restarts in the middle of a frame.
#ifndef CARD_PROTOCOL_H
#define CARD_PROTOCOL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace card {

inline constexpr std::uint8_t kMagic0 = 'M';
inline constexpr std::uint8_t kMagic1 = 'C';
inline constexpr std::size_t kFrameHeaderBytes = 7;
// No frame is larger than a file put into the card.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;

enum class Frame : std::uint8_t {
  // card -> development machine
  kHello = 'H',   // the card has booted and its agent is ready
  kCall = 'C',    // a node operation: the driver's request, as it gave it
  kOut = 'O',     // bytes the program wrote to its standard output
  kErr = 'E',     // ... and to its standard error
  kWant = 'W',    // the program has read all its input so far: the next line, please
  kExit = 'X',    // the program ended: 32-bit exit status (128 + signal when killed)
  // development machine -> card
  kReply = 'R',   // the answer to a kCall, for the driver
  kPut = 'U',     // a file for the card's RAM: 32-bit mode, path ended by a zero byte, contents
  kStart = 'S',   // run a program (see StartFlags)
  kIn = 'I',      // bytes for the program's standard input
  kEof = 'F',     // the program's standard input ends
  kPowerOff = 'P',
  // Nothing to do. Sent after a second in which the card said nothing: the
  // emulated UART can hold the last bytes of a frame below its receive
  // trigger level until more bytes come, and these bring them along.
  kNudge = 'N',
};

// kStart payload: a flags byte, then the arguments, each ended by a zero
// byte; the first names the program (one in the card, or one put there).
enum StartFlags : std::uint8_t {
  // The program's standard streams are the operator's console (ttyS0) in
  // its terminal line discipline; else pipes relayed as kIn/kOut/kErr.
  kOnConsole = 0x1,
  // Input is asked for one line at a time (kWant) once the program has read
  // everything it was given; else kIn frames are handed on as they come.
  kLineByLine = 0x2,
};

// The driver's request and reply headers (see card/tz58/tz58.c), big-endian.
inline constexpr std::size_t kRequestBytes = 32;
inline constexpr std::size_t kReplyBytes = 32;
enum class Op : std::uint8_t { kOpen = 1, kLseek = 2, kRead = 3, kWrite = 4, kClose = 5 };
inline constexpr std::uint32_t kReplyRestarted = 0x1;

// One flash command record: the largest transfer the driver hands over.
inline constexpr std::size_t kMaxTransfer = 8212;

// Node transfers are mostly long runs of one byte (an SRAM block of 0x55,
// an erased flash chunk of 0xff), and the serial line moves some 100 KB/s,
// so the payload of a call or a reply may travel packed: the frame's type
// then has kPackedBit set. A packed payload is a row of pieces, each a
// count byte n and then, for n < 0x80, n + 1 bytes as they are, or, for
// n >= 0x80, one byte that stands n - 0x80 + 3 times.
inline constexpr std::uint8_t kPackedBit = 0x80;
inline constexpr std::size_t kPackFrom = 64;  // smaller payloads go as they are

inline void pack(const std::uint8_t *in, std::size_t n, std::vector<std::uint8_t> &out) {
  out.clear();
  std::size_t literal = 0;  // the first byte not yet written
  const auto flush = [&](std::size_t end) {
    while (literal < end) {
      const std::size_t k = std::min<std::size_t>(end - literal, 128);
      out.push_back(static_cast<std::uint8_t>(k - 1));
      out.insert(out.end(), in + literal, in + literal + k);
      literal += k;
    }
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 130 && in[i + run] == in[i]) ++run;
    if (run >= 3) {
      flush(i);
      out.push_back(static_cast<std::uint8_t>(0x80 + run - 3));
      out.push_back(in[i]);
      literal = i + run;
    }
    i += run;
  }
  flush(n);
}

// False when the pieces do not add up or would make more than limit bytes.
inline bool unpack(const std::uint8_t *in, std::size_t n, std::vector<std::uint8_t> &out, std::size_t limit) {
  out.clear();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = in[i++];
    if (c < 0x80) {
      const std::size_t k = c + 1u;
      if (k > n - i || out.size() + k > limit) return false;
      out.insert(out.end(), in + i, in + i + k);
      i += k;
    } else {
      const std::size_t k = c - 0x80u + 3u;
      if (i >= n || out.size() + k > limit) return false;
      out.insert(out.end(), k, in[i++]);
    }
  }
  return true;
}

// Whether a frame of this type may travel packed.
inline bool packable(Frame type) { return type == Frame::kCall || type == Frame::kReply; }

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

}  // namespace card

#endif
