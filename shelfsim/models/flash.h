// The controller's boot flash: 16 MiB of NOR flash in 256 blocks of 64 KiB,
// at bus address 0x1f800000, behind the flash node. The node's seek offset is
// the bus address + 0xa0000000, so the flash's window on the node is
// 0xbf800000 to 0xc07fffff.
//
// Driver contract:
// - A read of length n at a position in the window delivers n 16-bit words
//   (2 n bytes) from the flash, high byte first, and returns n (fewer at the
//   end of the flash).
// - A write of length 1 at 0xbf800000 hands over one 8212-byte command
//   record; its 32-bit fields are in the processor's own byte order:
//     0 operation (0 erase, 1 program), 4 erase start (byte offset, on a
//     block boundary), 8 erase count (blocks), 12 program start (word
//     address), 16 program length (1 to 4096 words), 20 data (high byte
//     first).
//   An erase sets whole blocks to 0xff; a program ANDs its words into the
//   flash, as NOR cells can only be cleared by programming. The write
//   returns 1.
// - A record the driver cannot carry out, a write elsewhere or of another
//   length, a read at an odd position and a seek outside the window fail
//   with -EINVAL and change nothing.
//
// Device faults of its own:
//   "flash erase-fail [block=<n>]": an erase record that covers block n (any
//   erase record without block=) fails with -EIO and erases nothing.
//   "flash program-fail [word=<n>]": a program record that covers word
//   address n (any program record without word=) fails with -EIO and
//   programs nothing.
//   "flash stuck word=<n> bit=<b> level=<l>": bit b (0 the low bit, 15 the
//   high bit of the high byte) of the word at word address n is a cell that
//   does not program or erase: it holds l. Every erase or program that
//   covers the word leaves the bit at l, and every read sees l there; a
//   program record that asks for the other level is carried out and
//   accepted all the same, as a real driver that does not read back would.
//   These hold for every access: block= and word= pick the record, at=
//   is not looked at.
//
// A record is carried out whole before the write returns, so a power cut
// ("power-cut at=<n>", see core/faults.h) falls between two records, never inside
// one.
#ifndef SHELFSIM_MODELS_FLASH_H
#define SHELFSIM_MODELS_FLASH_H

#include <optional>

#include "core/device.h"
#include "core/faults.h"
#include "core/state_file.h"
#include "core/trace.h"

namespace shelfsim {

class Flash final : public Device {
 public:
  static constexpr std::size_t kBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kBlockBytes = 0x10000;
  static constexpr std::size_t kBlocks = kBytes / kBlockBytes;
  static constexpr std::uint64_t kSeekBase = 0xbf800000;  // bus address 0x1f800000
  static constexpr std::size_t kRecordBytes = 8212;
  static constexpr std::size_t kRecordDataOffset = 20;
  static constexpr std::size_t kMaxProgramWords = 4096;
  static constexpr std::size_t kParameterOffset = 0x40000;  // the boot parameter word

  Flash(Trace &trace, NodeFaults faults) : trace_(trace), faults_(faults) {}
  bool attach(StateDir &dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  std::int64_t seek(std::uint64_t offset) override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  // Reads count 16-bit words, up to the whole flash; a write is one command
  // record, which the flash checks itself.
  std::size_t longest_transfer(bool is_write) const override { return is_write ? kAnyLength : kBytes / 2; }
  bool counts_words() const override { return true; }
  // A read fills its words up to the flash's end; a write of length 1 at the
  // window's start hands over one command record. The flash's other
  // transfers fail before they touch the buffer.
  std::size_t caller_bytes(std::uint64_t position, std::size_t length, bool is_write) const override;

  // The flash contents by byte offset.
  std::span<const std::uint8_t> bytes() const { return state_.bytes().first(kBytes); }
  // The same, to change by hand (the tool, a test): the records' sums are
  // forgotten, so that the next reads sum what the flash then holds.
  std::span<std::uint8_t> writable();
  // The 16-bit word at an even byte offset.
  std::uint16_t word(std::size_t offset) const;
  void set_word(std::size_t offset, std::uint16_t value);
  std::uint16_t boot_parameter() const { return word(kParameterOffset); }
  void set_boot_parameter(std::uint16_t value) { set_word(kParameterOffset, value); }

 private:
  // Beyond its contents the state file keeps, for each 8 KiB record of the
  // flash, the CRC-32 of what it holds where a program or an erase has just
  // summed it, or nothing: a read of whole records (every read back of an
  // image copy or an install) takes its trace line's sum from there rather
  // than going over the bytes again. A be32 CRC-32 and a be32 word that is
  // kSumKept while it holds; every change of the contents forgets the sums
  // of the records it touches before it makes the change.
  static constexpr std::size_t kSumRecordBytes = 8192;
  static constexpr std::size_t kSums = kBytes / kSumRecordBytes;
  static constexpr std::size_t kStateBytes = kBytes + 8 * kSums;
  static constexpr std::uint32_t kSumKept = 0x53554d31;  // "SUM1"
  static void defaults(std::span<std::uint8_t> bytes);
  std::span<std::uint8_t> cells() const { return state_.bytes().first(kBytes); }
  void forget_sums(std::size_t from, std::size_t bytes);
  void keep_sum(std::size_t record, std::uint32_t crc);
  std::optional<std::uint32_t> kept_sum(std::size_t record) const;
  // The CRC-32 of the whole records [from, from + bytes) as buf holds them
  // (a read's copy of them), from the kept sums where there are, which the
  // others then join.
  std::uint32_t records_crc(std::size_t from, std::size_t bytes, const std::uint8_t *buf);
  Moved erase(std::uint32_t start, std::uint32_t count);
  Moved program(std::uint32_t start, std::uint32_t length, const std::uint8_t *data);
  bool erase_fault(std::uint32_t start, std::uint32_t count, std::uint64_t &block) const;
  bool program_fault(std::uint32_t start, std::uint32_t length, std::uint64_t &word) const;
  // Forces the stuck bits of the words from byte offset `from` on, `bytes`
  // long, in to (the flash itself, or a read's buffer that starts there).
  // Returns how many stuck bits held another level than to had.
  std::size_t apply_stuck(std::size_t from, std::size_t bytes, std::uint8_t *to) const;
  Trace &trace_;
  NodeFaults faults_;
  StateFile state_;
};

}  // namespace shelfsim

#endif
