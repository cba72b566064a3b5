// The state directory in force and the simulator's own descriptors: links
// planted in the directory are never followed, an empty name and a directory
// others can write to are refused, only the directory in force is touched,
// and the simulator's descriptors are never a program's standard streams nor
// passed on to the programs it starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::state_dir;

class StateDirectory : public testing_support::ShelfTest {
 protected:
  void TearDown() override { ASSERT_TRUE(shelf().bind(state_dir().c_str())) << shelf().error(); }
};

// A link planted in the directory in place of a state file is refused with
// a message, whatever the command, and its target is never written; `reset`
// replaces the link itself.
TEST_F(StateDirectory, PlantedLinksAreRefusedAndTheirTargetsLeftAlone) {
  const std::vector<std::vector<std::string>> commands{
      {"show"}, {"trace"}, {"trace", "clear"}, {"fault", "gpio", "missing"}, {"fault", "clear"},
      {"gpio", "set", "aco", "pushed"}, {"flash", "erase", "0x880000"}, {"sleep", "real"}, {"run", "10"},
  };
  const std::string victim = fresh_path("victim");
  for (const char *name : {"trace", "faults", "flash", "sram", "gpio", "counters", "settings", "lock"}) {
    for (const auto &command : commands) {
      SCOPED_TRACE(std::string(name) + " planted, shelfsim " + command[0] + (command.size() > 1 ? " " + command[1] : ""));
      const std::string dir = fresh_dir("planted");
      ASSERT_EQ(tool(dir, {"reset"}).status, 0);
      if (std::string(name) == "trace") {
        ASSERT_EQ(console(dir, "10\nq\n").status, 0);  // a trace to clear
      }
      const std::string original(4096, 'v');
      write_file(victim, original);
      unlink((dir + "/" + name).c_str());
      ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
      const Proc p = command[0] == "run" ? console(dir, "10\nq\n") : tool(dir, command);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(p.err, "shelfsim: the state file " + dir + "/" + name +
                           " is a symbolic link, which the shelf does not follow: the shelf is damaged; "
                           "'shelfsim --state " + dir + " reset' puts a factory shelf in its place\n");
      EXPECT_EQ(read_file(victim), original);
      struct stat st {};
      EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    const std::string dir = fresh_dir("planted");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
    EXPECT_EQ(tool(dir, {"reset"}).status, 0);
    struct stat st {};
    EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name << ": reset puts a file of its own in the link's place";
    EXPECT_EQ(read_file(victim), std::string(4096, 'v'));
  }
}

// Directories the shelf refuses, before it makes anything in them or
// anywhere else.
TEST_F(StateDirectory, RefusesAnEmptyNameAndDirectoriesOthersCanWrite) {
  struct Case {
    const char *name;
    mode_t mode;  // of the directory; 0: none is made
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"group-writable", 0775, 1, "can be written by others (mode 0775)"},
      {"other-writable", 0757, 1, "can be written by others (mode 0757)"},
      {"world-writable and sticky", 01777, 1, "can be written by others (mode 1777)"},
      {"the user's own", 0755, 0, ""},
      {"private", 0700, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("mode");
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    const Proc show = tool(dir, {"show"});
    EXPECT_EQ(show.status, c.status) << show.err;
    if (c.status != 0) {
      EXPECT_EQ(show.err, "shelfsim: the state directory " + dir + " " + c.says +
                              "; a shelf's state is its user's own: 'chmod go-w " + dir +
                              "', or choose another directory\n");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{});
      // A program on it finds no nodes, and is told why.
      const Proc run = spawn({testing_support::main_program().path}, "10\nq\n",
                             {"SHELFSIM_STATE=" + dir, std::string("LD_PRELOAD=") + SHELFSIM_PRELOAD_PATH});
      // (Started directly, with the preload library alone: not under an
      // emulator nor with a sanitizer's runtime to put first.)
      if (emulator_words().empty() && dlsym(RTLD_DEFAULT, "__asan_init") == nullptr) {
        EXPECT_NE(run.err.find("can be written by others"), std::string::npos) << run.err;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{});
      }
    }
  }
  // An empty name is refused: it would put the shelf in the current
  // directory or the file-system root.
  const std::string cwd = fresh_dir("cwd");
  const std::vector<std::string> em = emulator_words();
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
  argv.insert(argv.end(), em.begin(), em.end());
  argv.insert(argv.end(), {SHELFSIM_TOOL_PATH, "--state", "", "reset"});
  const Proc empty = spawn(argv);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "shelfsim: --state needs the name of a directory; an empty one is refused\n");
  EXPECT_EQ(names_in(cwd), std::vector<std::string>{});
  // Something else than a directory.
  const std::string file = fresh_path("file");
  write_file(file, "x");
  const Proc not_dir = tool(file, {"show"});
  EXPECT_EQ(not_dir.status, 1);
  EXPECT_EQ(not_dir.err, "shelfsim: cannot use the state directory " + file + ": " + std::strerror(ENOTDIR) + "\n");
}

// --state names the directory in force; the one in $SHELFSIM_STATE is then
// neither made nor changed, whatever the command.
TEST_F(StateDirectory, OnlyTheDirectoryInForceIsTouched) {
  const std::string other = fresh_path("other");
  const std::string dir = fresh_path("given");
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"reset"}, {"show"}, {"fault", "gpio", "missing"}, {"trace", "clear"}}) {
    const Proc p = tool(dir, command, {}, {"SHELFSIM_STATE=" + other});
    EXPECT_EQ(p.status, 0) << command[0] << ": " << p.err;
    EXPECT_FALSE(exists(other)) << "shelfsim " << command[0] << " made " << other;
  }
  const Proc run = tool(dir, {"run", testing_support::main_program().path}, "10\nq\n", {"SHELFSIM_STATE=" + other});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(exists(other));
  EXPECT_NE(read_file(dir + "/trace").find("open gpio O_RDONLY"), std::string::npos);
}

// With a standard stream closed, the simulator's descriptors stay above 2:
// what the program writes there never lands in the trace nor in a state
// file. A failing read of a line card makes the console report it through
// perror on standard error; without standard output the console stops
// before it reads a command.
TEST_F(StateDirectory, ClosedStandardStreamsAreNeverTakenByTheSimulator) {
  struct Case {
    std::vector<int> closed;
    int status;
    std::size_t trace_lines;
  };
  const Case cases[] = {{{2}, 0, 4}, {{1}, 1, 0}, {{1, 2}, 1, 0}, {{0, 2}, 0, 0}, {{0, 1, 2}, 1, 0}};
  for (const Case &c : cases) {
    std::string which;
    for (int fd : c.closed) which += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + which);
    const std::string dir = fresh_dir("closed");
    ASSERT_EQ(tool(dir, {"reset"}).status, 0);
    ASSERT_EQ(tool(dir, {"fault", "hostbus", "fail-read"}).status, 0);
    // The type of the card in slot 0 (command 01), then quit.
    const Proc p = console(dir, "01\n0\nq\n", c.closed);
    EXPECT_EQ(p.status, c.status);
    const std::string trace = read_file(dir + "/trace");
    EXPECT_EQ(lines_of(trace).size(), c.trace_lines) << trace;
    for (const std::string &line : lines_of(trace)) {
      EXPECT_TRUE(line.starts_with("open hostbus") || line.starts_with("lseek hostbus") ||
                  line.starts_with("read hostbus") || line.starts_with("close hostbus"))
          << line;
    }
    for (const auto &[name, text] : contents_of(dir)) {
      EXPECT_EQ(text.find("Input/output error"), std::string::npos) << name;
      EXPECT_EQ(text.find("Morvin>"), std::string::npos) << name;
    }
  }
}

// Every descriptor of the simulator's own is above 2 and closed on exec, so
// none reaches a program that a program on the shelf starts.
TEST_F(StateDirectory, TheSimulatorsDescriptorsAreAbove2AndClosedOnExec) {
  const std::string dir = fresh_dir("descriptors");
  const std::string report = fresh_path("report");
  const int status = in_child([&] {
    const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int moved = fcntl(out, F_DUPFD_CLOEXEC, 10);
    close(out);
    close(0);
    close(1);
    close(2);
    if (!shelfsim::shelf().bind(dir.c_str())) return 10;
    // An access of a node, a fault armed, the trace written: every kind of
    // descriptor the simulator opens.
    const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
    std::uint8_t b = 0;
    (void)!lseek(fd, 40, SEEK_SET);
    (void)!read(fd, &b, 1);
    close(fd);
    std::array<char, 160> error{};
    shelfsim::shelf().set_faults({}, error);
    std::string text;
    for (int n = 0; n < 1024; ++n) {
      if (n == moved) continue;
      char link[64];
      char target[4096] = {};
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", n);
      if (readlink(link, target, sizeof target - 1) < 0) continue;
      if (!std::string_view(target).starts_with(dir)) continue;
      const int flags = fcntl(n, F_GETFD);
      text += std::to_string(n) + " " + target + ((flags & FD_CLOEXEC) != 0 ? " cloexec" : " inherited") + "\n";
    }
    (void)!write(moved, text.data(), text.size());
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::vector<std::string> held = lines_of(read_file(report));
  EXPECT_FALSE(held.empty()) << "the shelf holds its directory, trace and lock open";
  for (const std::string &line : held) {
    EXPECT_GT(std::stoi(line), 2) << line;
    EXPECT_TRUE(line.ends_with(" cloexec")) << line;
  }
}

}  // namespace
