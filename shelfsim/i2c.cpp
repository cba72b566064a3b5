#include "i2c.h"

#include <cerrno>

namespace shelfsim {

// No device on the bus yet: every transfer goes unacknowledged.
Moved I2cBus::read(std::uint64_t, std::uint8_t *, std::size_t) { return {-ENXIO, 0}; }
Moved I2cBus::write(std::uint64_t, const std::uint8_t *, std::size_t) { return {-ENXIO, 0}; }
void I2cBus::show(std::FILE *out) { std::fprintf(out, "I2C bus: no devices yet\n"); }
int I2cBus::command(std::span<const std::string_view>, std::FILE *, std::FILE *err) {
  std::fprintf(err, "shelfsim i2c: no commands yet\n");
  return 2;
}

}  // namespace shelfsim
