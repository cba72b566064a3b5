// The socket between card_bridge serve and the test programs: what one side
// sends is what the other reads, field for field, and a peer that sends
// nonsense or goes away is refused, not waited for.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "run_request.h"

namespace {

struct SocketPair {
  std::array<int, 2> fd{-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd.data()), 0); }
  ~SocketPair() {
    for (const int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_sender() {
    ::close(fd[0]);
    fd[0] = -1;
  }
};

TEST(CardRunSocket, ARequestAndItsAnswerArriveFieldForField) {
  // Empty fields, bytes that are not text and both input modes.
  const std::string binary("a\0b\n\xff", 5);
  for (const bool lines : {false, true}) {
    SocketPair s;
    const card::RunRequest sent{"/tmp/state dir", "morvin_test", binary, 90, lines};
    ASSERT_TRUE(card::send_request(s.fd[0], sent));
    card::RunRequest got;
    ASSERT_TRUE(card::receive_request(s.fd[1], got));
    EXPECT_EQ(got.state_dir, sent.state_dir);
    EXPECT_EQ(got.program, sent.program);
    EXPECT_EQ(got.input, sent.input);
    EXPECT_EQ(got.limit_seconds, 90);
    EXPECT_EQ(got.line_by_line, lines);
  }
  for (const card::RunAnswer &sent : {card::RunAnswer{"out\n", "", 3, false}, card::RunAnswer{"", binary, -1, true}}) {
    SocketPair s;
    ASSERT_TRUE(card::send_answer(s.fd[0], sent));
    card::RunAnswer got;
    ASSERT_TRUE(card::receive_answer(s.fd[1], got));
    EXPECT_EQ(got.out, sent.out);
    EXPECT_EQ(got.err, sent.err);
    EXPECT_EQ(got.status, sent.status);
    EXPECT_EQ(got.timed_out, sent.timed_out);
  }
}

TEST(CardRunSocket, ACutFieldIsRefused) {
  struct Case {
    const char *what;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"a length cut short", std::string("\0\0", 2)},
      {"fewer bytes than the length says", std::string("\0\0\0\x09" "abc", 7)},
  };
  for (const Case &c : cases) {
    SocketPair s;
    ASSERT_EQ(::write(s.fd[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    s.close_sender();
    std::string field;
    EXPECT_FALSE(card::receive_field(s.fd[1], field)) << c.what;
  }
  // A request that stops after its third field.
  SocketPair s;
  ASSERT_TRUE(card::send_field(s.fd[0], "dir") && card::send_field(s.fd[0], "p") && card::send_field(s.fd[0], "in"));
  s.close_sender();
  card::RunRequest r;
  EXPECT_FALSE(card::receive_request(s.fd[1], r));
}

}  // namespace
