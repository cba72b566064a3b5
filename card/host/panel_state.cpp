/*
 * Keeps one line about the card in the shelf's state file "card": claim opens and locks it, and
 * set rewrites it only while that claim stands.
 */
#include "panel_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "shutdown.h"
#include "shelfsim.h"

namespace card_bridge {

PanelState::~PanelState() {
  if (fd_ >= 0) ::close(fd_);
}

void PanelState::claim() {
  fd_ = shelfsim::shelf().state().open_file("card", O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) return;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // F_SETLK does not wait: if another process holds the lock, fd_ returns to -1 and later set
  // calls do nothing.
  if (fcntl(fd_, F_SETLK, &whole) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const auto held = shutdown::hold();
  shutdown::note_panel(fd_);
}

void PanelState::set(const char *word) {
  if (fd_ < 0) return;
  // A bridge that is ending has put the word at "off" for good.
  const auto held = shutdown::hold();
  if (shutdown::ending()) return;
  shelfsim::Shelf::Locked locked(shelfsim::shelf());
  const std::string line = std::string(word) + "\n";
  // Emptied first, so that a shorter word leaves no tail of a longer one.
  if (ftruncate(fd_, 0) != 0 || pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "card_bridge: cannot note the card's state on the shelf: %s\n", std::strerror(errno));
  }
}

}  // namespace card_bridge
