// shelfsim: runs a program on the simulated shelf, and shows and changes
// the shelf's state. Every argument is checked before the shelf is touched;
// the exit status is 0 for success, 1 for a failure, 2 for a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/faults.h"
#include "core/nodes.h"
#include "core/shelf.h"
#include "core/state_file.h"
#include "device_rows.h"
#include "tool/cli.h"
#include "tool/device_tool.h"
#include "tool/panel.h"
#include "tool/program_start.h"
#include "tool/tool.h"

namespace shelfsim::tool {

namespace {

using cli::Args;

// Printed with fputs through data(), as the usages below are, so each must stay a whole string
// literal with its terminating null.
constexpr std::string_view kOverview =
    "usage: shelfsim [--state DIR] COMMAND [ARGS...]\n"
    "       shelfsim --help | --version | help COMMAND\n"
    "\n"
    "The simulated shelf: runs a program on it, and shows and changes its state.\n"
    "\n"
    "  run [--emulator 'CMD ARGS'] PROGRAM [ARGS...]\n"
    "                      start PROGRAM on the shelf (its device nodes are simulated)\n"
    "  show                the shelf's state at a glance, its front panel first\n"
    "  watch               the front panel, redrawn as the shelf changes, until interrupted\n"
    "  reset               everything back to the factory defaults\n"
    "  trace [clear|off|on] print (or empty) the trace of device accesses; stop or resume it\n"
    "  fault list|clear    the armed faults\n"
    "  fault NODE KIND[=VALUE] [at=N] [KEY=VALUE...]\n"
    "                      arm one more fault ('shelfsim help fault' lists the kinds)\n"
    "  fault power-cut at=N\n"
    "                      the power fails as the N-th access of the shelf (all nodes)\n"
    "                      begins; the program stops with status 86\n"
    "  sleep [real|instant]\n"
    "                      whether the program's sleeps take real time\n"
    "  help [COMMAND]      this text, or a command's\n"
    "  hostbus ...         the line cards in slots 0 to 4\n"
    "  mainbus ...         the SRAM, the byte registers and the reset register\n"
    "  gpio ...            the shelf signals\n"
    "  i2c ...             the temperature sensors and the inventory EEPROMs\n"
    "  flash ...           the boot flash\n"
    "\n"
    "'shelfsim NODE' shows a device; 'shelfsim help NODE' lists its settings.\n"
    "Numbers are decimal or 0x hex; temperatures are degrees Celsius in steps of 0.5.\n"
    "The state lives in DIR, else $SHELFSIM_STATE, else ~/.shelfsim.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

constexpr std::string_view kRunUsage =
    "usage: shelfsim run [--emulator 'CMD ARGS'] PROGRAM [ARGS...]\n"
    "Starts PROGRAM with ARGS on the shelf: the simulator's library is preloaded into it\n"
    "and takes over its calls on the five device nodes. With --emulator (or\n"
    "$SHELFSIM_EMULATOR), PROGRAM is started through that emulator, which passes the\n"
    "library on to the emulated program. Exits with PROGRAM's status, 127 when it cannot\n"
    "be started. When an access of PROGRAM restarts the controller (command 29), PROGRAM\n"
    "ends with it, as on the shelf, and a line on standard error says so.\n";
constexpr std::string_view kShowUsage =
    "usage: shelfsim show\n"
    "The shelf at a glance: the front panel, then every device, the armed faults and\n"
    "the sleeps. On a terminal (with NO_COLOR unset) the LEDs are lit glyphs in colour,\n"
    "elsewhere letters: R red, G green, Y yellow, - off.\n";
constexpr std::string_view kWatchUsage =
    "usage: shelfsim watch\n"
    "The front panel, redrawn in place whenever the shelf changes (looked at four times\n"
    "a second), until interrupted with Ctrl-C. When the output is not a terminal, each\n"
    "new state is printed after the last.\n";
constexpr std::string_view kResetUsage =
    "usage: shelfsim reset\n"
    "Everything back to the factory defaults: the devices, the faults, the access counts,\n"
    "the trace and the settings.\n";
constexpr std::string_view kTraceUsage =
    "usage: shelfsim trace [clear|off|on]\n"
    "Prints the trace of device accesses, one line per event; 'clear' empties it; 'off'\n"
    "stops recording it and 'on' resumes it. It keeps its newest lines: past 4 MiB the\n"
    "oldest are dropped down to 2 MiB, and its first line says how many have gone.\n";
constexpr std::string_view kSleepUsage =
    "usage: shelfsim sleep [real|instant]\n"
    "Whether a program's sleeps take real time or are recorded and return at once\n"
    "(the default); without an argument, which it is now.\n";
constexpr std::string_view kHelpUsage =
    "usage: shelfsim help [COMMAND]\n"
    "The list of commands, or what COMMAND takes.\n";

// A given directory wins over the environment. An empty SHELFSIM_STATE counts as unset, and
// without HOME the state goes under the current directory.
std::string state_dir(const char *given) {
  if (given != nullptr) return given;
  if (const char *env = std::getenv("SHELFSIM_STATE"); env != nullptr && env[0] != '\0') return env;
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.shelfsim";
}

// ---- run --------------------------------------------------------------------
// The preload library: $SHELFSIM_PRELOAD, else beside this program in the
// build tree, else in ../lib of an installation.
std::string preload_path() {
  if (const char *env = std::getenv("SHELFSIM_PRELOAD"); env != nullptr && env[0] != '\0') return env;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    // readlink writes no terminating null, so the length comes from its result.
    dir.assign(exe, static_cast<std::size_t>(n));
    // Drops the program's file name: /opt/bin/shelfsim gives /opt/bin, so the installed library is
    // looked for in /opt/bin/../lib.
    dir = dir.substr(0, dir.rfind('/'));
  }
  for (const std::string &candidate : {dir + "/libshelfsim_preload.so", dir + "/../lib/libshelfsim_preload.so"}) {
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
#ifdef SHELFSIM_PRELOAD_PATH
  return SHELFSIM_PRELOAD_PATH;
#else
  // Neither candidate could be read; the first is named all the same, so the caller gets a path in
  // every case.
  return dir + "/libshelfsim_preload.so";
#endif
}

// ---- run: the program's end ------------------------------------------------
volatile sig_atomic_t g_program = 0;
void pass_on(int signal_number) { kill(static_cast<pid_t>(g_program), signal_number); }

// Waits for the program and ends as it ended. The terminal's interrupt and
// quit reach the program directly, so this process lets them pass; a
// termination or hangup sent to this process is passed on to the program.
// A program that ended because its access restarted the controller (the
// preload library ends it there, as the shelf's processor takes it down) is
// named on standard error with the status it ended with.
int wait_for_program(pid_t child, std::string_view program, const Shelf::Restart &before) {
  g_program = child;
  struct sigaction pass {};
  pass.sa_handler = pass_on;
  sigemptyset(&pass.sa_mask);
  for (const int s : {SIGTERM, SIGHUP}) sigaction(s, &pass, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : {SIGINT, SIGQUIT}) sigaction(s, &ignore, nullptr);
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  // Lines the program left waiting (it was killed, or ended without its
  // exit handlers) are in the trace file once it has ended.
  shelf().trace().flush();
  if (WIFSIGNALED(wstatus)) {
    // Ended by a signal: this process ends by the same one.
    const int s = WTERMSIG(wstatus);
    signal(s, SIG_DFL);
    raise(s);
    return 128 + s;
  }
  const int status = WEXITSTATUS(wstatus);
  const Shelf::Restart after = shelf().last_restart();
  if (after.count != before.count && after.pid == static_cast<std::uint32_t>(child)) {
    std::fprintf(stderr, "shelfsim run: the controller restarted and %.*s ended with it, status %d\n",
                 static_cast<int>(program.size()), program.data(), status);
  }
  return status;
}

int run(Args &args, const std::string &dir) {
  std::string emulator;
#ifdef SHELFSIM_DEFAULT_EMULATOR
  emulator = SHELFSIM_DEFAULT_EMULATOR;
#endif
  if (const char *env = std::getenv("SHELFSIM_EMULATOR"); env != nullptr) emulator = env;
  if (args.take("--emulator")) emulator = std::string(args.word("'CMD ARGS' after --emulator"));
  const std::string_view program = args.word("PROGRAM");
  if (!args.ok()) return args.fail();
  std::vector<std::string> command{std::string(program)};
  for (const std::string_view a : args.rest()) command.emplace_back(a);
  ProgramStart start = program_start(process_environment(), dir, preload_path(), emulator, command);
  std::vector<char *> argv = pointers_to(start.args);
  std::vector<char *> envp = pointers_to(start.env);
  const Shelf::Restart before = shelf().last_restart();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "shelfsim run: cannot start %s: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    // The program does not outlive its run, as if it had been exec'd in
    // place of it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    execvpe(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "shelfsim run: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return wait_for_program(child, program, before);
}

// ---- show, watch ------------------------------------------------------------
int show_command(Args &args) {
  if (!args.end()) return args.fail();
  std::fputs(front_panel(shelf(), panel_style_for(1)).c_str(), stdout);
  std::fputc('\n', stdout);
  for (const ToolRow &row : tool_rows()) {
    row.report(*row.device->model, stdout);
    std::fputc('\n', stdout);
  }
  print_faults(stdout);
  std::printf("Sleeps: %s\n", shelf().real_sleep() ? "take real time" : "recorded, return at once");
  return 0;
}

// A signal handler may portably write only a few kinds of object, and this type is one; volatile
// makes the loop read it anew on each turn.
volatile sig_atomic_t g_stop = 0;
void stop_watching(int) { g_stop = 1; }

// Polls the shelf and prints the panel when its text differs from the last one printed. A signal
// or a failed flush ends the loop, and the status is 0 either way; main_with turns a write error
// into a failure, as the stream's error flag stays set.
int watch_command(Args &args) {
  if (!args.end()) return args.fail();
  const bool terminal = isatty(1) != 0;
  const PanelStyle style = panel_style_for(1);
  struct sigaction action {};
  action.sa_handler = stop_watching;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  // A copy of its own, because each bind below works on the very shelf that dir() belongs to.
  const std::string dir = shelf().dir();
  // The cursor hidden, the screen cleared.
  if (terminal) std::fputs("\x1b[?25l\x1b[H\x1b[2J", stdout);
  std::string last;
  bool failed = false;
  // When bind fails, the last panel is left standing and the next turn tries again.
  while (g_stop == 0 && !failed) {
    // Bound afresh each time, so that a shelf made anew is the one shown.
    if (shelf().bind(dir.c_str())) {
      const std::string panel = front_panel(shelf(), style);
      if (panel != last) {
        last = panel;
        if (terminal) {
          // Drawn over the last panel from the top, each line cleared to
          // its end and the rest of the screen below.
          std::string screen = "\x1b[H";
          for (std::size_t at = 0; at < panel.size();) {
            const std::size_t nl = panel.find('\n', at);
            // Counts on the panel ending in '\n', so that nl + 1 is the start of the next line or
            // the panel's end.
            screen += panel.substr(at, nl - at) + "\x1b[K\n";
            at = nl + 1;
          }
          // No newline follows, so the cursor rests on this line and the screen does not scroll.
          screen += "Ctrl-C to stop\x1b[K\x1b[J";
          std::fputs(screen.c_str(), stdout);
        } else {
          std::fputs((panel + "\n").c_str(), stdout);
        }
        // Flushed at once, since output to a pipe or file would otherwise sit in the buffer while
        // the loop sleeps.
        failed = std::fflush(stdout) != 0;
      }
    }
    // Four looks a second.
    const timespec quarter{0, 250'000'000};
    // A signal cuts this sleep short, so Ctrl-C need not wait out the quarter second.
    nanosleep(&quarter, nullptr);
  }
  // Shows the cursor again, which would otherwise stay hidden in the user's shell, and moves off
  // the "Ctrl-C to stop" line.
  if (terminal) std::fputs("\x1b[?25h\n", stdout);
  return 0;
}

// ---- trace, sleep, reset ------------------------------------------------------
int trace_command(Args &args) {
  const std::size_t what = args.empty() ? 3 : args.choice("command", {"clear", "off", "on"});
  if (!args.end()) return args.fail();
  if (what == 0) {
    shelf().trace().clear();
    return 0;
  }
  if (what == 1 || what == 2) {
    shelf().trace().set_enabled(what == 2);
    return 0;
  }
  if (!shelf().trace().enabled()) {
    std::fprintf(stderr, "shelfsim: the trace is switched off ('shelfsim trace on' resumes it)\n");
  }
  // Lines of programs inside an access, or killed in one, are shown too.
  shelf().trace().flush();
  const int fd = shelf().state().open_file("trace", O_RDONLY | O_NONBLOCK);
  std::FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (f == nullptr) return 0;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (std::fwrite(buf, 1, n, stdout) != n) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? args.failure("cannot read the trace") : 0;
}

int sleep_command(Args &args) {
  const bool set = !args.empty();
  // The choice is read only when a word is there; "real" has index 0.
  const bool real = set && args.choice("MODE", {"real", "instant"}) == 0;
  if (!args.end()) return args.fail();
  if (set) {
    shelf().set_real_sleep(real);
  } else {
    std::printf("sleeps %s\n", shelf().real_sleep() ? "take real time (real)" : "return at once (instant)");
  }
  return 0;
}

int reset_command(Args &args) {
  if (!args.end()) return args.fail();
  shelf().factory_reset();
  return 0;
}

// ---- fault ----------------------------------------------------------------------
std::string faults_path() { return std::string(shelf().dir()) + "/faults"; }

// Lists or clears the faults, or takes the words as one new fault. Listing reads the fault text
// twice over, in effect: here line by line, to tell on stderr which lines are ignored and why, and
// then through print_faults, which shows the faults the shelf holds.
int fault_command(Args &args) {
  const std::string_view what = args.word("list, clear or NODE");
  if (!args.ok()) return args.fail();
  if (what == "list" || what == "clear") {
    if (!args.end()) return args.fail();
    std::array<char, 512> error{};
    if (what == "clear") return shelf().set_faults({}, error) ? 0 : args.failure(error.data());
    // Lines of the file that the shelf ignores are said here.
    std::vector<char> text(64 * 1024);
    // rest and each line are views into text's buffer, cut to the length fault_text returns.
    std::string_view rest(text.data(), shelf().fault_text(text));
    std::size_t number = 0;
    std::size_t armed = 0;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Drops the line and its newline, or all that is left when the last line has none: "a\nb"
      // loses 2 characters, then 1, and the loop ends.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Counted before blank lines and remarks are skipped, so the number matches the line as an
      // editor shows it.
      ++number;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line[first] == '#') continue;
      Fault f;
      if (!Faults::parse(line, f, error)) {
        std::fprintf(stderr, "shelfsim fault: line %zu of %s is ignored: %s\n", number, faults_path().c_str(),
                     error.data());
      } else if (++armed > Faults::kMax) {
        // Only lines that parse count towards the limit, so a malformed line takes no fault's
        // place.
        std::fprintf(stderr, "shelfsim fault: line %zu of %s is ignored: at most %zu faults can be armed\n", number,
                     faults_path().c_str(), Faults::kMax);
      }
    }
    print_faults(stdout);
    return 0;
  }
  std::string line(what);
  // Puts the words back together as a single line with one blank between them, such as "mainbus
  // stuck offset=0x3ff bit=0 level=0", for add_fault to read.
  for (const std::string_view w : args.rest()) line += " " + std::string(w);
  std::array<char, 512> error{};
  if (!shelf().add_fault(line, error)) {
    // A fault the shelf refuses is answered like any other bad argument on the command line,
    // through refuse and fail.
    args.refuse(error.data());
    return args.fail();
  }
  return 0;
}

// Builds the text from the fault kinds' own table, so a kind added there appears here without
// further work. Kinds marked per_access are run together in wrapped lines; the others get one line
// for each node that has them.
std::string fault_usage() {
  std::string text =
      "usage: shelfsim fault list | clear\n"
      "       shelfsim fault NODE KIND[=VALUE] [KEY=VALUE...]\n"
      "       shelfsim fault power-cut at=N\n"
      "Arms one more fault (at most 32 in all). A fault that could never fire is refused.\n"
      "Kinds every node has; without at=N a fault holds for every access of the node, with\n"
      "at=N (from 1) for its N-th access (open) only, counted from when the faults were set:\n"
      "   ";
  auto words_of = [](const FaultKindSpec &k) {
    std::string word(k.name);
    if (!k.value.key.empty()) word += "=" + std::string(k.value.key);
    for (const FaultOption &o : k.options) {
      if (o.key.empty()) continue;
      // A required option with key bit reads " bit=N", an optional one with key at reads "
      // [at=N]".
      word += std::string(" ") + (o.required ? "" : "[") + std::string(o.key) + "=N" + (o.required ? "" : "]");
    }
    return word;
  };
  // The text so far ends in three blanks, so the first word starts after column 3.
  std::size_t column = 3;
  for (const FaultKindSpec &k : fault_kinds()) {
    if (!k.per_access) continue;
    const std::string word = " " + words_of(k);
    // Wraps before a word that would pass column 80: at column 70 a word of 12 would reach 82, so
    // it moves to a new line and leaves column at 15.
    if (column + word.size() > 80) {
      text += "\n   ";
      column = 3;
    }
    text += word;
    column += word.size();
  }
  text += "\nThe devices' own, which hold for every access:\n";
  for (const FaultKindSpec &k : fault_kinds()) {
    if (k.per_access) continue;
    for (const NodeInfo &info : kNodes) {
      // Compares addresses, not names, so two nodes' kinds of the same name are each listed under
      // their own node. This needs fault_kind to return a pointer into the table that fault_kinds
      // gives.
      if (fault_kind(info.node, k.name) == &k) text += "    " + std::string(info.name) + " " + words_of(k) + "\n";
    }
  }
  text +=
      "The shelf's own: power-cut at=N, the power fails as the N-th access (open) of any\n"
      "node begins; the flash keeps what it holds, the rest returns to its power-on state\n"
      "and the program stops with status 86.\n"
      "Example: shelfsim fault mainbus stuck offset=0x3ff bit=0 level=0\n";
  return text;
}

// ---- The commands ---------------------------------------------------------------
// The shelf's own commands, then one per device, named after its node
// (its row in device_rows.cpp).
struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(Args &args);
  const ToolRow *device;
};

// run has no handler here because it also needs the state directory, which a handler is not
// passed. fault has no usage here because fault_usage builds it when asked.
const std::array<Command, 8> kCommands{{
    {"run", kRunUsage, nullptr, nullptr},
    {"show", kShowUsage, show_command, nullptr},
    {"watch", kWatchUsage, watch_command, nullptr},
    {"reset", kResetUsage, reset_command, nullptr},
    {"trace", kTraceUsage, trace_command, nullptr},
    {"fault", {}, fault_command, nullptr},
    {"sleep", kSleepUsage, sleep_command, nullptr},
    {"help", kHelpUsage, nullptr, nullptr},
}};

const Command *find_command(std::string_view name) {
  for (const Command &c : kCommands) {
    if (c.name == name) return &c;
  }
  static std::vector<Command> devices;
  if (devices.empty()) {
    for (const ToolRow &row : tool_rows()) devices.push_back({row.device->name(), {}, nullptr, &row});
  }
  for (const Command &c : devices) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void print_usage(const Command &c) {
  if (c.name == "fault") {
    std::fputs(fault_usage().c_str(), stdout);
  } else if (c.device != nullptr) {
    // The device's own command gives its usage.
    static constexpr std::array<std::string_view, 1> kHelp{"--help"};
    c.device->commands(*c.device->device->model, kHelp, stdout, stderr);
  } else {
    std::fputs(c.usage.data(), stdout);
  }
}

bool is_help(std::string_view w) { return w == "--help" || w == "-h"; }

int dispatch(std::span<const std::string_view> words) {
  Args top("", words, stderr);
  std::string given_dir;
  bool given = false;
  while (top.ok() && !top.empty() && top.peek().starts_with("-")) {
    const std::string_view option = top.word("option");
    if (is_help(option)) {
      if (!top.end()) return top.fail();
      std::fputs(kOverview.data(), stdout);
      return 0;
    }
    if (option == "--version") {
      if (!top.end()) return top.fail();
      std::printf("shelfsim (morvin) %s\n", MORVIN_VERSION);
      return 0;
    }
    if (option == "--state") {
      given_dir = top.word("DIR after --state");
      given = true;
    } else if (option.starts_with("--state=")) {
      given_dir = option.substr(8);
      given = true;
    } else {
      top.refuse("unknown option " + cli::quoted(option));
    }
  }
  if (!top.ok()) return top.fail();
  if (top.empty()) {
    std::fputs(kOverview.data(), stderr);
    return 2;
  }
  const std::string_view name = top.word("COMMAND");
  const Command *command = find_command(name);
  if (command == nullptr) {
    top.refuse("unknown command " + cli::quoted(name));
    return top.fail();
  }
  Args args(std::string(name), top.rest(), stderr);
  // Help anywhere among the words; a program's own words are its own.
  for (const std::string_view w : args.rest()) {
    if (command->name == "run" && !w.starts_with("-")) break;
    if (is_help(w)) {
      print_usage(*command);
      return 0;
    }
  }
  if (command->name == "help") {
    if (args.empty()) {
      std::fputs(kOverview.data(), stdout);
      return 0;
    }
    const std::string_view about = args.word("COMMAND");
    const Command *c = find_command(about);
    if (c == nullptr) args.refuse("unknown command " + cli::quoted(about));
    if (!args.end()) return args.fail();
    print_usage(*c);
    return 0;
  }
  if (given && given_dir.empty()) {
    std::fprintf(stderr, "shelfsim: --state needs the name of a directory; an empty one is refused\n");
    return 2;
  }
  const std::string dir = state_dir(given ? given_dir.c_str() : nullptr);
  // The shelf is made (or found damaged) here, before any program starts on
  // it; `reset` mends a damaged one.
  if (!shelf().bind(dir.c_str(), command->name == "reset")) {
    std::fprintf(stderr, "%s\n", shelf().error());
    return 1;
  }
  if (command->name == "run") return run(args, dir);
  int status = 1;
  // A state file shrunk under the command is reported, not a crash.
  shelfsim::guarded([&] {
    status = command->device != nullptr
                 ? command->device->commands(*command->device->device->model, args.rest(), stdout, stderr)
                 : command->run(args);
  });
  return status;
}

}  // namespace

void print_faults(std::FILE *out) {
  const auto faults = shelf().faults().all();
  if (faults.empty()) {
    std::fprintf(out, "Faults: none armed\n");
    return;
  }
  std::fprintf(out, "Faults:\n");
  for (const Fault &f : faults) {
    char text[256];
    format_fault(f, text);
    // A fault for one access that has been made stays listed until the
    // faults are set again (which starts the counts afresh), marked spent.
    std::fprintf(out, "  %s%s\n", text, shelf().fault_spent(f) ? "  (spent)" : "");
  }
}

int main_with(std::span<const std::string_view> words) {
  // main_with can run more than once in a process, as in the tests, and an error left on stdout by
  // an earlier call would otherwise fail this one.
  std::clearerr(stdout);
  errno = 0;
  const int status = dispatch(words);
  // A failed write of the output (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    // The stream's error flag can be set by an earlier write while errno is 0, and EIO then gives
    // the message a reason.
    const int e = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "shelfsim: write error on standard output: %s\n", std::strerror(e));
    // Replaces whatever status the command gave, a usage error's 2 included.
    return 1;
  }
  return status;
}

}  // namespace shelfsim::tool

#ifndef SHELFSIM_TOOL_NO_MAIN
int main(int argc, char **argv) {
  // Leaves out the program's name. The views point into argv, which lasts as long as the program.
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  return shelfsim::tool::main_with(words);
}
#endif
