// GPIO access: the seek offset is the line number, the level is bit 0.
#include "FW_gpio_api.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens the node in mode and seeks to the line: the descriptor, or -1 with
// the node closed.
int open_at(std::uint8_t line, int mode) {
  const int fd = open(kGpioNode, mode);
  if (fd >= 0 && lseek(fd, line, SEEK_SET) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A failing close goes unnoticed.
int end_transfer(int fd, ssize_t moved) {
  close(fd);
  return moved < 0 ? -1 : 0;
}

}  // namespace

// A failed read leaves the caller's byte untouched.
int FW_ReadGpio(std::uint8_t *level, std::uint8_t line) {
  const int fd = open_at(line, O_RDONLY);
  if (fd < 0) {
    return fd;
  }
  const int status = end_transfer(fd, read(fd, level, 1));
  if (status == 0) {
    *level &= 0x01;
  }
  return status;
}

int FW_WriteGpio(std::uint8_t value, std::uint8_t line) {
  const std::uint8_t level = value & 0x01;
  const int fd = open_at(line, O_WRONLY);
  if (fd < 0) {
    return fd;
  }
  return end_transfer(fd, write(fd, &level, 1));
}
