// Helpers of the simulator's own tests: fresh state directories, the tool and
// programs run as processes (through the emulator on a cross build), files
// read back, work done in a child process.
#ifndef TESTS_SHELFSIM_HELPERS_H
#define TESTS_SHELFSIM_HELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shelf_test.h"

extern char **environ;

namespace shelfsim_tests {

// A path under the test's own state directory that does not exist yet.
inline std::string fresh_path(const std::string &tag) {
  static int n = 0;
  return testing_support::state_dir() + "/" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// A new, empty directory of mode 0700.
inline std::string fresh_dir(const std::string &tag) {
  const std::string d = fresh_path(tag);
  EXPECT_EQ(mkdir(d.c_str(), 0700), 0) << d << ": " << std::strerror(errno);
  return d;
}

inline bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The contents of a directory's regular files, by name.
inline std::map<std::string, std::string> contents_of(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const std::string &n : names_in(dir)) {
    struct stat st {};
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[n] = read_file(dir + "/" + n);
  }
  return out;
}

// Runs f in a child process; returns its exit status, or 128 + the signal
// that ended it.
inline int in_child(const std::function<int()> &f) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Proc {
  std::string out;
  std::string err;
  int status = -1;
};

inline std::vector<std::string> emulator_words() { return shelfsim::split_words(SHELFSIM_TEST_EMULATOR); }

// Runs argv with the given input on standard input, extra variables in the
// environment, and the standard descriptors in `closed` closed.
inline Proc spawn(const std::vector<std::string> &argv, const std::string &input = {},
                  const std::vector<std::string> &env = {}, const std::vector<int> &closed = {}) {
  const std::string base = fresh_path("proc");
  write_file(base + ".in", input);
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("SHELFSIM_STATE=") || v.starts_with("LD_PRELOAD=") || v.starts_with("QEMU_SET_ENV=")) continue;
    environment.emplace_back(v);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open((base + ".in").c_str(), O_RDONLY);
    const int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (int fd : closed) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Proc p;
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p.out = read_file(base + ".out");
  p.err = read_file(base + ".err");
  for (const char *s : {".in", ".out", ".err"}) unlink((base + s).c_str());
  return p;
}

// shelfsim --state dir args...
inline Proc tool(const std::string &dir, const std::vector<std::string> &args, const std::string &input = {},
                 const std::vector<std::string> &env = {}, const std::vector<int> &closed = {}) {
  std::vector<std::string> argv = emulator_words();
  argv.push_back(SHELFSIM_TOOL_PATH);
  argv.push_back("--state");
  argv.push_back(dir);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, input, env, closed);
}

// morvin_test on the shelf in dir, started by `shelfsim run`.
inline Proc console(const std::string &dir, const std::string &input, const std::vector<int> &closed = {}) {
  return tool(dir, {"run", testing_support::main_program().path}, input, {}, closed);
}

inline std::vector<std::string> lines_of(const std::string &text) { return testing_support::lines(text); }

}  // namespace shelfsim_tests

#endif
