// The 16 MiB boot flash behind the flash node. The seek offset is the bus
// address + 0xa0000000; the flash starts at bus address 0x1f800000.
#ifndef SHELFSIM_FLASH_H
#define SHELFSIM_FLASH_H

#include "sim.h"

namespace shelfsim {

class Flash final : public Device {
 public:
  static constexpr std::size_t kBytes = 16 * 1024 * 1024;
  static constexpr std::uint64_t kSeekBase = 0xbf800000;

  using Device::Device;
  bool attach(const char *dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  void show(std::FILE *out) override;
  int command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) override;

  std::span<std::uint8_t> bytes() const { return state_.bytes(); }

 private:
  static void defaults(std::span<std::uint8_t> bytes);
  StateFile state_;
};

}  // namespace shelfsim

#endif
