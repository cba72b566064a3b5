// card_bridge leaves nothing behind, however it ends, and holds the
// development machine to bounds: SIGINT, SIGTERM and SIGHUP end the card
// with the emulator, remove the work directory and put the front panel's
// card at off; a bridge killed outright takes its emulator with it, and the
// next bridge removes the work directory it left; the card's log stays
// within its bound however much the card writes to it; and a client of
// serve that stalls halfway holds up no other. The emulator's stand-in
// (CARD_STAND_IN_PLAY) plays the card.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_request.h"
#include "shelf_test.h"
#include "tool_runner.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ShelfTest;
using tool_test::shelfsim;

// Generous: the stand-in answers at once, a loaded machine still takes its time.
constexpr auto kDeadline = std::chrono::seconds(120);

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> work_dirs(const std::string &tmp) {
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename();
    if (name.starts_with("card-")) found.push_back(name);
  }
  return found;
}

// A process that no longer runs (gone, or a zombie nobody reaps).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool eventually(const auto &done) {
  for (const auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// card_bridge as a process of the test's: its standard input a pipe kept
// open, its standard output read as it comes, TMPDIR a folder of its own.
class Bridge {
 public:
  Bridge(const std::vector<std::string> &words, const std::string &tmp, const std::string &play) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {"TMPDIR=" + tmp, "CARD_STAND_IN_PLAY=" + play};
    for (char **e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=") && !std::string_view(*e).starts_with("CARD_STAND_IN_PLAY=")) {
        env.emplace_back(*e);
      }
    }
    std::vector<std::string> argv = {CARD_BRIDGE_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char *> a, e;
    for (std::string &w : argv) a.push_back(w.data());
    a.push_back(nullptr);
    for (std::string &w : env) e.push_back(w.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The signals it ends on as a terminal gives them, whatever this test
    // process was started with.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    posix_spawnattr_setsigdefault(&attr, &ending);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Bridge() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }

  // Reads its output until it holds text; false at its end or the deadline.
  bool wait_for_output(const std::string &text) {
    const auto deadline = Clock::now() + kDeadline;
    while (out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  // Its exit status (128 + signal when killed), or -1 past the deadline.
  int wait() {
    close(in_);
    in_ = -1;
    int ws = 0;
    if (!eventually([&] { return waitpid(pid_, &ws, WNOHANG) == pid_; })) return -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  pid_t pid() const { return pid_; }

  std::string out;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
};

class CardBridgeEnding : public ShelfTest {
 protected:
  void SetUp() override {
    ShelfTest::SetUp();
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/bridge-ending-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    tmp_ = root_ + "/tmp";
    shelf_ = root_ + "/shelf";
    fs::create_directory(tmp_);
    fs::create_directory(shelf_);
    fs::permissions(shelf_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(shelfsim({"--state", shelf_, "reset"}).status, 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    ShelfTest::TearDown();
  }

  // The console on the stand-in's card.
  std::vector<std::string> console(std::vector<std::string> more = {}) const {
    std::vector<std::string> words = {"console", "--state", shelf_, "--kernel", "/dev/null", "--initrd", "/dev/null",
                                      "--qemu", CARD_QEMU_STAND_IN_PATH};
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }
  std::string panel_word() const { return read_text(shelf_ + "/card"); }

  std::string root_, tmp_, shelf_;
};

// The stand-in's process number, from its "running" line.
pid_t emulator_of(const Bridge &b) {
  const auto at = b.out.find("running ");
  return at == std::string::npos ? -1 : std::atoi(b.out.c_str() + at + 8);
}

TEST_F(CardBridgeEnding, ASignalEndsTheCardRemovesTheWorkDirectoryAndPutsThePanelAtOff) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto &c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    Bridge b(console(), tmp_, "hang");
    ASSERT_TRUE(b.wait_for_output("running ")) << b.out;
    ASSERT_TRUE(b.wait_for_output("\n")) << b.out;
    const pid_t emulator = emulator_of(b);
    ASSERT_GT(emulator, 0) << b.out;
    EXPECT_EQ(panel_word(), "up\n");
    EXPECT_EQ(work_dirs(tmp_).size(), 1u);
    b.signal(c.sig);
    EXPECT_EQ(b.wait(), c.status);
    EXPECT_TRUE(gone(emulator));
    EXPECT_EQ(work_dirs(tmp_), std::vector<std::string>{});
    EXPECT_EQ(panel_word(), "off\n");
  }
}

// Killed outright, the bridge cannot clean up: the kernel takes its
// emulator down with it, and the next bridge removes the work directory
// it left. Directories whose owner lives, or that are none of a bridge's,
// stay.
TEST_F(CardBridgeEnding, TheNextBridgeRemovesTheWorkDirectoryOfOneKilled) {
  std::string left;
  {
    Bridge b(console(), tmp_, "hang");
    ASSERT_TRUE(b.wait_for_output("running ")) << b.out;
    ASSERT_TRUE(b.wait_for_output("\n")) << b.out;
    const pid_t emulator = emulator_of(b);
    ASSERT_EQ(work_dirs(tmp_).size(), 1u);
    left = work_dirs(tmp_)[0];
    b.signal(SIGKILL);
    EXPECT_EQ(b.wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return gone(emulator); }));
  }
  EXPECT_EQ(work_dirs(tmp_), std::vector<std::string>{left});
  // One in use by a live owner (this test holds its lock), and one of
  // another kind.
  const std::string in_use = tmp_ + "/card-inuse";
  fs::create_directory(in_use);
  fs::permissions(in_use, fs::perms::owner_all);
  const int owner = open((in_use + "/owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(flock(owner, LOCK_EX), 0);
  fs::create_directory(tmp_ + "/card-suite-other");

  Bridge next(console(), tmp_, "plain");
  EXPECT_TRUE(next.wait_for_output("ran\n"));
  EXPECT_EQ(next.wait(), 0);
  close(owner);
  std::vector<std::string> after = work_dirs(tmp_);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"card-inuse", "card-suite-other"}));
}

// A card that floods its log line (a program writing to /dev/console):
// the log keeps the newest part, within 1 MiB, and a line at its head says
// how much of it went.
TEST_F(CardBridgeEnding, TheCardsLogKeepsItsNewestMegabyteAndSaysWhereItIsCut) {
  const std::string log = root_ + "/console.log";
  Bridge b(console({"--log", log}), tmp_, "flood");
  ASSERT_EQ(b.wait(), 0) << b.out;
  const std::string text = read_text(log);
  EXPECT_LE(text.size(), std::size_t{1} << 20);
  EXPECT_GE(text.size(), std::size_t{1} << 18);
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end + 1);
  const std::string kept = text.substr(first_end + 1);
  constexpr int kLines = (3 << 20) / 13;
  const std::size_t total = std::size_t{kLines} * 13;
  EXPECT_EQ(first, "card_bridge: " + std::to_string(total - kept.size()) +
                       " bytes of the card's log cut here, to keep the log within 1048576 bytes\n");
  // The rest is whole lines, in order, up to the last one written.
  ASSERT_EQ(kept.size() % 13, 0u);
  const int from = kLines - static_cast<int>(kept.size() / 13);
  for (std::size_t at = 0; at < kept.size(); at += 13) {
    char want[16];
    std::snprintf(want, sizeof want, "line %07d\n", from + static_cast<int>(at / 13));
    ASSERT_EQ(kept.substr(at, 13), want) << "at " << at;
  }
}

// A client of serve that sends half its request and stalls is given up at
// its deadline; the client after it is served.
TEST_F(CardBridgeEnding, AClientThatStallsHalfwayHoldsUpNoOther) {
  const std::string socket_path = root_ + "/serve";
  Bridge serve({"serve", "--socket", socket_path, "--kernel", "/dev/null", "--initrd", "/dev/null", "--qemu",
                CARD_QEMU_STAND_IN_PATH, "--", "sleep", "600"},
               tmp_, "plain");
  auto connect_to = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (eventually([&] { return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0; })) return fd;
    close(fd);
    return -1;
  };
  const int stalled = connect_to();
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(card::send_field(stalled, shelf_));
  ASSERT_TRUE(card::send_field(stalled, "morvin_test"));
  const int next = connect_to();
  ASSERT_GE(next, 0);
  ASSERT_TRUE(card::send_request(next, card::RunRequest{shelf_, "morvin_test", "", 60, false}));
  card::RunAnswer answer;
  EXPECT_TRUE(card::receive_answer(next, answer, Clock::now() + kDeadline));
  EXPECT_EQ(answer.out, "ran\n");
  EXPECT_EQ(answer.status, 0);
  // The stalled one was let go, with nothing.
  char byte;
  EXPECT_EQ(read(stalled, &byte, 1), 0);
  close(stalled);
  close(next);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 143);
  EXPECT_EQ(work_dirs(tmp_), std::vector<std::string>{});
}

}  // namespace
