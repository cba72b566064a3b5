// What the driver layer asks of a device model, and what a model may ask of
// the shelf in return: the controller's reset line.
#ifndef SHELFSIM_CORE_DEVICE_H
#define SHELFSIM_CORE_DEVICE_H

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/state_dir.h"

namespace shelfsim {

// What a driver call did: its result (bytes or words moved, or -errno) and how
// many bytes of the caller's buffer it used, for the trace.
struct Moved {
  long result = 0;
  std::size_t bytes = 0;
  // The CRC-32 of the last bytes of those moved, where the device took it
  // for its own trace line (the data of a flash program record), so that
  // the driver's line sums them without going over them again.
  KnownCrc tail{};
};

class Device {
 public:
  Device() = default;
  virtual ~Device() = default;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // Maps the device's state files; the device keeps working after the node
  // is closed, as hardware does.
  virtual bool attach(StateDir &dir) = 0;
  virtual void detach() = 0;
  // The shelf as it leaves the factory.
  virtual void factory_reset() = 0;
  // A reset of the controller: volatile state back to its power-on values.
  virtual void power_on() {}

  // A seek to offset has been asked for; returns the position the driver
  // lands on, or -errno.
  virtual std::int64_t seek(std::uint64_t offset) { return static_cast<std::int64_t>(offset); }
  virtual Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) = 0;

  // The node's contract for one transfer, which the driver layer holds the
  // caller to before the device sees it. The most one transfer of the node
  // moves, in the node's units (bytes, or 16-bit words where
  // counts_words()): a longer one is refused with EINVAL, so no device reads
  // or writes past what its node moves, however long the caller says its
  // buffer is. kAnyLength leaves the length to the device, which checks it
  // itself (the flash's command records).
  static constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);
  virtual std::size_t longest_transfer(bool is_write) const = 0;
  virtual bool counts_words() const { return false; }
  // How many bytes of the caller's buffer a transfer of length at position
  // reads (a write) or fills (a read), as the node's driver copies them from
  // or to user space: the driver layer looks at that much of the caller's
  // memory first, so that a buffer running past it fails with EFAULT before
  // anything changes. At most what length allows, once checked above.
  virtual std::size_t caller_bytes(std::uint64_t position, std::size_t length, bool is_write) const {
    (void)position;
    (void)is_write;
    return length;
  }
  virtual Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) = 0;
};

// The controller's reset line. A device that restarts the controller pulls
// it; the driver layer takes the pull once the transfer that made it has been
// traced, and resets the shelf.
class ResetLine {
 public:
  void pull() { pulled_ = true; }
  bool take() {
    const bool pulled = pulled_;
    pulled_ = false;
    return pulled;
  }

 private:
  bool pulled_ = false;
};

}  // namespace shelfsim

#endif
