// The controller's I2C bus behind the I2C master node. The seek offset is
// the address word: mode in bits 27..24, device in bits 23..16, register in
// bits 15..0.
#ifndef SHELFSIM_I2C_H
#define SHELFSIM_I2C_H

#include "sim.h"

namespace shelfsim {

class I2cBus final : public Device {
 public:
  using Device::Device;
  bool attach(const char *) override { return true; }
  void detach() override {}
  void factory_reset() override {}
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  void show(std::FILE *out) override;
  int command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) override;
};

}  // namespace shelfsim

#endif
