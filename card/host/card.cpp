#include "card.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot_loader.h"
#include "fd_io.h"
#include "shutdown.h"

namespace card_bridge {

using card::Frame;

Card::~Card() {
  kill();
  panel_.set("off");
}

// The front panel's word, and for a boot from the flash what was booted:
// "up 2 trial 2".
void Card::panel(const char *word) {
  if (!images_.from_flash() || flash_boot_.choice.booted == kBootRegionNone) {
    panel_.set(word);
    return;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%s %u %s %u", word, static_cast<unsigned>(flash_boot_.choice.booted),
                FW_BootWhyWord(flash_boot_.choice.why), static_cast<unsigned>(flash_boot_.choice.attempts_left));
  panel_.set(text);
}

bool Card::boot(bool on_terminal) {
  panel_.set("booting");
  const bool up = start(on_terminal);
  if (!up) panel_.set("off");
  return up;
}

// The emulator's command line. ttyS0 is the operator's console, ttyS1 the
// control line, ttyS2 (the Malta's own UART) takes the kernel log.
std::vector<std::string> Card::emulator_args(const std::string &kernel, const std::string &initrd,
                                             const std::string &control, bool on_terminal) const {
  // memmap= keeps the mailbox's MiB from the kernel's allocators: only
  // the driver maps it, no process can (the kernel has no /dev/mem). norandmaps: each program's code
  // at the same addresses every run, so that the emulator translates it
  // once and not again at every start and restart.
  // noirqdebug: when this machine is busy, the emulated processor's
  // compare timer (IRQ 23) can be taken late, find nothing pending and
  // count as unhandled; the kernel's spurious-interrupt check then
  // disables it ("irq 23: nobody cared"), and the card runs without its
  // clock tick until the kernel tries the line again. The check guards
  // against broken hardware that the emulated board does not have. A
  // loaded run without it showed nothing of the kind, but that does not
  // show that the timer's interrupts cannot be counted so, so it stays.
  const std::string ram = "memory-backend-file,id=ram,share=on,size=" + std::to_string(card::kRamBytes) +
                          ",mem-path=/proc/self/fd/" + std::to_string(mailbox_.ram_fd());
  std::vector<std::string> args = {
      images_.qemu, "-M", "malta,memory-backend=ram", "-m", std::to_string(card::kRamBytes >> 20),
      "-object", ram, "-display", "none", "-no-user-config", "-nodefaults",
      "-kernel", kernel, "-initrd", initrd,
      "-append", "console=ttyS2 earlycon=none noirqdebug norandmaps memmap=" +
                     std::to_string(card::kMailboxBytes >> 20) + "M$" + std::to_string(card::kMailboxAt >> 20) + "M" +
                     (images_.from_flash() ? " " + flash_boot_.command : std::string()),
      "-chardev", "socket,id=control,path=" + control};
  // A reset ends the emulator, and the bridge starts the card again (from
  // what the flash selects then): so a restart that a call asked for (the
  // console's command 29) is told from one the kernel made by itself (a
  // panic restarts the board at once), which ends the card.
  args.push_back("-no-reboot");
  if (on_terminal) {
    args.insert(args.end(), {"-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"});
  } else {
    args.insert(args.end(), {"-serial", "null"});
  }
  // The log line into the bridge's pipe, which keeps it bounded in the
  // log file across all boots (kernel_log.h).
  const int log = log_.emulator_end();
  args.insert(args.end(), {"-serial", "chardev:control", "-serial",
                           log < 0 ? std::string("null") : "file:/proc/self/fd/" + std::to_string(log)});
  return args;
}

// Boots the card until it is up: a boot on trial that does not come up
// (its kernel panics, its init ends, it is not up within the boot limit)
// has used its attempt, and the boot loader decides again.
bool Card::start(bool on_terminal) {
  on_terminal_ = on_terminal;
  stays_off_ = false;
  late_ = false;
  for (;;) {
    switch (launch()) {
      case Launched::kUp: return true;
      case Launched::kFailed: return false;
      case Launched::kDied: break;
    }
    if (!late_) wait_for_end();
    if (!boot_again(what_happened(late_ ? "it did not come up within the boot limit" : nullptr))) return false;
  }
}

// One boot: the boot loader's step (from the flash), the emulator, its
// control line, and the card up.
Card::Launched Card::launch() {
  // The log goes across every boot of this bridge: into --log's file, or
  // kept only for the line that says how a card that died ended.
  if (!log_.start(images_.log)) return Launched::kFailed;
  if (!work_.create()) return Launched::kFailed;
  dir_ = work_.path();
  std::string kernel = images_.kernel, initrd = images_.initrd;
  Loaded loaded = Loaded::kBoot;
  if (images_.from_flash()) {
    flash_boot_ = FlashBoot{};
    loaded = load_from_flash(dir_, flash_boot_);
    kernel = flash_boot_.kernel;
    initrd = flash_boot_.initrd;
  }
  // The boot loader's line goes to the operator and, as the shelf's boot
  // loader prints it on the card's console, into the kernel log.
  if (!flash_boot_.line.empty()) {
    std::fprintf(stderr, "%s\n", flash_boot_.line.c_str());
    log_.write_line(flash_boot_.line);
  }
  if (loaded != Loaded::kBoot) {
    stays_off_ = loaded == Loaded::kOff;
    return Launched::kFailed;
  }
  panel("booting");
  if (!mailbox_.map()) return Launched::kFailed;
  generation_ = 0;
  const std::string socket_path = dir_ + "/control";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    std::perror("card_bridge: control socket");
    return Launched::kFailed;
  }

  std::vector<std::string> args = emulator_args(kernel, initrd, socket_path, on_terminal_);
  ++boots_;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  auto held = shutdown::hold();
  if (shutdown::ending()) return Launched::kFailed;
  qemu_ = fork();
  if (qemu_ == 0) {
    // The card goes down with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    pthread_sigmask(SIG_SETMASK, &shutdown::child_mask(), nullptr);
    if (log_.emulator_end() >= 0) fcntl(log_.emulator_end(), F_SETFD, 0);
    if (!on_terminal_) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
    }
    // The emulator opens the RAM by its descriptor's name.
    fcntl(mailbox_.ram_fd(), F_SETFD, 0);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "card_bridge: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  shutdown::note_emulator(qemu_);
  held.unlock();
  if (qemu_ < 0) {
    std::perror("card_bridge: fork");
    ::close(listener);
    return Launched::kFailed;
  }
  pollfd p{listener, POLLIN, 0};
  const auto deadline = Clock::now() + kBootLimit;
  while (poll(&p, 1, 200) == 0) {
    if (!alive() || Clock::now() > deadline) {
      std::fputs("card_bridge: the emulator did not connect its control line\n", stderr);
      ::close(listener);
      return Launched::kFailed;
    }
  }
  fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  unlink(socket_path.c_str());
  if (fd_ < 0) return Launched::kFailed;
  return come_up() ? Launched::kUp : Launched::kDied;
}

// How the card that went down by itself ended, in one line: a panic by the
// kernel's own words, else the emulator's end (or how, when given), and the
// last line of the kernel log. What the log holds came from the card: only
// printable characters of it are shown, and not too many.
std::string Card::what_happened(const char *how) const {
  std::string last = log_.last_line();
  for (char &c : last) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  if (last.size() > 160) last = last.substr(0, 157) + "...";
  const bool panicked = last.find("Kernel panic") != std::string::npos;
  std::string what = how != nullptr ? how : panicked ? "its kernel panicked" : "its emulator ended";
  return what + (last.empty() ? "; the kernel log is empty" : "; the kernel's last line: " + last);
}

// The card went down by itself (what says how). On trial, the attempt it
// made counts and the boot loader decides again; otherwise the card has
// died, and one line says so.
bool Card::boot_again(const std::string &what) {
  carry_over();
  kill();
  if (images_.from_flash() && flash_boot_.choice.why == kBootTrial) {
    std::fprintf(stderr, "card_bridge: the card on trial went down (%s); booting again\n", what.c_str());
    panel_.set("booting");
    return true;
  }
  std::fprintf(stderr, "card_bridge: the card died: %s\n", what.c_str());
  died_ = true;
  return false;
}

// An emulator whose line closed is on its way out.
void Card::wait_for_end() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (alive() && Clock::now() < deadline) usleep(10000);
}

bool Card::revive() {
  wait_for_end();
  if (!boot_again(what_happened(alive() ? "its control line closed" : nullptr))) return false;
  return start(on_terminal_);
}

// Waits for the card's next boot: its driver raising the mailbox's
// generation, then its init announcing itself in the mailbox's header
// (through a node of the driver that only the init holds, so that no
// program in the card can say it). Whatever the line carried until then
// belongs to the machine that went down, and may end in a frame cut
// short: its whole output frames are kept (carry_over), the rest dropped.
bool Card::come_up() {
  const auto deadline = Clock::now() + kBootLimit;
  std::uint32_t nap = 100;
  for (;;) {
    const std::uint32_t g = mailbox_.generation();
    if (g != generation_ && mailbox_.layout() && mailbox_.up() == g) {
      generation_ = g;
      break;
    }
    // The emulator ended (a panic restarts the board, and the restart
    // ends it), or the card is not up within the boot limit: it went down.
    late_ = alive() && Clock::now() > deadline;
    if (!alive() || late_) return false;
    // The boot takes a second or more: no hurry to see it.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(nap / 1000)) > 0 && !read_some()) return false;
    if (nap < 20000) nap *= 2;
  }
  calls_.forget_files();
  // The new init says nothing on the line before it is asked: all that is
  // there now came before the restart.
  for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
    if (!read_some()) return lost();
  }
  carry_over();
  panel("up");
  return true;
}

bool Card::restart() {
  panel("booting");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (alive() && Clock::now() < deadline) usleep(10000);
  carry_over();
  kill();
  return boot(on_terminal_);
}

// What the card wrote before it went down is output like any other (at the
// shelf, the operator saw it before the reset): the whole output frames on
// the line, and still in the socket, are kept for the session to hand on.
// Only a frame the reset cut short is dropped, with whatever else the old
// machine said (a request for input, an exit of a program it no longer
// runs), and the reader starts afresh for the new machine.
void Card::carry_over() {
  if (fd_ >= 0) {
    for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
      if (!read_some()) break;
    }
  }
  keep_output_until(std::nullopt);
  reader_ = card::FrameReader{};
}

// Takes the frames that have arrived, keeping the output ones for the
// session, up to and with a frame of type stop; true once that was found.
bool Card::keep_output_until(std::optional<Frame> stop) {
  Bytes payload;
  while (const auto type = reader_.take(payload)) {
    if (*type == Frame::kOut || *type == Frame::kErr) carried_.emplace_back(*type, payload);
    if (type == stop) return true;
  }
  return false;
}

// Before an operation that restarted the controller is answered (the
// answer takes the card down): the card's init hands on all the output the
// program wrote up to its call, and says so. The line keeps its order, so
// once the word is back every output frame from before the call is here;
// they are kept for the session with those of carry_over. A card that does
// not answer (gone, or its init stuck) is taken down all the same.
void Card::flush_output() {
  send(Frame::kFlush);
  const auto deadline = Clock::now() + kFlushLimit;
  while (!keep_output_until(Frame::kFlushed) && alive() && fill(deadline)) continue;
}

std::optional<Frame> Card::take_carried(Bytes &payload) {
  if (carried_.empty()) return std::nullopt;
  const Frame type = carried_.front().first;
  payload = std::move(carried_.front().second);
  carried_.pop_front();
  return type;
}

void Card::power_off() {
  if (qemu_ <= 0) return;
  // For whatever boot runs now, even one this side has not seen come up.
  const Bytes f = card::card_frame_bytes(Frame::kPowerOff, mailbox_.generation());
  card::write_all(fd_, f.data(), f.size());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (alive() && Clock::now() < deadline) usleep(10000);
  kill();
  panel_.set("off");
}

void Card::kill() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (qemu_ > 0) {
    if (alive()) ::kill(qemu_, SIGKILL);
    waitpid(qemu_, nullptr, 0);
    qemu_ = -1;
  }
  {
    const auto held = shutdown::hold();
    shutdown::note_emulator(-1);
  }
  mailbox_.unmap();
  work_.remove();
  dir_.clear();
  reader_ = card::FrameReader{};
  generation_ = 0;
}

bool Card::alive() {
  if (qemu_ <= 0) return false;
  int status = 0;
  if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
    qemu_ = -1;
    const auto held = shutdown::hold();
    shutdown::note_emulator(-1);
    return false;
  }
  return true;
}

bool Card::put(const std::string &path, std::uint32_t mode, const Bytes &contents) {
  std::uint8_t *window = mailbox_.window();
  std::size_t at = 0;
  do {
    // The card's init has taken the piece before.
    const auto deadline = Clock::now() + kBootLimit;
    while (Mailbox::state(window, std::memory_order_acquire) != card::SlotState::kFree) {
      if (!alive() || Clock::now() > deadline) {
        std::fputs("card_bridge: the card did not take a file\n", stderr);
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0 && !read_some()) return lost();
    }
    const std::size_t n = std::min<std::size_t>(contents.size() - at, card::kWindowBytes);
    std::memcpy(window + TZ58_WINDOW_DATA, contents.data() + at, n);
    card::put_be32(window + 4, static_cast<std::uint32_t>(n));
    Mailbox::set_state(window, card::SlotState::kRequest, std::memory_order_release);
    Bytes p(5);
    card::put_be32(p.data(), mode);
    p[4] = at == 0 ? card::kPutFirst : 0;
    p.insert(p.end(), path.begin(), path.end());
    p.push_back(0);
    send(Frame::kPut, p.data(), p.size());
    at += n;
  } while (at < contents.size());
  return true;
}

void Card::send(Frame type, const void *payload, std::size_t size) {
  const Bytes f = card::card_frame_bytes(type, generation_, payload, size);
  card::write_all(fd_, f.data(), f.size());
}

// Reads what the line has; false when the deadline passed or it closed.
bool Card::fill(Clock::time_point deadline) {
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

bool Card::read_some() {
  std::uint8_t chunk[65536];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  reader_.add(chunk, static_cast<std::size_t>(n));
  return true;
}

int Card::wait(pollfd *fds, nfds_t n, std::chrono::milliseconds limit, Restart &restart) {
  const auto deadline = Clock::now() + limit;
  restart = Restart::kNone;
  long nap_ns = 0;
  auto busy_until = calls_.last_call() + kSpin;
  for (;;) {
    if (const Restart r = serve_mailbox(); r != Restart::kNone) {
      restart = r;
      return -1;
    }
    const auto now = Clock::now();
    if (now >= busy_until) busy_until = calls_.last_call() + kSpin;
    const bool spinning = now < busy_until;
    if (spinning) nap_ns = 0;
    else nap_ns = std::clamp<long>(nap_ns * 2, kFirstNap.count(), kMaxNap.count());
    const auto left = deadline - now;
    if (left <= Clock::duration::zero()) return 0;
    const long wait_ns = std::min<long>(nap_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    timespec ts{0, wait_ns};
    const int r = ppoll(fds, n, &ts, nullptr);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return r;
  }
}

// Serves every call waiting in the mailbox.
Restart Card::serve_mailbox() {
  if (!mailbox_.mapped()) return Restart::kNone;
  if (mailbox_.generation() != generation_) {
    // The card restarted without a call making it (a kernel's own
    // reboot): as a reset, for whatever ran in it.
    generation_ = 0;
    return Restart::kReset;
  }
  return calls_.serve(mailbox_, [this] { flush_output(); });
}

bool Card::lost() {
  std::fputs("card_bridge: the card's line closed\n", stderr);
  return false;
}

}  // namespace card_bridge
