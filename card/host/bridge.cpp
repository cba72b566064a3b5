// card_bridge: boots the emulated controller card under qemu-system-mips and
// stands, on the development machine, behind its five driver nodes.
//
// The card's kernel driver leaves every node operation in a mailbox in the
// card's RAM, which this process maps too; the bridge carries it out with
// the simulated shelf's own driver layer on a shelf state directory and
// answers there. Program starts, standard streams and files travel as
// frames on the card's second serial port. The parts:
//   bridge.cpp       this command line
//   card.cpp         the emulator's lifecycle and the control line
//   mailbox.h        the card's RAM as this side maps it
//   call_server.cpp  the node calls, on the shelf
//   session.cpp      one program's run: its streams and its restarts
//   serve.cpp        the test programs' socket (card/wire/run_request.h)
//   boot_loader.cpp  the card image the shelf's flash selects
//   panel_state.cpp  the card's row on the shelf's front panel
//
//   card_bridge console [--early] [--state DIR] IMAGES
//       the console on the card's serial console: on this terminal when
//       standard input is one, else a scripted session relayed byte for byte
//   card_bridge run [--state DIR] IMAGES PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...
//       puts a MIPS program into the card and runs it there; an argument
//       that names a file here is put there too: by a relative path, at
//       that path under the card's /tmp, where the program works, so that
//       the argument stays as it was given; else as /tmp/N-name, which the
//       argument then names; standard output and error that are terminals
//       here are terminals there; with --then, the next program in the
//       same card once one ended with status 0 (only the last reads
//       standard input)
//   card_bridge serve --socket PATH IMAGES -- COMMAND [ARGS...]
//       boots the card once and runs COMMAND (a test program) with
//       MORVIN_CARD=PATH; each connection to PATH runs one program on the
//       card on a state directory of its choosing (see tests/support)
//
// IMAGES: [--kernel VMLINUX --initrd CPIO] [--factory CARD_IMAGE] [--log FILE] [--qemu PROGRAM]
//   Without --kernel and --initrd (console and run) the card boots, at
//   every boot and restart, what the shelf's boot loader chooses
//   (FW_BootChoose): the card image in the region that the boot parameter
//   selects, on trial until the card confirms it; the other bank when that
//   region holds none whole or its trial is spent; or it stays off (exit
//   status 3) when neither holds one. A card that dies by itself (its
//   kernel panics, its emulator ends, it is not up within the boot limit)
//   ends the bridge with one line and status 4, unless it was on trial:
//   then the boot loader decides again. --factory programs CARD_IMAGE into
//   bank 1 first when the flash holds no card image (or still holds the
//   one programmed so before). --kernel and --initrd boot those files and
//   never read the flash (a developer's override; serve needs them).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "boot_loader.h"
#include "card.h"
#include "serve.h"
#include "session.h"
#include "shutdown.h"
#include "shelfsim.h"

namespace {

using namespace card_bridge;

constexpr const char *kUsage =
    "usage: card_bridge console [--early] [--state DIR] IMAGES\n"
    "       card_bridge run [--state DIR] IMAGES PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...\n"
    "       card_bridge serve --socket PATH IMAGES -- COMMAND [ARGS...]\n"
    "       card_bridge --help\n"
    "IMAGES: [--kernel VMLINUX --initrd CPIO] [--factory CARD_IMAGE] [--log FILE] [--qemu PROGRAM]\n"
    "        (without --kernel and --initrd: the card image the shelf's flash selects)\n";

[[noreturn]] void usage(const char *why = nullptr, const std::string &what = {}) {
  if (why != nullptr) std::fprintf(stderr, "card_bridge: %s%s\n", why, what.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

std::string default_state_dir(const std::string &given) {
  if (!given.empty()) return given;
  if (const char *env = std::getenv("SHELFSIM_STATE"); env != nullptr && env[0] != '\0') return env;
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.shelfsim";
}

// A relative path that stays below where it starts, without its empty and
// "." names ("./images//new.img" is "images/new.img"); nullopt for an
// absolute path or one with "..".
std::optional<std::string> below(const std::string &word) {
  if (word.empty() || word[0] == '/') return std::nullopt;
  std::string path;
  for (std::size_t at = 0; at <= word.size();) {
    const std::size_t end = std::min(word.find('/', at), word.size());
    const std::string name = word.substr(at, end - at);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") path += (path.empty() ? "" : "/") + name;
    at = end + 1;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<Bytes> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's standard output and error are terminals in the card where
// this process's are.
std::uint8_t terminal_flags() {
  return static_cast<std::uint8_t>((isatty(1) != 0 ? card::kOutTerminal : 0) |
                                   (isatty(2) != 0 ? card::kErrTerminal : 0));
}

}  // namespace

int main(int argc, char **argv) {
  // Before any thread: SIGINT, SIGTERM and SIGHUP end the card and clean up.
  shutdown::install();
  if (argc < 2) usage();
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (mode != "console" && mode != "run" && mode != "serve") usage("unknown command ", mode);
  Images images;
  std::string state;
  std::string socket_path;
  std::string factory;
  bool early = false;
  std::vector<std::string> rest;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("a value is missing after ", a);
      return argv[++i];
    };
    if (a == "--kernel") images.kernel = value();
    else if (a == "--initrd") images.initrd = value();
    else if (a == "--log") images.log = value();
    else if (a == "--qemu") images.qemu = value();
    else if (a == "--factory" && mode != "serve") factory = value();
    else if (a == "--state") state = value();
    else if (a == "--socket") socket_path = value();
    else if (a == "--early" && mode == "console") early = true;
    else if (a == "--") { ++i; break; }
    else if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    else if (a.starts_with("--")) usage("unknown option ", a);
    else break;
  }
  for (; i < argc; ++i) rest.emplace_back(argv[i]);
  if (images.kernel.empty() != images.initrd.empty() || (mode == "serve" && images.from_flash())) {
    usage(mode == "serve" ? "--kernel and --initrd are needed" : "--kernel and --initrd go together");
  }
  // The factory's programming step, before the first boot.
  auto program_factory = [&] {
    return factory.empty() || !images.from_flash() || factory_program(factory, default_state_dir(state));
  };
  signal(SIGPIPE, SIG_IGN);

  if (mode == "console") {
    if (!rest.empty()) usage();
    if (!bind_shelf(default_state_dir(state)) || !program_factory()) return 1;
    // On a terminal the operator types on the card's serial console;
    // otherwise the session is relayed exactly, a line at a time, so that
    // after command 29 the console that comes back reads the rest.
    const bool terminal = isatty(0) != 0;
    // Switched on afresh: the card's outputs (the panels' LEDs) start from
    // their power-on values, as after a power cut.
    shelfsim::shelf().power_on();
    Card card(images);
    card.show_on_panel();
    if (!card.boot(terminal)) return card.stays_off() ? 3 : card.died() ? kCardDiedStatus : 1;
    const std::vector<std::string> args = {early ? "/bin/morvin_test_early" : "/bin/morvin_test"};
    FdSource input(0);
    StdSink sink;
    const std::uint8_t flags = terminal ? card::kOnConsole : card::kLineByLine;
    const Outcome o = session(card, flags, args, input, sink, true, Clock::time_point::max());
    card.power_off();
    shelfsim::shelf().power_on();
    if (card.stays_off()) return 3;
    if (o.card_lost) return card.died() ? kCardDiedStatus : 1;
    return o.status;
  }
  if (mode == "run") {
    if (rest.empty()) usage();
    if (!bind_shelf(default_state_dir(state)) || !program_factory()) return 1;
    // The program goes into the card's /tmp, and so does every file that an
    // argument names here. A file named by a relative path below here goes
    // to the same path under /tmp, where the program works, so that the
    // argument is left as the developer wrote it and the program names the
    // file by it; one named otherwise (an absolute path, one with "..", one
    // whose place in /tmp another file or its directory takes) goes to
    // /tmp/N-name, and the argument names that. All are read before the card
    // boots, so that one that cannot be read is named at once; each
    // program's go in just before it starts (a restart in between leaves a
    // fresh /tmp).
    struct File {
      std::string path;
      std::uint32_t mode;
      Bytes contents;
    };
    struct Program {
      std::vector<File> files;
      std::vector<std::string> args;
    };
    std::vector<Program> programs(1);
    // The places taken in the card's /tmp, and by which file here.
    struct Place {
      std::string path;
      dev_t dev;
      ino_t ino;
    };
    std::vector<Place> places;
    auto free_for = [&](const std::string &path, const struct stat &st) {
      for (const Place &p : places) {
        if (p.path == path) return p.dev == st.st_dev && p.ino == st.st_ino;
        if (path.starts_with(p.path + "/") || p.path.starts_with(path + "/")) return false;
      }
      return true;
    };
    std::size_t n = 0;
    for (const std::string &word : rest) {
      if (word == "--then") {
        if (programs.back().args.empty()) usage("a program is missing before --then");
        programs.emplace_back();
        n = 0;
        continue;
      }
      Program &p = programs.back();
      struct stat st {};
      if (n++ > 0 && (::stat(word.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        p.args.push_back(word);
        continue;
      }
      auto contents = read_file(word);
      if (!contents) {
        std::fprintf(stderr, "card_bridge: cannot read %s\n", word.c_str());
        return 1;
      }
      if (n == 1) ::stat(word.c_str(), &st);
      const std::string name = word.substr(word.rfind('/') + 1);
      std::string path = n == 1 ? "/tmp/" + name : "/tmp/" + std::to_string(n - 1) + "-" + name;
      std::string arg = path;
      if (const auto relative = n > 1 ? below(word) : std::nullopt;
          relative && relative->size() + 5 <= 255 && free_for("/tmp/" + *relative, st)) {
        path = "/tmp/" + *relative;
        arg = word;
      }
      if (path.size() > 255) {
        std::fprintf(stderr, "card_bridge: the name %s is too long for the card\n", name.c_str());
        return 1;
      }
      if (free_for(path, st)) places.push_back({path, st.st_dev, st.st_ino});
      // A file named twice by the same path goes in once (the program
      // keeps its mode when an argument names it too).
      if (std::none_of(p.files.begin(), p.files.end(), [&](const File &f) { return f.path == path; })) {
        p.files.push_back({path, n == 1 ? 0755u : 0644u, std::move(*contents)});
      }
      p.args.push_back(arg);
    }
    if (programs.back().args.empty()) usage("a program is missing after --then");
    shelfsim::shelf().power_on();
    Card card(images);
    card.show_on_panel();
    if (!card.boot(false)) return card.stays_off() ? 3 : card.died() ? kCardDiedStatus : 1;
    Outcome o;
    for (std::size_t k = 0; k < programs.size(); ++k) {
      for (const File &f : programs[k].files) {
        if (!card.put(f.path, f.mode, f.contents)) return 1;
      }
      FdSource stdin_source(0);
      TextSource nothing("");
      Source &input = k + 1 == programs.size() ? static_cast<Source &>(stdin_source) : nothing;
      StdSink sink;
      o = session(card, terminal_flags(), programs[k].args, input, sink, false, Clock::time_point::max());
      if (o.card_lost || o.status != 0) break;
    }
    card.power_off();
    shelfsim::shelf().power_on();
    if (card.stays_off()) return 3;
    if (o.card_lost) return card.died() ? kCardDiedStatus : 1;
    return o.status;
  }
  if (mode == "serve") {
    if (socket_path.empty() || rest.empty()) usage();
    Card card(images);
    if (!card.boot(false)) return 1;
    const int status = serve(card, socket_path, rest);
    card.power_off();
    return status;
  }
  usage();
}
