// The card's RAM as the bridge maps it: the mailbox's MiB, in which the
// card's kernel driver leaves its node calls (card/wire/tz58_mailbox.h has
// the layout, the driver's comment how a call travels). Every word the two
// sides share is big-endian, as the card's processor has it, and is read and
// written whole, with the order the slot's state word asks for.
#ifndef CARD_MAILBOX_H
#define CARD_MAILBOX_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol.h"

namespace card_bridge {

class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox &) = delete;
  Mailbox &operator=(const Mailbox &) = delete;
  ~Mailbox() { unmap(); }

  // Creates the card's RAM (an anonymous file that the emulator maps too:
  // ram_fd) and maps its mailbox here.
  bool map();
  void unmap();
  int ram_fd() const { return ram_fd_; }
  bool mapped() const { return base_ != nullptr; }

  // The boot that the card's driver counts now (0 before it set up).
  std::uint32_t generation() const { return header_word(offsetof(tz58_header, generation)); }
  // The generation whose init said it is up.
  std::uint32_t up() const { return header_word(offsetof(tz58_header, up)); }
  // The slots as the driver laid them out, once it has.
  std::optional<card::SlotLayout> layout() const {
    std::uint8_t header[64];
    std::memcpy(header, base_, sizeof header);
    return card::slot_layout(header);
  }

  std::uint8_t *slot(const card::SlotLayout &layout, std::size_t n) {
    return base_ + layout.offset + n * layout.stride;
  }
  std::uint8_t *window() { return base_ + TZ58_WINDOW_OFFSET; }

  // A slot's or the window's state word (their first).
  static card::SlotState state(std::uint8_t *area, std::memory_order order) {
    std::atomic_ref<std::uint32_t> w(*reinterpret_cast<std::uint32_t *>(area));
    const std::uint32_t raw = w.load(order);
    return static_cast<card::SlotState>(card::get_be32(reinterpret_cast<const std::uint8_t *>(&raw)));
  }
  static void set_state(std::uint8_t *area, card::SlotState s, std::memory_order order) {
    std::uint32_t raw;
    card::put_be32(reinterpret_cast<std::uint8_t *>(&raw), static_cast<std::uint32_t>(s));
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t *>(area)).store(raw, order);
  }

 private:
  std::uint32_t header_word(std::size_t at) const {
    if (base_ == nullptr) return 0;
    std::atomic_ref<std::uint32_t> w(*reinterpret_cast<std::uint32_t *>(base_ + at));
    const std::uint32_t raw = w.load(std::memory_order_acquire);
    return card::get_be32(reinterpret_cast<const std::uint8_t *>(&raw));
  }

  int ram_fd_ = -1;
  std::uint8_t *base_ = nullptr;
};

}  // namespace card_bridge

#endif
