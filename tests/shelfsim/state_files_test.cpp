// The shelf's state files: made whole or not at all, whatever happens while
// they are made; refused with the reason when damaged, and mended only by
// `shelfsim reset`; a file shrunk under a running program makes its node
// fail with EIO instead of killing the program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using namespace shelfsim_tests;
using testing_support::state_dir;

// The state files of a factory shelf, by name, made once by the tool in a
// directory of its own.
const std::map<std::string, std::string> &factory_files() {
  static const std::map<std::string, std::string> files = [] {
    const std::string dir = fresh_dir("factory");
    EXPECT_EQ(tool(dir, {"reset"}).status, 0);
    return contents_of(dir);
  }();
  return files;
}

bool leftover(const std::string &name) { return name.starts_with('.') && name.ends_with(".new"); }

// What is wrong in dir: a state file that is there but not whole. Empty when
// every state file is either whole or absent. (A killed program may leave
// the file it was making under a name of its own, which no program takes
// for a state file.)
std::string not_whole(const std::string &dir) {
  for (const auto &[name, text] : contents_of(dir)) {
    if (leftover(name)) continue;
    const auto factory = factory_files().find(name);
    if (factory == factory_files().end()) return "unexpected file " + name;
    // Words that count changes, which a reset makes too: the lock file's
    // second (of the table of programs) and the slots file's first (of the
    // fault list); and the outgoing file's first, which says which of the
    // trace's two buffers fills.
    const std::size_t counted = name == "lock"                          ? 4
                                : name == "slots" || name == "outgoing" ? 0
                                                                        : std::string::npos;
    const bool same = counted != std::string::npos && text.size() == factory->second.size() && text.size() >= counted + 4
                          ? text.substr(0, counted) == factory->second.substr(0, counted) &&
                                text.substr(counted + 4) == factory->second.substr(counted + 4)
                          : text == factory->second;
    if (!same) return name + " is not whole (" + std::to_string(text.size()) + " bytes)";
  }
  return {};
}

// Whether dir holds a whole shelf: every state file there and whole (the
// fault list is made by the first change of the faults only).
bool whole_shelf(const std::string &dir) {
  const auto files = contents_of(dir);
  for (const auto &[name, text] : factory_files()) {
    if (name != "faults" && files.count(name) == 0) return false;
  }
  return not_whole(dir).empty();
}

class StateFiles : public testing_support::ShelfTest {
 protected:
  void SetUp() override {
    ShelfTest::SetUp();
    (void)factory_files();
  }
  void TearDown() override { ASSERT_TRUE(shelf().bind(state_dir().c_str())) << shelf().error(); }
};

// Programs starting at the same moment on a fresh directory each map the
// whole factory shelf, never one another's half-made files.
TEST_F(StateFiles, ProgramsStartingTogetherAllSeeTheWholeShelf) {
  for (int round = 0; round < 6; ++round) {
    const std::string dir = fresh_path("together");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < 6; ++n) {
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // all go when the gate closes
        if (!shelfsim::shelf().bind(dir.c_str())) _exit(2);
        // What this program sees right after it started.
        _exit(whole_shelf(dir) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": a program started on a half-made shelf (status " << status << ")";
    }
    EXPECT_EQ(not_whole(dir), "");
  }
}

// A program killed at any moment while it makes the shelf leaves whole
// files or none, and the next program completes the shelf.
TEST_F(StateFiles, AProgramKilledWhileMakingTheShelfLeavesNothingHalfMade) {
  // How long making a shelf takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(in_child([] { return shelfsim::shelf().bind(fresh_path("timing").c_str()) ? 0 : 1; }), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  constexpr int kKills = 40;
  for (int k = 0; k < kKills; ++k) {
    const std::string dir = fresh_path("killed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(shelfsim::shelf().bind(dir.c_str()) ? 0 : 1);
    std::this_thread::sleep_for(took * k / kKills);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(not_whole(dir), "") << "killed after " << (took * k / kKills).count() << " us";
    ASSERT_TRUE(shelf().bind(dir.c_str())) << shelf().error();
    EXPECT_TRUE(whole_shelf(dir));
    EXPECT_EQ(not_whole(dir), "") << "after the next start, killed after " << (took * k / kKills).count() << " us";
    // `shelfsim reset` clears away what the killed program left.
    ASSERT_EQ(tool(dir, {"reset"}).status, 0);
    for (const std::string &name : names_in(dir)) EXPECT_FALSE(leftover(name)) << name;
  }
}

// A shelf that cannot be made is a clear error at start and leaves nothing
// half-made: a disk that fills up (here a file size limit) and a directory
// the user may not write.
TEST_F(StateFiles, AShelfThatCannotBeMadeIsAnErrorAndLeavesNothingHalfMade) {
  struct Case {
    const char *name;
    std::function<void(const std::string &dir)> before;  // in the child, before it starts
    const char *message;
  };
  const std::vector<Case> cases{
      {"no space for the flash",
       [](const std::string &) {
         signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{2 << 20, 2 << 20};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "cannot make the state file "},
      {"no permission",
       [](const std::string &dir) {
         chmod(dir.c_str(), 0555);
         if (geteuid() == 0) {  // root writes anywhere: start as nobody
           (void)!setgid(65534);
           (void)!setuid(65534);
         }
       },
       "cannot "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Where any user may look, so that the unprivileged child reaches it.
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/shelf-cannot-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    chmod(dir.c_str(), 0755);
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    EXPECT_EQ(in_child([&] {
                c.before(dir);
                if (shelfsim::shelf().bind(dir.c_str())) return 0;
                (void)!write(said[1], shelfsim::shelf().error(), std::strlen(shelfsim::shelf().error()));
                return 1;
              }),
              1);
    close(said[1]);
    char text[1024] = {};
    (void)!read(said[0], text, sizeof text - 1);
    close(said[0]);
    const std::string error = text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(dir), std::string::npos) << error;
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(not_whole(dir), "");
    for (const std::string &name : names_in(dir)) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }
}

// A damaged state file is reported, with what is wrong and how to recover,
// and left as it is; `shelfsim reset` puts a factory file in its place.
TEST_F(StateFiles, DamagedFilesAreReportedNeverReplacedAndResetMendsThem) {
  enum class Damage { kShorter, kLonger, kEmpty, kFifo, kSymlink };
  struct Kind {
    Damage damage;
    const char *name;
    const char *says;
  };
  const Kind kinds[] = {
      {Damage::kShorter, "shorter", "bytes where it should have"},
      {Damage::kLonger, "longer", "bytes where it should have"},
      {Damage::kEmpty, "empty", "has 0 bytes where it should have"},
      {Damage::kFifo, "a FIFO", "is not a regular file"},
      {Damage::kSymlink, "a link", "is a symbolic link"},
  };
  const std::string victim = fresh_path("victim");
  for (const auto &[name, factory] : factory_files()) {
    const bool sized = !factory.empty();
    for (const Kind &k : kinds) {
      if (!sized && k.damage != Damage::kFifo && k.damage != Damage::kSymlink) continue;
      SCOPED_TRACE(name + " " + k.name);
      const std::string dir = fresh_dir("damaged");
      ASSERT_EQ(tool(dir, {"reset"}).status, 0);
      const std::string file = dir + "/" + name;
      write_file(victim, "not the shelf's");
      switch (k.damage) {
        case Damage::kShorter: ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(factory.size() - 1)), 0); break;
        case Damage::kLonger: ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(factory.size() + 1)), 0); break;
        case Damage::kEmpty: ASSERT_EQ(truncate(file.c_str(), 0), 0); break;
        case Damage::kFifo: unlink(file.c_str()); ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); break;
        case Damage::kSymlink: unlink(file.c_str()); ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0); break;
      }
      struct stat before {};
      lstat(file.c_str(), &before);
      const Proc show = tool(dir, {"show"});
      EXPECT_EQ(show.status, 1);
      EXPECT_EQ(show.out, "");
      // The file, what is wrong with it, how to mend it.
      EXPECT_TRUE(show.err.starts_with("shelfsim: the state file " + file + " ")) << show.err;
      EXPECT_NE(show.err.find(k.says), std::string::npos) << show.err;
      EXPECT_TRUE(show.err.ends_with(": the shelf is damaged; 'shelfsim --state " + dir +
                                     " reset' puts a factory shelf in its place\n"))
          << show.err;
      // A program started on it does not find the nodes, and says why.
      const Proc run = console(dir, "10\nq\n");
      EXPECT_EQ(run.status, 1);
      struct stat after {};
      lstat(file.c_str(), &after);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(read_file(victim), "not the shelf's");
      const Proc reset = tool(dir, {"reset"});
      EXPECT_EQ(reset.status, 0) << reset.err;
      EXPECT_EQ(not_whole(dir), "");
      EXPECT_EQ(tool(dir, {"show"}).status, 0);
      EXPECT_EQ(read_file(victim), "not the shelf's");
    }
  }
}

// A state file shrunk under a running program: the node that keeps its
// state there fails with EIO, once told on standard error, while the other
// nodes go on working; nothing is killed.
TEST_F(StateFiles, AFileShrunkUnderARunningProgramMakesItsNodeFailWithEio) {
  struct Case {
    const char *file;
    const char *node;
    std::uint64_t offset;
    std::size_t length;
  };
  const Case cases[] = {
      {"linecards", "/dev/tz58_host_bus_drv", 0x1f418000, 1},
      {"sram", "/dev/tz58_mainbus_drv", 0x1f300000, 1024},
      {"mainregs", "/dev/tz58_mainbus_drv", 0x1f202800, 1},
      {"gpio", "/dev/tz58_gpio_drv", 40, 1},
      {"i2c", "/dev/tz58_i2c_master", 0x014e0000, 2},
      {"flash", "/dev/tz58_flash_drv", 0xbf880000, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string dir = fresh_dir("shrunk");
    const std::string err_file = fresh_path("err");
    const int status = in_child([&] {
      if (!shelfsim::shelf().bind(dir.c_str())) return 10;
      auto access = [&](const char *path, std::uint64_t offset, std::size_t length) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0) return errno;
        std::uint8_t buf[1024];
        int error = 0;
        if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 || read(fd, buf, length) < 0) error = errno;
        close(fd);
        return error;
      };
      if (access(c.node, c.offset, c.length) != 0) return 11;
      if (truncate((dir + "/" + c.file).c_str(), 0) != 0) return 12;
      const int saved = dup(2);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      const int first = access(c.node, c.offset, c.length);
      const int second = access(c.node, c.offset, c.length);
      dup2(saved, 2);
      if (first != EIO || second != EIO) return 13;
      // Another node, whose state is elsewhere, still answers.
      const bool gpio_shrunk = std::string_view(c.file) == "gpio";
      if (access(gpio_shrunk ? "/dev/tz58_i2c_master" : "/dev/tz58_gpio_drv", gpio_shrunk ? 0x014e0000 : 40,
                 gpio_shrunk ? 2 : 1) != 0) {
        return 14;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "10: no shelf, 11: no access before, 12: no truncate, 13: not EIO, "
                            "14: another node failed; 128+: killed";
    EXPECT_EQ(read_file(err_file), "shelfsim: the state file " + dir + "/" + c.file +
                                       " has shrunk under the running program: the shelf is damaged and its "
                                       "accesses fail with EIO; 'shelfsim --state " + dir +
                                       " reset' puts a factory shelf in its place\n");
  }
}

}  // namespace
