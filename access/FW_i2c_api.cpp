// I2C master access: the seek offset is the address word that names the
// transfer mode, the device and the register.
#include "FW_i2c_api.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// One transfer: open, seek to the address word, one read or write, close.
// Exactly one of read_into and write_from is given. A read returns the
// result of the close; a write returns 0 whatever the close says.
int i2c_access(std::uint32_t word, int count, std::uint8_t *read_into,
               const std::uint8_t *write_from) {
  const int fd = open(kI2cNode, O_RDWR);
  if (fd < 0) {
    return fd;
  }
  const auto length = static_cast<std::size_t>(count);
  if (lseek(fd, word, SEEK_SET) < 0 ||
      (read_into != nullptr ? read(fd, read_into, length) : write(fd, write_from, length)) < 0) {
    close(fd);
    return -1;
  }
  const int closed = close(fd);
  return read_into != nullptr ? closed : 0;
}

}  // namespace

int FW_ReadI2c(std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
               std::uint32_t mode) {
  return i2c_access(FW_I2cAddressWord(mode, device, reg), count, buffer, nullptr);
}

int FW_WriteI2c(const std::uint8_t *buffer, std::uint32_t device, std::uint32_t reg, int count,
                std::uint32_t mode) {
  return i2c_access(FW_I2cAddressWord(mode, device, reg), count, nullptr, buffer);
}
