// Programs of both builds on one shelf at once: native programs, MIPS
// programs under user-mode emulation and the node calls of the card's bridge
// (the driver layer called in-process, as the bridge's call server calls it)
// all write and read one SRAM block. The shelf's lock word is the same four
// bytes to all of them: no call is torn, and every trace line is whole.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/shelf.h"
#include "driver/driver.h"
#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;

constexpr int kRounds = 1000;
constexpr std::uint64_t kSramBase = 0x1f300000;
constexpr std::size_t kBlock = 256;

// The MIPS build beside this one and the emulator that runs it, from that
// build's cache; empty when either is missing.
struct MipsBuild {
  std::string dir;
  std::vector<std::string> emulator;
};

MipsBuild mips_build() {
  const std::string dir = SHELFSIM_MIPS_BUILD;
  std::ifstream cache(dir + "/CMakeCache.txt");
  std::string qemu;
  std::string prefix;
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with("MORVIN_QEMU_MIPS:")) qemu = line.substr(line.find('=') + 1);
    if (line.starts_with("MORVIN_MIPS_PREFIX:")) prefix = line.substr(line.find('=') + 1);
  }
  if (qemu.empty() || qemu.ends_with("-NOTFOUND") || access(qemu.c_str(), X_OK) != 0) return {};
  for (const char *part : {"/shelfsim/shelfsim", "/shelfsim/libshelfsim_preload.so", "/tests/hammer"}) {
    if (access((dir + part).c_str(), R_OK) != 0) return {};
  }
  return {dir, {qemu, "-L", prefix}};
}

// Starts argv with its output thrown away; returns its process number.
pid_t start(const std::vector<std::string> &argv) {
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("SHELFSIM_STATE=") || v.starts_with("LD_PRELOAD=") || v.starts_with("QEMU_SET_ENV=")) continue;
    environment.emplace_back(v);
  }
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int status_of(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One access of the SRAM block through the driver layer, as the bridge
// serves a program in the card: its buffers the card's kernel has looked at.
bool bridge_access(std::array<std::uint8_t, kBlock> &bytes, bool is_write) {
  using namespace shelfsim;
  OpenFile f;
  if (driver_open(Node::kMainBus, O_RDWR, f) != 0) return false;
  f.buffers_checked = true;
  bool restarted = false;
  const bool ok = driver_lseek(f, static_cast<std::int64_t>(kSramBase), SEEK_SET) == static_cast<std::int64_t>(kSramBase) &&
                  (is_write ? driver_write(f, bytes.data(), kBlock, &restarted)
                            : driver_read(f, bytes.data(), kBlock, &restarted)) == static_cast<long>(kBlock);
  return driver_close(f) == 0 && ok;
}

// The bridge's part, in a child of its own (bound to the shared shelf, not
// to this test's): joins the shelf before the others start (told on ready),
// hammers once go comes, and stays on it until done comes, so that the
// lines of every other program carry their signature. Exits as hammer does.
pid_t start_bridge(const std::string &dir, int ready, int go, int done) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  shelfsim::Shelf &sh = shelfsim::shelf();
  if (!sh.bind(dir.c_str())) _exit(1);
  sh.sign_as("card_bridge", 77);
  {
    shelfsim::Shelf::Locked locked(sh);
    sh.join();
  }
  char byte = 0;
  if (write(ready, "r", 1) != 1 || read(go, &byte, 1) != 1) _exit(1);
  int result = 0;
  std::array<std::uint8_t, kBlock> mine;
  mine.fill(0xb0);
  for (int i = 0; i < kRounds && result == 0; ++i) {
    std::array<std::uint8_t, kBlock> seen{};
    if (!bridge_access(mine, true) || !bridge_access(seen, false)) result = 1;
    for (std::uint8_t b : seen) {
      if (b != seen[0] || b == 0) result = 3;
    }
  }
  if (read(done, &byte, 1) != 1) result = 1;
  sh.leave();
  _exit(result);
}

// Whether line is one of the lines the hammering makes, whole: its signer
// ("card_bridge" for the bridge's, signed or not) and its call's name.
bool whole_line(std::string_view line, std::string &who, std::string &call) {
  who = "card_bridge";
  if (const auto end = line.find("]: "); end != std::string_view::npos) {
    const std::string_view signer = line.substr(0, end + 1);
    const auto open = signer.find('[');
    const std::string_view name = signer.substr(0, open);
    const std::string_view pid = signer.substr(open + 1, signer.size() - open - 2);
    if (open == std::string_view::npos || (name != "hammer" && name != "card_bridge") || pid.empty() ||
        pid.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    if (name == "hammer") who = std::string(signer);
    line.remove_prefix(end + 3);
  }
  // A transfer's 256 bytes: one mark, as two hex digits, 256 times.
  const auto one_mark = [](std::string_view bytes) {
    return bytes.size() == 6 && bytes.substr(2) == "*256" &&
           bytes.substr(0, 2).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  const std::string_view write_head = "write mainbus @0x1f300000 256 [";
  const std::string_view write_tail = "] -> 256";
  const std::string_view read_head = "read mainbus @0x1f300000 256 -> 256 [";
  if (line == "open mainbus O_RDWR" || line == "lseek mainbus 0x1f300000 -> 0x1f300000" || line == "close mainbus") {
    call = std::string(line.substr(0, line.find(' ')));
    return true;
  }
  if (line.starts_with(write_head) && line.ends_with(write_tail) &&
      one_mark(line.substr(write_head.size(), line.size() - write_head.size() - write_tail.size()))) {
    call = "write";
    return true;
  }
  if (line.starts_with(read_head) && line.ends_with("]") &&
      one_mark(line.substr(read_head.size(), line.size() - read_head.size() - 1))) {
    call = "read";
    return true;
  }
  return false;
}

TEST(MixedShelf, NativeEmulatedAndBridgeCallsShareOneShelfWhole) {
  if (!std::string(SHELFSIM_TEST_EMULATOR).empty()) GTEST_SKIP() << "run by the host build, beside the MIPS build";
  const MipsBuild mips = mips_build();
  if (mips.dir.empty()) GTEST_SKIP() << "no MIPS build with its emulator in " << SHELFSIM_MIPS_BUILD;
  const std::string dir = fresh_dir("mixed");
  ASSERT_EQ(tool(dir, {"reset"}).status, 0);

  int ready[2];
  int go[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t bridge = start_bridge(dir, ready[1], go[0], done[0]);
  ASSERT_GT(bridge, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  // Two native programs, marks 0x11 and 0x12; two emulated ones, 0x21, 0x22.
  const std::string rounds = std::to_string(kRounds);
  std::map<pid_t, std::string> programs;
  for (const char *mark : {"17", "18"}) {
    programs[start({SHELFSIM_TOOL_PATH, "--state", dir, "run", SHELFSIM_HAMMER_PROGRAM, mark, rounds})] = "native";
  }
  std::string emulator_line;
  for (const std::string &w : mips.emulator) emulator_line += (emulator_line.empty() ? "" : " ") + w;
  for (const char *mark : {"33", "34"}) {
    std::vector<std::string> argv = mips.emulator;
    argv.insert(argv.end(), {mips.dir + "/shelfsim/shelfsim", "--state", dir, "run", "--emulator", emulator_line,
                             mips.dir + "/tests/hammer", mark, rounds});
    programs[start(argv)] = "emulated";
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  for (const auto &[pid, kind] : programs) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(status_of(pid), 0) << kind << " program " << pid;
  }
  ASSERT_EQ(write(done[1], "d", 1), 1);
  EXPECT_EQ(status_of(bridge), 0) << "the bridge's calls";
  for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) close(fd);

  // Every line whole, and each program's own lines its accesses in order:
  // open, seek, write of its mark, close, then open, seek, a read of one
  // mark whole, close. The bridge's lines carry no signature while it is
  // alone on the shelf.
  const std::array<std::string, 8> steps = {"open", "lseek", "write", "close", "open", "lseek", "read", "close"};
  std::map<std::string, std::size_t> next_step;  // by signature
  std::map<std::string, int> accesses;
  int bad = 0;
  for (const std::string &l : lines_of(read_file(dir + "/trace"))) {
    std::string who;
    std::string call;
    if (!whole_line(l, who, call)) {
      if (++bad <= 5) ADD_FAILURE() << "not a whole line: " << l;
      continue;
    }
    std::size_t &step = next_step[who];
    if (call != steps[step % steps.size()] && ++bad <= 5) ADD_FAILURE() << who << " out of order: " << l;
    ++step;
    ++accesses[who];
  }
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(accesses.size(), 5U) << "four programs and the bridge";
  for (const auto &[who, lines] : accesses) EXPECT_EQ(lines, 8 * kRounds) << who;
}

}  // namespace
