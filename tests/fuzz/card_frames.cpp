// libFuzzer target: the emulated card's frame reader (card/wire/protocol.h), the
// parser that card_bridge runs on whatever the card's serial line brings.
// Each input is a byte stream, fed to the reader in pieces whose sizes the
// input's first byte chooses; every frame taken must be of a known type,
// within its type's limit and whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  data += 1;
  size -= 1;
  card::FrameReader reader;
  std::vector<std::uint8_t> payload;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    reader.add(data + at, n);
    while (auto type = reader.take(payload)) {
      const auto limit = card::payload_limit(static_cast<std::uint8_t>(*type));
      if (!limit || payload.size() > *limit) std::abort();
    }
  }
  return 0;
}
