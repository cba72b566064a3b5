// Main-bus access. A seek succeeds only when the driver lands exactly on the
// bus address; a transfer that the driver refuses is a failure.
#include "FW_mainbus_api.h"

#include <climits>

#include "FW_node_access.h"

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
// descriptor in *fd, or the status of the failure with the node closed.
int open_at(std::uint32_t address, int mode, int *fd) {
  off_t position = -1;
  const int opened = fw_node::open_and_seek(kMainBusNode, mode, address, fd, &position);
  if (opened != 0) {
    return opened;
  }
  if (position != static_cast<off_t>(address)) {
    close(*fd);
    return landed_elsewhere(position);
  }
  return 0;
}

// Reads count bytes at address: the status, and in *moved what the driver
// returned for the read (negative when it refused it). A negative count is
// refused before the node is opened: the driver would take it for a huge
// size.
int read_counted(std::uint32_t address, int count, std::uint8_t *buffer, ssize_t *moved) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  const int status = open_at(address, O_RDONLY, &fd);
  if (status != 0) {
    return status;
  }
  *moved = read(fd, buffer, static_cast<std::size_t>(count));
  return fw_node::end_transfer(fd, *moved);
}

}  // namespace

// A transfer that the driver refuses is a failure; a short one is not.
int FW_ReadMainBus(std::uint32_t address, int count, std::uint8_t *buffer) {
  ssize_t moved = 0;
  return read_counted(address, count, buffer, &moved);
}

int FW_ReadMainBusWhole(std::uint32_t address, int count, std::uint8_t *buffer) {
  ssize_t moved = 0;
  const int status = read_counted(address, count, buffer, &moved);
  if (status != 0) {
    return status;
  }
  return moved == count ? 0 : -1;
}

// A negative count is refused as for a read.
int FW_WriteMainBus(std::uint32_t address, int count, const std::uint8_t *buffer) {
  if (count < 0) {
    return -1;
  }
  int fd = -1;
  const int status = open_at(address, O_WRONLY, &fd);
  if (status != 0) {
    return status;
  }
  return fw_node::end_transfer(fd, write(fd, buffer, static_cast<std::size_t>(count)));
}

int FW_MipsReset() {
  // The register's bytes are in big-endian bus order whatever the processor,
  // and a read delivers them in address order: once one byte has moved, the
  // byte that holds bits 31..24 is known, and the others are cleared anyway.
  // A read that moved nothing leaves the top byte unknown: writing the word
  // would reset the processor with invented bits 31..24.
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  ssize_t moved = 0;
  const int status = read_counted(kMipsResetRegister, 4, bytes, &moved);
  if (status != 0) {
    return status;
  }
  if (moved <= 0) {
    return -1;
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
