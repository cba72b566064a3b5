// A node call as card_bridge finds it in a mailbox slot (card/wire/tz58_mailbox.h
// has the slot's layout), and the checks it passes before anything on the
// shelf is asked. The card is another machine: every field of a request is
// whatever the card's memory held, so each one is taken only within its
// bounds. The bridge copies the request out of the slot first, so nothing
// changes under the checks.
#ifndef CARD_MAILBOX_REQUEST_H
#define CARD_MAILBOX_REQUEST_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol.h"

namespace card {

// The driver's nodes, in its numbering: 0 to kNodeCount - 1, the flash
// (whose transfers count 16-bit words) last.
inline constexpr std::uint8_t kNodeCount = TZ58_NODES;
inline constexpr std::uint8_t kFlashNode = TZ58_FLASH;

// The fields of a request, in the host's byte order.
struct Request {
  std::uint8_t op = 0;
  std::uint8_t node = 0;        // open: the node
  std::uint32_t seq = 0;        // echoed in the reply
  std::uint32_t handle = 0;     // the shelf's handle of the open file (not for open)
  std::uint32_t arg = 0;        // open: access mode; lseek: whence; read: the room in the slot's data
  std::uint32_t length = 0;     // the transfer length the program asked for
  std::uint32_t given = 0;      // write: the bytes in the slot's data
  std::uint64_t offset = 0;     // lseek: the offset; transfers: the position
  std::uint32_t pid = 0;
  char name[kProgramNameBytes + 1] = {};  // the program's name, made fit for a trace line
};

inline Request read_request(const std::uint8_t (&r)[kRequestBytes]) {
  Request q;
  q.op = r[offsetof(tz58_request, op)];
  q.node = r[offsetof(tz58_request, node)];
  q.seq = get_be32(r + offsetof(tz58_request, seq));
  q.handle = get_be32(r + offsetof(tz58_request, file));
  q.arg = get_be32(r + offsetof(tz58_request, arg));
  q.length = get_be32(r + offsetof(tz58_request, length));
  q.given = get_be32(r + offsetof(tz58_request, data_len));
  q.offset = get_be64(r + offsetof(tz58_request, offset));
  q.pid = get_be32(r + offsetof(tz58_request, pid)) & 0x7fffffff;
  for (std::size_t i = 0; i < kProgramNameBytes; ++i) {
    const auto c = static_cast<char>(r[offsetof(tz58_request, comm) + i]);
    if (c == '\0') break;
    // Only what a trace line can carry as it is.
    q.name[i] = c > ' ' && c < 0x7f && c != '[' && c != ']' ? c : '?';
  }
  if (q.name[0] == '\0') q.name[0] = '?';
  return q;
}

// What a transfer of the request's length moves, in bytes, on a file of
// node: the flash node counts 16-bit words.
inline std::uint64_t transfer_bytes(const Request &q, std::uint8_t node) {
  return node == kFlashNode ? 2ull * q.length : q.length;
}

// The error (-errno, the development machine's numbers) a request ends in
// before it reaches the shelf, or 0 when it may go on. file_node is the
// node of the open file its handle names, nullopt when the handle names
// none. A request that passes stays within the slot's data and the
// bridge's record buffer (kMaxTransfer bytes) in every copy it makes.
inline int check_request(const Request &q, std::optional<std::uint8_t> file_node) {
  switch (static_cast<Op>(q.op)) {
    case Op::kOpen: return q.node < kNodeCount ? 0 : -ENODEV;
    case Op::kLseek:
    case Op::kRead:
    case Op::kWrite:
    case Op::kClose: break;
    default: return -EINVAL;
  }
  if (!file_node || *file_node >= kNodeCount) return -EBADF;
  if (static_cast<Op>(q.op) == Op::kRead) {
    const std::uint64_t bytes = transfer_bytes(q, *file_node);
    if (bytes > kMaxTransfer || q.arg > kMaxTransfer || bytes > q.arg) return -EINVAL;
  } else if (static_cast<Op>(q.op) == Op::kWrite) {
    if (q.given > kMaxTransfer || q.length > kMaxTransfer) return -EINVAL;
  }
  return 0;
}

}  // namespace card

#endif
