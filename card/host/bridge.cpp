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
//   card_bridge run [--state DIR] IMAGES PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...
//       puts a MIPS program into the card and runs it there; an argument
//       that names a file here is put there too and names the card's copy;
//       with --then, the next program in the same card once one ended
//       with status 0 (only the last reads standard input)
//   card_bridge serve --socket PATH IMAGES -- COMMAND [ARGS...]
//       boots the card once and runs COMMAND (a test program) with
//       MORVIN_CARD=PATH; each connection to PATH runs one program on the
//       card on a state directory of its choosing (see tests/support)
//
// IMAGES: [--kernel VMLINUX --initrd CPIO] [--factory CARD_IMAGE] [--log FILE] [--qemu PROGRAM]
//   Without --kernel and --initrd (console and run) the card boots, at
//   every boot and restart, the card image in the region of the shelf's
//   flash that the boot parameter selects, or stays off (exit status 3)
//   when that region holds none whole. --factory programs CARD_IMAGE into
//   bank 1 first when the flash holds no card image (or still holds the
//   one programmed so before). --kernel and --initrd boot those files and
//   never read the flash (a developer's override; serve needs them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "mailbox_request.h"
#include "boot_view.h"
#include "flash.h"
#include "protocol.h"
#include "sim.h"

extern char **environ;

namespace {

using card::Frame;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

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

// The driver numbers the nodes as the shelf does.
static_assert(card::kNodeCount == shelfsim::kNodeCount);
static_assert(card::kFlashNode == static_cast<std::uint8_t>(shelfsim::Node::kFlash));

struct Images {
  std::string kernel;
  std::string initrd;
  std::string log;
  std::string qemu = "qemu-system-mips";
  // Without --kernel and --initrd the card boots what the shelf's flash
  // selects, at every boot and restart, as the shelf's boot loader does.
  bool from_flash() const { return kernel.empty() && initrd.empty(); }
};

// ---- the boot loader: the card image in the flash -------------------------------
//
// A card image (card/pack-image) is a 16-byte header, words big-endian: the
// magic "MCI1", the kernel's length, the gzip-compressed initramfs's
// length and the CRC-32 of both; then the kernel and the initramfs.

constexpr std::size_t kImageHeaderBytes = 16;
constexpr std::uint8_t kImageMagic[4] = {'M', 'C', 'I', '1'};

struct CardImage {
  std::uint32_t kernel_bytes = 0;
  std::uint32_t initrd_bytes = 0;
  std::uint32_t crc = 0;
  Bytes body;  // the kernel, then the compressed initramfs
};

// n bytes of region from image byte `at` on, laid out as the image copy lays
// them out (shelfsim::boot_view::offset); fewer when the region ends.
Bytes region_bytes(const shelfsim::Flash &flash, shelfsim::boot_view::Region region, std::size_t at,
                   std::size_t n) {
  Bytes out;
  out.reserve(n);
  const auto all = flash.bytes();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t o = shelfsim::boot_view::offset(region, at + i);
    if (o >= all.size()) break;
    out.push_back(all[o]);
  }
  return out;
}

// The card image at the start of region, or why there is none to boot.
std::optional<CardImage> image_in(const shelfsim::Flash &flash, shelfsim::boot_view::Region region,
                                  std::string &why, bool check_crc = true) {
  if (shelfsim::boot_view::erased(flash, region)) {
    why = "erased throughout";
    return std::nullopt;
  }
  const Bytes h = region_bytes(flash, region, 0, kImageHeaderBytes);
  if (h.size() < kImageHeaderBytes || !std::equal(kImageMagic, kImageMagic + 4, h.begin())) {
    why = "no card image there";
    return std::nullopt;
  }
  CardImage image;
  image.kernel_bytes = card::get_be32(h.data() + 4);
  image.initrd_bytes = card::get_be32(h.data() + 8);
  image.crc = card::get_be32(h.data() + 12);
  const std::uint64_t body = std::uint64_t{image.kernel_bytes} + image.initrd_bytes;
  if (image.kernel_bytes == 0 || image.initrd_bytes == 0 ||
      kImageHeaderBytes + body > shelfsim::Flash::kBytes) {
    why = "a card image header with lengths that do not fit";
    return std::nullopt;
  }
  if (!check_crc) return image;
  image.body = region_bytes(flash, region, kImageHeaderBytes, body);
  if (image.body.size() != body) {
    why = "a card image that runs past the region's end";
    return std::nullopt;
  }
  if (const std::uint32_t crc = card::crc32(image.body.data(), image.body.size()); crc != image.crc) {
    char text[120];
    std::snprintf(text, sizeof text, "a broken card image (CRC-32 0x%08x, its header says 0x%08x)", crc, image.crc);
    why = text;
    return std::nullopt;
  }
  return image;
}

bool write_bytes(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data, size);
  return ::close(fd) == 0 && ok;
}

// gzip -dc IN > OUT.
bool gunzip(const std::string &in, const std::string &out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char gzip[] = "gzip", dc[] = "-dc";
  char *argv[] = {gzip, dc, nullptr};
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return e == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The boot loader's step: the image the boot parameter selects, its kernel
// and initramfs put into dir as files for the emulator. False, with one
// line for the operator, when the region holds no whole image (off), or
// when the image cannot be unpacked here.
bool load_from_flash(const std::string &dir, std::string &kernel, std::string &initrd, bool &off) {
  const shelfsim::Flash &flash = shelfsim::shelf().flash();
  const auto region = shelfsim::boot_view::selected(flash);
  std::string why;
  const auto image = image_in(flash, region, why);
  if (!image) {
    std::fprintf(stderr, "boot loader: no bootable image in %s: %s; the card stays off\n",
                 shelfsim::boot_view::name(region), why.c_str());
    off = true;
    return false;
  }
  kernel = dir + "/vmlinux";
  initrd = dir + "/initramfs.cpio";
  const std::string packed = dir + "/initramfs.gz";
  const bool ok = write_bytes(kernel, image->body.data(), image->kernel_bytes) &&
                  write_bytes(packed, image->body.data() + image->kernel_bytes, image->initrd_bytes) &&
                  gunzip(packed, initrd);
  unlink(packed.c_str());
  if (!ok) std::fprintf(stderr, "card_bridge: cannot unpack the card image of %s into %s\n",
                        shelfsim::boot_view::name(region), dir.c_str());
  return ok;
}

// The factory's programming step: when the flash holds no card image, IMAGE
// goes into bank 1 and bank 1 is selected. The image programmed so is
// remembered in the state directory (card-factory, its header), so that
// while the selected region still holds exactly that image a rebuilt IMAGE
// replaces it; an image that someone installed stays.
bool factory_program(const std::string &image_path, const std::string &state_dir) {
  auto contents = [&]() -> std::optional<Bytes> {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  if (!contents || contents->size() < kImageHeaderBytes ||
      !std::equal(kImageMagic, kImageMagic + 4, contents->begin())) {
    std::fprintf(stderr, "card_bridge: %s is not a card image (scripts/system build makes one)\n",
                 image_path.c_str());
    return false;
  }
  using Region = shelfsim::boot_view::Region;
  shelfsim::Flash &flash = shelfsim::shelf().flash();
  const Bytes header(contents->begin(), contents->begin() + kImageHeaderBytes);
  const std::string remembered_path = state_dir + "/card-factory";
  Bytes remembered;
  if (std::ifstream in(remembered_path, std::ios::binary); in) {
    remembered.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string why;
  const bool any = image_in(flash, Region::kBank1, why, false) || image_in(flash, Region::kBank2, why, false);
  const Bytes selected = region_bytes(flash, shelfsim::boot_view::selected(flash), 0, kImageHeaderBytes);
  const bool factory_selected = remembered.size() == kImageHeaderBytes && selected == remembered;
  if (any && !(factory_selected && selected != header)) return true;
  if (shelfsim::boot_view::offset(Region::kBank1, contents->size() - 1) >= shelfsim::Flash::kBytes) {
    std::fprintf(stderr, "card_bridge: %s (%zu bytes) does not fit bank 1\n", image_path.c_str(), contents->size());
    return false;
  }
  const auto all = flash.bytes();
  for (std::size_t at = 0;; ++at) {
    const std::size_t o = shelfsim::boot_view::offset(Region::kBank1, at);
    if (o >= all.size()) break;
    all[o] = at < contents->size() ? (*contents)[at] : 0xff;
  }
  flash.set_boot_parameter(static_cast<std::uint16_t>((flash.boot_parameter() & ~3U) | 1U));
  write_bytes(remembered_path, header.data(), header.size());
  std::fprintf(stderr, "factory: card image %s (%zu bytes, CRC-32 0x%08x) programmed into bank 1, bank 1 selected\n",
               image_path.c_str(), contents->size(), card::get_be32(header.data() + 12));
  return true;
}

// What the shelf's front panel shows of the card (shelfsim show and watch):
// <state>/card holds one word, "booting" or "up" (its init is up: at the
// console's prompt or running a program) while this bridge runs the card,
// "off" once it is off. The bridge holds a record lock on the file all the
// while, so that a bridge that ended however it ended leaves a card that
// reads as off. The word changes under the shelf's lock.
class PanelState {
 public:
  PanelState() = default;
  PanelState(const PanelState &) = delete;
  PanelState &operator=(const PanelState &) = delete;
  ~PanelState() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The bound shelf's card is this bridge's from now on (unless another
  // bridge runs one on it, which keeps it).
  void claim() {
    fd_ = shelfsim::shelf().state().open_file("card", O_RDWR | O_CREAT, 0644);
    if (fd_ < 0) return;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd_, F_SETLK, &whole) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void set(const char *word) {
    if (fd_ < 0) return;
    shelfsim::Shelf::Locked locked(shelfsim::shelf());
    const std::string line = std::string(word) + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "card_bridge: cannot note the card's state on the shelf: %s\n", std::strerror(errno));
    }
  }

 private:
  int fd_ = -1;
};

// The card: the emulator, its RAM shared with us (the node calls' mailbox
// lies in it) and its control line on a socket of ours.
class Card {
 public:
  explicit Card(Images images) : images_(std::move(images)) {}
  ~Card() {
    kill();
    panel_.set("off");
  }

  // The bound shelf's front panel shows this card.
  void show_on_panel() { panel_.claim(); }

  // Boots the card. With on_terminal, the card's console (ttyS0) is this
  // process's terminal; else it goes nowhere.
  bool boot(bool on_terminal) {
    panel_.set("booting");
    const bool up = start(on_terminal);
    if (!up) panel_.set("off");
    return up;
  }

  bool start(bool on_terminal) {
    on_terminal_ = on_terminal;
    stays_off_ = false;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' && std::strlen(tmp) < 60 ? tmp : "/tmp") +
                          "/card-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("card_bridge: mkdtemp");
      return false;
    }
    dir_ = pattern;
    std::string kernel = images_.kernel, initrd = images_.initrd;
    if (images_.from_flash() && !load_from_flash(dir_, kernel, initrd, stays_off_)) return false;
    if (!map_ram()) return false;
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
                            ",mem-path=/proc/self/fd/" + std::to_string(ram_fd_);
    std::vector<std::string> args = {
        images_.qemu, "-M", "malta,memory-backend=ram", "-m", std::to_string(card::kRamBytes >> 20),
        "-object", ram, "-display", "none", "-no-user-config", "-nodefaults",
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyS2 earlycon=none noirqdebug norandmaps memmap=" +
                       std::to_string(card::kMailboxBytes >> 20) + "M$" + std::to_string(card::kMailboxAt >> 20) + "M",
        "-chardev", "socket,id=control,path=" + socket_path};
    // Booting from the flash, a reset ends the emulator, and the bridge
    // starts the card again from what the flash selects then.
    if (images_.from_flash()) args.push_back("-no-reboot");
    if (on_terminal) {
      args.insert(args.end(), {"-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"});
    } else {
      args.insert(args.end(), {"-serial", "null"});
    }
    // ttyS1 is the control line; ttyS2, the Malta's own UART, takes the kernel log.
    // A restart from the flash (a new emulator) appends to the log of the
    // boots before.
    if (images_.from_flash() && boots_ > 0 && !images_.log.empty()) {
      std::string path;
      for (const char c : images_.log) path += c == ',' ? std::string(",,") : std::string(1, c);
      args.insert(args.end(), {"-chardev", "file,id=log,append=on,path=" + path, "-serial", "chardev:control",
                               "-serial", "chardev:log"});
    } else {
      args.insert(args.end(), {"-serial", "chardev:control", "-serial",
                               images_.log.empty() ? std::string("null") : "file:" + images_.log});
    }
    ++boots_;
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
      // The emulator opens the RAM by its descriptor's name.
      fcntl(ram_fd_, F_SETFD, 0);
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
    const auto deadline = Clock::now() + kBootLimit;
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
    return come_up();
  }

  // Waits for the card's next boot: its driver raising the mailbox's
  // generation, then its init announcing itself in the mailbox's header
  // (through a node of the driver that only the init holds, so that no
  // program in the card can say it). Whatever the line carried until then
  // belongs to the machine that went down, and may end in a frame cut
  // short: its whole output frames are kept (carry_over), the rest dropped.
  bool come_up() {
    const auto deadline = Clock::now() + kBootLimit;
    std::uint32_t nap = 100;
    for (;;) {
      const std::uint32_t g = generation();
      if (g != generation_ && slot_layout_() && header_word(offsetof(tz58_header, up)) == g) {
        generation_ = g;
        break;
      }
      if (!alive() || Clock::now() > deadline) {
        std::fputs("card_bridge: the card did not come up\n", stderr);
        return false;
      }
      // The boot takes a second or more: no hurry to see it.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(nap / 1000)) > 0 && !read_some()) return lost();
      if (nap < 20000) nap *= 2;
    }
    files_.clear();
    // The new init says nothing on the line before it is asked: all that is
    // there now came before the restart.
    for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
      if (!read_some()) return lost();
    }
    carry_over();
    panel_.set("up");
    return true;
  }

  // After a node call restarted the controller: the card's next boot. From
  // the flash, the emulator ends at the reset, and the card starts anew from
  // what the flash selects now (or stays off).
  bool restart() {
    panel_.set("booting");
    if (!images_.from_flash()) return come_up();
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
  void carry_over() {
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
  bool keep_output_until(std::optional<Frame> stop) {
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
  void flush_output() {
    send(Frame::kFlush);
    const auto deadline = Clock::now() + kFlushLimit;
    while (!keep_output_until(Frame::kFlushed) && alive() && fill(deadline)) continue;
  }

  // The output kept across the last restart, frame by frame, in order.
  std::optional<Frame> take_carried(Bytes &payload) {
    if (carried_.empty()) return std::nullopt;
    const Frame type = carried_.front().first;
    payload = std::move(carried_.front().second);
    carried_.pop_front();
    return type;
  }
  // The boot loader found no whole image: the card is off.
  bool stays_off() const { return stays_off_; }

  void power_off() {
    if (qemu_ <= 0) return;
    // For whatever boot runs now, even one this side has not seen come up.
    const Bytes f = card::card_frame_bytes(Frame::kPowerOff, generation());
    write_all(fd_, f.data(), f.size());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alive() && Clock::now() < deadline) usleep(10000);
    kill();
    panel_.set("off");
  }

  void kill() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (qemu_ > 0) {
      if (alive()) ::kill(qemu_, SIGKILL);
      waitpid(qemu_, nullptr, 0);
      qemu_ = -1;
    }
    if (mailbox_ != nullptr) munmap(mailbox_, card::kMailboxBytes);
    mailbox_ = nullptr;
    if (ram_fd_ >= 0) ::close(ram_fd_);
    ram_fd_ = -1;
    if (!dir_.empty()) {
      for (const char *name : {"/vmlinux", "/initramfs.cpio", "/initramfs.gz"}) unlink((dir_ + name).c_str());
      rmdir(dir_.c_str());
    }
    dir_.clear();
    reader_ = card::FrameReader{};
    generation_ = 0;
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

  // A file into the card, in pieces through the mailbox's file window.
  bool put(const std::string &path, std::uint32_t mode, const Bytes &contents) {
    std::uint8_t *window = mailbox_ + TZ58_WINDOW_OFFSET;
    std::atomic_ref<std::uint32_t> state(*reinterpret_cast<std::uint32_t *>(window));
    std::size_t at = 0;
    do {
      // The card's init has taken the piece before.
      const auto deadline = Clock::now() + kBootLimit;
      while (be_state(state.load(std::memory_order_acquire)) != card::SlotState::kFree) {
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
      state.store(be_state(card::SlotState::kRequest), std::memory_order_release);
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

  // A frame for the boot that came up last: the card drops it if it is
  // already another.
  void send(Frame type, const void *payload = nullptr, std::size_t size = 0) {
    const Bytes f = card::card_frame_bytes(type, generation_, payload, size);
    write_all(fd_, f.data(), f.size());
  }

  // A frame that has already arrived, if any.
  std::optional<Frame> take(Bytes &payload) { return reader_.take(payload); }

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
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    reader_.add(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Waits on fds for at most limit while serving the node calls that come
  // meanwhile: it looks at the mailbox without pause for a while after each
  // call (a program's calls come in quick runs), then naps between looks,
  // longer and longer up to kMaxNap (5 ms), so that an idle card costs little.
  // Returns poll's count of ready descriptors (0 when limit passed), or -1
  // when a call or the card itself restarted the controller (restart then
  // says how).
  int wait(pollfd *fds, nfds_t n, std::chrono::milliseconds limit, Restart &restart) {
    const auto deadline = Clock::now() + limit;
    restart = Restart::kNone;
    long nap_ns = 0;
    auto busy_until = last_call_ + kSpin;
    for (;;) {
      if (const Restart r = serve_mailbox(); r != Restart::kNone) {
        restart = r;
        return -1;
      }
      const auto now = Clock::now();
      if (now >= busy_until) busy_until = last_call_ + kSpin;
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
  Restart serve_mailbox() {
    if (mailbox_ == nullptr) return Restart::kNone;
    if (generation() != generation_) {
      // The card restarted without a call making it (a kernel's own
      // reboot): as a reset, for whatever ran in it.
      generation_ = 0;
      return Restart::kReset;
    }
    const auto layout = slot_layout_();
    if (!layout) return Restart::kNone;
    for (std::size_t n = 0; n < layout->count; ++n) {
      std::uint8_t *slot = mailbox_ + layout->offset + n * layout->stride;
      std::atomic_ref<std::uint32_t> state(*reinterpret_cast<std::uint32_t *>(slot));
      if (be_state(state.load(std::memory_order_acquire)) != card::SlotState::kRequest) continue;
      state.store(be_state(card::SlotState::kServing), std::memory_order_relaxed);
      last_call_ = Clock::now();
      const Restart r = serve_call(slot);
      state.store(be_state(card::SlotState::kReply), std::memory_order_release);
      if (r != Restart::kNone) {
        // The machine goes down: the other calls in flight went with it.
        files_.clear();
        return r;
      }
    }
    return Restart::kNone;
  }

  // Carries out one node operation of a mailbox slot on the shelf and
  // writes the answer into it. Every field is checked against its bounds
  // before use: the card is another machine, and the request is copied out
  // of its memory first so that nothing changes under the checks.
  Restart serve_call(std::uint8_t *slot) {
    std::uint8_t r[card::kRequestBytes];
    std::memcpy(r, slot + offsetof(tz58_slot, req), sizeof r);
    std::uint8_t *data = slot + offsetof(tz58_slot, data);
    bool restarted = false;
    Restart restart = Restart::kNone;
    std::size_t data_len = 0;
    std::uint64_t position = 0;
    const card::Request q = card::read_request(r);
    std::uint32_t handle = q.handle;
    shelfsim::shelf().sign_as(q.name, static_cast<int>(q.pid));
    auto file = files_.find(handle);
    std::optional<std::uint8_t> file_node;
    if (file != files_.end()) file_node = static_cast<std::uint8_t>(file->second.node);
    std::int64_t result = card::check_request(q, file_node);
    const auto op = static_cast<card::Op>(q.op);
    if (result != 0) {
      // Refused before the shelf saw it.
    } else if (op == card::Op::kOpen) {
      shelfsim::OpenFile f;
      result = shelfsim::driver_open(static_cast<shelfsim::Node>(q.node), static_cast<int>(q.arg & 3), f, &restarted);
      if (restarted) restart = Restart::kPowerCut;
      if (result == 0 && !restarted) {
        handle = next_handle_++;
        files_[handle] = f;
      }
    } else if (op == card::Op::kLseek) {
      result = shelfsim::driver_lseek(file->second, static_cast<std::int64_t>(q.offset), static_cast<int>(q.arg));
      position = file->second.position;
    } else if (op == card::Op::kRead) {
      shelfsim::OpenFile &f = file->second;
      const std::uint64_t bytes = card::transfer_bytes(q, *file_node);
      std::uint8_t buf[card::kMaxTransfer] = {};
      f.position = q.offset;
      result = shelfsim::driver_read(f, buf, q.length, &restarted);
      // What the device filled is what the position moved by.
      if (result >= 0) data_len = std::min<std::uint64_t>(f.position - q.offset, bytes);
      std::memcpy(data, buf, data_len);
      position = f.position;
    } else if (op == card::Op::kWrite) {
      shelfsim::OpenFile &f = file->second;
      // The record buffer holds at least one whole record, whatever was sent.
      std::uint8_t buf[card::kMaxTransfer] = {};
      std::memcpy(buf, data, q.given);
      if (*file_node == card::kFlashNode) record_to_host_order(buf);
      f.position = q.offset;
      result = shelfsim::driver_write(f, buf, q.length, &restarted);
      position = f.position;
    } else if (op == card::Op::kClose) {
      result = shelfsim::driver_close(file->second);
      files_.erase(file);
    }
    // The answer takes the card down: what the program wrote before the
    // call comes first.
    if (restarted) flush_output();
    std::uint8_t *reply = slot + offsetof(tz58_slot, rep);
    std::memcpy(reply + offsetof(tz58_reply, seq), r + offsetof(tz58_request, seq), 4);
    card::put_be32(reply + offsetof(tz58_reply, flags), restarted ? TZ58_RESTARTED : 0);
    card::put_be32(reply + offsetof(tz58_reply, file), handle);
    card::put_be32(reply + offsetof(tz58_reply, data_len), static_cast<std::uint32_t>(data_len));
    card::put_be64(reply + offsetof(tz58_reply, result), static_cast<std::uint64_t>(card_result(result)));
    card::put_be64(reply + offsetof(tz58_reply, position), position);
    if (!restarted) return Restart::kNone;
    return restart == Restart::kPowerCut ? restart : Restart::kReset;
  }

 private:
  // Generous: a loaded machine boots the card slowly, and a card that does
  // not come up at all shows it by its emulator's exit.
  static constexpr auto kBootLimit = std::chrono::seconds(300);
  // As generous: the init answers a flush at once unless the machine is
  // very busy.
  static constexpr auto kFlushLimit = std::chrono::seconds(120);
  static constexpr auto kSpin = std::chrono::microseconds(300);
  static constexpr auto kFirstNap = std::chrono::nanoseconds(20000);
  static constexpr auto kMaxNap = std::chrono::nanoseconds(5000000);

  static card::SlotState be_state(std::uint32_t raw) {
    return static_cast<card::SlotState>(card::get_be32(reinterpret_cast<const std::uint8_t *>(&raw)));
  }
  static std::uint32_t be_state(card::SlotState s) {
    std::uint32_t raw;
    card::put_be32(reinterpret_cast<std::uint8_t *>(&raw), static_cast<std::uint32_t>(s));
    return raw;
  }

  std::uint32_t generation() const { return header_word(offsetof(tz58_header, generation)); }

  std::uint32_t header_word(std::size_t at) const {
    if (mailbox_ == nullptr) return 0;
    std::atomic_ref<std::uint32_t> w(*reinterpret_cast<std::uint32_t *>(mailbox_ + at));
    std::uint32_t raw = w.load(std::memory_order_acquire);
    return card::get_be32(reinterpret_cast<const std::uint8_t *>(&raw));
  }

  std::optional<card::SlotLayout> slot_layout_() const {
    std::uint8_t header[64];
    std::memcpy(header, mailbox_, sizeof header);
    return card::slot_layout(header);
  }

  // The card's RAM: an anonymous file that the emulator maps too.
  bool map_ram() {
    ram_fd_ = memfd_create("card-ram", MFD_CLOEXEC);
    if (ram_fd_ < 0 || ftruncate(ram_fd_, static_cast<off_t>(card::kRamBytes)) != 0) {
      std::perror("card_bridge: the card's RAM");
      return false;
    }
    void *m = mmap(nullptr, card::kMailboxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd_,
                   static_cast<off_t>(card::kMailboxAt));
    if (m == MAP_FAILED) {
      std::perror("card_bridge: the card's mailbox");
      return false;
    }
    mailbox_ = static_cast<std::uint8_t *>(m);
    generation_ = 0;
    return true;
  }

  bool lost() {
    std::fputs("card_bridge: the card's line closed\n", stderr);
    return false;
  }

  Images images_;
  PanelState panel_;
  bool on_terminal_ = false;
  bool stays_off_ = false;
  int boots_ = 0;
  std::string dir_;
  pid_t qemu_ = -1;
  int fd_ = -1;
  int ram_fd_ = -1;
  std::uint8_t *mailbox_ = nullptr;
  std::uint32_t generation_ = 0;
  Clock::time_point last_call_{};
  card::FrameReader reader_;
  std::deque<std::pair<Frame, Bytes>> carried_;
  std::map<std::uint32_t, shelfsim::OpenFile> files_;
  std::uint32_t next_handle_ = 1;
};

// The erase character of the operator's terminal (DEL when there is none):
// the card's console line takes it as its own.
std::uint8_t erase_character() {
  termios t{};
  if (isatty(0) != 0 && tcgetattr(0, &t) == 0 && t.c_cc[VERASE] != _POSIX_VDISABLE) return t.c_cc[VERASE];
  return 0177;
}

Bytes start_payload(std::uint8_t flags, const std::vector<std::string> &args) {
  Bytes p = {flags, erase_character()};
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
  // After a node call restarted the controller: the card comes back, and
  // the program with it or not.
  auto restarted = [&](Restart restart) {
    // The card's next boot, known from its mailbox; whatever the line
    // carries until its init says it is up belongs to the machine that went
    // down.
    const bool back = card.restart();
    while (const auto type = card.take_carried(payload)) {
      if (*type == Frame::kOut) sink.out(payload);
      else sink.err(payload);
    }
    if (!back) {
      outcome.card_lost = true;
      return true;
    }
    if (!restart_again) {
      // The program went down with the controller: as in-process, a reset
      // ends it with status 0, a power cut with the simulator's own status.
      outcome.status = restart == Restart::kPowerCut ? shelfsim::kPowerCutStatus : 0;
      return true;
    }
    start();
    offer();
    return false;
  };
  for (;;) {
    while (auto type = card.take(payload)) {
      switch (*type) {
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
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome.timed_out = true;
      return outcome;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Restart restart = Restart::kNone;
    const int r = card.wait(fds, read_input ? 2 : 1, std::min(left, std::chrono::milliseconds(1000)), restart);
    if (restart != Restart::kNone) {
      if (restarted(restart)) return outcome;
      continue;
    }
    if (r < 0 && errno != EINTR) {
      outcome.card_lost = true;
      return outcome;
    }
    if (r <= 0) {
      if (!card.alive()) {
        outcome.card_lost = true;
        return outcome;
      }
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!card.read_some()) {
        outcome.card_lost = true;
        return outcome;
      }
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
  if (n > (64u << 20)) return false;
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
  std::string dir, program, input, limit_text, mode;
  if (!read_text(client, dir) || !read_text(client, program) || !read_text(client, input) ||
      !read_text(client, limit_text) || !read_text(client, mode)) {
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
    // "lines": as the console's piped session has it, the input a line at
    // a time as the program asks for it, and the program started again
    // after it restarted the controller; else all of the input at once, and
    // a restart ends the run.
    const bool lines = mode == "lines";
    outcome = session(card, lines ? card::kLineByLine : 0, {"/bin/" + program}, source, sink, lines,
                      Clock::now() + limit);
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
    if (!card.boot(terminal)) return card.stays_off() ? 3 : 1;
    const std::vector<std::string> args = {early ? "/bin/morvin_test_early" : "/bin/morvin_test"};
    FdSource input(0);
    StdSink sink;
    const std::uint8_t flags = terminal ? card::kOnConsole : card::kLineByLine;
    const Outcome o = session(card, flags, args, input, sink, true, Clock::time_point::max());
    card.power_off();
    shelfsim::shelf().power_on();
    if (card.stays_off()) return 3;
    return o.card_lost ? 1 : o.status;
  }
  if (mode == "run") {
    if (rest.empty()) usage();
    if (!bind_shelf(default_state_dir(state)) || !program_factory()) return 1;
    // The program goes into the card's /tmp, and so does every file that an
    // argument names here: the argument then names the card's copy. All are
    // read before the card boots, so that one that cannot be read is named
    // at once; each program's go in just before it starts (a restart in
    // between leaves a fresh /tmp).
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
      const std::string name = word.substr(word.rfind('/') + 1);
      const std::string path = n == 1 ? "/tmp/" + name : "/tmp/" + std::to_string(n - 1) + "-" + name;
      if (path.size() > 255) {
        std::fprintf(stderr, "card_bridge: the name %s is too long for the card\n", name.c_str());
        return 1;
      }
      p.files.push_back({path, n == 1 ? 0755u : 0644u, std::move(*contents)});
      p.args.push_back(path);
    }
    if (programs.back().args.empty()) usage("a program is missing after --then");
    shelfsim::shelf().power_on();
    Card card(images);
    card.show_on_panel();
    if (!card.boot(false)) return card.stays_off() ? 3 : 1;
    Outcome o;
    for (std::size_t k = 0; k < programs.size(); ++k) {
      for (const File &f : programs[k].files) {
        if (!card.put(f.path, f.mode, f.contents)) return 1;
      }
      FdSource stdin_source(0);
      TextSource nothing("");
      Source &input = k + 1 == programs.size() ? static_cast<Source &>(stdin_source) : nothing;
      StdSink sink;
      o = session(card, 0, programs[k].args, input, sink, false, Clock::time_point::max());
      if (o.card_lost || o.status != 0) break;
    }
    card.power_off();
    shelfsim::shelf().power_on();
    if (card.stays_off()) return 3;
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
