#include "models/flash.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>

#include "core/bytes.h"
#include "core/crc32.h"

namespace shelfsim {

namespace {

constexpr std::size_t kImageOffset = 0x80000;

// The image the shelf leaves the factory with, in bank 1: a 40-byte header
// (name, payload size and CRC-32, both big-endian) and its payload.
constexpr char kImageName[] = "MORVIN NT R3.1 image, bank 1";
// The name and its terminating null must fit in this field; the rest of it is filled with zeros.
constexpr std::size_t kImageNameBytes = 32;
constexpr std::size_t kImagePayloadBytes = 0x1800;
constexpr char kBootLoaderName[] = "MORVIN NT boot loader 2.3";
constexpr std::size_t kBootLoaderBytes = 0x3000;

// Copies the bytes instead of casting the pointer, so p needs no alignment.
std::uint32_t load_native32(const std::uint8_t *p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);  // the record's fields are in the processor's order
  return v;
}

bool in_window(std::uint64_t position) {
  return position >= Flash::kSeekBase && position < Flash::kSeekBase + Flash::kBytes;
}

// Whether the n bytes at p, aligned to a machine word, all read erased: four
// words a step, as a record programmed into erased flash (an image copy's
// every record) then takes its data in one copy.
bool reads_erased(const std::uint8_t *p, std::size_t n) {
  using Chunk = unsigned long;
  Chunk all = ~Chunk{0};
  std::size_t i = 0;
  for (; i + 4 * sizeof(Chunk) <= n; i += 4 * sizeof(Chunk)) {
    Chunk c[4];
    std::memcpy(c, __builtin_assume_aligned(p + i, sizeof(Chunk)), sizeof c);
    all &= c[0] & c[1] & c[2] & c[3];
  }
  for (; i < n; ++i) all &= p[i] | ~Chunk{0xff};
  return all == ~Chunk{0};
}

}  // namespace

void Flash::defaults(std::span<std::uint8_t> state) {
  // No record's sum is kept yet.
  std::fill(state.begin() + kBytes, state.end(), std::uint8_t{0});
  const std::span<std::uint8_t> bytes = state.first(kBytes);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xff});
  // Boot loader: its name, then code-like bytes.
  std::uint8_t *loader = bytes.data();
  std::memcpy(loader, kBootLoaderName, sizeof kBootLoaderName);
  for (std::size_t i = sizeof kBootLoaderName; i < kBootLoaderBytes; ++i) {
    loader[i] = static_cast<std::uint8_t>(i * 0x25 + (i >> 9));
  }
  // Bank 1 holds the image and the boot parameter selects it.
  std::uint8_t *image = bytes.data() + kImageOffset;
  std::fill(image, image + kImageNameBytes, std::uint8_t{0});
  std::memcpy(image, kImageName, sizeof kImageName);
  std::uint8_t *payload = image + kImageNameBytes + 8;
  for (std::size_t i = 0; i < kImagePayloadBytes; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 0x3d + (i >> 7));
  }
  store_be32(image + kImageNameBytes, static_cast<std::uint32_t>(kImagePayloadBytes));
  store_be32(image + kImageNameBytes + 4, crc32({payload, kImagePayloadBytes}));
  bytes[kParameterOffset] = 0x00;
  bytes[kParameterOffset + 1] = 0x01;
  // The factory's image has come up: the selection is confirmed (word 1
  // programmed), so the boot loader counts no attempts on it.
  bytes[kParameterOffset + 2] = 0x00;
  bytes[kParameterOffset + 3] = 0x00;
}

bool Flash::attach(StateDir &dir) { return state_.map(dir, "flash", kStateBytes, defaults); }
void Flash::factory_reset() { state_.reinit(defaults); }

std::span<std::uint8_t> Flash::writable() {
  forget_sums(0, kBytes);
  return cells();
}

// Takes a byte offset, not a word address, and needs offset + 1 to be inside the flash too. The
// high byte comes first: 0x12, 0x34 reads as 0x1234.
std::uint16_t Flash::word(std::size_t offset) const {
  const std::uint8_t *p = bytes().data() + offset;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Flash::set_word(std::size_t offset, std::uint16_t value) {
  forget_sums(offset, 2);
  std::uint8_t *p = cells().data() + offset;
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// ---- The records' sums ------------------------------------------------------

void Flash::forget_sums(std::size_t from, std::size_t bytes) {
  if (bytes == 0) return;
  std::uint8_t *sums = state_.bytes().data() + kBytes;
  const std::size_t last = (from + bytes - 1) / kSumRecordBytes;
  for (std::size_t r = from / kSumRecordBytes; r <= last && r < kSums; ++r) store_be32(sums + 8 * r + 4, 0);
}

// The sum first, then the word that says it holds: a program killed in
// between leaves the record's sum forgotten.
void Flash::keep_sum(std::size_t record, std::uint32_t crc) {
  std::uint8_t *entry = state_.bytes().data() + kBytes + 8 * record;
  store_be32(entry, crc);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  store_be32(entry + 4, kSumKept);
}

std::optional<std::uint32_t> Flash::kept_sum(std::size_t record) const {
  const std::uint8_t *entry = state_.bytes().data() + kBytes + 8 * record;
  if (load_be32(entry + 4) != kSumKept) return std::nullopt;
  return load_be32(entry);
}

std::uint32_t Flash::records_crc(std::size_t from, std::size_t bytes, const std::uint8_t *buf) {
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < bytes; at += kSumRecordBytes) {
    const std::size_t record = (from + at) / kSumRecordBytes;
    std::optional<std::uint32_t> sum = kept_sum(record);
    if (!sum) {
      sum = crc32({buf + at, kSumRecordBytes});
      keep_sum(record, *sum);
    }
    crc = at == 0 ? *sum : crc32_combine(crc, *sum, kSumRecordBytes);
  }
  return crc;
}

// ---- Node calls -------------------------------------------------------------

std::int64_t Flash::seek(std::uint64_t offset) {
  if (!in_window(offset)) {
    trace_.line("flash seek 0x%llx -> EINVAL (outside the window 0x%llx-0x%llx)",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(kSeekBase),
                static_cast<unsigned long long>(kSeekBase + kBytes - 1));
    return -EINVAL;
  }
  return static_cast<std::int64_t>(offset);
}

Moved Flash::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  if (position == kSeekBase + kBytes) return {0, 0};  // the end of the flash
  if (!in_window(position)) {
    trace_.line("flash read @0x%llx -> EINVAL (outside the window)",
                static_cast<unsigned long long>(position));
    return {-EINVAL, 0};
  }
  const std::size_t offset = position - kSeekBase;
  if (offset % 2 != 0) {
    trace_.line("flash read @0x%llx -> EINVAL (odd position: the flash reads whole words)",
                static_cast<unsigned long long>(position));
    return {-EINVAL, 0};
  }
  const std::size_t words = std::min(length, (kBytes - offset) / 2);
  const std::uint8_t *from = bytes().data() + offset;
  std::copy(from, from + 2 * words, buf);
  Moved done{static_cast<long>(words), 2 * words};
  // Whole records that read as the flash holds them are summed from their
  // kept sums (a read that a stuck bit changed, from the bytes read).
  const bool stuck = apply_stuck(offset, 2 * words, buf) != 0;
  if (!stuck && trace_.enabled() && words != 0 && offset % kSumRecordBytes == 0 && done.bytes % kSumRecordBytes == 0) {
    done.tail = {done.bytes, records_crc(offset, done.bytes, buf)};
  }
  return done;
}

Moved Flash::write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) {
  if (position != kSeekBase || length != 1) {
    trace_.line(
        "flash write @0x%llx length=%zu -> EINVAL (a command record is one write of length 1 at 0x%llx)",
        static_cast<unsigned long long>(position), length,
        static_cast<unsigned long long>(kSeekBase));
    return {-EINVAL, 0};
  }
  const std::uint8_t operation = buf[0];
  Moved done;
  if (operation == 0) {
    done = erase(load_native32(buf + 4), load_native32(buf + 8));
  } else if (operation == 1) {
    done = program(load_native32(buf + 12), load_native32(buf + 16), buf + kRecordDataOffset);
    // The data summed for the program line ends the record only when it
    // fills it.
    if (kRecordDataOffset + done.tail.bytes != kRecordBytes) done.tail = {};
  } else {
    trace_.line("flash record operation=%u -> EINVAL (neither erase (0) nor program (1))",
                static_cast<unsigned>(operation));
    return {-EINVAL, 0};
  }
  if (done.result < 0) return done;
  return {1, kRecordBytes, done.tail};
}

// A fault that names no block hits the first one of any erase with a nonzero count. Of several
// matching faults the first is reported; block is set only on a hit.
bool Flash::erase_fault(std::uint32_t start, std::uint32_t count, std::uint64_t &block) const {
  const std::uint64_t first = start / kBlockBytes;
  bool hit = false;
  faults_.for_each("erase-fail", [&](const Fault &f) {
    const std::uint64_t n = f.option("block").value_or(first);
    if (!hit && n >= first && n < first + count) {
      hit = true;
      block = n;
    }
  });
  return hit;
}

// Works like erase_fault, but in word addresses: without a word option the fault hits the first
// word programmed.
bool Flash::program_fault(std::uint32_t start, std::uint32_t length, std::uint64_t &word) const {
  bool hit = false;
  faults_.for_each("program-fail", [&](const Fault &f) {
    const std::uint64_t n = f.option("word").value_or(start);
    if (!hit && n >= start && n < std::uint64_t{start} + length) {
      hit = true;
      word = n;
    }
  });
  return hit;
}

// Forces stuck bits in a buffer holding the flash bytes from offset from, and returns how many
// bits this changed. Both from and bytes must be even, since only the word's even offset is
// checked against the range. For word 5, bit 10, the cell is byte 10 and the mask 0x04.
std::size_t Flash::apply_stuck(std::size_t from, std::size_t bytes, std::uint8_t *to) const {
  std::size_t changed = 0;
  faults_.for_each("stuck", [&](const Fault &f) {
    const std::uint64_t offset = 2 * f.option("word").value_or(0);
    if (offset < from || offset >= from + bytes) return;
    const unsigned bit = static_cast<unsigned>(f.option("bit").value_or(0) & 15U);
    // Bits 15..8 are in the high byte, the one at the even offset.
    std::uint8_t &cell = to[offset - from + (bit >= 8 ? 0 : 1)];
    const auto mask = static_cast<std::uint8_t>(1U << (bit % 8));
    const std::uint8_t held = f.option("level").value_or(0) != 0 ? (cell | mask) : (cell & ~mask);
    changed += held != cell ? 1 : 0;
    cell = held;
  });
  return changed;
}

Moved Flash::erase(std::uint32_t start, std::uint32_t count) {
  const char *refusal = nullptr;
  if (start % kBlockBytes != 0) {
    refusal = "start not on a 64 KiB block";
  } else if (std::uint64_t{start} + std::uint64_t{count} * kBlockBytes > kBytes) {
    refusal = "past the end of the flash";
  }
  if (refusal != nullptr) {
    trace_.line("flash erase start=0x%x count=%u -> EINVAL (%s)", start, count, refusal);
    return {-EINVAL, 0};
  }
  std::uint64_t block = 0;
  if (erase_fault(start, count, block)) {
    trace_.line("flash erase start=0x%x count=%u -> EIO (fault at block %llu, offset 0x%llx)",
                start, count, static_cast<unsigned long long>(block),
                static_cast<unsigned long long>(block * kBlockBytes));
    return {-EIO, 0};
  }
  const std::size_t erased = std::size_t{count} * kBlockBytes;
  forget_sums(start, erased);
  std::uint8_t *from = cells().data() + start;
  std::fill(from, from + erased, std::uint8_t{0xff});
  trace_.line("flash erase start=0x%x count=%u", start, count);
  if (const std::size_t stuck = apply_stuck(start, erased, from); stuck != 0) {
    trace_.line("flash erase start=0x%x: %zu stuck bit(s) stay 0", start, stuck);
  } else if (trace_.enabled() && erased != 0) {
    // Every erased record reads alike.
    const std::uint32_t crc = crc32({from, kSumRecordBytes});
    for (std::size_t at = 0; at < erased; at += kSumRecordBytes) keep_sum((start + at) / kSumRecordBytes, crc);
  }
  return {0, 0};
}

Moved Flash::program(std::uint32_t start, std::uint32_t length, const std::uint8_t *data) {
  if (length == 0 || length > kMaxProgramWords) {
    trace_.line("flash program word-address=0x%x words=%u -> EINVAL (not 1 to %zu words)", start,
                length, kMaxProgramWords);
    return {-EINVAL, 0};
  }
  const std::size_t bytes_given = std::size_t{length} * 2;
  // (A trace switched off formats nothing.)
  char shown[256] = "";
  std::uint32_t data_crc = 0;
  bool summed = false;
  if (trace_.enabled()) {
    if (const std::optional<std::uint32_t> crc = format_bytes({data, bytes_given}, shown)) {
      data_crc = *crc;
      summed = true;
    }
  }
  if (2 * std::uint64_t{start} + bytes_given > kBytes) {
    trace_.line("flash program word-address=0x%x words=%u data=[%s] -> EINVAL (past the end of the flash)",
                start, length, shown);
    return {-EINVAL, 0};
  }
  std::uint64_t failed = 0;
  if (program_fault(start, length, failed)) {
    trace_.line("flash program word-address=0x%x words=%u data=[%s] -> EIO (fault at word address 0x%llx)",
                start, length, shown, static_cast<unsigned long long>(failed));
    return {-EIO, 0};
  }
  // Programming only clears bits: a 1 over a 0 stays 0 until the block is
  // erased.
  forget_sums(2 * std::size_t{start}, bytes_given);
  std::uint8_t *to = cells().data() + 2 * std::size_t{start};
  std::size_t unerased = 0;
  // A machine word at a time (the words of a record are whole 16-bit
  // words in it, whatever the byte order); the words in one that meet 0
  // bits where the data has 1 bits are counted one by one.
  // The cells are looked at a machine word at a time where they are aligned
  // to one; the data is taken as it comes (20 bytes into its record, which
  // a 64-bit processor's word does not divide).
  using Chunk = unsigned long;
  std::size_t i = 0;
  const bool aligned = reinterpret_cast<std::uintptr_t>(to) % sizeof(Chunk) == 0;
  if (aligned && reads_erased(to, bytes_given)) {
    std::memcpy(to, data, bytes_given);
    i = bytes_given;
  }
  for (; aligned && i + sizeof(Chunk) <= bytes_given; i += sizeof(Chunk)) {
    Chunk held = 0;
    Chunk given = 0;
    std::memcpy(&held, __builtin_assume_aligned(to + i, sizeof(Chunk)), sizeof held);
    std::memcpy(&given, data + i, sizeof given);
    const Chunk kept_zeros = (held & given) ^ given;
    if (kept_zeros != 0) {
      for (std::size_t w = 0; w < sizeof(Chunk); w += 2) {
        std::uint16_t lane = 0;
        std::memcpy(&lane, reinterpret_cast<const std::uint8_t *>(&kept_zeros) + w, sizeof lane);
        unerased += lane != 0 ? 1 : 0;
      }
    }
    held &= given;
    std::memcpy(__builtin_assume_aligned(to + i, sizeof(Chunk)), &held, sizeof held);
  }
  for (; i < bytes_given; i += 2) {
    const bool kept_zeros = (to[i] & data[i]) != data[i] || (to[i + 1] & data[i + 1]) != data[i + 1];
    unerased += kept_zeros ? 1 : 0;
    to[i] &= data[i];
    to[i + 1] &= data[i + 1];
  }
  trace_.line("flash program word-address=0x%x words=%u data=[%s]", start, length, shown);
  if (unerased != 0) {
    trace_.line("flash byte-offset=0x%zx: %zu word(s) were not erased; their 0 bits stay 0",
                2 * std::size_t{start}, unerased);
  }
  if (const std::size_t stuck = apply_stuck(2 * std::size_t{start}, bytes_given, to); stuck != 0) {
    trace_.line("flash byte-offset=0x%zx: %zu stuck bit(s) did not program", 2 * std::size_t{start}, stuck);
  } else if (unerased == 0 && summed && bytes_given == kSumRecordBytes &&
             2 * std::size_t{start} % kSumRecordBytes == 0) {
    // A whole record whose every 1 bit was still 1 holds its data now.
    keep_sum(2 * std::size_t{start} / kSumRecordBytes, data_crc);
  }
  Moved done{0, 0};
  if (summed) done.tail = {bytes_given, data_crc};
  return done;
}

std::size_t Flash::caller_bytes(std::uint64_t position, std::size_t length, bool is_write) const {
  if (is_write) return position == kSeekBase && length == 1 ? kRecordBytes : 0;
  if (!in_window(position) || position % 2 != 0) return 0;
  const std::size_t words_left = (kBytes - static_cast<std::size_t>(position - kSeekBase)) / 2;
  return 2 * std::min(length, words_left);
}

}  // namespace shelfsim
