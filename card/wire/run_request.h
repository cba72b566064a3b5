// `card_bridge serve`'s socket: a test program connects, sends one request
// (a program to run in the card) and reads the answer. Each field is a
// 32-bit big-endian length and that many bytes; numbers go as decimal text.
//
//   request: state directory, program (a name in the card's /bin), standard
//            input, time limit in seconds, input mode ("lines" or "all")
//   answer:  standard output, standard error, exit status (-1 when the
//            program timed out or the card went down), timed out ("1" or "0")
#ifndef CARD_RUN_REQUEST_H
#define CARD_RUN_REQUEST_H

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

inline bool send_field(int fd, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return write_all(fd, len, 4) && write_all(fd, text.data(), text.size());
}

inline bool receive_field(int fd, std::string &text) {
  std::uint8_t len[4];
  if (!read_exact(fd, len, 4)) return false;
  const std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 | std::uint32_t{len[2]} << 8 | len[3];
  if (n > kMaxRunField) return false;
  text.resize(n);
  return read_exact(fd, text.data(), n);
}

inline bool send_request(int fd, const RunRequest &r) {
  return send_field(fd, r.state_dir) && send_field(fd, r.program) && send_field(fd, r.input) &&
         send_field(fd, std::to_string(r.limit_seconds)) && send_field(fd, r.line_by_line ? "lines" : "all");
}

inline bool receive_request(int fd, RunRequest &r) {
  std::string limit, mode;
  if (!receive_field(fd, r.state_dir) || !receive_field(fd, r.program) || !receive_field(fd, r.input) ||
      !receive_field(fd, limit) || !receive_field(fd, mode)) {
    return false;
  }
  r.limit_seconds = std::atol(limit.c_str());
  r.line_by_line = mode == "lines";
  return true;
}

inline bool send_answer(int fd, const RunAnswer &a) {
  return send_field(fd, a.out) && send_field(fd, a.err) && send_field(fd, std::to_string(a.status)) &&
         send_field(fd, a.timed_out ? "1" : "0");
}

inline bool receive_answer(int fd, RunAnswer &a) {
  std::string status, timed_out;
  if (!receive_field(fd, a.out) || !receive_field(fd, a.err) || !receive_field(fd, status) ||
      !receive_field(fd, timed_out)) {
    return false;
  }
  a.status = std::atoi(status.c_str());
  a.timed_out = timed_out == "1";
  return true;
}

}  // namespace card

#endif
