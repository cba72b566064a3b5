// GPIO access: the seek offset is the line number, the level is bit 0.
#include "FW_gpio_api.h"

#include <fcntl.h>
#include <unistd.h>

int FW_ReadGpio(std::uint8_t *level, std::uint8_t line) {
  const int fd = open(kGpioNode, O_RDONLY);
  if (fd < 0) {
    return fd;
  }
  if (lseek(fd, line, SEEK_SET) < 0 || read(fd, level, 1) < 0) {
    close(fd);
    return -1;
  }
  *level &= 0x01;
  close(fd);
  return 0;
}

int FW_WriteGpio(std::uint8_t value, std::uint8_t line) {
  const std::uint8_t level = value & 0x01;
  const int fd = open(kGpioNode, O_WRONLY);
  if (fd < 0) {
    return fd;
  }
  if (lseek(fd, line, SEEK_SET) < 0 || write(fd, &level, 1) < 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}
