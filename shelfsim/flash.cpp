#include "flash.h"

#include <cerrno>

namespace shelfsim {

void Flash::defaults(std::span<std::uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xff});
}

bool Flash::attach(const char *dir) { return state_.map(dir, "flash", kBytes, defaults); }
void Flash::factory_reset() { state_.reinit(defaults); }

// A read of n delivers n 16-bit words, high byte first.
Moved Flash::read(std::uint64_t position, std::uint8_t *buf, std::size_t length) {
  if (position < kSeekBase || position - kSeekBase + 2 * length > kBytes) return {-EINVAL, 0};
  const std::uint8_t *from = bytes().data() + (position - kSeekBase);
  std::copy(from, from + 2 * length, buf);
  return {static_cast<long>(length), 2 * length};
}

Moved Flash::write(std::uint64_t, const std::uint8_t *, std::size_t) { return {-EINVAL, 0}; }
void Flash::show(std::FILE *out) { std::fprintf(out, "Flash: 16 MiB\n"); }
int Flash::command(std::span<const std::string_view>, std::FILE *, std::FILE *err) {
  std::fprintf(err, "shelfsim flash: no commands yet\n");
  return 2;
}

}  // namespace shelfsim
