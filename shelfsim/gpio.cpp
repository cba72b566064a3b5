#include "gpio.h"

#include <cerrno>

namespace shelfsim {

void Gpio::defaults(std::span<std::uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
}

bool Gpio::attach(const char *dir) { return state_.map(dir, "gpio", kLines, defaults); }
void Gpio::factory_reset() { state_.reinit(defaults); }
void Gpio::power_on() {}

std::int64_t Gpio::seek(std::uint64_t offset) {
  if (offset >= kLines) return -EINVAL;
  return static_cast<std::int64_t>(offset);
}

Moved Gpio::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  if (length == 0) return {0, 0};
  buf[0] = level(position);
  return {1, 1};
}

Moved Gpio::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  if (length == 0) return {0, 0};
  set_level(position, buf[0]);
  return {1, 1};
}

bool Gpio::card_on_bus(std::size_t) const { return true; }

void Gpio::show(std::FILE *out) { std::fprintf(out, "GPIO lines: not modelled in detail yet\n"); }

int Gpio::command(std::span<const std::string_view>, std::FILE *, std::FILE *err) {
  std::fprintf(err, "shelfsim gpio: no commands yet\n");
  return 2;
}

}  // namespace shelfsim
