#include "call_server.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "mailbox_request.h"
#include "shelfsim.h"

namespace card_bridge {

namespace {

// The driver numbers the nodes as the shelf does.
static_assert(card::kNodeCount == shelfsim::kNodeCount);
static_assert(card::kFlashNode == static_cast<std::uint8_t>(shelfsim::Node::kFlash));

// The card's errno numbers: MIPS numbers some errors differently.
long card_errno(long host_errno) {
  switch (host_errno) {
    case EOVERFLOW: return 79;
    case EREMOTEIO: return 140;
    case ETIMEDOUT: return 145;
    case EOPNOTSUPP: return 122;
    default: return host_errno < 35 ? host_errno : EIO;
  }
}
long card_result(long result) { return result < 0 ? -card_errno(-result) : result; }

// A flash command record's 32-bit fields (erase start and count, program
// start and length) are in the processor's order: big-endian as the card
// wrote them, this machine's order for the shelf's flash model. The
// operation byte and the data area (words high byte first) read the same
// either way.
void record_to_host_order(std::uint8_t *record) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t field = 4; field < 20; field += 4) std::reverse(record + field, record + field + 4);
  }
}

}  // namespace

Restart CallServer::serve(Mailbox &mailbox, const std::function<void()> &before_restart_answer) {
  const auto layout = mailbox.layout();
  if (!layout) return Restart::kNone;
  for (std::size_t n = 0; n < layout->count; ++n) {
    std::uint8_t *slot = mailbox.slot(*layout, n);
    if (Mailbox::state(slot, std::memory_order_acquire) != card::SlotState::kRequest) continue;
    Mailbox::set_state(slot, card::SlotState::kServing, std::memory_order_relaxed);
    last_call_ = Clock::now();
    // The request is copied out of the card's memory first, so that nothing
    // changes under the checks.
    std::uint8_t request[card::kRequestBytes];
    std::memcpy(request, slot + offsetof(tz58_slot, req), sizeof request);
    const Answer a = carry_out(request, slot + offsetof(tz58_slot, data));
    // The answer takes the card down: what the program wrote before the
    // call comes first.
    if (a.restart != Restart::kNone) before_restart_answer();
    std::uint8_t *reply = slot + offsetof(tz58_slot, rep);
    std::memcpy(reply + offsetof(tz58_reply, seq), request + offsetof(tz58_request, seq), 4);
    card::put_be32(reply + offsetof(tz58_reply, flags), a.restart != Restart::kNone ? TZ58_RESTARTED : 0);
    card::put_be32(reply + offsetof(tz58_reply, file), a.handle);
    card::put_be32(reply + offsetof(tz58_reply, data_len), a.data_len);
    card::put_be64(reply + offsetof(tz58_reply, result), static_cast<std::uint64_t>(card_result(a.result)));
    card::put_be64(reply + offsetof(tz58_reply, position), a.position);
    Mailbox::set_state(slot, card::SlotState::kReply, std::memory_order_release);
    if (a.restart != Restart::kNone) {
      // The machine goes down: the other calls in flight went with it.
      files_.clear();
      return a.restart;
    }
  }
  return Restart::kNone;
}

// Carries out one node operation on the shelf; a write's data comes from the
// slot's data area, and a read's goes there. Every field is checked against its bounds before use:
// the card is another machine.
CallServer::Answer CallServer::carry_out(const std::uint8_t (&r)[card::kRequestBytes], std::uint8_t *data) {
  Answer a;
  bool restarted = false;
  const card::Request q = card::read_request(r);
  a.handle = q.handle;
  shelfsim::shelf().sign_as(q.name, static_cast<int>(q.pid));
  auto file = files_.find(q.handle);
  std::optional<std::uint8_t> file_node;
  if (file != files_.end()) file_node = static_cast<std::uint8_t>(file->second.node);
  a.result = card::check_request(q, file_node);
  const auto op = static_cast<card::Op>(q.op);
  if (a.result != 0) {
    // Refused before the shelf saw it.
  } else if (op == card::Op::kOpen) {
    shelfsim::OpenFile f;
    a.result = shelfsim::driver_open(static_cast<shelfsim::Node>(q.node), static_cast<int>(q.arg & 3), f, &restarted);
    if (restarted) a.restart = Restart::kPowerCut;
    if (a.result == 0 && !restarted) {
      // The card's driver has looked at every user buffer before the call
      // reached the mailbox, and the bridge serves it from its own.
      f.buffers_checked = true;
      a.handle = next_handle_++;
      files_[a.handle] = f;
    }
  } else if (op == card::Op::kLseek) {
    a.result = shelfsim::driver_lseek(file->second, static_cast<std::int64_t>(q.offset), static_cast<int>(q.arg));
    a.position = file->second.position;
  } else if (op == card::Op::kRead) {
    shelfsim::OpenFile &f = file->second;
    const std::uint64_t bytes = card::transfer_bytes(q, *file_node);
    f.position = q.offset;
    // The device fills the slot's data itself: the request's checks keep
    // the transfer within it.
    a.result = shelfsim::driver_read(f, data, q.length, &restarted);
    // What the device filled is what the position moved by.
    if (a.result >= 0) a.data_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.position - q.offset, bytes));
    a.position = f.position;
  } else if (op == card::Op::kWrite) {
    shelfsim::OpenFile &f = file->second;
    // Copied once out of the card's memory, so that nothing changes under
    // the device's checks; the record buffer holds at least one whole
    // record, whatever was sent.
    std::uint8_t buf[card::kMaxTransfer];
    std::memcpy(buf, data, q.given);
    std::memset(buf + q.given, 0, sizeof buf - q.given);
    if (*file_node == card::kFlashNode) record_to_host_order(buf);
    f.position = q.offset;
    a.result = shelfsim::driver_write(f, buf, q.length, &restarted);
    a.position = f.position;
  } else if (op == card::Op::kClose) {
    a.result = shelfsim::driver_close(file->second);
    files_.erase(file);
  }
  if (restarted && a.restart == Restart::kNone) a.restart = Restart::kReset;
  return a;
}

}  // namespace card_bridge
