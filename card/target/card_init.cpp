// The emulated controller card's init: the first and only resident process
// in the card. It mounts /dev, /proc and a /tmp of bounded size, opens the control line to the
// development machine (the second serial port, ttyS1), says through the
// driver that the card is up, and then serves (the node calls do not pass here: the driver hands them to the
// development machine through its mailbox):
//  - the programs: a kStart frame runs one, either on the operator's
//    console (ttyS0, in the terminal line discipline an operator expects)
//    or with its standard streams relayed over the control line, exactly
//    byte for byte (its standard input through the driver's
//    /dev/tz58_input, which tells when the program waits for more); its
//    exit status goes back in a kExit frame; a relayed program's standard
//    output or error is a pseudo-terminal when the bridge's is a terminal,
//    so that the program draws as it does there;
//  - kPut: a file into the card's /tmp, in pieces, at the path the
//    developer named it by (its directories made on the way);
//  - kPowerOff: the card powers off.
// A boot on trial (the boot loader says so on the kernel command line) is
// confirmed in the flash's parameter block as the first program starts:
// the image came up far enough to be kept.
// It takes only the frames meant for this boot (their generation), not
// those of the machine that went down.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FW_boot_api.h"
#include "FW_flash_api.h"
#include "fd_io.h"
#include "protocol.h"

namespace {

using card::Frame;

using card::write_all;

// The control line: frames out, frames in.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  void send(Frame type, const std::uint8_t *payload = nullptr, std::size_t size = 0) {
    const std::vector<std::uint8_t> f = card::frame_bytes(type, payload, size);
    write_all(fd_, f.data(), f.size());
  }

  // Reads what the line has (it is ready): the frames it completes are
  // then there for take.
  void read_some() {
    std::uint8_t chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n > 0) reader_.add(chunk, static_cast<std::size_t>(n));
  }

  // The next frame of this boot; frames of a boot before are dropped.
  std::optional<Frame> take(std::vector<std::uint8_t> &payload) {
    while (auto type = reader_.take(payload)) {
      if (card::to_card(*type) && card::of_boot(payload, generation_)) return type;
    }
    return std::nullopt;
  }

  void set_generation(std::uint32_t generation) { generation_ = generation; }

 private:
  int fd_;
  std::uint32_t generation_ = 0;
  card::FrameReader reader_;
};

// The driver's controls (card/wire/tz58_mailbox.h): the generation of this
// boot, on the file window; a fresh input for the next program (the
// descriptor of its reading end), and the end of the current one, on the
// input.
constexpr unsigned long kGenerationControl = TZ58_IOC_GENERATION;
constexpr unsigned long kInputStart = TZ58_IOC_INPUT_START;
constexpr unsigned long kInputEnd = TZ58_IOC_INPUT_END;

int g_child_signal[2] = {-1, -1};

void on_child(int) {
  const int saved = errno;
  const char c = 0;
  (void)write(g_child_signal[1], &c, 1);
  errno = saved;
}

// The control line: raw bytes, no line discipline.
void set_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &t);
}

// The operator's console: a serial terminal as on the shelf. Lines are
// edited and echoed by the card (erase with DEL or backspace, kill with
// ^U; the erase key is the operator's terminal's own, DEL or ^H), a carriage return ends a line as a line feed does, output line feeds
// go out as CR LF, and ^C interrupts the program.
void set_console(int fd, std::uint8_t erase) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  t.c_iflag = ICRNL | IXON | BRKINT | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
  t.c_lflag = ICANON | ISIG | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 034;
  t.c_cc[VERASE] = erase;
  t.c_cc[VKILL] = 025;
  t.c_cc[VEOF] = 4;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
}

// The powers of root that a program in the card does without, dropped from
// its bounding set before it starts (and so from every process it starts):
// with them it could reach the control line that the init holds, by a node
// made afresh (mknod), a devtmpfs or sysfs mounted afresh, the init's
// descriptors (/proc/1/fd, ptrace; the kernel also refuses these to any
// process with fewer capabilities than the init), a descriptor found by its
// handle, the UART's ports, a module of its own; or power the card off
// behind the bridge's back (a restart goes through the shelf's reset
// register, as on the shelf). What the console and the field update tool
// use, files and the driver nodes as root, stays.
constexpr int kDroppedCapabilities[] = {CAP_MKNOD,      CAP_SYS_ADMIN, CAP_SYS_PTRACE,     CAP_SYS_RAWIO,
                                        CAP_SYS_MODULE, CAP_SYS_BOOT,  CAP_DAC_READ_SEARCH};

bool drop_capabilities() {
  for (const int cap : kDroppedCapabilities) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return true;
}

// How readily the kernel takes this process out when the card runs out of
// memory: -1000 never (the init, which the card cannot do without), 0 as
// any process (the programs it starts, which inherit the init's value).
bool set_oom_score_adj(const char *value) {
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t n = std::strlen(value);
  const bool set = write(fd, value, n) == static_cast<ssize_t>(n);
  close(fd);
  return set;
}

// The card's RAM holds its file systems: each writable one has a bound, so
// that a program that fills it gets ENOSPC instead of taking the card's
// memory. /tmp holds the files put into the card (a whole card image for an
// install among them) and what its programs write there: a quarter of the
// card's 128 MiB.
constexpr const char *kTmpOptions = "size=32m,nr_inodes=4096,mode=1777";

// Once the init holds its lines and has removed their nodes, the root file
// system and /dev are read-only: no program stores a file anywhere but in
// /tmp. (A read-only mount still opens its device nodes for writing.)
bool seal_read_only() {
  constexpr unsigned long kReadOnly = MS_REMOUNT | MS_BIND | MS_RDONLY;
  return mount(nullptr, "/", nullptr, kReadOnly, nullptr) == 0 &&
         mount(nullptr, "/dev", nullptr, kReadOnly, nullptr) == 0;
}

// A line on the kernel log, for what stops the card's init setting up.
void say_on_log(const char *what) {
  const int con = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (con < 0) return;
  dprintf(con, "card: %s: %s\n", what, std::strerror(errno));
  close(con);
}

// A line in the kernel log (the card's console device is the log line).
void log_line(const char *text) {
  const int con = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (con < 0) return;
  dprintf(con, "card: %s\n", text);
  close(con);
}

// The boot loader's words on the kernel command line: whether this boot is
// a trial of an image that has yet to say it is good.
bool booted_on_trial(std::uint16_t &region) {
  char cmdline[1024] = {};
  const int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? read(fd, cmdline, sizeof cmdline - 1) : -1;
  if (fd >= 0) close(fd);
  int why = kBootOff;
  std::uint16_t left = 0;
  return n > 0 && FW_BootFromCommandLine(cmdline, &region, &why, &left) == 0 && why == kBootTrial;
}

// The image on trial has come up and started its program: it is good, and
// the boot loader boots it from now on without counting. Only when the
// parameter block still selects the region this boot came from (a program
// may have selected another one since, which is then the one on trial).
void confirm_trial(std::uint16_t region) {
  std::uint16_t words[kBootWords] = {};
  if (FW_FlashReadBootWords(words) != 0) {
    log_line("cannot read the boot parameter block to confirm this boot");
    return;
  }
  const std::uint16_t low = words[kBootWordParameter] & 3U;
  const std::uint16_t selected = low == 0 ? kBootRegionWhole : low == 2 ? kBootRegionBank2 : kBootRegionBank1;
  if (selected != region || words[kBootWordConfirm] != 0xffff) return;
  char text[96];
  std::snprintf(text, sizeof text, "%s %s", FW_BootRegionName(region),
                FW_FlashConfirm() == 0 ? "confirmed" : "could not be confirmed");
  log_line(text);
}

// A pseudo-terminal for a relayed program's output: ends[0] the master,
// which the init reads and relays, ends[1] the terminal the program writes
// to. Raw, so that its bytes come back as the program wrote them: the
// terminal on the development machine does the line endings. Not the
// program's controlling terminal: it only tells the program that a person
// reads what it writes.
bool open_terminal(int ends[2]) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const int slave = unlockpt(master) == 0 ? ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  ends[0] = master;
  ends[1] = slave;
  return true;
}

// Opens a file put into the card for writing: path is under /tmp, and the
// directories on its way are made. No name on the way may be a symbolic
// link: /tmp is every program's, and the init writes as the card's root.
int open_put(const char *path, int flags, mode_t mode) {
  int dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const char *name = path + 5;
  for (const char *slash; dir >= 0 && (slash = std::strchr(name, '/')) != nullptr; name = slash + 1) {
    const std::string part(name, static_cast<std::size_t>(slash - name));
    if (part.empty() || part == ".") continue;
    if (mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
      close(dir);
      return -1;
    }
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return -1;
  const int fd = openat(dir, name, flags | O_NOFOLLOW, mode);
  close(dir);
  return fd;
}

struct Program {
  pid_t pid = -1;
  bool in = false;  // its standard input is relayed and has not ended
  int out = -1;
  int err = -1;
  bool line_by_line = false;
  bool eof = false;         // no more input will come
  bool want_sent = false;   // a kWant is outstanding
  std::string pending;      // input not yet in its pipe
};

class CardInit {
 public:
  CardInit(Line &line, int files, int input) : line_(line), files_(files), input_(input) {
    trial_ = booted_on_trial(trial_region_);
  }

  void run() {
    // Up: said through the driver, which lets only the holder of the file
    // window say it (once a boot), so no program can say it for us. Nothing
    // goes on the line before the bridge asks: the bridge drops what the
    // line held when the card came up, the machine that went down's.
    if (write(files_, "up", 2) != 2) {
      const int con = open("/dev/ttyS0", O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (con >= 0) dprintf(con, "card: cannot say that the card is up: %s\n", std::strerror(errno));
    }
    std::vector<std::uint8_t> payload;
    for (;;) {
      forward_output();
      // The input is ready to write when it has room, and to read when the
      // program found it empty and waits for more (its own read says so).
      const short input_events = static_cast<short>((p_.in && !p_.pending.empty() ? POLLOUT : 0) |
                                                    (waiting_for_input() ? POLLIN : 0));
      pollfd fds[5] = {{line_.fd(), POLLIN, 0}, {g_child_signal[0], POLLIN, 0}, {input_, input_events, 0},
                       {p_.out, POLLIN, 0}, {p_.err, POLLIN, 0}};
      // A descriptor of -1 is not looked at.
      if (input_events == 0) fds[2].fd = -1;
      if (poll(fds, 5, -1) < 0 && errno != EINTR) continue;
      if ((fds[0].revents & POLLIN) != 0) line_.read_some();
      while (auto type = line_.take(payload)) handle(*type, payload);
      if ((fds[1].revents & POLLIN) != 0) reap();
      if ((fds[2].revents & POLLIN) != 0) ask_for_input();
      feed_input();
    }
  }

 private:
  void handle(Frame type, const std::vector<std::uint8_t> &payload) {
    switch (type) {
      case Frame::kPut: put(payload); break;
      case Frame::kStart: start(payload); break;
      case Frame::kIn:
        p_.pending.append(payload.begin(), payload.end());
        p_.want_sent = false;
        break;
      case Frame::kEof:
        p_.eof = true;
        p_.want_sent = false;
        break;
      case Frame::kPowerOff:
        sync();
        reboot(RB_POWER_OFF);
        break;
      case Frame::kFlush:
        flush_output();
        line_.send(Frame::kFlushed);
        break;
      default: break;
    }
  }

  // A piece of a file for the card's RAM (a program of the developer's
  // own, the files it works on); only under /tmp, never above it. The
  // piece waits in the driver's file window.
  void put(const std::vector<std::uint8_t> &payload) {
    static std::uint8_t piece[card::kWindowBytes];
    const ssize_t got = read(files_, piece, sizeof piece);
    if (payload.size() < 6 || got < 0) return;
    const mode_t mode = card::get_be32(payload.data()) & 0777;
    const bool first = (payload[4] & card::kPutFirst) != 0;
    const auto *path = reinterpret_cast<const char *>(payload.data() + 5);
    const std::size_t len = strnlen(path, payload.size() - 5);
    if (len + 5 >= payload.size() || std::strncmp(path, "/tmp/", 5) != 0 || std::strstr(path, "/..") != nullptr) return;
    const int flags = O_WRONLY | O_CLOEXEC | (first ? O_CREAT | O_TRUNC : O_APPEND);
    const int fd = open_put(path, flags, mode);
    if (fd < 0) return;
    write_all(fd, piece, static_cast<std::size_t>(got));
    if (first) fchmod(fd, mode);
    close(fd);
  }

  void start(const std::vector<std::uint8_t> &payload) {
    if (p_.pid > 0 || payload.size() < 3) {
      line_.send(Frame::kExit, status_bytes(127).data(), 4);
      return;
    }
    const std::uint8_t flags = payload[0];
    const std::uint8_t erase = payload[1];
    std::vector<std::string> args;
    for (std::size_t at = 2; at < payload.size();) {
      const auto *begin = reinterpret_cast<const char *>(payload.data() + at);
      const std::size_t len = strnlen(begin, payload.size() - at);
      args.emplace_back(begin, len);
      at += len + 1;
    }

    p_ = Program{};
    p_.line_by_line = (flags & card::kLineByLine) != 0;
    int in = -1, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool console = (flags & card::kOnConsole) != 0;
    const bool out_terminal = (flags & card::kOutTerminal) != 0;
    const bool err_terminal = (flags & card::kErrTerminal) != 0;
    // Standard output and error on one terminal: one pseudo-terminal for
    // both, which keeps the order of their lines (an install's progress
    // line on standard error, its result on standard output).
    const bool one_terminal = out_terminal && err_terminal;
    auto output = [](int ends[2], bool terminal) { return terminal ? open_terminal(ends) : pipe2(ends, O_CLOEXEC) == 0; };
    if (!console && ((in = ioctl(input_, kInputStart)) < 0 || !output(out, out_terminal) ||
                     (!one_terminal && !output(err, err_terminal)))) {
      for (int fd : {in, out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
      line_.send(Frame::kExit, status_bytes(127).data(), 4);
      return;
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On trial, the program's start is what confirms the image. The
    // program waits for the confirmation before it runs, so that nothing
    // it does to the parameter block (selecting another region, which puts
    // that one on trial) can come between the init's look at the block and
    // its confirmation.
    int go[2] = {-1, -1};
    if (trial_ && pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGCHLD, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      setsid();
      if (console) {
        const int tty = open("/dev/ttyS0", O_RDWR);
        if (tty >= 0) {
          ioctl(tty, TIOCSCTTY, 0);
          set_console(tty, erase);
          dup2(tty, 0);
          dup2(tty, 1);
          dup2(tty, 2);
          if (tty > 2) close(tty);
        }
      } else {
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(one_terminal ? out[1] : err[1], 2);
      }
      // The card's own root file system is read-only: a program works in
      // /tmp, whose size is bounded, so that a file it writes fills that
      // and not the card's memory. And it is the one the kernel takes out
      // when it takes all memory, not the init.
      if (chdir("/tmp") != 0) _exit(127);
      set_oom_score_adj("0");
      char path[] = "PATH=/bin:/tmp";
      char home[] = "HOME=/tmp";
      char term[] = "TERM=vt100";
      char *envp[] = {path, home, term, nullptr};
      if (!drop_capabilities()) {
        const char text[] = "cannot start the program: its capabilities cannot be dropped\n";
        (void)write(2, text, sizeof text - 1);
        _exit(127);
      }
      if (go[0] >= 0) {
        close(go[1]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
      }
      execve(argv[0], argv.data(), envp);
      const char text[] = "cannot start the program\n";
      (void)write(2, text, sizeof text - 1);
      _exit(127);
    }
    if (go[0] >= 0) {
      close(go[0]);
      // A program that is there to start: the image came up that far.
      if (pid > 0 && access(argv[0], X_OK) == 0) {
        trial_ = false;
        confirm_trial(trial_region_);
      }
      close(go[1]);
    }
    if (!console) {
      close(in);
      close(out[1]);
      if (err[1] >= 0) close(err[1]);
      p_.in = true;
      p_.out = out[0];
      p_.err = err[0];
      fcntl(p_.out, F_SETFL, O_NONBLOCK);
      if (p_.err >= 0) fcntl(p_.err, F_SETFL, O_NONBLOCK);
    }
    p_.pid = pid;
    if (pid < 0) {
      close_streams();
      line_.send(Frame::kExit, status_bytes(127).data(), 4);
    }
  }

  static std::array<std::uint8_t, 4> status_bytes(int status) {
    std::array<std::uint8_t, 4> b{};
    card::put_be32(b.data(), static_cast<std::uint32_t>(status));
    return b;
  }

  // Drains what the program wrote, without waiting.
  void forward_output() {
    forward(p_.out, Frame::kOut);
    forward(p_.err, Frame::kErr);
  }

  // All that the program's pipes hold now, however much: the program waits
  // in a node call that restarts the controller, and what it wrote before
  // the call must reach the bridge before the machine goes down.
  void flush_output() {
    flush(p_.out, Frame::kOut);
    flush(p_.err, Frame::kErr);
  }

  void flush(int fd, Frame type) {
    int unread = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) return;
    std::uint8_t chunk[4096];
    while (unread > 0) {
      const ssize_t n = read(fd, chunk, std::min(sizeof chunk, static_cast<std::size_t>(unread)));
      if (n <= 0) return;
      line_.send(type, chunk, static_cast<std::size_t>(n));
      unread -= static_cast<int>(n);
    }
  }

  void forward(int &fd, Frame type) {
    if (fd < 0) return;
    std::uint8_t chunk[4096];
    // A few chunks at a time, so that a program whose output never stops
    // leaves room for the line's frames (its input, a power-off).
    for (int chunks = 0; chunks < 16; ++chunks) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        line_.send(type, chunk, static_cast<std::size_t>(n));
        continue;
      }
      // The program and all it started have closed it (a pseudo-terminal's
      // master reads EIO then, once it has handed on what it held).
      if (n == 0 || (n < 0 && errno == EIO)) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }

  // Line by line: the next line is asked for once the program has read
  // everything it was given and, finding its input empty, waits for more
  // (the driver's input wakes the poll then). A sleep, a node call or work
  // of its own is not a wait for input, so a program that ends early
  // (command 29 restarting the controller) leaves the rest of the input to
  // the next one.
  void ask_for_input() {
    if (!waiting_for_input()) return;
    line_.send(Frame::kWant);
    p_.want_sent = true;
  }

  bool waiting_for_input() const {
    return p_.pid > 0 && p_.in && p_.line_by_line && p_.pending.empty() && !p_.want_sent && !p_.eof;
  }

  void feed_input() {
    if (!p_.in) return;
    while (!p_.pending.empty()) {
      const ssize_t n = write(input_, p_.pending.data(), p_.pending.size());
      if (n <= 0) {
        // No reader left (the program and all it started have gone).
        if (n < 0 && errno == EPIPE) p_.pending.clear();
        break;
      }
      p_.pending.erase(0, static_cast<std::size_t>(n));
    }
    if (p_.pending.empty() && p_.eof) end_input();
  }

  // The program reads the end of its input once it has read the rest.
  void end_input() {
    if (p_.in) ioctl(input_, kInputEnd);
    p_.in = false;
  }

  void close_streams() {
    end_input();
    for (int *fd : {&p_.out, &p_.err}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void reap() {
    char drain[64];
    while (read(g_child_signal[0], drain, sizeof drain) > 0) {
    }
    int wstatus = 0;
    for (;;) {
      const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
      if (pid <= 0) break;
      if (pid != p_.pid) continue;  // an orphan that came to init
      // Its last output first: read the pipes to their end.
      for (int *fd : {&p_.out, &p_.err}) {
        if (*fd >= 0) fcntl(*fd, F_SETFL, 0);
      }
      while (p_.out >= 0 || p_.err >= 0) {
        forward(p_.out, Frame::kOut);
        forward(p_.err, Frame::kErr);
      }
      close_streams();
      const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      p_ = Program{};
      line_.send(Frame::kExit, status_bytes(status).data(), 4);
    }
  }

  Line &line_;
  int files_;
  int input_;
  Program p_;
  bool trial_ = false;  // this boot is on trial and not yet confirmed
  std::uint16_t trial_region_ = kBootRegionNone;
};

}  // namespace

// The banner line: the release of the software the card booted, in the
// kernel log (the card's console device is the log line), so that the
// development machine sees which card image came up.
static void banner() {
  char release[128] = {};
  const int in = open("/etc/card-release", O_RDONLY | O_CLOEXEC);
  const ssize_t n = in >= 0 ? read(in, release, sizeof release - 1) : -1;
  if (in >= 0) close(in);
  if (n > 0 && release[n - 1] == '\n') release[n - 1] = '\0';
  const int con = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (con < 0) return;
  dprintf(con, "card: init of %s\n", n > 0 ? release : "an unnamed release");
  close(con);
}

int main() {
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  mkdir("/proc", 0555);
  mount("proc", "/proc", "proc", 0, nullptr);
  // The programs' pseudo-terminals.
  mkdir("/dev/pts", 0755);
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "mode=0620,ptmxmode=0666") != 0) {
    say_on_log("cannot mount /dev/pts");
  }
  mkdir("/tmp", 01777);
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, kTmpOptions) != 0) say_on_log("cannot mount /tmp");
  if (!set_oom_score_adj("-1000")) say_on_log("cannot keep the init from the out-of-memory killer");
  banner();
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_child_signal, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_child;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);

  const int ctl = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int files = open("/dev/tz58_files", O_RDWR | O_CLOEXEC);
  const int input = open("/dev/tz58_input", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  std::uint32_t generation = 0;
  if (ctl < 0 || files < 0 || input < 0 || ioctl(files, kGenerationControl, &generation) != 0) {
    const int con = open("/dev/ttyS0", O_WRONLY | O_NOCTTY);
    if (con >= 0) {
      dprintf(con, "card: cannot open the control line, the file window or the input: %s\n", std::strerror(errno));
    }
    for (;;) pause();
  }
  set_raw(ctl);
  // The control line, the file window and the programs' input are the
  // init's alone: their nodes go, so that no program finds them (and the
  // driver lets only one process hold the window or the input open).
  unlink("/dev/ttyS1");
  unlink("/dev/tz58_files");
  unlink("/dev/tz58_input");
  if (!seal_read_only()) say_on_log("cannot make the root file system read-only");
  Line line(ctl);
  line.set_generation(generation);
  CardInit init(line, files, input);
  init.run();
}
