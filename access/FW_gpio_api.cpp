// GPIO access: the seek offset is the line number, the level is bit 0.
#include "FW_gpio_api.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// One access of one line: open, seek to the line, one byte, close. A failed
// read leaves the byte untouched; a failing close goes unnoticed.
int gpio_access(std::uint8_t line, std::uint8_t *read_into, const std::uint8_t *write_from) {
  const int fd = open(kGpioNode, read_into != nullptr ? O_RDONLY : O_WRONLY);
  if (fd < 0) {
    return fd;
  }
  const bool moved = lseek(fd, line, SEEK_SET) >= 0 &&
                     (read_into != nullptr ? read(fd, read_into, 1) : write(fd, write_from, 1)) >= 0;
  close(fd);
  return moved ? 0 : -1;
}

}  // namespace

int FW_ReadGpio(std::uint8_t *level, std::uint8_t line) {
  const int status = gpio_access(line, level, nullptr);
  if (status == 0) {
    *level &= 0x01;
  }
  return status;
}

int FW_WriteGpio(std::uint8_t value, std::uint8_t line) {
  const std::uint8_t level = value & 0x01;
  return gpio_access(line, nullptr, &level);
}
