#include "session.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fd_io.h"
#include "shelfsim.h"

namespace card_bridge {

using card::Frame;

namespace {

// The erase character of the operator's terminal (DEL when there is none):
// the card's console line takes it as its own.
std::uint8_t erase_character() {
  termios t{};
  if (isatty(0) != 0 && tcgetattr(0, &t) == 0 && t.c_cc[VERASE] != _POSIX_VDISABLE) return t.c_cc[VERASE];
  return 0177;
}

Bytes start_payload(std::uint8_t flags, const std::vector<std::string> &args) {
  Bytes p = {flags, erase_character()};
  for (const std::string &a : args) {
    p.insert(p.end(), a.begin(), a.end());
    p.push_back(0);
  }
  return p;
}

}  // namespace

void StdSink::out(const Bytes &b) { card::write_all(1, b.data(), b.size()); }
void StdSink::err(const Bytes &b) { card::write_all(2, b.data(), b.size()); }

bool FdSource::fill() {
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n > 0) {
    buffered.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  ended = true;
  return false;
}

Outcome session(Card &card, std::uint8_t flags, const std::vector<std::string> &args, Source &input, Sink &sink,
                bool restart_again, Clock::time_point deadline) {
  Outcome outcome;
  const bool line_by_line = (flags & card::kLineByLine) != 0;
  const bool relayed = (flags & card::kOnConsole) == 0;
  bool want = false;
  bool eof_sent = false;
  auto start = [&] {
    const Bytes p = start_payload(flags, args);
    card.send(Frame::kStart, p.data(), p.size());
    want = false;
    eof_sent = false;
  };
  // Hands on the input the card may have: all of it as it comes, or one
  // line per request.
  auto offer = [&] {
    while (relayed && !eof_sent && (!line_by_line || want)) {
      if (!input.buffered.empty()) {
        std::size_t n = input.buffered.size();
        if (line_by_line) {
          const auto nl = input.buffered.find('\n');
          if (nl == std::string::npos && !input.ended) return;  // wait for the whole line
          if (nl != std::string::npos) n = nl + 1;
        }
        card.send(Frame::kIn, input.buffered.data(), n);
        input.buffered.erase(0, n);
        want = false;
      } else if (input.ended) {
        card.send(Frame::kEof);
        eof_sent = true;
      } else {
        return;
      }
    }
  };
  start();
  offer();
  Bytes payload;
  // After a node call restarted the controller: the card comes back, and
  // the program with it or not.
  auto restarted = [&](Restart restart) {
    // The card's next boot, known from its mailbox; whatever the line
    // carries until its init says it is up belongs to the machine that went
    // down.
    const bool back = card.restart();
    while (const auto type = card.take_carried(payload)) {
      if (*type == Frame::kOut) sink.out(payload);
      else sink.err(payload);
    }
    if (!back) {
      outcome.card_lost = true;
      return true;
    }
    if (!restart_again) {
      // The program went down with the controller: as in-process, a reset
      // ends it with status 0, a power cut with the simulator's own status.
      outcome.status = restart == Restart::kPowerCut ? shelfsim::kPowerCutStatus : 0;
      return true;
    }
    start();
    offer();
    return false;
  };
  // The card went down by itself: on trial it comes back (as after a
  // restart, the program with it or not), else it has died.
  auto went_down = [&] {
    const bool back = card.revive();
    while (const auto type = card.take_carried(payload)) {
      if (*type == Frame::kOut) sink.out(payload);
      else sink.err(payload);
    }
    if (!back || !restart_again) {
      outcome.card_lost = true;
      return true;
    }
    start();
    offer();
    return false;
  };
  for (;;) {
    while (auto type = card.take(payload)) {
      switch (*type) {
        case Frame::kOut: sink.out(payload); break;
        case Frame::kErr: sink.err(payload); break;
        case Frame::kWant:
          want = true;
          offer();
          break;
        case Frame::kExit:
          outcome.status = payload.size() >= 4 ? static_cast<int>(card::get_be32(payload.data())) : 1;
          return outcome;
        default: break;
      }
    }
    pollfd fds[2] = {{card.fd(), POLLIN, 0}, {input.fd(), POLLIN, 0}};
    const bool read_input = relayed && input.fd() >= 0 && !eof_sent && (!line_by_line || want);
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome.timed_out = true;
      return outcome;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Restart restart = Restart::kNone;
    const int r = card.wait(fds, read_input ? 2 : 1, std::min(left, std::chrono::milliseconds(1000)), restart);
    if (restart != Restart::kNone) {
      if (restarted(restart)) return outcome;
      continue;
    }
    if (r < 0 && errno != EINTR) {
      outcome.card_lost = true;
      return outcome;
    }
    if (r <= 0) {
      if (!card.alive() && went_down()) return outcome;
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !card.read_some()) {
      if (went_down()) return outcome;
      continue;
    }
    if (read_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      input.fill();
      offer();
    }
  }
}

bool bind_shelf(const std::string &dir) {
  if (shelfsim::shelf().bind(dir.c_str())) return true;
  if (const char *why = shelfsim::shelf().error(); why[0] != '\0') {
    std::fprintf(stderr, "%s\n", why);
  } else {
    std::fprintf(stderr, "card_bridge: cannot use the state directory %s\n", dir.c_str());
  }
  return false;
}

}  // namespace card_bridge
