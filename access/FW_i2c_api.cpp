// I2C master access: the seek offset is the address word that names the
// transfer mode, the device and the register.
#include "FW_i2c_api.h"

#include <fcntl.h>
#include <unistd.h>

int FW_ReadI2c(std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
               std::uint32_t mode) {
  const std::uint32_t word = FW_I2cAddressWord(mode, device, reg);
  const int fd = open(kI2cNode, O_RDWR);
  if (fd < 0) {
    return fd;
  }
  if (lseek(fd, word, SEEK_SET) < 0 || read(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    close(fd);
    return -1;
  }
  return close(fd);
}

int FW_WriteI2c(const std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
                std::uint32_t mode) {
  const std::uint32_t word = FW_I2cAddressWord(mode, device, reg);
  const int fd = open(kI2cNode, O_RDWR);
  if (fd < 0) {
    return fd;
  }
  if (lseek(fd, word, SEEK_SET) < 0 || write(fd, buffer, static_cast<std::size_t>(count)) < 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}
