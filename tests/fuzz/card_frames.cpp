// libFuzzer target: the emulated card's frame reader (card/protocol.h), the
// parser that card_bridge runs on whatever the card's serial line brings.
// Each input is a byte stream, fed to the reader in pieces whose sizes the
// input's first bytes choose; every frame taken must be of a known type,
// within its type's limit and whole, and the hello search must neither run
// past what arrived nor keep more of it than a hello's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool hello_first = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  card::FrameReader reader;
  std::vector<std::uint8_t> payload;
  bool seeking_hello = hello_first;
  const std::size_t hello_bytes = card::frame_bytes(card::Frame::kHello).size();
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    reader.add(data + at, n);
    if (seeking_hello) {
      seeking_hello = !reader.take_hello();
      if (seeking_hello && reader.buffered() > hello_bytes) std::abort();
      if (seeking_hello) continue;
    }
    while (auto type = reader.take(payload)) {
      const auto limit = card::payload_limit(static_cast<std::uint8_t>(*type));
      if (!limit || payload.size() > *limit) std::abort();
    }
  }
  return 0;
}
