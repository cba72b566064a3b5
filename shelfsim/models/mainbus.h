// The controller's main bus: 1 MiB of SRAM at 0x1f300000, a block of 32 byte
// registers at 0x1f202800 (in pairs, each pair 8 bytes after the last), and
// the processor's 32-bit reset register at 0x1f010c40 (big-endian). Other
// addresses read 0xff and drop writes. A write that clears bits 23..0 of the
// reset register restarts the controller, which ends the running program.
#ifndef SHELFSIM_MODELS_MAINBUS_H
#define SHELFSIM_MODELS_MAINBUS_H

#include "core/bytes.h"
#include "core/device.h"
#include "core/faults.h"
#include "core/state_file.h"
#include "core/trace.h"

namespace shelfsim {

class MainBus final : public Device {
 public:
  static constexpr std::uint32_t kSramBase = 0x1f300000;
  static constexpr std::size_t kSramBytes = 0x100000;
  static constexpr std::uint32_t kRegisterBase = 0x1f202800;
  static constexpr std::size_t kRegisterCount = 32;
  static constexpr std::uint32_t kResetRegister = 0x1f010c40;

  // Bus address of byte register n.
  static constexpr std::uint32_t register_address(std::size_t n) {
    return kRegisterBase + static_cast<std::uint32_t>((n / 2) * 8 + n % 2);
  }

  // A write that clears the reset register pulls reset.
  MainBus(Trace &trace, NodeFaults faults, ResetLine &reset) : trace_(trace), faults_(faults), reset_(reset) {}
  bool attach(StateDir &dir) override;
  void detach() override;
  void factory_reset() override;
  void power_on() override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  // A register a byte, or the SRAM a 1024-byte block at a time.
  std::size_t longest_transfer(bool) const override { return 1024; }

  std::span<std::uint8_t> sram() const { return sram_.bytes(); }
  std::uint8_t reg(std::size_t n) const { return regs_.bytes()[n]; }
  void set_reg(std::size_t n, std::uint8_t v) { regs_.bytes()[n] = v; }
  std::uint32_t reset_register() const { return load_be32(regs_.bytes().data() + kRegisterCount); }
  void set_reset_register(std::uint32_t v) { store_be32(regs_.bytes().data() + kRegisterCount, v); }

 private:
  // Whether length bytes from position lie within the SRAM.
  static bool in_sram(std::uint64_t position, std::size_t length);
  // State file "mainregs": the 32 byte registers, then the reset register.
  static constexpr std::size_t kRegsBytes = kRegisterCount + 4;
  static void register_defaults(std::span<std::uint8_t> bytes);
  static void sram_defaults(std::span<std::uint8_t> bytes);
  // The byte the SRAM cell at offset holds once its stuck bits are applied.
  std::uint8_t with_stuck_bits(std::size_t offset, std::uint8_t value) const;
  std::uint8_t *byte_at(std::uint64_t address) const;
  Trace &trace_;
  NodeFaults faults_;
  ResetLine &reset_;
  StateFile sram_;
  StateFile regs_;
};

}  // namespace shelfsim

#endif
