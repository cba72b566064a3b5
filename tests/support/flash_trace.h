// Test support: the flash node's command records as the product must build
// them, and the trace lines one of them leaves (using namespace
// testing_support::flash_trace). Header-only: the records are
// the board library's type, and each test program links the build of the
// library (main or early) that it tests.
#ifndef TESTS_FLASH_TRACE_H
#define TESTS_FLASH_TRACE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "FW_flash_api.h"
#include "shelf_test.h"

namespace testing_support::flash_trace {

// Every byte set: the unused fields and the reserved bytes zero, and a
// program record's data area past its last word filled with fill.
inline flash_command erase_record(std::uint32_t start, std::uint32_t count) {
  flash_command r{};
  r.operation = kFlashErase;
  r.erase_start = start;
  r.erase_count = count;
  return r;
}

inline flash_command program_record(std::uint32_t word_address, std::span<const std::uint8_t> data,
                                    std::uint8_t fill = 0xff) {
  flash_command r{};
  r.operation = kFlashProgram;
  r.program_start = word_address;
  r.program_length = static_cast<std::uint32_t>((data.size() + 1) / 2);
  std::fill(std::begin(r.data), std::end(r.data), fill);
  std::copy(data.begin(), data.end(), r.data);
  return r;
}

// The trace's line for the record's write, and the device's decoding of it.
inline std::string record_write(const flash_command &r) {
  return "write flash @0xbf800000 1 [" + bytes_text({reinterpret_cast<const std::uint8_t *>(&r), sizeof r}) +
         "] -> 1";
}

inline std::string erase_line(std::uint32_t start, std::uint32_t count) {
  char line[80];
  std::snprintf(line, sizeof line, "flash erase start=0x%x count=%u", start, count);
  return line;
}

inline std::string program_line(const flash_command &r) {
  char line[512];
  std::snprintf(line, sizeof line, "flash program word-address=0x%x words=%u data=[%s]", r.program_start,
                r.program_length, bytes_text({r.data, 2 * std::size_t{r.program_length}}).c_str());
  return line;
}

// One record through the node: open, seek, the device's decoding, the
// write, close.
inline Lines record_sent(const std::string &decoded, const flash_command &r) {
  return {"open flash O_WRONLY", "lseek flash 0xbf800000 -> 0xbf800000", decoded, record_write(r), "close flash"};
}

}  // namespace testing_support::flash_trace

#endif
