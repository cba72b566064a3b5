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

// One access: open, seek to the bus address, one transfer, close. Exactly
// one of read_into and write_from is given. A read returns the result of
// the close; a write returns 0 whatever the close says. Where the seek
// landed and how many bytes moved are the driver's business.
int host_bus_access(std::uint8_t *read_into, const std::uint8_t *write_from, std::uint32_t address,
                    int count) {
  const int fd = open(kHostBusNode, O_RDWR);
  if (fd < 0) {
    return report("open", fd);
  }
  if (lseek(fd, address, SEEK_SET) < 0) {
    return fail_after_open(fd, "lseek");
  }
  const auto length = static_cast<std::size_t>(count);
  if (read_into != nullptr) {
    if (read(fd, read_into, length) < 0) {
      return fail_after_open(fd, "read");
    }
    return close(fd);
  }
  if (write(fd, write_from, length) < 0) {
    return fail_after_open(fd, "write");
  }
  close(fd);
  return 0;
}

}  // namespace

int FW_ReadLT(std::uint8_t *buffer, std::uint32_t address, int count) {
  return host_bus_access(buffer, nullptr, address, count);
}

int FW_WriteLT(const std::uint8_t *buffer, std::uint32_t address, int count) {
  return host_bus_access(nullptr, buffer, address, count);
}
