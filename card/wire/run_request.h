// `card_bridge serve`'s socket: a test program connects, sends one request
// (a program to run in the card) and reads the answer. Each field is a
// 32-bit big-endian length and that many bytes; numbers go as decimal text.
//
//   request: state directory, program (a name in the card's /bin), standard
//            input, time limit in seconds, input mode ("lines" or "all")
//   answer:  standard output, standard error, exit status (-1 when the
//            program timed out or the card went down), timed out ("1" or "0")
// The bridge gives a client a deadline for its whole request and for taking
// its whole answer, so that one that stalls halfway holds up no other.
#ifndef CARD_RUN_REQUEST_H
#define CARD_RUN_REQUEST_H

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fd_io.h"

namespace card {

struct RunRequest {
  std::string state_dir;
  std::string program;
  std::string input;
  long limit_seconds = 0;
  // The input a line at a time as the program asks for it, and the program
  // started again after it restarted the controller (as the console's piped
  // session has it); else all of the input at once, and a restart ends the run.
  bool line_by_line = false;
};

struct RunAnswer {
  std::string out;
  std::string err;
  int status = 0;
  bool timed_out = false;
};

// A field longer than this is a broken peer, not a run.
inline constexpr std::uint32_t kMaxRunField = 64u << 20;

// By when a peer must have sent or taken a whole request or answer: one
// that stalls halfway is given up at it. None by default.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Waits for the socket to be ready for events until the deadline.
inline bool ready_by(int fd, short events, Deadline deadline) {
  for (;;) {
    int wait = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

inline bool send_by(int fd, const void *data, std::size_t size, Deadline deadline) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    if (!ready_by(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool receive_by(int fd, void *data, std::size_t size, Deadline deadline) {
  auto *p = static_cast<std::uint8_t *>(data);
  while (size > 0) {
    if (!ready_by(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool send_field(int fd, std::string_view text, Deadline deadline = kNoDeadline) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return send_by(fd, len, 4, deadline) && send_by(fd, text.data(), text.size(), deadline);
}

inline bool receive_field(int fd, std::string &text, Deadline deadline = kNoDeadline) {
  std::uint8_t len[4];
  if (!receive_by(fd, len, 4, deadline)) return false;
  const std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 | std::uint32_t{len[2]} << 8 | len[3];
  if (n > kMaxRunField) return false;
  text.resize(n);
  return receive_by(fd, text.data(), n, deadline);
}

inline bool send_request(int fd, const RunRequest &r) {
  return send_field(fd, r.state_dir) && send_field(fd, r.program) && send_field(fd, r.input) &&
         send_field(fd, std::to_string(r.limit_seconds)) && send_field(fd, r.line_by_line ? "lines" : "all");
}

inline bool receive_request(int fd, RunRequest &r, Deadline deadline = kNoDeadline) {
  std::string limit, mode;
  if (!receive_field(fd, r.state_dir, deadline) || !receive_field(fd, r.program, deadline) ||
      !receive_field(fd, r.input, deadline) || !receive_field(fd, limit, deadline) ||
      !receive_field(fd, mode, deadline)) {
    return false;
  }
  r.limit_seconds = std::atol(limit.c_str());
  r.line_by_line = mode == "lines";
  return true;
}

inline bool send_answer(int fd, const RunAnswer &a, Deadline deadline = kNoDeadline) {
  return send_field(fd, a.out, deadline) && send_field(fd, a.err, deadline) &&
         send_field(fd, std::to_string(a.status), deadline) && send_field(fd, a.timed_out ? "1" : "0", deadline);
}

inline bool receive_answer(int fd, RunAnswer &a, Deadline deadline = kNoDeadline) {
  std::string status, timed_out;
  if (!receive_field(fd, a.out, deadline) || !receive_field(fd, a.err, deadline) ||
      !receive_field(fd, status, deadline) || !receive_field(fd, timed_out, deadline)) {
    return false;
  }
  a.status = std::atoi(status.c_str());
  a.timed_out = timed_out == "1";
  return true;
}

}  // namespace card

#endif
