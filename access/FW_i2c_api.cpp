// I2C master access: the seek offset is the address word that names the
// transfer mode, the device and the register.
#include "FW_i2c_api.h"

#include "FW_node_access.h"

namespace {

// Opens the node and seeks to the address word. Returns 0 with the
// descriptor in *fd, or -1 with the node closed.
int open_at(std::uint32_t word, int *fd) {
  off_t position = -1;
  if (fw_node::open_and_seek(kI2cNode, O_RDWR, word, fd, &position) != 0) {
    return -1;
  }
  if (position < 0) {
    close(*fd);
    return -1;
  }
  return 0;
}

}  // namespace

// A negative count is refused before the node is opened: the driver would
// take it for a huge size. A read returns the result of the close.
int FW_ReadI2c(std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
               std::uint32_t mode) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  if (open_at(FW_I2cAddressWord(mode, device, reg), &fd) != 0) {
    return -1;
  }
  return fw_node::end_transfer_with_close(fd, read(fd, buffer, static_cast<std::size_t>(count)));
}

// A write returns 0 whatever the close says.
int FW_WriteI2c(const std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
                std::uint32_t mode) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  if (open_at(FW_I2cAddressWord(mode, device, reg), &fd) != 0) {
    return -1;
  }
  return fw_node::end_transfer(fd, write(fd, buffer, static_cast<std::size_t>(count)));
}
