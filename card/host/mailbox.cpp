/*
 * Backs the card's RAM with an anonymous file, maps only the mailbox's part of it here, and
 * releases both.
 */
#include "mailbox.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace card_bridge {

bool Mailbox::map() {
  ram_fd_ = memfd_create("card-ram", MFD_CLOEXEC);
  if (ram_fd_ < 0 || ftruncate(ram_fd_, static_cast<off_t>(card::kRamBytes)) != 0) {
    std::perror("card_bridge: the card's RAM");
    return false;
  }
  // MAP_SHARED lets each side see the other's writes; a private mapping would keep the bridge's
  // replies to itself.
  void *m = mmap(nullptr, card::kMailboxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd_,
                 static_cast<off_t>(card::kMailboxAt));
  if (m == MAP_FAILED) {
    std::perror("card_bridge: the card's mailbox");
    return false;
  }
  base_ = static_cast<std::uint8_t *>(m);
  return true;
}

// Resetting both members makes a repeated call harmless, as when the destructor follows
// Card::kill().
void Mailbox::unmap() {
  if (base_ != nullptr) munmap(base_, card::kMailboxBytes);
  base_ = nullptr;
  if (ram_fd_ >= 0) ::close(ram_fd_);
  ram_fd_ = -1;
}

}  // namespace card_bridge
