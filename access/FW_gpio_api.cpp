// GPIO access: the seek offset is the line number, the level is bit 0.
#include "FW_gpio_api.h"

#include "FW_node_access.h"

namespace {

// Opens the node in mode and seeks to the line. Returns 0 with the
// descriptor in *fd, or -1 with the node closed.
int open_at(std::uint8_t line, int mode, int *fd) {
  off_t position = -1;
  if (fw_node::open_and_seek(kGpioNode, mode, line, fd, &position) != 0) {
    return -1;
  }
  if (position < 0) {
    close(*fd);
    return -1;
  }
  return 0;
}

}  // namespace

// A failed read leaves the caller's byte untouched. A failing close goes
// unnoticed.
int FW_ReadGpio(std::uint8_t *level, std::uint8_t line) {
  int fd = -1;
  if (open_at(line, O_RDONLY, &fd) != 0) {
    return -1;
  }
  const int status = fw_node::end_transfer(fd, read(fd, level, 1));
  if (status == 0) {
    *level &= 0x01;
  }
  return status;
}

int FW_WriteGpio(std::uint8_t value, std::uint8_t line) {
  const std::uint8_t level = value & 0x01;
  int fd = -1;
  if (open_at(line, O_WRONLY, &fd) != 0) {
    return -1;
  }
  return fw_node::end_transfer(fd, write(fd, &level, 1));
}
