// Host-bus access. The node reaches the line cards' registers: the seek
// offset is the bus address, and the driver moves the bytes in address order.
#include "FW_lt_api.h"

#include <cstdio>

#include "FW_node_access.h"

namespace {

// Prints the failed step and the system's reason on standard error and
// returns -1. Whatever the console has printed must reach the operator first.
int print_step_error(const char *step) {
  std::fflush(stdout);
  std::perror(step);
  return -1;
}

// Closes the node, then prints the failed step with the reason it failed for.
int close_after_failed_step(int fd, const char *step) {
  fw_node::close_keeping_errno(fd);
  return print_step_error(step);
}

// Opens the node and seeks to the bus address. Returns 0 with the descriptor
// in *fd, or -1 with the node closed and the failed step printed. Where the
// seek landed, and later how many bytes moved, are the driver's business.
int open_at(std::uint32_t address, int *fd) {
  off_t position = -1;
  if (fw_node::open_and_seek(kHostBusNode, O_RDWR, address, fd, &position) != 0) {
    return print_step_error("open");
  }
  if (position < 0) {
    return close_after_failed_step(*fd, "lseek");
  }
  return 0;
}

}  // namespace

// A negative count is refused before the node is opened: the driver would
// take it for a huge size. A read returns the result of the close.
int FW_ReadLT(std::uint8_t *buffer, std::uint32_t address, int count) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  if (open_at(address, &fd) != 0) {
    return -1;
  }
  if (read(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return close_after_failed_step(fd, "read");
  }
  return close(fd);
}

// A write returns 0 whatever the close says.
int FW_WriteLT(const std::uint8_t *buffer, std::uint32_t address, int count) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  if (open_at(address, &fd) != 0) {
    return -1;
  }
  if (write(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return close_after_failed_step(fd, "write");
  }
  close(fd);
  return 0;
}
