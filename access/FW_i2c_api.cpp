// I2C master access: the seek offset is the address word that names the
// transfer mode, the device and the register.
#include "FW_i2c_api.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens the node and seeks to the address word: the descriptor, or -1 with
// the node closed.
int open_at(std::uint32_t word) {
  const int fd = open(kI2cNode, O_RDWR);
  if (fd >= 0 && lseek(fd, word, SEEK_SET) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A read returns the result of the close.
int FW_ReadI2c(std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
               std::uint32_t mode) {
  const int fd = open_at(FW_I2cAddressWord(mode, device, reg));
  if (fd < 0) {
    return fd;
  }
  if (read(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    close(fd);
    return -1;
  }
  return close(fd);
}

// A write returns 0 whatever the close says.
int FW_WriteI2c(const std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
                std::uint32_t mode) {
  const int fd = open_at(FW_I2cAddressWord(mode, device, reg));
  if (fd < 0) {
    return fd;
  }
  const ssize_t moved = write(fd, buffer, static_cast<std::size_t>(count));
  close(fd);
  return moved < 0 ? -1 : 0;
}
