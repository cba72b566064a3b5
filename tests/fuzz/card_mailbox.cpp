// libFuzzer target: the checks card_bridge makes on the emulated card's
// mailbox (card/wire/protocol.h, card/host/mailbox_request.h), whose every byte the
// card's memory holds. Each input is a mailbox header (64 bytes), a request
// (64 bytes) and a byte naming the node of the open file its handle names
// (none when out of range). A header taken must put every slot inside the
// mailbox; a request taken is then served as the bridge serves it, with
// buffers of exactly the sizes the bridge has, so that a sanitizer sees any
// copy that a passed check lets run past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "mailbox_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  constexpr std::size_t kHeader = 64;
  if (size < kHeader + card::kRequestBytes + 1) return 0;
  if (const auto layout = card::slot_layout(data)) {
    if (layout->count == 0 || layout->count > card::kMaxSlots || layout->offset < kHeader ||
        layout->stride < sizeof(tz58_slot) ||
        layout->offset + layout->count * layout->stride > card::kMailboxBytes) {
      std::abort();
    }
  }
  std::uint8_t r[card::kRequestBytes];
  std::memcpy(r, data + kHeader, sizeof r);
  const std::uint8_t pick = data[kHeader + card::kRequestBytes];
  const std::optional<std::uint8_t> file_node =
      pick < card::kNodeCount + 1 ? std::optional<std::uint8_t>(pick) : std::nullopt;
  const card::Request q = card::read_request(r);
  if (std::strlen(q.name) == 0 || std::strlen(q.name) > card::kProgramNameBytes) std::abort();
  for (const char *c = q.name; *c != '\0'; ++c) {
    if (*c <= ' ' || *c >= 0x7f || *c == '[' || *c == ']') std::abort();
  }
  if (card::check_request(q, file_node) != 0) return 0;
  const auto op = static_cast<card::Op>(q.op);
  if (op == card::Op::kOpen) {
    if (q.node >= card::kNodeCount) std::abort();
    return 0;
  }
  if (!file_node || *file_node >= card::kNodeCount) std::abort();
  // A slot's data and the bridge's record buffer, each exactly as large as
  // the bridge has them, on the heap so that the sanitizer bounds them.
  const auto slot_data = std::make_unique<std::uint8_t[]>(card::kMaxTransfer);
  const auto buf = std::make_unique<std::uint8_t[]>(card::kMaxTransfer);
  if (op == card::Op::kRead) {
    // The device may fill all that the transfer moves; it goes to the slot.
    const std::uint64_t bytes = card::transfer_bytes(q, *file_node);
    std::memset(buf.get(), 0xa5, bytes);
    std::memcpy(slot_data.get(), buf.get(), bytes);
    if (bytes > q.arg) std::abort();
  } else if (op == card::Op::kWrite) {
    std::memset(slot_data.get(), 0x5a, card::kMaxTransfer);
    std::memcpy(buf.get(), slot_data.get(), q.given);
    // The device reads up to the transfer's length from the record buffer.
    volatile std::uint8_t sink = 0;
    for (std::uint32_t i = 0; i < q.length; ++i) sink = sink + buf[i];
  }
  return 0;
}
