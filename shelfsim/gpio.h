// The controller's 256 GPIO lines. A 1-byte read at offset n gives the
// level of line n in bit 0; a 1-byte write drives it from bit 0.
#ifndef SHELFSIM_GPIO_H
#define SHELFSIM_GPIO_H

#include "sim.h"

namespace shelfsim {

class Gpio final : public Device {
 public:
  static constexpr std::size_t kLines = 256;

  using Device::Device;
  bool attach(const char *dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  void power_on() override;
  std::int64_t seek(std::uint64_t offset) override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  void show(std::FILE *out) override;
  int command(std::span<const std::string_view> args, std::FILE *out, std::FILE *err) override;

  std::uint8_t level(std::size_t line) const { return state_.bytes()[line] & 1U; }
  void set_level(std::size_t line, std::uint8_t level) { state_.bytes()[line] = level & 1U; }

  // Whether the line card in slot is on the host bus (not held in reset,
  // host bus enabled).
  bool card_on_bus(std::size_t slot) const;

 private:
  static void defaults(std::span<std::uint8_t> bytes);
  StateFile state_;
};

}  // namespace shelfsim

#endif
