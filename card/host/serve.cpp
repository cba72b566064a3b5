#include "serve.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_request.h"
#include "session.h"
#include "shutdown.h"

extern char **environ;

namespace card_bridge {

namespace {

// A client writes its request at once and reads its answer as it comes:
// one that takes longer over either has stalled, and the next is served.
constexpr auto kRequestLimit = std::chrono::seconds(10);

// One run. True when the card is in no state for the next run (the program
// timed out, or the card went down).
bool serve_one(Card &card, int client) {
  card::RunRequest request;
  if (!card::receive_request(client, request, Clock::now() + kRequestLimit)) {
    std::fputs("card_bridge: a client's request did not come whole in time; it is dropped\n", stderr);
    return false;
  }
  StringSink sink;
  Outcome outcome;
  if (!card.booted()) {
    outcome.card_lost = true;
  } else if (request.program.find('/') != std::string::npos || !bind_shelf(request.state_dir)) {
    outcome.status = 127;
  } else {
    TextSource source(request.input);
    const auto limit = std::chrono::seconds(std::max(1L, request.limit_seconds));
    const bool lines = request.line_by_line;
    outcome = session(card, lines ? card::kLineByLine : 0, {"/bin/" + request.program}, source, sink, lines,
                      Clock::now() + limit);
  }
  if (outcome.card_lost) sink.e += "card_bridge: the card went down\n";
  const card::RunAnswer answer{std::move(sink.o), std::move(sink.e),
                               outcome.timed_out || outcome.card_lost ? -1 : outcome.status, outcome.timed_out};
  if (!card::send_answer(client, answer, Clock::now() + kRequestLimit)) {
    std::fputs("card_bridge: a client did not take its answer in time; it is dropped\n", stderr);
  }
  return outcome.timed_out || outcome.card_lost;
}

}  // namespace

int serve(Card &card, const std::string &socket_path, std::vector<std::string> command) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fputs("card_bridge: socket path too long\n", stderr);
    return 2;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  unlink(socket_path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("card_bridge: serve socket");
    return 1;
  }
  setenv("MORVIN_CARD", socket_path.c_str(), 1);
  std::vector<char *> argv;
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // The command starts with no signal blocked (the bridge blocks those it
  // ends on, shutdown.h).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &shutdown::child_mask());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  auto held = shutdown::hold();
  const int e = shutdown::ending() ? ECANCELED : posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    std::fprintf(stderr, "card_bridge: cannot start %s: %s\n", argv[0], std::strerror(e));
    return 1;
  }
  shutdown::note_command(child);
  held.unlock();
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const bool broken = serve_one(card, client);
    ::close(client);
    // A program that timed out or took the card down: a fresh card for
    // the next one.
    if (broken || !card.alive()) {
      card.kill();
      card.boot(false);
    }
  }
  ::close(listener);
  unlink(socket_path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace card_bridge
