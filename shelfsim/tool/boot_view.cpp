// The boot loader's view of the flash: the region the boot parameter
// selects, laid out as the image copy lays an image out.
#include "tool/boot_view.h"

#include <algorithm>
#include <array>

namespace shelfsim::boot_view {

namespace {

// Maps image positions to flash offsets through per-region lists of extents, and builds on that
// map to compare, inspect and choose what boots. An image byte's place is found by using up the
// extents in list order, so their order is the image's order. Choosing a boot reads each region
// through a callback, then weighs the resulting kinds against the parameter words. Nothing is
// cached, so each query reads the flash as it stands; only marking an attempt writes to it.
struct Extent {
  std::size_t start;
  std::size_t end;
};
constexpr std::array<Extent, 2> kBank1Extents{{{0x080000, 0x400000}, {0x480000, 0x880000}}};
constexpr std::array<Extent, 1> kBank2Extents{{{0x880000, 0x1000000}}};
constexpr std::array<Extent, 2> kWholeAreaExtents{{{0x080000, 0x400000}, {0x480000, 0x1000000}}};

std::span<const Extent> extents(Region region) {
  switch (region) {
    case Region::kBank1: return kBank1Extents;
    case Region::kBank2: return kBank2Extents;
    case Region::kWholeArea: break;
  }
  return kWholeAreaExtents;
}

}  // namespace

Region region(std::uint16_t parameter) {
  // The upper bits are ignored: 0x0006 selects bank 2, while 0xffff masks to 3 and selects bank 1.
  switch (parameter & 3U) {
    case 0: return Region::kWholeArea;
    case 2: return Region::kBank2;
    default: return Region::kBank1;
  }
}

Region selected(const Flash &flash) { return region(flash.boot_parameter()); }

const char *name(Region region) {
  switch (region) {
    case Region::kBank1: return "bank 1";
    case Region::kBank2: return "bank 2";
    case Region::kWholeArea: break;
  }
  return "the whole image area";
}

std::size_t offset(Region region, std::size_t at) {
  for (const Extent &e : extents(region)) {
    if (at < e.end - e.start) return e.start + at;
    // Cannot wrap, since at is at least this extent's length here. In bank 1, 0x380000 fills the
    // first extent exactly, becomes 0 and lands on 0x480000.
    at -= e.end - e.start;
  }
  return Flash::kBytes;
}

bool erased(const Flash &flash, Region region) {
  const auto bytes = flash.bytes();
  for (const Extent &e : extents(region)) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(e.start);
    if (std::any_of(begin, begin + static_cast<std::ptrdiff_t>(e.end - e.start),
                    [](std::uint8_t b) { return b != 0xff; })) {
      return false;
    }
  }
  return true;
}

std::size_t holds(const Flash &flash, Region region, std::span<const std::uint8_t> image) {
  const auto bytes = flash.bytes();
  std::size_t at = 0;
  for (const Extent &e : extents(region)) {
    const std::size_t run = std::min(image.size() - at, e.end - e.start);
    const auto from = image.begin() + static_cast<std::ptrdiff_t>(at);
    const auto diff = std::mismatch(from, from + static_cast<std::ptrdiff_t>(run),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(e.start));
    if (diff.first != from + static_cast<std::ptrdiff_t>(run)) {
      return static_cast<std::size_t>(diff.first - image.begin());
    }
    at += run;
    // Stops before the next extent once the image is used up; an empty image therefore counts as
    // held whole.
    if (at == image.size()) return kWhole;
  }
  // Reached only with image bytes left over, so the result is the region's capacity, 0x780000 for
  // either bank.
  return at == image.size() ? kWhole : at;
}

std::uint16_t number(Region region) {
  switch (region) {
    case Region::kBank1: return kBootRegionBank1;
    case Region::kBank2: return kBootRegionBank2;
    case Region::kWholeArea: break;
  }
  return kBootRegionWhole;
}

// Any number but the two banks' becomes the whole area, whereas region() falls back to bank 1, so
// a raw boot parameter belongs there.
Region from_number(std::uint16_t number) {
  switch (number) {
    case kBootRegionBank1: return Region::kBank1;
    case kBootRegionBank2: return Region::kBank2;
    default: break;
  }
  return Region::kWholeArea;
}

std::array<std::uint16_t, kBootWords> parameter_words(const Flash &flash) {
  std::array<std::uint16_t, kBootWords> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = flash.word(Flash::kParameterOffset + 2 * i);
  return words;
}

namespace {

struct RegionReader {
  const Flash *flash;
  Region region;
};

int read_region(void *context, std::uint32_t at, std::uint8_t *buffer, std::uint32_t n) {
  const auto *r = static_cast<const RegionReader *>(context);
  const auto bytes = r->flash->bytes();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Mapped byte by byte because a read may straddle the reserved stretch. On failure, buffer
    // keeps the bytes already copied.
    const std::size_t o = offset(r->region, std::size_t{at} + i);
    if (o >= bytes.size()) return -1;
    buffer[i] = bytes[o];
  }
  return 0;
}

std::uint32_t capacity(Region region) {
  std::uint32_t total = 0;
  for (const Extent &e : extents(region)) total += static_cast<std::uint32_t>(e.end - e.start);
  return total;
}

}  // namespace

boot_image inspect(const Flash &flash, Region region) {
  RegionReader reader{&flash, region};
  boot_image image{};
  FW_BootInspect(read_region, &reader, capacity(region), &image);
  return image;
}

Boot choose(const Flash &flash) {
  Boot boot{};
  std::array<int, kBootRegions> kinds{};
  for (std::uint16_t n = 0; n < kBootRegions; ++n) {
    // The loop index is the region number, so images and kinds share one indexing.
    boot.images[n] = inspect(flash, from_number(n));
    kinds[n] = boot.images[n].kind;
  }
  const auto words = parameter_words(flash);
  FW_BootChoose(words.data(), kinds.data(), &boot.choice);
  return boot;
}

void mark_attempt(Flash &flash, const boot_choice &choice) {
  if (!choice.mark) return;
  const std::size_t at = Flash::kParameterOffset + 2 * kBootWordAttemptsUsed;
  // The AND keeps bits cleared earlier: 0xfffe with 0xfffd gives 0xfffc.
  flash.set_word(at, static_cast<std::uint16_t>(flash.word(at) & choice.attempts_word));
}

}  // namespace shelfsim::boot_view
