// Whole writes and reads on a descriptor: the card's control line, a pipe,
// a socket or a file. Both ends of the card's line use them.
#ifndef CARD_FD_IO_H
#define CARD_FD_IO_H

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace card {

// Writes all of data, whatever a line's flow control or a non-blocking
// descriptor makes of it; false when the descriptor fails.
inline bool write_all(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, -1);
        continue;
      }
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false at an end or an error before that.
inline bool read_exact(int fd, void *data, std::size_t size) {
  auto *p = static_cast<std::uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace card

#endif
