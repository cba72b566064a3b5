// The access shape that the four bus units share, kept out of the installed
// headers: open the node, one absolute seek, one transfer, and a close on
// every path once the open has succeeded. Each unit judges the seek and the
// transfer as its node's contract says; these helpers do the common steps.
#ifndef FW_NODE_ACCESS_H
#define FW_NODE_ACCESS_H

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace fw_node {

// Opens node in mode and seeks to offset from its start. Returns 0 with the
// descriptor in *fd and the seek's result in *position (negative when the
// seek failed; the node is then still open for the caller to close), or the
// failing open's result with nothing open.
inline int open_and_seek(const char *node, int mode, off_t offset, int *fd, off_t *position) {
  const int opened = open(node, mode);
  if (opened < 0) {
    return opened;
  }
  *fd = opened;
  *position = lseek(opened, offset, SEEK_SET);
  return 0;
}

// Closes the node without disturbing errno, so that the reason of the step
// that failed before the close is still the one reported.
inline void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Closes the node after a transfer that moved moved bytes (negative when the
// driver refused it). Returns 0, or -1 for a refused transfer; a failing
// close goes unnoticed.
inline int end_transfer(int fd, ssize_t moved) {
  close(fd);
  return moved < 0 ? -1 : 0;
}

// As end_transfer, but after a transfer the driver took, the close's own
// result is the status.
inline int end_transfer_with_close(int fd, ssize_t moved) {
  if (moved < 0) {
    close(fd);
    return -1;
  }
  return close(fd);
}

}  // namespace fw_node

#endif
