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

// One access: open, seek, one transfer, close. Exactly one of read_into and
// write_from is given. The seek must land on the bus address itself; a
// transfer that the driver refuses is a failure, a short one is not.
int main_bus_access(std::uint32_t address, int count, std::uint8_t *read_into,
                    const std::uint8_t *write_from) {
  const int fd = open(kMainBusNode, read_into != nullptr ? O_RDONLY : O_WRONLY);
  if (fd < 0) {
    return fd;
  }
  const off_t position = lseek(fd, address, SEEK_SET);
  if (position != static_cast<off_t>(address)) {
    close(fd);
    return landed_elsewhere(position);
  }
  const auto length = static_cast<std::size_t>(count);
  const ssize_t moved =
      read_into != nullptr ? read(fd, read_into, length) : write(fd, write_from, length);
  close(fd);
  return moved < 0 ? -1 : 0;
}

}  // namespace

int FW_ReadMainBus(std::uint32_t address, int count, std::uint8_t *buffer) {
  return main_bus_access(address, count, buffer, nullptr);
}

int FW_WriteMainBus(std::uint32_t address, int count, const std::uint8_t *buffer) {
  return main_bus_access(address, count, nullptr, buffer);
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
