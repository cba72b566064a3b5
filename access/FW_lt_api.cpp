// Host-bus access. The node reaches the line cards' registers: the seek
// offset is the bus address, and the driver moves the bytes in address order.
#include "FW_lt_api.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reports a failed step on standard error. Whatever the console has printed
// must reach the operator first.
int report(const char *step, int result) {
  std::fflush(stdout);
  std::perror(step);
  return result;
}

// Closes the node before reporting; errno is kept across the close so that
// the report gives the reason of the step that failed.
int fail_after_open(int fd, const char *step) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return report(step, -1);
}

// Opens the node and seeks to the bus address: the descriptor, or the
// negative status after the failure has been reported. Where the seek
// landed, and later how many bytes moved, are the driver's business.
int open_at(std::uint32_t address) {
  const int fd = open(kHostBusNode, O_RDWR);
  if (fd < 0) {
    return report("open", fd);
  }
  if (lseek(fd, address, SEEK_SET) < 0) {
    return fail_after_open(fd, "lseek");
  }
  return fd;
}

}  // namespace

// A read returns the result of the close.
int FW_ReadLT(std::uint8_t *buffer, std::uint32_t address, int count) {
  const int fd = open_at(address);
  if (fd < 0) {
    return fd;
  }
  if (read(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return fail_after_open(fd, "read");
  }
  return close(fd);
}

// A write returns 0 whatever the close says.
int FW_WriteLT(const std::uint8_t *buffer, std::uint32_t address, int count) {
  const int fd = open_at(address);
  if (fd < 0) {
    return fd;
  }
  if (write(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return fail_after_open(fd, "write");
  }
  close(fd);
  return 0;
}
