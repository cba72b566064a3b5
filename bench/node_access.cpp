// bench_node_access [COUNT]: what one device access costs where the program
// runs: COUNT times FW_ReadGpio of one line (open, seek, one-byte read,
// close of the GPIO node), timed by the program itself. Prints the cost of
// one access in microseconds.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FW_gpio_api.h"

namespace {

constexpr std::uint8_t kFanErrorLine = 0x57;

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000;
  if (count <= 0) {
    std::fputs("usage: bench_node_access [COUNT]\n", stderr);
    return 2;
  }
  std::uint8_t level = 0;
  const double start = now_us();
  for (long i = 0; i < count; ++i) {
    if (FW_ReadGpio(&level, kFanErrorLine) != 0) {
      std::fputs("bench_node_access: the GPIO read failed\n", stderr);
      return 1;
    }
  }
  const double per_access = (now_us() - start) / static_cast<double>(count);
  std::printf("%ld accesses, %.1f us per access\n", count, per_access);
  return 0;
}
