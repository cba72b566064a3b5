/*
 * Serves each bus transfer from two mapped state images, one for the SRAM and one holding the byte
 * registers followed by the reset register. A transfer that lies wholly in the SRAM is copied as a
 * block; the rest go byte by byte through byte_at(), which turns a bus address into a place in an
 * image. Stuck-bit faults touch SRAM cells only. Both images must be mapped by attach() before a
 * transfer, because the pointers are taken straight from them.
 */
#include "models/mainbus.h"

#include <algorithm>
#include <cstring>

namespace shelfsim {

void MainBus::register_defaults(std::span<std::uint8_t> bytes) {
  // Plausible controller registers, all different so that a wrong address
  // shows: identification, revision, interrupt and timer settings.
  static constexpr std::array<std::uint8_t, kRegisterCount> kRegisters{
      0x80, 0x31, 0x0c, 0x05, 0x40, 0x00, 0x1f, 0xa5, 0x3c, 0x07, 0x11, 0x22, 0x9e,
      0x01, 0x64, 0xc8, 0x02, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
      0xcc, 0xdd, 0xee, 0x12, 0x34, 0xff};
  std::copy(kRegisters.begin(), kRegisters.end(), bytes.begin());
  // Stored after the byte registers, high byte first. Bits 23..0 start as 0x345678 with no zero
  // byte, so a write to a single byte of a fresh register cannot meet the reset test in write().
  store_be32(bytes.data() + kRegisterCount, 0x12345678);
}

void MainBus::sram_defaults(std::span<std::uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
}

bool MainBus::attach(StateDir &dir) {
  // The registers are mapped only once the SRAM has been.
  return sram_.map(dir, "sram", kSramBytes, sram_defaults) &&
         regs_.map(dir, "mainregs", kRegsBytes, register_defaults);
}

void MainBus::detach() {
  sram_.unmap();
  regs_.unmap();
}

void MainBus::factory_reset() {
  sram_.reinit(sram_defaults);
  regs_.reinit(register_defaults);
}

// The register block and the reset register come back with their power-on
// values; SRAM keeps its contents across a reset.
void MainBus::power_on() { regs_.reinit(register_defaults); }

std::uint8_t MainBus::with_stuck_bits(std::size_t offset, std::uint8_t value) const {
  faults_.for_each("stuck", [&](const Fault &f) {
    // A fault without offset= matches no cell, since ~0 lies beyond every SRAM offset.
    if (f.option("offset").value_or(~0ULL) != offset) return;
    const unsigned bit = static_cast<unsigned>(f.option("bit").value_or(0) & 7U);
    const auto mask = static_cast<std::uint8_t>(1U << bit);
    // Works on the value left by earlier matches, so several faults can hold different bits of one
    // cell. With bit=3 and level=0, 0xff becomes 0xf7.
    value = f.option("level").value_or(0) != 0 ? (value | mask) : (value & ~mask);
  });
  return value;
}

std::uint8_t *MainBus::byte_at(std::uint64_t address) const {
  if (address >= kSramBase && address < kSramBase + kSramBytes) {
    return sram_.bytes().data() + (address - kSramBase);
  }
  for (std::size_t n = 0; n < kRegisterCount; ++n) {
    // The pairs leave gaps: n = 3 is at 0x1f202809, while 0x1f202802 to 0x1f202807 match no
    // register.
    if (address == register_address(n)) return regs_.bytes().data() + n;
  }
  if (address >= kResetRegister && address < kResetRegister + 4) {
    return regs_.bytes().data() + kRegisterCount + (address - kResetRegister);
  }
  return nullptr;
}

bool MainBus::in_sram(std::uint64_t position, std::size_t length) {
  // The range tests come first so that the subtraction cannot wrap, and no sum with length can
  // overflow. At 0x1f3fffff one byte is left, so a length of 2 is refused.
  return position >= kSramBase && position < kSramBase + kSramBytes && length <= kSramBase + kSramBytes - position;
}

Moved MainBus::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  if (in_sram(position, length)) {
    // A transfer within the SRAM (the SRAM checks make thousands): copied
    // whole, the stuck bits applied after.
    std::memcpy(buf, sram_.bytes().data() + (position - kSramBase), length);
    if (faults_.any()) {
      for (std::size_t i = 0; i < length; ++i) buf[i] = with_stuck_bits(position + i - kSramBase, buf[i]);
    }
    return {static_cast<long>(length), length};
  }
  bool unmapped = false;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t *p = byte_at(position + i);
    unmapped |= p == nullptr;
    buf[i] = p == nullptr ? 0xff : *p;
  }
  // Handles a read that starts in the SRAM but runs past its end; the loop stops at the last cell.
  if (position >= kSramBase && position < kSramBase + kSramBytes && faults_.any()) {
    for (std::size_t i = 0; i < length && position + i < kSramBase + kSramBytes; ++i) {
      buf[i] = with_stuck_bits(position + i - kSramBase, buf[i]);
    }
  }
  if (unmapped) {
    trace_.line("mainbus 0x%llx: nothing decodes this address, read 0xff",
                static_cast<unsigned long long>(position));
  }
  return {static_cast<long>(length), length};
}

Moved MainBus::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  if (in_sram(position, length)) {
    std::uint8_t *const to = sram_.bytes().data() + (position - kSramBase);
    std::memcpy(to, buf, length);
    if (faults_.any()) {
      // The forced bits are stored, so a cell keeps them after the fault is lifted, until it is
      // next written.
      for (std::size_t i = 0; i < length; ++i) to[i] = with_stuck_bits(position + i - kSramBase, to[i]);
    }
    return {static_cast<long>(length), length};
  }
  bool unmapped = false;
  bool touched_reset = false;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t address = position + i;
    std::uint8_t *p = byte_at(address);
    if (p == nullptr) {
      unmapped = true;
      continue;
    }
    std::uint8_t v = buf[i];
    if (address >= kSramBase && address < kSramBase + kSramBytes) {
      v = with_stuck_bits(address - kSramBase, v);
    }
    *p = v;
    touched_reset |= address >= kResetRegister && address < kResetRegister + 4;
  }
  if (unmapped) {
    trace_.line("mainbus 0x%llx: nothing decodes this address, write dropped",
                static_cast<unsigned long long>(position));
  }
  // Tested after the loop, so a four-byte write counts as a whole, and on the stored value, so
  // bytes cleared by separate writes add up. Bits 31..24 do not matter: 0x12000000 pulls reset.
  // Without touched_reset, a register already at 0 would pull it on every later write that takes
  // this path.
  if (touched_reset && (reset_register() & 0x00ffffffU) == 0) {
    reset_.pull();
  }
  return {static_cast<long>(length), length};
}

}  // namespace shelfsim
