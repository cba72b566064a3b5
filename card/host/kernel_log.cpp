#include "kernel_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace card_bridge {

KernelLog::~KernelLog() {
  // The emulators that wrote to the pipe have ended: what they wrote is in
  // the pipe, and the reader takes it before it ends.
  if (reader_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      drain();
      stopping_ = true;
    }
    reader_.join();
  }
  if (write_end_ >= 0) ::close(write_end_);
  if (read_end_ >= 0) ::close(read_end_);
}

namespace {
constexpr std::size_t kTailBytes = 4096;
}  // namespace

void KernelLog::take(const std::uint8_t *data, std::size_t n) const {
  if (file_.is_open()) file_.add(data, n);
  tail_.append(reinterpret_cast<const char *>(data), n);
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

void KernelLog::drain() const {
  if (read_end_ < 0) return;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
    if (n <= 0) return;  // empty (non-blocking), or ended
    take(chunk, static_cast<std::size_t>(n));
  }
}

bool KernelLog::start(const std::string &path) {
  if (write_end_ >= 0) return true;
  int ends[2];
  if ((!path.empty() && !file_.open(path)) || pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "card_bridge: cannot write the card's log to %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  // The reading end does not block: the thread and last_line read it only
  // under the mutex, so no bytes are ever between the pipe and the tail.
  fcntl(read_end_, F_SETFL, O_NONBLOCK);
  reader_ = std::thread([this] {
    for (;;) {
      pollfd p{read_end_, POLLIN, 0};
      ::poll(&p, 1, 100);
      const std::lock_guard<std::mutex> lock(mutex_);
      drain();
      if (stopping_) return;
    }
  });
  return true;
}

void KernelLog::write_line(const std::string &line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  drain();
  const std::string text = line + "\n";
  take(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::string KernelLog::last_line() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  drain();
  std::string text = tail_;
  std::erase(text, '\r');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace card_bridge
