/*
 * Gives a test process one temporary shelf directory, resets the shelf before each test, runs
 * programs on it and turns the trace into data a test can compare. The directory is made and bound
 * on first use, and a global test environment removes it after the last test. run gets its command
 * line and environment from launch and passes them to run_command, which spawns the process and
 * moves its input and output through pipes. The helpers towards the end build the expected side:
 * trace lines, fault texts and error messages.
 */
#include "shelf_test.h"

#include "card_run.h"
#include "program_start.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

extern char **environ;

namespace testing_support {

namespace {

// Called by nftw for each entry. A result other than 0 stops the walk, so the first entry that
// cannot be removed leaves the rest in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// Holds the directory's name for the whole process. An empty name means that no test has needed a
// directory yet, and then there is nothing to remove.
class StateDirectory : public ::testing::Environment {
 public:
  void TearDown() override {
    // FTW_DEPTH visits a directory after its contents, since remove only takes empty directories.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!dir().empty()) nftw(dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  // The string is created at the first call, so it can be used whatever the order in which static
  // objects are initialised.
  static std::string &dir() {
    static std::string d;
    return d;
  }
};

// The initialiser runs before the tests start, so a test program gets the cleanup by linking this
// code. GoogleTest takes ownership of the environment and deletes it.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new StateDirectory);
  return true;
}();

}  // namespace

const std::string &state_dir() {
  std::string &dir = StateDirectory::dir();
  if (dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X in place, so
    // afterwards the string is the real name, for example /tmp/shelf-a1B2c3.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/shelf-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a state directory: " << std::strerror(errno);
    }
    dir = pattern;
    if (!shelfsim::shelf().bind(dir.c_str())) ADD_FAILURE() << "cannot bind the shelf to " << dir;
  }
  return dir;
}

void ShelfTest::SetUp() {
  (void)state_dir();
  // The reset needs a bound shelf, which the call above sees to in the first test. Later tests
  // share the directory, and this reset is what separates them.
  shelf().factory_reset();
}

void ShelfTest::arm(std::initializer_list<std::string_view> faults) {
  std::array<char, 160> error{};
  // A failed ASSERT returns from arm only. The test is marked as failed but goes on, without the
  // faults it asked for.
  ASSERT_TRUE(shelf().set_faults({faults.begin(), faults.size()}, error)) << error.data();
}

void ShelfTest::arm(const std::vector<std::string> &faults) {
  // The views point into the strings of faults, which outlive the call.
  std::vector<std::string_view> views(faults.begin(), faults.end());
  std::array<char, 160> error{};
  ASSERT_TRUE(shelf().set_faults(views, error)) << error.data();
}

std::vector<std::string> ShelfTest::trace() {
  // The lines of this process's accesses wait in the shared lines until it
  // waits or leaves the shelf; the trace is read as the tool reads it.
  shelf().trace().flush();
  // If the file cannot be opened the loop reads nothing and the trace comes back empty.
  std::ifstream in(state_dir() + "/trace");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Accesses name the node in their second word ("open flash O_WRONLY"), device events in their
// first ("flash erase start=0x0 count=1"), so both places are compared.
std::vector<std::string> ShelfTest::trace_of(std::string_view node) {
  std::vector<std::string> out;
  for (const std::string &line : trace()) {
    const auto first_end = line.find(' ');
    const std::string_view first = std::string_view(line).substr(0, first_end);
    std::string_view second;
    if (first_end != std::string::npos) {
      second = std::string_view(line).substr(first_end + 1);
      second = second.substr(0, second.find(' '));
    }
    // The last case takes a first word made of the node, a colon and more. The size is tested
    // before the character after the node is read, and the colon keeps a node whose name merely
    // begins the same from matching.
    if (first == node || second == node || (first.size() > node.size() && first.substr(0, node.size()) == node &&
                                            first[node.size()] == ':')) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> ShelfTest::trace_starting(std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string &line : trace()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

const std::vector<Program> &programs() {
  // The order matters: main_program and early_program pick their entry by index.
  static const std::vector<Program> all{{"morvin_test", MORVIN_TEST_PATH, false},
                                        {"morvin_test_early", MORVIN_TEST_EARLY_PATH, true}};
  return all;
}
const Program &main_program() { return programs()[0]; }
const Program &early_program() { return programs()[1]; }

std::vector<std::string> shelf_environment(std::initializer_list<std::string_view> dropped) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // The old values go because a second entry with the same name would leave it open which one
    // the program sees. The "=" belongs to the prefix: "TMPDIR=" leaves a variable such as TMPDIR2
    // alone, and entries of dropped should carry it too.
    bool drop = v.starts_with("SHELFSIM_STATE=") || v.starts_with("TMPDIR=");
    for (std::string_view prefix : dropped) drop = drop || v.starts_with(prefix);
    if (!drop) env.emplace_back(v);
  }
  env.push_back("SHELFSIM_STATE=" + state_dir());
  // The programs' temporary files (the update tool's lock) are the test's
  // own, as its shelf is.
  env.push_back("TMPDIR=" + state_dir());
  return env;
}

Launch launch(const Program &program) {
  Launch out;
  std::vector<std::string> command;
  // The wrapper is for runs on the host only; with an emulator configured the variable is ignored.
  if (std::string_view(MORVIN_EMULATOR).empty()) {
    if (const char *w = std::getenv("MORVIN_TEST_WRAPPER"); w != nullptr) command = shelfsim::split_words(w);
  }
  command.push_back(program.path);
  shelfsim::ProgramStart start = shelfsim::program_start(shelf_environment({"LD_PRELOAD=", "QEMU_SET_ENV="}),
                                                         state_dir(), SHELFSIM_PRELOAD_PATH, MORVIN_EMULATOR, command);
  out.args = std::move(start.args);
  out.env = std::move(start.env);
  // The pointers are taken after the strings have reached their final vectors. Moving a Launch
  // keeps them valid, but in a copy argv and envp still point into the strings of the original.
  out.argv = pointers_to(out.args);
  out.envp = pointers_to(out.env);
  return out;
}

Run with_streams(const std::function<int(std::FILE *out, std::FILE *err)> &f) {
  char *out_text = nullptr;
  char *err_text = nullptr;
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  std::FILE *out = open_memstream(&out_text, &out_size);
  std::FILE *err = open_memstream(&err_text, &err_size);
  Run r;
  r.status = f(out, err);
  // The text pointers and sizes are only settled by a flush or a close, so both streams are closed
  // before they are read. f must therefore leave them open. The buffers come from malloc and are
  // freed here.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(out_text, out_size);
  r.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  return r;
}

Run run_command(const Command &command) {
  Run result;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec leaves the child just the copies made by dup2 below. If it inherited the write
  // end of its own input pipe, it would never see the end of its input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  // With a file as standard output nothing in the child holds the output pipe, so the loop below
  // reads its end at once and result.out stays empty.
  if (command.stdout_to.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, command.stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> args = command.args;
  std::vector<std::string> env = command.env;
  const std::vector<char *> argv = pointers_to(args);
  const std::vector<char *> envp = pointers_to(env);
  pid_t pid = -1;
  // A wrapper or a program of this machine may be named without its directory.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here too: while this process held a write end, reading the
  // outputs would never come to an end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself and does not report it through errno. The result
  // keeps its status of -1.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // Feed the input and drain both outputs together, so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  // A blocking write could wait for a child that is itself waiting for its output to be read. With
  // SIGPIPE ignored, a child that stops reading shows up as a failed write instead of ending the
  // test process.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  const std::string_view input = command.input;
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  // The child finds the end of input at its first read. From here on -1 marks a descriptor that is
  // already closed.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // One deadline covers the whole run, so a child that keeps printing does not extend its time.
  const auto deadline = std::chrono::steady_clock::now() + command.limit;
  int open_outputs = 2;
  // The loop ends when both outputs have reached their end, not when the process exits.
  while (open_outputs > 0) {
    // Built anew on each pass, with revents cleared. poll skips entries whose descriptor is -1, so
    // a closed output needs no special case.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // After an interrupted poll the cleared revents make the rest of the pass do nothing, and the
    // next pass works out the remaining time again.
    if (poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive with data still in the pipe. Reading goes on until read returns 0, so
      // the last output is not lost.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // A write may take only part of the input. Of 100000 bytes a pipe may accept 65536 now, and
      // the remaining 34464 follow in later passes, counted by fed.
      const ssize_t n = ::write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A failed write means the rest of the input is dropped, which is no error of the run: a
      // program may quit before it has read everything.
      if (n < 0 || fed == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Closed before the wait, because a child that is still reading its input needs to see the end
  // of it to finish.
  if (in_fd >= 0) ::close(in_fd);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

Run run(const Program &program, std::string_view input, std::chrono::seconds limit) {
  // With a card socket configured the program runs there, and its result is returned without the
  // checks below.
  if (const char *card = card_socket()) return run_on_card(card, program, input, limit);
  Launch launched = launch(program);
  Command command;
  command.args = std::move(launched.args);
  command.env = std::move(launched.env);
  command.input = input;
  command.limit = limit;
  Run result = run_command(command);
  // Under an emulator a program that cannot be started still spawns: it
  // shows as status 127 with no output.
  if (result.status == 127 && result.out.empty()) {
    ADD_FAILURE() << "could not start " << command.args.front() << ": " << result.err;
  }
  // The failure is recorded but the result is still returned, so the caller can go on comparing
  // output.
  if (result.status == kMemoryCheckerStatus) {
    ADD_FAILURE() << "memory errors reported for " << program.name << ":\n" << result.err;
  }
  return result;
}

// A line end closes a line and does not open another: "a\n" gives one line, "a\n\nb" gives "a", ""
// and "b". A last line without its line end is kept.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

std::string help_list() {
  // Each entry carries its own number and line end, so a change in the order means renumbering the
  // texts.
  static constexpr const char *kHelp[] = {
      "00:SRAM check\n", "01:Get Lt card Type\n", "02:Get Lt card version\n",
      "03:Lt card Utopia functions\n", "04:Lt card system LED functions\n",
      "05:Lt card xDSL LED functions\n", "06:Nt card temperature functions\n",
      "07:Lt card temperature functions\n", "08:Nt card information functions\n",
      "09:Lt card information functions\n", "10:Get Nt card version\n",
      "11:Get back-plane version\n", "12:Get Lt card x equipment\n", "13:Get house keeping\n",
      "14:Get fibre status\n", "15:Get ACO button\n", "16:Nt card alarm LED functions\n",
      "17:Nt card system LED functions\n", "18:Get FAN error signal\n",
      "19:Lt card x host bus enable or disable\n", "20:Lt card x software reset\n",
      "21:Set alarm\n", "22:Nt card all bus enable or disable\n", "23:Ethernet Controller reset\n",
      "24:FAN turn on or turn off\n", "25:GiGa PHY reset\n", "26:Flash Read\n", "27:Flash Write\n",
      "28:Flash Erase\n", "29:MIPS Reset\n", "30:Test\n"};
  std::string out = "Morvin test command:\nh :help\nq :quit\n";
  for (const char *line : kHelp) out += line;
  return out;
}

// session({kInvalidCommand}) is the banner, the prompt with "\n", the error text, and the prompt
// with "\n" again. An empty output stands for a word that printed nothing.
std::string session(std::initializer_list<std::string_view> outputs, bool quit) {
  std::string out(kBanner);
  for (std::string_view o : outputs) {
    out += kPrompt;
    out += "\n";
    out += o;
  }
  out += kPrompt;
  if (quit) out += "\n";
  return out;
}

// ---- Node accesses in the trace ----------------------------------------------

namespace {

// Counts from 0 and returns an empty view when the line has fewer words, so callers can ask for a
// word without checking first.
std::string_view word_at(std::string_view line, std::size_t index) {
  for (std::size_t i = 0;; ++i) {
    const auto end = line.find(' ');
    if (i == index) return line.substr(0, end);
    if (end == std::string_view::npos) return {};
    line.remove_prefix(end + 1);
  }
}

// The first words of a line, without what the call returned.
std::string leading_words(std::string_view line, std::size_t count) {
  // Three words of "lseek flash 0xbf800000 -> 0xbf800000" leave "lseek flash 0xbf800000". A
  // shorter line gives the words it has, with no trailing blank.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view w = word_at(line, i);
    if (w.empty()) break;
    if (i > 0) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Walks the trace once; an open line starts an access, and what follows is added to the latest
// one, whichever node it names. The result is therefore right only for accesses that do not
// overlap.
std::vector<NodeAccess> node_accesses(const std::vector<std::string> &trace) {
  std::vector<NodeAccess> out;
  for (const std::string &line : trace) {
    const std::string_view verb = word_at(line, 0);
    if (verb == "open") {
      NodeAccess a;
      a.node = word_at(line, 1);
      // The trace adds " -> " and a result to an open line only when the open failed.
      a.opened = line.find(" -> ") == std::string::npos;
      // A first guess from the mode, for an access that never gets to its transfer. A read or
      // write line replaces it, which O_RDWR nodes depend on.
      a.writes = word_at(line, 2) == "O_WRONLY";
      a.shape.push_back(leading_words(line, 3));
      out.push_back(a);
    }
    // Lines before the first open belong to no access and are dropped.
    if (out.empty()) continue;
    NodeAccess &a = out.back();
    if (verb != "open") {
      if (verb == "lseek") {
        a.shape.push_back(leading_words(line, 3));
      } else if (verb == "read" || verb == "write") {
        a.writes = verb == "write";
        // Four words keep the verb, node, offset and length: "write flash @0xbf800000 1". Bytes
        // and results vary between runs that have the same shape.
        a.shape.push_back(leading_words(line, 4));
      } else if (verb == "close") {
        a.closed = true;
        a.shape.push_back(leading_words(line, 2));
      } else if (verb == "sleep") {
        a.shape.push_back(line);
      } else if (line == "reset controller") {
        a.resets = true;
        a.shape.push_back(line);
      }
    }
    // Device events reach lines but not shape, since no branch above takes them.
    a.lines.push_back(line);
  }
  return out;
}

std::string unclosed_access(const std::vector<NodeAccess> &accesses) {
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    const NodeAccess &a = accesses[i];
    // A failed open leaves nothing to close. Only the first offender is reported, numbered from 1
    // as fault_line numbers its accesses.
    if (a.opened && !a.closed && !a.resets) {
      return "access " + std::to_string(i + 1) + " of " + a.node + " was never closed: " + a.lines.front();
    }
  }
  return {};
}

// ---- Faults armed at one access ------------------------------------------------

std::string fault_line(std::string_view node, StepFault fault, bool write, int access) {
  std::string kind;
  // Only the transfer faults depend on write. A short write at the third flash access gives "flash
  // short-write=0 at=3", where 0 is the number of units moved.
  switch (fault) {
    case StepFault::kMissing: kind = "missing"; break;
    case StepFault::kFailOpen: kind = "fail-open"; break;
    case StepFault::kFailSeek: kind = "fail-seek"; break;
    case StepFault::kFailTransfer: kind = write ? "fail-write" : "fail-read"; break;
    case StepFault::kFailClose: kind = "fail-close"; break;
    case StepFault::kShortTransfer: kind = write ? "short-write=0" : "short-read=0"; break;
  }
  return std::string(node) + " " + kind + " at=" + std::to_string(access);
}

bool fault_detected(std::string_view node, StepFault fault, bool write) {
  switch (fault) {
    case StepFault::kShortTransfer: return false;
    // A failing close after a write goes unnoticed on these two nodes as well.
    case StepFault::kFailClose: return !write && (node == "hostbus" || node == "i2c");
    default: return true;
  }
}

LayerReport layer_report(std::string_view node, StepFault fault, bool write) {
  LayerReport r;
  if (node == "hostbus") {
    // The texts follow perror: a prefix, a colon and the system's message. A missing node reports
    // ENOENT, the other failing steps EIO.
    const std::string io = std::strerror(EIO);
    switch (fault) {
      case StepFault::kMissing: r.err = std::string("open: ") + std::strerror(ENOENT) + "\n"; break;
      case StepFault::kFailOpen: r.err = "open: " + io + "\n"; break;
      case StepFault::kFailSeek: r.err = "lseek: " + io + "\n"; break;
      case StepFault::kFailTransfer: r.err = (write ? "write: " : "read: ") + io + "\n"; break;
      default: break;
    }
  } else if (node == "flash") {
    switch (fault) {
      case StepFault::kMissing:
      case StepFault::kFailOpen: r.out = "open error\n"; break;
      // ffffffff is the failed seek's -1 printed as 32-bit hexadecimal.
      case StepFault::kFailSeek: r.out = "lseek error address : ffffffff\n"; break;
      // "form" is part of the expected text, so the spelling has to stay.
      case StepFault::kFailTransfer: r.out = write ? "Write to Flash error:-1\n" : "Read form Flash error\n"; break;
      default: break;
    }
  }
  return r;
}

std::string hex(std::uint32_t value) {
  char text[16];
  // No leading zeros are written, so 0 becomes "0x0". The longest result has ten characters.
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

namespace {
std::string byte_text(std::uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(b));
  return text;
}
}  // namespace

Lines hostbus_read_trace(std::uint32_t address, std::uint8_t byte) {
  // A successful seek returns the address it was given, hence the same number twice. A read shows
  // its count before the bytes, a write the bytes before its count.
  return {"open hostbus O_RDWR", "lseek hostbus " + hex(address) + " -> " + hex(address),
          "read hostbus @" + hex(address) + " 1 -> 1 [" + byte_text(byte) + "]", "close hostbus"};
}

Lines hostbus_write_trace(std::uint32_t address, std::uint8_t byte) {
  return {"open hostbus O_RDWR", "lseek hostbus " + hex(address) + " -> " + hex(address),
          "write hostbus @" + hex(address) + " 1 [" + byte_text(byte) + "] -> 1", "close hostbus"};
}

// Lines is only another name for a standard vector, so argument-dependent lookup does not find
// this operator; callers outside the namespace need a using directive or declaration. Taking a by
// value lets a chain of additions reuse one vector.
Lines operator+(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  // At three characters a byte, the buffer has room for 85 bytes with the terminator.
  char text[256];
  shelfsim::format_bytes(bytes, text);
  return text;
}

}  // namespace testing_support
