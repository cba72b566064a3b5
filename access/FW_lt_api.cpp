// Host-bus access. The node reaches the line cards' registers: the seek
// offset is the bus address, and the driver moves the bytes in address order.
#include "FW_lt_api.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes the node and reports the failed step. The close comes first, so
// errno is saved across it to keep the reason of the step that failed.
int fail_after_open(int fd, const char *step, int result) {
  const int saved = errno;
  close(fd);
  errno = saved;
  // Whatever the console has printed must reach the operator before the
  // diagnostic does.
  std::fflush(stdout);
  std::perror(step);
  return result;
}

}  // namespace

int FW_ReadLT(std::uint8_t *buffer, std::uint32_t address, int count) {
  const int fd = open(kHostBusNode, O_RDWR);
  if (fd < 0) {
    std::fflush(stdout);
    std::perror("open");
    return fd;
  }
  const off_t position = lseek(fd, address, SEEK_SET);
  if (position < 0) {
    return fail_after_open(fd, "lseek", -1);
  }
  if (read(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return fail_after_open(fd, "read", -1);
  }
  return close(fd);
}

int FW_WriteLT(const std::uint8_t *buffer, std::uint32_t address, int count) {
  const int fd = open(kHostBusNode, O_RDWR);
  if (fd < 0) {
    std::fflush(stdout);
    std::perror("open");
    return fd;
  }
  const off_t position = lseek(fd, address, SEEK_SET);
  if (position < 0) {
    return fail_after_open(fd, "lseek", -1);
  }
  if (write(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    return fail_after_open(fd, "write", -1);
  }
  close(fd);
  return 0;
}
