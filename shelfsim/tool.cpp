// shelfsim: runs a program on the simulated shelf, and shows and changes
// the shelf's state.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "linecards.h"
#include "mainbus.h"
#include "sim.h"
#include "tool.h"

namespace {

using shelfsim::shelf;

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: shelfsim [--state DIR] COMMAND [ARGS...]\n"
               "\n"
               "  run [--emulator 'CMD ARGS'] PROGRAM [ARGS...]\n"
               "                      start PROGRAM on the shelf (its device nodes are simulated)\n"
               "  show                the shelf's state at a glance\n"
               "  reset               everything back to the factory defaults\n"
               "  trace [clear]       print (or empty) the trace of device accesses\n"
               "  fault list|clear    the armed faults\n"
               "  fault NODE KIND[=VALUE] [at=N] [KEY=VALUE...]\n"
               "                      arm one more fault (nodes: hostbus mainbus gpio i2c flash;\n"
               "                      kinds: missing fail-open fail-seek seek-to=POS fail-read\n"
               "                      fail-write fail-close short-read=N short-write=N, and the\n"
               "                      devices' own; at=N: only the N-th access of that node)\n"
               "  fault power-cut at=N\n"
               "                      the power fails as the N-th access of the shelf (all nodes)\n"
               "                      begins; the program stops with status 86\n"
               "  sleep real|instant  whether the program's sleeps take real time\n"
               "  NODE ...            the device's own settings; 'shelfsim NODE' lists them\n"
               "\n"
               "The state lives in DIR, else $SHELFSIM_STATE, else ~/.shelfsim.\n");
}

// The --state argument wins over the environment and is taken as given, even if empty, while an
// empty SHELFSIM_STATE counts as unset. Without HOME the directory is .shelfsim under the current
// one.
std::string state_dir(const char *given) {
  if (given != nullptr) return given;
  if (const char *env = std::getenv("SHELFSIM_STATE"); env != nullptr && env[0] != '\0') return env;
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.shelfsim";
}

// The preload library: $SHELFSIM_PRELOAD, else beside this program in the
// build tree, else in ../lib of an installation.
std::string preload_path() {
  if (const char *env = std::getenv("SHELFSIM_PRELOAD"); env != nullptr && env[0] != '\0') return env;
  char exe[4096];
  // readlink writes no terminating zero, so the string is built from the returned length n.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(exe, static_cast<std::size_t>(n));
    // Cutting at the last slash leaves the directory: /opt/x/bin/shelfsim gives /opt/x/bin, so the
    // second candidate below is /opt/x/bin/../lib/libshelfsim_preload.so.
    dir = dir.substr(0, dir.rfind('/'));
  }
  for (const std::string &candidate : {dir + "/libshelfsim_preload.so", dir + "/../lib/libshelfsim_preload.so"}) {
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
#ifdef SHELFSIM_PRELOAD_PATH
  return SHELFSIM_PRELOAD_PATH;
#else
  // Reached when neither candidate was readable; the path is returned all the same, so callers
  // always get a name but not a promise that the file exists.
  return dir + "/libshelfsim_preload.so";
#endif
}

// A program built with AddressSanitizer starts only when the sanitizer's
// runtime comes first in its initial library list, ahead of the preload
// library. In a sanitized build this tool is built the same way, so the
// runtime it has loaded is the programs' one. Empty in other builds.
std::string sanitizer_runtime() {
  Dl_info info{};
  void *const symbol = dlsym(RTLD_DEFAULT, "__asan_init");
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string_view file(info.dli_fname);
  // With a statically linked runtime the symbol lies in this tool's own executable, which must not
  // be preloaded; the check of the file name keeps such a result out.
  if (file.find("asan") == std::string_view::npos || file.find(".so") == std::string_view::npos) return {};
  return std::string(file);
}

// Splits at spaces only, with no quoting or escapes, so an emulator path containing a space cannot
// be given. Runs of spaces make no empty words: "emu  -L /x" gives three.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// On success this does not return, because execvp replaces the process with the program or its
// emulator. A return value is therefore a failure status: 2 when no program was named, 127 when it
// could not be started.
int run(const std::string &dir, std::vector<std::string_view> args) {
  std::string emulator;
#ifdef SHELFSIM_DEFAULT_EMULATOR
  emulator = SHELFSIM_DEFAULT_EMULATOR;
#endif
  // Later sources override earlier ones: built-in default, then environment, then --emulator. A
  // variable that is set but empty counts here, unlike in state_dir(): it turns the default
  // emulator off and the program runs directly.
  if (const char *env = std::getenv("SHELFSIM_EMULATOR"); env != nullptr) emulator = env;
  if (args.size() >= 2 && args[0] == "--emulator") {
    emulator = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  const std::string preload = preload_path();
  // The started program learns the directory from its environment, so a choice made with --state
  // has to be exported too.
  setenv("SHELFSIM_STATE", dir.c_str(), 1);
  std::vector<std::string> argv_words;
  if (emulator.empty()) {
    const char *old = std::getenv("LD_PRELOAD");
    std::string value = old != nullptr && old[0] != '\0' ? preload + ":" + old : preload;
    // The final order is runtime, preload library, then whatever LD_PRELOAD held before.
    if (const std::string runtime = sanitizer_runtime(); !runtime.empty()) value = runtime + ":" + value;
    setenv("LD_PRELOAD", value.c_str(), 1);
  } else {
    // The emulator passes the preload on to the emulated program only.
    argv_words = split_words(emulator);
    // This replaces any QEMU_SET_ENV already present. LD_PRELOAD itself is left untouched, since
    // the emulator may be built for another architecture than the preload library.
    setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + preload).c_str(), 1);
  }
  for (std::string_view a : args) argv_words.emplace_back(a);
  std::vector<char *> argv;
  // These pointers refer to the strings inside argv_words, so that vector must be complete by now:
  // adding a word later could move the strings and leave the pointers dangling.
  for (std::string &w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "shelfsim: cannot start %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

int print_trace() {
  const std::string path = std::string(shelf().dir()) + "/trace";
  std::FILE *f = std::fopen(path.c_str(), "r");
  // A trace that cannot be opened, such as one not yet written, prints nothing and counts as
  // success.
  if (f == nullptr) return 0;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
  std::fclose(f);
  return 0;
}

void print_faults(std::FILE *out) {
  const auto faults = shelf().faults().all();
  if (faults.empty()) {
    std::fprintf(out, "Faults: none armed\n");
    return;
  }
  std::fprintf(out, "Faults:\n");
  // The list as written, line by line.
  std::vector<char> text(64 * 1024);
  // rest is only a view into text, whose used length is what fault_text() returns; text must
  // outlive the loop.
  std::string_view rest(text.data(), shelf().fault_text(text));
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // The line keeps its newline, so the printf below adds none. Each pass takes at least one
    // character, which ends the loop even on blank lines or a last line without a newline.
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    std::fprintf(out, "  %.*s", static_cast<int>(line.size()), line.data());
  }
}

int fault(std::vector<std::string_view> args) {
  if (args.size() == 1 && args[0] == "list") {
    print_faults(stdout);
    return 0;
  }
  char error[160] = {};
  bool done = false;
  if (args.size() == 1 && args[0] == "clear") {
    done = shelf().set_faults({}, error);
  } else if (args.size() >= 2) {
    std::string line;
    // The shell has split the fault into words; they are joined again with single spaces, so gpio,
    // fail-read and at=3 become "gpio fail-read at=3".
    for (std::string_view a : args) {
      if (!line.empty()) line += ' ';
      line += a;
    }
    done = shelf().add_fault(line, error);
  } else {
    usage(stderr);
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "shelfsim: %s\n", error);
    return 2;
  }
  return 0;
}

// The device behind a node, for its report and its commands.
template <typename F>
auto with_device(shelfsim::Node node, F &&f) {
  // Each device has its own type, so f must accept all of them and return the same type for each.
  // Flash leaves the switch for the return below, which gives every path a value.
  switch (node) {
    case shelfsim::Node::kHostBus: return f(shelf().line_cards());
    case shelfsim::Node::kMainBus: return f(shelf().main_bus());
    case shelfsim::Node::kGpio: return f(shelf().gpio());
    case shelfsim::Node::kI2c: return f(shelf().i2c());
    case shelfsim::Node::kFlash: break;
  }
  return f(shelf().flash());
}

void show() {
  for (const shelfsim::NodeInfo &info : shelfsim::kNodes) {
    with_device(info.node, [](auto &device) { shelfsim::tool::show(device, stdout); });
    std::printf("\n");
  }
  print_faults(stdout);
  std::printf("Sleeps: %s\n", shelf().real_sleep() ? "take real time" : "recorded, return at once");
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const char *given = nullptr;
  if (args.size() >= 2 && args[0] == "--state") {
    // argv[2] is the same text as args[1], taken as the zero-terminated pointer that state_dir()
    // expects.
    given = argv[2];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Answered before the state directory is chosen or bound, so help works without a usable one.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string dir = state_dir(given);
  const std::string_view command = args[0];
  args.erase(args.begin());
  // Returns before bind(): run() only hands the directory on and does not touch the shelf in this
  // process.
  if (command == "run") return run(dir, args);

  // Every command below works on shelf(), so it must be bound first.
  if (!shelf().bind(dir.c_str())) {
    std::fprintf(stderr, "shelfsim: cannot use the state directory %s\n", dir.c_str());
    return 1;
  }
  if (command == "show") {
    show();
    return 0;
  }
  if (command == "reset") {
    shelf().factory_reset();
    return 0;
  }
  if (command == "trace") {
    if (args.size() == 1 && args[0] == "clear") {
      shelf().trace().clear();
      return 0;
    }
    return print_trace();
  }
  if (command == "fault") return fault(args);
  // Any other argument to sleep falls through to the node lookup and, if no node has that name, to
  // the usage text.
  if (command == "sleep" && args.size() == 1 && (args[0] == "real" || args[0] == "instant")) {
    shelf().set_real_sleep(args[0] == "real");
    return 0;
  }
  if (const auto node = shelfsim::node_by_name(command)) {
    // The device's own command handler supplies the exit status.
    return with_device(*node, [&](auto &device) { return shelfsim::tool::command(device, args, stdout, stderr); });
  }
  usage(stderr);
  return 2;
}
