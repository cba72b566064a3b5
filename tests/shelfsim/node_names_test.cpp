// Every way a program can name a node reaches the simulated node or is
// refused with a trace line, and nothing is ever made under /dev; copies of a
// node's descriptor are refused; fstat says character device; every call
// given no name fails as without the simulator; an open that finds no
// descriptor left is traced.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shelfsim_helpers.h"

namespace {

using testing_support::Lines;

constexpr const char *kNodePaths[] = {"/dev/tz58_host_bus_drv", "/dev/tz58_mainbus_drv", "/dev/tz58_gpio_drv",
                                      "/dev/tz58_i2c_master", "/dev/tz58_flash_drv"};
constexpr const char *kNodeNames[] = {"hostbus", "mainbus", "gpio", "i2c", "flash"};

// Nothing of the shelf's may exist under /dev on the machine running the
// tests; one that a run made anyway is removed after the failure is told.
void expect_nothing_made_under_dev() {
  for (const char *path : kNodePaths) {
    struct stat st {};
    if (lstat(path, &st) == 0) {
      ADD_FAILURE() << path << " was made on this machine";
      if (S_ISREG(st.st_mode)) unlink(path);
    }
  }
}

class NodeNames : public testing_support::ShelfTest {
 protected:
  void TearDown() override {
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    expect_nothing_made_under_dev();
  }
  void enter(const char *dir) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    if (cwd_.empty()) cwd_ = here;
    ASSERT_EQ(chdir(dir), 0);
  }
  std::string cwd_;
};

// A way of opening a node: what it does with the node's last name part.
struct Way {
  const char *name;
  std::function<int(const std::string &last, int flags)> open;
  int mode;  // the access mode the driver sees
};

TEST_F(NodeNames, EveryNameOfANodeReachesIt) {
  const std::string linked = shelfsim_tests::fresh_dir("links") + "/dev-link";
  ASSERT_EQ(symlink("/dev", linked.c_str()), 0);
  const int dev = open("/dev", O_RDONLY | O_DIRECTORY);
  // The root as /dev/.., which an emulator with a root of its own for the
  // target's libraries takes as the machine's root too.
  const int root = open("/dev/..", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dev, 0);
  ASSERT_GE(root, 0);
  enter("/dev");
  const std::vector<Way> ways{
      {"/dev//NAME", [](const std::string &n, int f) { return open(("/dev//" + n).c_str(), f, 0644); }, -1},
      {"//dev/NAME", [](const std::string &n, int f) { return open(("//dev/" + n).c_str(), f, 0644); }, -1},
      {"/dev/./NAME", [](const std::string &n, int f) { return open(("/dev/./" + n).c_str(), f, 0644); }, -1},
      {"/dev/../dev/NAME", [](const std::string &n, int f) { return open(("/dev/../dev/" + n).c_str(), f, 0644); }, -1},
      {"a link to /dev", [&](const std::string &n, int f) { return open((linked + "/" + n).c_str(), f, 0644); }, -1},
      {"NAME from /dev", [](const std::string &n, int f) { return open(n.c_str(), f, 0644); }, -1},
      {"./NAME from /dev", [](const std::string &n, int f) { return open(("./" + n).c_str(), f, 0644); }, -1},
      {"../dev/NAME from /dev", [](const std::string &n, int f) { return open(("../dev/" + n).c_str(), f, 0644); }, -1},
      {"openat(AT_FDCWD, NAME)", [](const std::string &n, int f) { return openat(AT_FDCWD, n.c_str(), f, 0644); }, -1},
      {"openat(/dev, NAME)", [&](const std::string &n, int f) { return openat(dev, n.c_str(), f, 0644); }, -1},
      {"openat(/, dev/NAME)", [&](const std::string &n, int f) { return openat(root, ("dev/" + n).c_str(), f, 0644); }, -1},
      {"openat(/, /dev//NAME)", [&](const std::string &n, int f) { return openat(root, ("/dev//" + n).c_str(), f, 0644); }, -1},
      {"creat(/dev/NAME)", [](const std::string &n, int) { return creat(("/dev/" + n).c_str(), 0644); }, O_WRONLY},
      {"creat(NAME) from /dev", [](const std::string &n, int) { return creat(n.c_str(), 0644); }, O_WRONLY},
  };
  const int flag_sets[] = {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC};
  for (std::size_t i = 0; i < std::size(kNodePaths); ++i) {
    const std::string last = std::string(kNodePaths[i]).substr(5);
    for (const Way &way : ways) {
      for (const int flags : flag_sets) {
        SCOPED_TRACE(std::string(kNodeNames[i]) + " by " + way.name + " flags " + std::to_string(flags));
        clear_trace();
        const int fd = way.open(last, flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "fstat of a node says character device";
        EXPECT_EQ(close(fd), 0);
        const int mode = way.mode >= 0 ? way.mode : flags & O_ACCMODE;
        const char *mode_name = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR";
        EXPECT_EQ(trace(), (Lines{std::string("open ") + kNodeNames[i] + " " + mode_name,
                                  std::string("close ") + kNodeNames[i]}));
        expect_nothing_made_under_dev();
      }
    }
  }
  close(dev);
  close(root);
}

// What a real node refuses, and what the simulated drivers do not offer, is
// refused with a trace line, by any name.
TEST_F(NodeNames, RefusedWithATraceLine) {
  struct Case {
    const char *what;
    std::function<bool()> call;  // true when the call failed as it should
    const char *line;
  };
  const Case cases[] = {
      {"O_CREAT|O_EXCL", [] { return open("/dev//tz58_gpio_drv", O_RDWR | O_CREAT | O_EXCL, 0644) < 0 && errno == EEXIST; },
       "refused open with O_CREAT|O_EXCL gpio"},
      {"O_DIRECTORY", [] { return open("/dev/tz58_gpio_drv", O_RDONLY | O_DIRECTORY) < 0 && errno == ENOTDIR; },
       "refused open with O_DIRECTORY gpio"},
      {"fopen", [] { return std::fopen("/dev/../dev/tz58_i2c_master", "r") == nullptr; }, "refused fopen i2c"},
      {"freopen", [] {
         std::FILE *f = std::fopen("/dev/null", "r");
         const bool refused = std::freopen("/dev//tz58_flash_drv", "r", f) == nullptr;
         std::fclose(f);
         return refused;
       },
       "refused freopen flash"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_trace();
    EXPECT_TRUE(c.call());
    EXPECT_EQ(trace(), Lines{c.line});
  }
}

// Copies of a node's descriptor, and copies made over one, are refused with
// a trace line: the simulated drivers keep one descriptor per open file.
// The node's own descriptor goes on working.
TEST_F(NodeNames, CopiesOfANodesDescriptorAreRefused) {
  const int other = open("/dev/null", O_RDONLY);
  struct Case {
    const char *what;
    std::function<int(int fd)> copy;
    const char *line;
  };
  const Case cases[] = {
      {"dup", [](int fd) { return dup(fd); }, "refused dup gpio"},
      {"dup2", [](int fd) { return dup2(fd, 100); }, "refused dup2 gpio"},
      {"dup2 over", [&](int fd) { return dup2(other, fd); }, "refused dup2 over gpio"},
      {"dup3", [](int fd) { return dup3(fd, 101, O_CLOEXEC); }, "refused dup3 gpio"},
      {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 10); }, "refused fcntl F_DUPFD gpio"},
      {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }, "refused fcntl F_DUPFD gpio"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = open("/dev/tz58_gpio_drv", O_WRONLY);
    ASSERT_GE(fd, 0);
    clear_trace();
    errno = 0;
    EXPECT_EQ(c.copy(fd), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(lseek(fd, 0x3a, SEEK_SET), 0x3a);
    const std::uint8_t one = 1;
    EXPECT_EQ(write(fd, &one, 1), 1);
    EXPECT_EQ(close(fd), 0);
    const Lines lines = trace();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
    EXPECT_EQ(lines.back(), "close gpio");
  }
  // The descriptor flags of a node's descriptor are the placeholder's.
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
  close(other);
}

// Every call that takes a name fails with EFAULT when it is given none, as
// it does without the simulator, whatever the optimisation the library was
// built with: the C library declares these names never null, which lets a
// compiler drop the check that keeps the library from reading one.
extern "C" int __open_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);

TEST_F(NodeNames, EveryCallGivenNoNameFailsWithEfault) {
  // Through pointers, which do not carry the header's promise that the name
  // is never null.
  static const char *volatile none = nullptr;
  using Open = int (*)(const char *, int, ...);
  using Openat = int (*)(int, const char *, int, ...);
  using Creat = int (*)(const char *, mode_t);
  using Fopen = FILE *(*)(const char *, const char *);
  static volatile Open open_any = ::open;
  static volatile Open open64_any = ::open64;
  static volatile Openat openat_any = ::openat;
  static volatile Openat openat64_any = ::openat64;
  static volatile Creat creat_any = ::creat;
  static volatile Creat creat64_any = ::creat64;
  static volatile Fopen fopen_any = ::fopen;
  static volatile Fopen fopen64_any = ::fopen64;
  static int (*volatile open_2)(const char *, int) = __open_2;
  static int (*volatile openat_2)(int, const char *, int) = __openat_2;
  struct Case {
    const char *call;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"open", [] { return open_any(none, O_RDONLY) == -1; }},
      {"open64", [] { return open64_any(none, O_RDONLY) == -1; }},
      {"__open_2", [] { return open_2(none, O_RDONLY) == -1; }},
      {"openat AT_FDCWD", [] { return openat_any(AT_FDCWD, none, O_RDONLY) == -1; }},
      {"openat 0", [] { return openat_any(0, none, O_RDONLY) == -1; }},
      {"openat64", [] { return openat64_any(AT_FDCWD, none, O_RDONLY) == -1; }},
      {"__openat_2", [] { return openat_2(AT_FDCWD, none, O_RDONLY) == -1; }},
      {"creat", [] { return creat_any(none, 0600) == -1; }},
      {"creat64", [] { return creat64_any(none, 0600) == -1; }},
      {"fopen", [] { return fopen_any(none, "r") == nullptr; }},
      {"fopen64", [] { return fopen64_any(none, "r") == nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's own fopen reads the name before the simulator sees it.
    if (std::string_view(c.call).starts_with("fopen")) continue;
#endif
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, EFAULT);
  }
  EXPECT_TRUE(trace().empty());
}

// An open of a node that finds no descriptor left fails as open does, and
// the trace says so.
TEST_F(NodeNames, AnOpenWithoutADescriptorLeftIsTraced) {
  const std::string report = shelfsim_tests::fresh_path("report");
  const int status = shelfsim_tests::in_child([] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    errno = 0;
    if (open("/dev/tz58_gpio_drv", O_RDONLY) != -1 || errno != EMFILE) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(trace(), Lines{"open gpio O_RDONLY -> -1 EMFILE"});
}

}  // namespace
