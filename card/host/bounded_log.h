// A log file of bounded size: what the card's log line carries, kept to at
// most a stated number of bytes however much a program in the card writes
// to its console. Once the next bytes would not fit, the oldest part goes:
// the file starts again with a line that says how much went, then the
// newest part of what it held (from a line's start), then the new bytes.
// Each cut keeps a quarter of the bound, so the file is rewritten once per
// quarter bound written at most.
#ifndef CARD_BOUNDED_LOG_H
#define CARD_BOUNDED_LOG_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace card_bridge {

class BoundedLog {
 public:
  // The log's bound unless one is given: 1 MiB.
  static constexpr std::size_t kBound = std::size_t{1} << 20;

  BoundedLog() = default;
  BoundedLog(const BoundedLog &) = delete;
  BoundedLog &operator=(const BoundedLog &) = delete;
  ~BoundedLog() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts the log afresh at path; false when it cannot be made. A bound
  // below 4 KiB is taken as 4 KiB, so that a cut line always fits.
  bool is_open() const { return fd_ >= 0; }
  bool open(const std::string &path, std::size_t bound = kBound) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bound_ = std::max<std::size_t>(bound, 4096);
    size_ = 0;
    dropped_ = 0;
    cut_line_ = 0;
    return fd_ >= 0;
  }

  void add(const std::uint8_t *data, std::size_t n) {
    if (fd_ < 0 || n == 0) return;
    if (size_ + n > bound_) {
      // More than half the bound at once: its own head goes too.
      const std::size_t most = bound_ / 2;
      if (n > most) {
        dropped_ += n - most;
        data += n - most;
        n = most;
      }
      cut();
    }
    if (pwrite(fd_, data, n, static_cast<off_t>(size_)) == static_cast<ssize_t>(n)) size_ += n;
  }

  // How many bytes have gone from the log's head so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  // Keeps the newest part of the file, at most a quarter of the bound
  // (from the first line start in it), behind the line that says how much
  // went before it. The cut line starts at a line of its own.
  void cut() {
    const std::size_t keep = std::min(size_, bound_ / 4);
    std::vector<std::uint8_t> tail(keep);
    const off_t from = static_cast<off_t>(size_ - keep);
    const ssize_t got = keep == 0 ? 0 : pread(fd_, tail.data(), keep, from);
    std::size_t start = 0;
    if (got > 0 && size_ > keep) {
      const auto *nl = static_cast<const std::uint8_t *>(std::memchr(tail.data(), '\n', static_cast<std::size_t>(got)));
      start = nl != nullptr ? static_cast<std::size_t>(nl - tail.data()) + 1 : 0;
    }
    const std::size_t kept = got > 0 ? static_cast<std::size_t>(got) - start : 0;
    dropped_ += size_ - kept - cut_line_;
    cut_line_ = 0;
    char line[160];
    const int len = std::snprintf(line, sizeof line,
                                  "card_bridge: %llu bytes of the card's log cut here, to keep the log within %zu bytes\n",
                                  static_cast<unsigned long long>(dropped_), bound_);
    if (ftruncate(fd_, 0) != 0) return;
    size_ = 0;
    if (len > 0 && pwrite(fd_, line, static_cast<std::size_t>(len), 0) == len) size_ = cut_line_ = static_cast<std::size_t>(len);
    if (kept > 0 && pwrite(fd_, tail.data() + start, kept, static_cast<off_t>(size_)) == static_cast<ssize_t>(kept)) {
      size_ += kept;
    }
  }

  int fd_ = -1;
  std::size_t bound_ = kBound;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
  std::size_t cut_line_ = 0;  // the length of the cut line at the file's head
};

}  // namespace card_bridge

#endif
