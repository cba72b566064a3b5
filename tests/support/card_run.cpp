/*
 * Runs one program on the card over a Unix stream socket and turns the answer into a Run. Each
 * call makes its own connection for one request and one answer. Trouble is recorded as a non-fatal
 * test failure, so the caller still gets a Run.
 */
#include "card_run.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run_request.h"

namespace testing_support {

namespace {

constexpr int kCardSlowness = 4;

}  // namespace

const char *card_socket() {
  const char *socket = std::getenv("MORVIN_CARD");
  // An empty value counts as unset.
  return socket != nullptr && socket[0] != '\0' ? socket : nullptr;
}

Run run_on_card(const char *socket_path, const Program &program, std::string_view input,
                std::chrono::seconds limit, CardInput mode) {
  Run result;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot reach the card at " << socket_path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return result;
  }
  // The card takes several times as long as a run here (every node call
  // crosses to this machine and back), and the limit only guards against a
  // program that hangs.
  limit *= kCardSlowness;
  // The limit goes out already scaled: 10 seconds from the caller become 40 here.
  card::RunRequest request{state_dir(), program.name, std::string(input), static_cast<long>(limit.count()),
                           mode == CardInput::kLineByLine};
  card::RunAnswer answer;
  // The answer is awaited only if the request went out; both outcomes then share the close below.
  const bool done = card::send_request(fd, request) && card::receive_answer(fd, answer);
  ::close(fd);
  if (!done) {
    ADD_FAILURE() << "the card's bridge broke off the run of " << program.name;
    return result;
  }
  result.out = std::move(answer.out);
  result.err = std::move(answer.err);
  result.status = answer.status;
  result.timed_out = answer.timed_out;
  // A negative status counts as a card failure only without a timeout; output received is still
  // returned.
  if (result.status < 0 && !result.timed_out) ADD_FAILURE() << "the card went down: " << result.err;
  return result;
}

}  // namespace testing_support
