// card_bridge: boots the emulated controller card under qemu-system-mips and
// stands, on the development machine, behind its five driver nodes.
//
// The card's kernel driver hands every node operation to the card's agent,
// which sends it here over the card's second serial port; this side carries
// it out with the simulated shelf's own driver layer (shelfsim/driver.h) on
// a shelf state directory, and answers. So the card and the in-process
// simulator share one set of device models, one set of faults and one
// trace.
//
//   card_bridge console [--early] [--state DIR] IMAGES
//       the console on the card's serial console: on this terminal when
//       standard input is one, else a scripted session relayed byte for byte
//   card_bridge run [--state DIR] IMAGES PROGRAM [ARGS...]
//       puts a MIPS program into the card and runs it there; an argument
//       that names a file here is put there too and names the card's copy
//   card_bridge serve --socket PATH IMAGES -- COMMAND [ARGS...]
//       boots the card once and runs COMMAND (a test program) with
//       MORVIN_CARD=PATH; each connection to PATH runs one program on the
//       card on a state directory of its choosing (see tests/support)
//
// IMAGES: --kernel VMLINUX --initrd CPIO [--log FILE] [--qemu PROGRAM]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "protocol.h"
#include "sim.h"

extern char **environ;

namespace {

using card::Frame;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void usage() {
  std::fputs(
      "usage: card_bridge console [--early] [--state DIR] IMAGES\n"
      "       card_bridge run [--state DIR] IMAGES PROGRAM [ARGS...]\n"
      "       card_bridge serve --socket PATH IMAGES -- COMMAND [ARGS...]\n"
      "IMAGES: --kernel VMLINUX --initrd CPIO [--log FILE] [--qemu PROGRAM]\n",
      stderr);
  std::exit(2);
}

bool write_all(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd w{fd, POLLOUT, 0};
        poll(&w, 1, 1000);
        continue;
      }
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The card's errno numbers: MIPS numbers some errors differently.
long card_errno(long host_errno) {
  switch (host_errno) {
    case EOVERFLOW: return 79;
    case EREMOTEIO: return 140;
    case ETIMEDOUT: return 145;
    case EOPNOTSUPP: return 122;
    default: return host_errno < 35 ? host_errno : EIO;
  }
}
long card_result(long result) { return result < 0 ? -card_errno(-result) : result; }

// A flash command record's 32-bit fields (erase start and count, program
// start and length) are in the processor's order: big-endian as the card
// wrote them, this machine's order for the shelf's flash model. The
// operation byte and the data area (words high byte first) read the same
// either way.
void record_to_host_order(std::uint8_t *record) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t field = 4; field < 20; field += 4) std::reverse(record + field, record + field + 4);
  }
}

// How a node operation restarted the controller: not at all, through the
// reset register, or by a power cut (a "power-cut" fault).
enum class Restart { kNone, kReset, kPowerCut };

struct Images {
  std::string kernel;
  std::string initrd;
  std::string log;
  std::string qemu = "qemu-system-mips";
};

// The card: the emulator with the control line on a socket of ours.
class Card {
 public:
  explicit Card(Images images) : images_(std::move(images)) {}
  ~Card() { kill(); }

  // Boots the card. With on_terminal, the card's console (ttyS0) is this
  // process's terminal; else it goes nowhere.
  bool boot(bool on_terminal) {
    on_terminal_ = on_terminal;
    char dir[] = "/tmp/card-XXXXXX";
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' && std::strlen(tmp) < 60 ? tmp : "/tmp") +
                          "/card-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("card_bridge: mkdtemp");
      return false;
    }
    (void)dir;
    dir_ = pattern;
    const std::string socket_path = dir_ + "/control";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
      std::perror("card_bridge: control socket");
      return false;
    }

    // noirqdebug: when this machine is busy, the emulated processor's
    // compare timer (IRQ 23) can be taken late, find nothing pending and
    // count as unhandled; the kernel's spurious-interrupt check then
    // disables it ("irq 23: nobody cared"), and the card runs without its
    // clock tick until the kernel tries the line again. The check guards
    // against broken hardware that the emulated board does not have.
    std::vector<std::string> args = {
        images_.qemu, "-M", "malta", "-m", "128", "-display", "none", "-no-user-config", "-nodefaults",
        "-kernel", images_.kernel, "-initrd", images_.initrd,
        "-append", "console=ttyS2 earlycon=none noirqdebug",
        "-chardev", "socket,id=control,path=" + socket_path};
    if (on_terminal) {
      args.insert(args.end(), {"-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"});
    } else {
      args.insert(args.end(), {"-serial", "null"});
    }
    // ttyS1 is the control line; ttyS2, the Malta's own UART, takes the kernel log.
    args.insert(args.end(), {"-serial", "chardev:control", "-serial",
                             images_.log.empty() ? std::string("null") : "file:" + images_.log});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    qemu_ = fork();
    if (qemu_ == 0) {
      // The card goes down with this process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      if (!on_terminal) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
      }
      execvp(argv[0], argv.data());
      std::fprintf(stderr, "card_bridge: cannot start %s: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
    if (qemu_ < 0) {
      std::perror("card_bridge: fork");
      ::close(listener);
      return false;
    }
    pollfd p{listener, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (poll(&p, 1, 200) == 0) {
      if (!alive() || Clock::now() > deadline) {
        std::fputs("card_bridge: the emulator did not connect its control line\n", stderr);
        ::close(listener);
        return false;
      }
    }
    fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    unlink(socket_path.c_str());
    if (fd_ < 0) return false;
    return wait_hello(std::chrono::seconds(60));
  }

  // Waits for the agent's hello (after a boot or a restart), skipping
  // whatever the line carried before it.
  bool wait_hello(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    Bytes payload;
    for (;;) {
      const auto type = receive(payload, deadline);
      if (!type) {
        std::fputs("card_bridge: the card did not come up\n", stderr);
        return false;
      }
      if (*type == Frame::kHello) {
        files_.clear();
        return true;
      }
    }
  }

  void power_off() {
    if (qemu_ <= 0) return;
    send(Frame::kPowerOff);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (alive() && Clock::now() < deadline) usleep(10000);
    kill();
  }

  void kill() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (qemu_ > 0) {
      if (alive()) ::kill(qemu_, SIGKILL);
      waitpid(qemu_, nullptr, 0);
      qemu_ = -1;
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
    dir_.clear();
  }

  bool alive() {
    if (qemu_ <= 0) return false;
    int status = 0;
    if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
      qemu_ = -1;
      return false;
    }
    return true;
  }

  int fd() const { return fd_; }
  bool booted() const { return fd_ >= 0; }

  void put(const std::string &path, std::uint32_t mode, const Bytes &contents) {
    Bytes p(4);
    card::put_be32(p.data(), mode);
    p.insert(p.end(), path.begin(), path.end());
    p.push_back(0);
    p.insert(p.end(), contents.begin(), contents.end());
    send(Frame::kPut, p.data(), p.size());
  }

  void send(Frame type, const void *payload = nullptr, std::size_t size = 0) {
    std::uint8_t kind = static_cast<std::uint8_t>(type);
    if (card::packable(type) && size >= card::kPackFrom) {
      card::pack(static_cast<const std::uint8_t *>(payload), size, packed_);
      if (packed_.size() < size) {
        kind |= card::kPackedBit;
        payload = packed_.data();
        size = packed_.size();
      }
    }
    std::uint8_t header[card::kFrameHeaderBytes] = {card::kMagic0, card::kMagic1, kind};
    card::put_be32(header + 3, static_cast<std::uint32_t>(size));
    write_all(fd_, header, sizeof header);
    if (size > 0) write_all(fd_, payload, size);
  }

  // The next frame from the card, or nothing when the deadline passed or
  // the card went away.
  std::optional<Frame> receive(Bytes &payload, Clock::time_point deadline) {
    for (;;) {
      if (auto f = take(payload)) return f;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // A frame that has already arrived, if any.
  std::optional<Frame> take(Bytes &payload) {
    for (;;) {
      if (buf_.size() < card::kFrameHeaderBytes) return std::nullopt;
      if (buf_[0] != card::kMagic0 || buf_[1] != card::kMagic1 || card::get_be32(buf_.data() + 3) > card::kMaxPayload) {
        buf_.erase(buf_.begin());
        continue;
      }
      const std::size_t size = card::get_be32(buf_.data() + 3);
      if (buf_.size() < card::kFrameHeaderBytes + size) return std::nullopt;
      const std::uint8_t kind = buf_[2];
      const auto type = static_cast<Frame>(kind & ~card::kPackedBit);
      const auto begin = buf_.begin() + card::kFrameHeaderBytes;
      bool whole = true;
      if ((kind & card::kPackedBit) != 0) {
        whole = card::unpack(buf_.data() + card::kFrameHeaderBytes, size, payload,
                             card::kRequestBytes + card::kMaxTransfer);
      } else {
        payload.assign(begin, begin + static_cast<std::ptrdiff_t>(size));
      }
      buf_.erase(buf_.begin(), begin + static_cast<std::ptrdiff_t>(size));
      if (!whole) continue;  // a damaged frame: wait for the next one
      return type;
    }
  }

  // Reads what the line has; false when the deadline passed or it closed.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) {
        if (!alive()) return false;
        continue;
      }
      return read_some();
    }
  }

  bool read_some() {
    std::uint8_t chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && errno == EINTR;
    buf_.insert(buf_.end(), chunk, chunk + n);
    return true;
  }

  bool has_frame() const {
    return buf_.size() >= card::kFrameHeaderBytes;
  }

  // Carries out one node operation on the shelf and answers the driver.
  // Says whether the operation restarted the controller, and how.
  Restart serve_call(const Bytes &request) {
    std::uint8_t reply[card::kReplyBytes + card::kMaxTransfer] = {};
    bool restarted = false;
    Restart restart = Restart::kNone;
    std::size_t data_len = 0;
    std::int64_t result = -EINVAL;
    std::uint64_t position = 0;
    std::uint32_t handle = 0;
    if (request.size() >= card::kRequestBytes) {
      const std::uint8_t *r = request.data();
      const auto op = static_cast<card::Op>(r[0]);
      const std::uint8_t node = r[1];
      handle = card::get_be32(r + 8);
      const std::uint32_t arg = card::get_be32(r + 12);
      const std::uint32_t length = card::get_be32(r + 16);
      const std::uint32_t given = card::get_be32(r + 20);
      const std::uint64_t offset = card::get_be64(r + 24);
      const std::uint8_t *data = r + card::kRequestBytes;
      auto file = files_.find(handle);
      const bool known = file != files_.end();
      if (given > request.size() - card::kRequestBytes) {
        result = -EINVAL;
      } else if (op == card::Op::kOpen) {
        if (node >= shelfsim::kNodeCount) {
          result = -ENODEV;
        } else {
          shelfsim::OpenFile f;
          result = shelfsim::driver_open(static_cast<shelfsim::Node>(node), static_cast<int>(arg), f, &restarted);
          if (restarted) restart = Restart::kPowerCut;
          if (result == 0 && !restarted) {
            handle = next_handle_++;
            files_[handle] = f;
          }
        }
      } else if (!known) {
        result = -EBADF;
      } else if (op == card::Op::kLseek) {
        result = shelfsim::driver_lseek(file->second, static_cast<std::int64_t>(offset), static_cast<int>(arg));
        position = file->second.position;
      } else if (op == card::Op::kRead) {
        shelfsim::OpenFile &f = file->second;
        const std::size_t room = std::min<std::size_t>(arg, card::kMaxTransfer);
        f.position = offset;
        std::uint8_t *buf = reply + card::kReplyBytes;
        result = shelfsim::driver_read(f, buf, length, &restarted);
        // What the device filled is what the position moved by.
        if (result >= 0) data_len = std::min<std::uint64_t>(f.position - offset, room);
        position = f.position;
      } else if (op == card::Op::kWrite) {
        shelfsim::OpenFile &f = file->second;
        f.position = offset;
        // The record buffer holds at least one whole record, whatever was sent.
        std::uint8_t buf[card::kMaxTransfer] = {};
        std::memcpy(buf, data, std::min<std::size_t>(given, sizeof buf));
        if (node == static_cast<std::uint8_t>(shelfsim::Node::kFlash)) record_to_host_order(buf);
        result = shelfsim::driver_write(f, buf, length, &restarted);
        position = f.position;
      } else if (op == card::Op::kClose) {
        result = shelfsim::driver_close(file->second);
        files_.erase(file);
      }
    }
    card::put_be32(reply, card::get_be32(request.data() + 4));
    card::put_be32(reply + 4, restarted ? card::kReplyRestarted : 0);
    card::put_be32(reply + 8, handle);
    card::put_be32(reply + 12, static_cast<std::uint32_t>(data_len));
    card::put_be64(reply + 16, static_cast<std::uint64_t>(card_result(result)));
    card::put_be64(reply + 24, position);
    send(Frame::kReply, reply, card::kReplyBytes + data_len);
    if (!restarted) return Restart::kNone;
    files_.clear();
    return restart == Restart::kPowerCut ? restart : Restart::kReset;
  }

 private:
  Images images_;
  bool on_terminal_ = false;
  std::string dir_;
  pid_t qemu_ = -1;
  int fd_ = -1;
  Bytes buf_;
  Bytes packed_;
  std::map<std::uint32_t, shelfsim::OpenFile> files_;
  std::uint32_t next_handle_ = 1;
};

Bytes start_payload(std::uint8_t flags, const std::vector<std::string> &args) {
  Bytes p(1, flags);
  for (const std::string &a : args) {
    p.insert(p.end(), a.begin(), a.end());
    p.push_back(0);
  }
  return p;
}

// Where a session's output goes.
struct Sink {
  virtual ~Sink() = default;
  virtual void out(const Bytes &b) = 0;
  virtual void err(const Bytes &b) = 0;
};

struct StdSink : Sink {
  void out(const Bytes &b) override { write_all(1, b.data(), b.size()); }
  void err(const Bytes &b) override { write_all(2, b.data(), b.size()); }
};

struct StringSink : Sink {
  std::string o, e;
  void out(const Bytes &b) override { o.append(b.begin(), b.end()); }
  void err(const Bytes &b) override { e.append(b.begin(), b.end()); }
};

// Where a session's input comes from.
class Source {
 public:
  virtual ~Source() = default;
  // A file descriptor to wait on for more input, or -1.
  virtual int fd() const { return -1; }
  // Reads what is there; false at the end of the input.
  virtual bool fill() { return false; }
  std::string buffered;
  bool ended = false;
};

class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int fd() const override { return ended ? -1 : fd_; }
  bool fill() override {
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffered.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    ended = true;
    return false;
  }

 private:
  int fd_;
};

class TextSource : public Source {
 public:
  explicit TextSource(std::string text) {
    buffered = std::move(text);
    ended = true;
  }
};

struct Outcome {
  int status = 0;
  bool timed_out = false;
  bool card_lost = false;
};

// Runs one program on the card until it ends. A session that restarts the
// controller either starts the program again once the card is back
// (restart_again: the console, as on the shelf) or ends there with status 0,
// as the program does on the shelf.
Outcome session(Card &card, std::uint8_t flags, const std::vector<std::string> &args, Source &input, Sink &sink,
                bool restart_again, Clock::time_point deadline) {
  Outcome outcome;
  const bool line_by_line = (flags & card::kLineByLine) != 0;
  const bool relayed = (flags & card::kOnConsole) == 0;
  bool want = false;
  bool eof_sent = false;
  auto start = [&] {
    const Bytes p = start_payload(flags, args);
    card.send(Frame::kStart, p.data(), p.size());
    want = false;
    eof_sent = false;
  };
  // Hands on the input the card may have: all of it as it comes, or one
  // line per request.
  auto offer = [&] {
    while (relayed && !eof_sent && (!line_by_line || want)) {
      if (!input.buffered.empty()) {
        std::size_t n = input.buffered.size();
        if (line_by_line) {
          const auto nl = input.buffered.find('\n');
          if (nl == std::string::npos && !input.ended) return;  // wait for the whole line
          if (nl != std::string::npos) n = nl + 1;
        }
        card.send(Frame::kIn, input.buffered.data(), n);
        input.buffered.erase(0, n);
        want = false;
      } else if (input.ended) {
        card.send(Frame::kEof);
        eof_sent = true;
      } else {
        return;
      }
    }
  };
  start();
  offer();
  Bytes payload;
  for (;;) {
    while (auto type = card.take(payload)) {
      switch (*type) {
        case Frame::kCall:
          if (const Restart restart = card.serve_call(payload); restart != Restart::kNone) {
            // The controller restarts; whatever the line carries until the
            // card says hello again belongs to the machine that went down.
            if (!card.wait_hello(std::chrono::seconds(60))) {
              outcome.card_lost = true;
              return outcome;
            }
            if (!restart_again) {
              // The program went down with the controller: as in-process,
              // a reset ends it with status 0, a power cut with the
              // simulator's own status.
              outcome.status = restart == Restart::kPowerCut ? shelfsim::kPowerCutStatus : 0;
              return outcome;
            }
            start();
            offer();
          }
          break;
        case Frame::kOut: sink.out(payload); break;
        case Frame::kErr: sink.err(payload); break;
        case Frame::kWant:
          want = true;
          offer();
          break;
        case Frame::kExit:
          outcome.status = payload.size() >= 4 ? static_cast<int>(card::get_be32(payload.data())) : 1;
          return outcome;
        default: break;
      }
    }
    pollfd fds[2] = {{card.fd(), POLLIN, 0}, {input.fd(), POLLIN, 0}};
    const bool read_input = relayed && input.fd() >= 0 && !eof_sent && (!line_by_line || want);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timed_out = true;
      return outcome;
    }
    const int r = poll(fds, read_input ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) {
      outcome.card_lost = true;
      return outcome;
    }
    if (r == 0 && !card.alive()) {
      outcome.card_lost = true;
      return outcome;
    }
    if (r == 0) card.send(Frame::kNudge);
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !card.read_some()) {
      outcome.card_lost = true;
      return outcome;
    }
    if (read_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      input.fill();
      offer();
    }
  }
}

std::string default_state_dir(const std::string &given) {
  if (!given.empty()) return given;
  if (const char *env = std::getenv("SHELFSIM_STATE"); env != nullptr && env[0] != '\0') return env;
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.shelfsim";
}

// Binds the shelf, or says why it cannot, as shelfsim does: the directory
// others can write, the state file that is damaged and how to mend it.
bool bind_shelf(const std::string &dir) {
  if (shelfsim::shelf().bind(dir.c_str())) return true;
  if (const char *why = shelfsim::shelf().error(); why[0] != '\0') {
    std::fprintf(stderr, "%s\n", why);
  } else {
    std::fprintf(stderr, "card_bridge: cannot use the state directory %s\n", dir.c_str());
  }
  return false;
}

std::optional<Bytes> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- serve: one program per connection ------------------------------------------

bool read_exact(int fd, void *data, std::size_t size) {
  auto *p = static_cast<std::uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_text(int fd, std::string &out) {
  std::uint8_t len[4];
  if (!read_exact(fd, len, 4)) return false;
  const std::uint32_t n = card::get_be32(len);
  if (n > card::kMaxPayload) return false;
  out.resize(n);
  return read_exact(fd, out.data(), n);
}

void write_text(int fd, const std::string &text) {
  std::uint8_t len[4];
  card::put_be32(len, static_cast<std::uint32_t>(text.size()));
  write_all(fd, len, 4);
  write_all(fd, text.data(), text.size());
}

// A request: state directory, program name (a program in the card's /bin),
// input, time limit in seconds. The answer: standard output, standard
// error, exit status, timed out (0 or 1).
// True when the card is in no state for the next run (the program timed
// out, or the card went down).
bool serve_one(Card &card, int client) {
  std::string dir, program, input, limit_text;
  if (!read_text(client, dir) || !read_text(client, program) || !read_text(client, input) ||
      !read_text(client, limit_text)) {
    return false;
  }
  StringSink sink;
  Outcome outcome;
  if (!card.booted()) {
    outcome.card_lost = true;
  } else if (program.find('/') != std::string::npos || !bind_shelf(dir)) {
    outcome.status = 127;
  } else {
    TextSource source(input);
    const auto limit = std::chrono::seconds(std::max(1, std::atoi(limit_text.c_str())));
    outcome = session(card, 0, {"/bin/" + program}, source, sink, false, Clock::now() + limit);
  }
  if (outcome.card_lost) sink.e += "card_bridge: the card went down\n";
  write_text(client, sink.o);
  write_text(client, sink.e);
  write_text(client, std::to_string(outcome.timed_out || outcome.card_lost ? -1 : outcome.status));
  write_text(client, outcome.timed_out ? "1" : "0");
  return outcome.timed_out || outcome.card_lost;
}

int serve(Card &card, const std::string &socket_path, std::vector<std::string> command) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fputs("card_bridge: socket path too long\n", stderr);
    return 2;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  unlink(socket_path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("card_bridge: serve socket");
    return 1;
  }
  setenv("MORVIN_CARD", socket_path.c_str(), 1);
  std::vector<char *> argv;
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (const int e = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
    std::fprintf(stderr, "card_bridge: cannot start %s: %s\n", argv[0], std::strerror(e));
    return 1;
  }
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const bool broken = serve_one(card, client);
    ::close(client);
    // A program that timed out or took the card down: a fresh card for
    // the next one.
    if (broken || !card.alive()) {
      card.kill();
      card.boot(false);
    }
  }
  ::close(listener);
  unlink(socket_path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  Images images;
  std::string state;
  std::string socket_path;
  bool early = false;
  std::vector<std::string> rest;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--kernel") images.kernel = value();
    else if (a == "--initrd") images.initrd = value();
    else if (a == "--log") images.log = value();
    else if (a == "--qemu") images.qemu = value();
    else if (a == "--state") state = value();
    else if (a == "--socket") socket_path = value();
    else if (a == "--early" && mode == "console") early = true;
    else if (a == "--") { ++i; break; }
    else if (a.starts_with("--")) usage();
    else break;
  }
  for (; i < argc; ++i) rest.emplace_back(argv[i]);
  if (images.kernel.empty() || images.initrd.empty()) usage();
  signal(SIGPIPE, SIG_IGN);

  if (mode == "console") {
    if (!rest.empty()) usage();
    if (!bind_shelf(default_state_dir(state))) return 1;
    // On a terminal the operator types on the card's serial console;
    // otherwise the session is relayed exactly, a line at a time, so that
    // after command 29 the console that comes back reads the rest.
    const bool terminal = isatty(0) != 0;
    Card card(images);
    if (!card.boot(terminal)) return 1;
    const std::vector<std::string> args = {early ? "/bin/morvin_test_early" : "/bin/morvin_test"};
    FdSource input(0);
    StdSink sink;
    const std::uint8_t flags = terminal ? card::kOnConsole : card::kLineByLine;
    const Outcome o = session(card, flags, args, input, sink, true, Clock::time_point::max());
    card.power_off();
    return o.card_lost ? 1 : o.status;
  }
  if (mode == "run") {
    if (rest.empty()) usage();
    if (!bind_shelf(default_state_dir(state))) return 1;
    Card card(images);
    if (!card.boot(false)) return 1;
    // The program goes into the card's /tmp, and so does every file that an
    // argument names here: the argument then names the card's copy.
    std::vector<std::string> args;
    for (std::size_t n = 0; n < rest.size(); ++n) {
      struct stat st {};
      if (n > 0 && (::stat(rest[n].c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        args.push_back(rest[n]);
        continue;
      }
      const auto contents = read_file(rest[n]);
      if (!contents) {
        std::fprintf(stderr, "card_bridge: cannot read %s\n", rest[n].c_str());
        return 1;
      }
      const std::string name = rest[n].substr(rest[n].rfind('/') + 1);
      const std::string path = n == 0 ? "/tmp/" + name : "/tmp/" + std::to_string(n) + "-" + name;
      card.put(path, n == 0 ? 0755 : 0644, *contents);
      args.push_back(path);
    }
    FdSource input(0);
    StdSink sink;
    const Outcome o = session(card, 0, args, input, sink, false, Clock::time_point::max());
    card.power_off();
    return o.card_lost ? 1 : o.status;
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
