// Main-bus access. A seek succeeds only when the driver lands exactly on the
// bus address; a transfer that the driver refuses is a failure.
#include "FW_mainbus_api.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The status of a seek that landed on position instead of address: the
// position itself, which callers see as non-zero. A position that does not
// fit an int, or that is 0, would read as success, so it becomes -1.
int landed_elsewhere(off_t position) {
  if (position <= 0 || position > INT_MAX) {
    return -1;
  }
  return static_cast<int>(position);
}

// Opens the node in mode and seeks to the bus address. Returns 0 with the
// descriptor in fd, or the status of the failure with the node closed.
int open_at(std::uint32_t address, int mode, int &fd) {
  fd = open(kMainBusNode, mode);
  if (fd < 0) {
    return fd;
  }
  const off_t position = lseek(fd, address, SEEK_SET);
  if (position != static_cast<off_t>(address)) {
    close(fd);
    return landed_elsewhere(position);
  }
  return 0;
}

// A transfer that the driver refuses is a failure; a short one is not.
int end_transfer(int fd, ssize_t moved) {
  close(fd);
  return moved < 0 ? -1 : 0;
}

}  // namespace

int FW_ReadMainBus(std::uint32_t address, int count, std::uint8_t *buffer) {
  int fd = -1;
  const int status = open_at(address, O_RDONLY, fd);
  if (status != 0) {
    return status;
  }
  return end_transfer(fd, read(fd, buffer, static_cast<std::size_t>(count)));
}

int FW_WriteMainBus(std::uint32_t address, int count, const std::uint8_t *buffer) {
  int fd = -1;
  const int status = open_at(address, O_WRONLY, fd);
  if (status != 0) {
    return status;
  }
  return end_transfer(fd, write(fd, buffer, static_cast<std::size_t>(count)));
}

int FW_MipsReset() {
  // The register's bytes are in big-endian bus order whatever the processor.
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  const int status = FW_ReadMainBus(kMipsResetRegister, 4, bytes);
  if (status != 0) {
    return status;
  }
  std::uint32_t word = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  word &= 0xff000000U;  // keep bits 31..24, clear the reset bits 23..0
  bytes[0] = static_cast<std::uint8_t>(word >> 24);
  bytes[1] = static_cast<std::uint8_t>(word >> 16);
  bytes[2] = static_cast<std::uint8_t>(word >> 8);
  bytes[3] = static_cast<std::uint8_t>(word);
  return FW_WriteMainBus(kMipsResetRegister, 4, bytes);
}
