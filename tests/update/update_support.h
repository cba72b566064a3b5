// morvin_update run as a process on the simulated shelf, the way a field
// engineer runs it; the shelf prepared and inspected in-process.
#ifndef TESTS_UPDATE_SUPPORT_H
#define TESTS_UPDATE_SUPPORT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "boot_view.h"
#include "flash.h"
#include "flash_images.h"
#include "shelf_test.h"

namespace update_test {

using testing_support::Bytes;
using shelfsim::Flash;
namespace boot_view = shelfsim::boot_view;
using Region = boot_view::Region;

inline constexpr std::size_t kBank = 0x780000;

// No byte of an image is 0xff, so that every image ends where a bank's
// status says it ends.
inline Bytes pattern(std::size_t size, std::uint32_t seed) { return testing_support::pattern(size, seed, true); }

inline void put_be32(Bytes &b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A card image: header (MCI1, or MCI2 with release), a patterned kernel and
// an initramfs that ends in a gzip trailer giving 1 MiB unpacked.
// crc_delta spoils the header's payload CRC-32.
inline Bytes card_image(std::size_t kernel, std::size_t initramfs, std::uint32_t seed, int version = 2,
                        const std::string &release = "morvin 3.1 test", std::uint32_t crc_delta = 0) {
  Bytes payload = pattern(kernel + initramfs, seed);
  const std::uint32_t unpacked = 1u << 20;
  for (int i = 0; i < 4; ++i) payload[payload.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unpacked >> (8 * i));
  Bytes image{'M', 'C', 'I', static_cast<std::uint8_t>('0' + version)};
  put_be32(image, static_cast<std::uint32_t>(kernel));
  put_be32(image, static_cast<std::uint32_t>(initramfs));
  put_be32(image, shelfsim::crc32(payload) + crc_delta);
  if (version == 2) {
    Bytes text(32, 0);
    std::copy(release.begin(), release.end(), text.begin());
    image.insert(image.end(), text.begin(), text.end());
  }
  image.insert(image.end(), payload.begin(), payload.end());
  return image;
}

inline std::string hex(std::uint64_t n, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", width, static_cast<unsigned long long>(n));
  return text;
}

class UpdateTest : public testing_support::ShelfTest {
 protected:
  void TearDown() override {
    for (const std::string &p : files_) ::unlink(p.c_str());
  }

  static Flash &flash() { return models().flash; }

  // The image area erased, image where the boot parameter points, laid out
  // as an install lays it out.
  static void prepare(std::uint16_t parameter, const Bytes &image) { testing_support::prepare_flash(parameter, image); }
  static void put(Region region, const Bytes &image) { testing_support::put_image(region, image); }
  static bool holds(Region region, const Bytes &image) {
    return !image.empty() && boot_view::holds(flash(), region, image) == boot_view::kWhole;
  }

  std::string file(const Bytes &image, const std::string &name = "image") {
    const std::string path = testing_support::state_dir() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    std::size_t done = 0;
    while (done < image.size()) {
      const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    files_.push_back(path);
    return path;
  }

  // morvin_update with args on the shelf; input on its standard input.
  // extra_env: more variables for it (NAME=VALUE).
  static testing_support::Run update(const std::vector<std::string> &args, std::string_view input = {},
                                     const std::vector<std::string> &extra_env = {}) {
    testing_support::Launch launched =
        testing_support::launch(testing_support::Program{"morvin_update", MORVIN_UPDATE_PATH, false});
    testing_support::Command command;
    command.args = launched.args;
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = launched.env;
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    command.input = input;
    command.limit = std::chrono::seconds(600);
    return testing_support::run_command(command);
  }

  // Every flash record the trace shows: erases and programs.
  static std::size_t flash_records() {
    return trace_starting("flash erase").size() + trace_starting("flash program").size();
  }

  // The kernel command line of a card that the boot loader started as
  // choice says: the shelf's <state>/cmdline, which programs on the shelf
  // read as /proc/cmdline. No environment of its own is needed; the vector
  // stays so that a test reads as "run as the card booted so".
  std::vector<std::string> booted_as(const boot_choice &choice) {
    char line[96];
    FW_BootCommandLine(&choice, line, sizeof line);
    file(Bytes(line, line + std::strlen(line)), "cmdline");
    return {};
  }
  // The shelf again a development machine's: programs read its own
  // /proc/cmdline, which names no boot from this flash.
  static void not_booted() { ::unlink((testing_support::state_dir() + "/cmdline").c_str()); }

  std::vector<std::string> files_;
};

}  // namespace update_test

#endif
