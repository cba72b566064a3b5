#include "kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace card_bridge {

KernelLog::~KernelLog() {
  // The emulators that wrote to the pipe have ended: once this side's end
  // goes too, the reader finds the pipe's end after its last bytes.
  if (write_end_ >= 0) ::close(write_end_);
  if (reader_.joinable()) reader_.join();
  if (read_end_ >= 0) ::close(read_end_);
}

bool KernelLog::start(const std::string &path) {
  if (write_end_ >= 0) return true;
  int ends[2];
  if (!file_.open(path) || pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "card_bridge: cannot write the card's log to %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  reader_ = std::thread([this] {
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n > 0) file_.add(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) return;
    }
  });
  return true;
}

}  // namespace card_bridge
