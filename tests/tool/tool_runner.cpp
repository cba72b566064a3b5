#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace tool_test {

std::vector<std::string> shelfsim_command() {
  std::vector<std::string> words;
  std::istringstream in(MORVIN_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  words.emplace_back(SHELFSIM_PATH);
  return words;
}

ToolRun shelfsim(const std::vector<std::string> &args, const ToolOptions &options) {
  std::vector<std::string> words = shelfsim_command();
  words.insert(words.end(), args.begin(), args.end());
  return run_host(words, options);
}

ToolRun run_host(std::vector<std::string> words, const ToolOptions &options) {
  ToolRun result;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  if (options.stdout_to.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("SHELFSIM_") || v.starts_with("LD_PRELOAD=") || v.starts_with("QEMU_SET_ENV=") ||
        v.starts_with("NO_COLOR=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("SHELFSIM_STATE=" + testing_support::state_dir());
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  std::size_t fed = 0;
  int outputs[2] = {out_pipe[0], err_pipe[0]};
  while (outputs[0] >= 0 || outputs[1] >= 0) {
    pollfd fds[3] = {{outputs[0], POLLIN, 0}, {outputs[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, 120000) <= 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "did not finish: " << ::testing::PrintToString(words);
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (outputs[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(outputs[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(outputs[i]);
        outputs[i] = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, outputs[0], outputs[1]}) {
    if (fd >= 0) ::close(fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::map<std::string, std::string> state_files() {
  std::map<std::string, std::string> files;
  const std::string &dir = testing_support::state_dir();
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "trace") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(d);
  return files;
}

std::vector<std::string> lines(const std::string &text) { return testing_support::lines(text); }

}  // namespace tool_test
