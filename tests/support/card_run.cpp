#include "card_run.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testing_support {

namespace {

constexpr int kCardSlowness = 4;

bool send_all(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_all(int fd, void *data, std::size_t size) {
  auto *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Each field: a 32-bit big-endian length and the bytes.
bool send_field(int fd, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  return send_all(fd, len, 4) && send_all(fd, text.data(), text.size());
}

bool receive_field(int fd, std::string &text) {
  unsigned char len[4];
  if (!receive_all(fd, len, 4)) return false;
  const std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 | std::uint32_t{len[2]} << 8 | len[3];
  text.resize(n);
  return receive_all(fd, text.data(), n);
}

}  // namespace

const char *card_socket() {
  const char *socket = std::getenv("MORVIN_CARD");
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
  std::string status;
  std::string timed_out;
  const bool done = send_field(fd, state_dir()) && send_field(fd, program.name) && send_field(fd, input) &&
                    send_field(fd, std::to_string(limit.count())) &&
                    send_field(fd, mode == CardInput::kLineByLine ? "lines" : "all") && receive_field(fd, result.out) &&
                    receive_field(fd, result.err) && receive_field(fd, status) && receive_field(fd, timed_out);
  ::close(fd);
  if (!done) {
    ADD_FAILURE() << "the card's bridge broke off the run of " << program.name;
    return result;
  }
  result.status = std::atoi(status.c_str());
  result.timed_out = timed_out == "1";
  if (result.status < 0 && !result.timed_out) ADD_FAILURE() << "the card went down: " << result.err;
  return result;
}

}  // namespace testing_support
