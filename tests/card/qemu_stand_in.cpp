// card_qemu_stand_in: takes the emulator's place under card_bridge (its
// --qemu option) and plays a card whose program restarts the controller in
// the middle of an output frame, so that the bridge's restart path is tested
// without booting anything.
//
// It takes from the emulator's command line what the bridge hands it: the
// card's RAM (the memory backend's mem-path, a descriptor of the bridge's)
// and the control line (the socket chardev). It then behaves as the card
// does there: its mailbox header with one slot, the generation of each boot
// and the init's "up" in it; frames on the line. At the first program start
// it writes a line of output and writes the processor's reset register
// through the mailbox as the console's command 29 does; once that call is
// answered, it writes another whole line (output still on its way as the
// machine goes down), then the head of an output frame and only part of its
// payload (a frame cut by the reset); then the reset ends it, as it ends
// the emulator (-no-reboot). The bridge starts it again: it knows its boot
// by a count of its own, in a file named after the bridge's process beside
// the bridge's work directories (the card's RAM is new at every boot and
// the kernel log is the bridge's pipe), and at
// the second boot's program start writes another line and exits with
// status 0. A power-off frame ends it. Should the bridge never come back,
// it ends itself after a minute, as an emulator that died would, so that a
// bridge that lost its way fails rather than hangs.
//
// With CARD_STAND_IN set, it plays a card that dies instead, as the
// kernel's panic (a restart of the board, which ends the emulator) does:
//   panic-on-trial  when the kernel command line says the boot is on trial
//                   (morvin.why=trial), it panics at once, before it is up;
//                   else it comes up and answers each program start with
//                   "up on " and the command line's boot words, status 0
//                   (with CARD_STAND_IN_PANEL naming the shelf's panel
//                   file, its contents first, as the card up sees them)
//   panic-at-start  it comes up and panics when a program starts
//
// With CARD_STAND_IN_PLAY set it plays another card, for the bridge's
// other paths; at each program start:
//   plain  writes "ran\n" and exits with status 0;
//   hang   writes "running PID\n" and runs for ever (until the bridge ends it);
//   flood  writes 3 MiB of numbered lines ("line 0000000" ...) to the log
//          line, then exits with status 0;
//   args   takes the files put into the card (their pieces off the file
//          window) and writes what the start frame says: "flags N", a line
//          "put PATH MODE BYTES" per file, a line "arg WORD" per argument;
//          then exits with status 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol.h"

namespace {

using card::Frame;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlotOffset = 4096;
constexpr std::size_t kSlotStride = 0x2100;
constexpr std::uint8_t kMainBusNode = 1;
constexpr std::uint32_t kResetRegister = 0x1f010c40;
constexpr auto kGiveUp = std::chrono::seconds(60);

// The value of key=VALUE among the comma-separated options of text.
std::string option(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string_view field = text.substr(at, end - at);
    if (field.starts_with(key) && field.size() > key.size() && field[key.size()] == '=') {
      return std::string(field.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The lines the flood writes to the log line: 3 MiB of them.
constexpr int kFloodLines = (3 << 20) / 13;

// What the emulator's command line hands the card.
struct Command {
  std::string ram, control, log, append;
  bool no_reboot = false;
};

class StandIn {
 public:
  StandIn(std::uint8_t *mailbox, int line, Command command) : mailbox_(mailbox), line_(line), command_(std::move(command)) {
    const char *play = std::getenv("CARD_STAND_IN");
    play_ = play != nullptr ? play : "";
    const char *other = std::getenv("CARD_STAND_IN_PLAY");
    other_ = other != nullptr ? other : "";
    // Its boots so far in this bridge; this one is the next.
    const char *tmp = std::getenv("TMPDIR");
    boots_file_ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qemu-stand-in-" +
                  std::to_string(getppid()) + ".boots";
    int boots = 0;
    if (std::ifstream in(boots_file_); in) in >> boots;
    std::ofstream(boots_file_, std::ios::trunc) << boots + 1 << "\n";
    // The other plays own the log line (the flood counts its bytes).
    if (other_.empty()) log("card: stand-in boot " + std::to_string(boots + 1));
    if (boots > 0 && play_.empty()) starts_ = 1;
  }

  // The kernel's last words: the board restarts, and with -no-reboot the
  // emulator ends.
  [[noreturn]] void panic() {
    const char *why = "Attempted to kill init! exitcode=0x00000100";
    log(std::string("Kernel panic - not syncing: ") + why);
    std::exit(0);
  }

  bool panics_at_boot() const {
    return play_ == "panic-on-trial" && command_.append.find("morvin.why=trial") != std::string::npos;
  }

  void boot() {
    std::uint8_t *h = mailbox_;
    card::put_be32(h + offsetof(tz58_header, magic), card::kMailboxMagic);
    card::put_be32(h + offsetof(tz58_header, version), card::kMailboxVersion);
    card::put_be32(h + offsetof(tz58_header, slots), 1);
    card::put_be32(h + offsetof(tz58_header, slot_offset), kSlotOffset);
    card::put_be32(h + offsetof(tz58_header, slot_stride), kSlotStride);
    std::memset(mailbox_ + kSlotOffset, 0, kSlotStride);
    ++generation_;
    store(offsetof(tz58_header, generation), generation_);
    store(offsetof(tz58_header, up), generation_);
  }

  int run() {
    std::vector<std::uint8_t> payload;
    auto last_heard = Clock::now();
    for (;;) {
      while (auto type = reader_.take(payload)) {
        if (*type == Frame::kPowerOff) {
          unlink(boots_file_.c_str());
          return 0;
        }
        if (*type == Frame::kStart) start(payload);
        if (*type == Frame::kPut) take_piece(payload);
      }
      if (Clock::now() - last_heard > kGiveUp) {
        std::fputs("card_qemu_stand_in: the bridge went quiet\n", stderr);
        return 1;
      }
      pollfd p{line_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t n = read(line_, chunk, sizeof chunk);
      if (n <= 0) return 0;  // the bridge went
      reader_.add(chunk, static_cast<std::size_t>(n));
      last_heard = Clock::now();
    }
  }

 private:
  void log(const std::string &text) {
    std::ofstream(command_.log, std::ios::app) << text << "\r\n";
  }

  // A piece of a file: off the window, so that the bridge puts the next.
  // The payload after the generation: mode, flags, the path.
  void take_piece(const std::vector<std::uint8_t> &payload) {
    if (payload.size() < card::kGenerationBytes + 6) return;
    const std::uint8_t *p = payload.data() + card::kGenerationBytes;
    const std::uint32_t length = card::get_be32(mailbox_ + TZ58_WINDOW_OFFSET + 4);
    const std::size_t room = payload.size() - card::kGenerationBytes - 5;
    const std::string path(reinterpret_cast<const char *>(p + 5), strnlen(reinterpret_cast<const char *>(p + 5), room));
    if ((p[4] & card::kPutFirst) != 0) {
      puts_.push_back("put " + path + " " + std::to_string(card::get_be32(p) & 0777) + " " + std::to_string(length));
    }
    store(TZ58_WINDOW_OFFSET, static_cast<std::uint32_t>(card::SlotState::kFree));
  }

  void start(const std::vector<std::uint8_t> &payload) {
    if (other_ == "args") return report(payload);
    if (!other_.empty()) return play();
    if (play_ == "panic-at-start") panic();
    if (play_ == "panic-on-trial") {
      if (const char *panel = std::getenv("CARD_STAND_IN_PANEL"); panel != nullptr) {
        std::ifstream in(panel);
        send(Frame::kOut, "panel: " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
      }
      const std::size_t at = command_.append.find("morvin.boot=");
      send(Frame::kOut, "up on " + (at == std::string::npos ? std::string("no boot words") : command_.append.substr(at)) + "\n");
      std::uint8_t status[4] = {};
      const auto f = card::frame_bytes(Frame::kExit, status, sizeof status);
      write_all(f.data(), f.size());
      return;
    }
    ++starts_;
    if (starts_ > 1) {
      send(Frame::kOut, "after the restart\n");
      std::uint8_t status[4] = {};
      const auto f = card::frame_bytes(Frame::kExit, status, sizeof status);
      write_all(f.data(), f.size());
      return;
    }
    send(Frame::kOut, "before the restart\n");
    // Command 29: the reset register cleared through the main bus node.
    const std::uint32_t handle = call(card::Op::kOpen, 0, 2, 0, 0, nullptr);
    call(card::Op::kLseek, handle, 0, 0, kResetRegister, nullptr);
    const std::uint8_t zero[4] = {};
    call(card::Op::kWrite, handle, 0, 4, kResetRegister, zero);
    // Until the reset takes the machine, its output still goes out: one
    // line whole, then an output frame that declares more than the reset
    // lets out.
    send(Frame::kOut, "as it went down\n");
    const std::string cut(100, 'x');
    auto f = card::frame_bytes(Frame::kOut, std::string(4000, 'x').data(), 4000);
    write_all(f.data(), card::kFrameHeaderBytes + cut.size());
    if (command_.no_reboot) std::exit(0);
    boot();
  }

  void report(const std::vector<std::uint8_t> &payload) {
    std::string text;
    const std::size_t g = card::kGenerationBytes;
    if (payload.size() > g + 2) {
      text = "flags " + std::to_string(payload[g]) + "\n";
      for (const std::string &put : puts_) text += put + "\n";
      for (std::size_t at = g + 2; at < payload.size();) {
        const std::string arg(reinterpret_cast<const char *>(payload.data() + at), strnlen(reinterpret_cast<const char *>(payload.data() + at), payload.size() - at));
        text += "arg " + arg + "\n";
        at += arg.size() + 1;
      }
    }
    send(Frame::kOut, text);
    const std::uint8_t status[4] = {};
    const auto f = card::frame_bytes(Frame::kExit, status, sizeof status);
    write_all(f.data(), f.size());
  }

  void play() {
    if (other_ == "hang") {
      send(Frame::kOut, "running " + std::to_string(getpid()) + "\n");
      return;
    }
    if (other_ == "flood") {
      const int fd = open(command_.log.c_str(), O_WRONLY | O_CLOEXEC);
      for (int i = 0; fd >= 0 && i < kFloodLines; ++i) {
        char text[24];
        std::snprintf(text, sizeof text, "line %07d\n", i);
        if (::write(fd, text, 13) != 13) break;
      }
      if (fd >= 0) close(fd);
    } else {
      send(Frame::kOut, "ran\n");
    }
    const std::uint8_t status[4] = {};
    const auto f = card::frame_bytes(Frame::kExit, status, sizeof status);
    write_all(f.data(), f.size());
  }

  // One node call through the slot; returns the reply's file handle.
  std::uint32_t call(card::Op op, std::uint32_t handle, std::uint32_t arg, std::uint32_t length,
                     std::uint64_t offset, const std::uint8_t *data) {
    std::uint8_t *slot = mailbox_ + kSlotOffset;
    std::uint8_t *r = slot + offsetof(tz58_slot, req);
    std::memset(r, 0, card::kRequestBytes);
    r[offsetof(tz58_request, op)] = static_cast<std::uint8_t>(op);
    r[offsetof(tz58_request, node)] = kMainBusNode;
    card::put_be32(r + offsetof(tz58_request, seq), ++seq_);
    card::put_be32(r + offsetof(tz58_request, file), handle);
    card::put_be32(r + offsetof(tz58_request, arg), arg);
    card::put_be32(r + offsetof(tz58_request, length), length);
    card::put_be32(r + offsetof(tz58_request, data_len), data != nullptr ? length : 0);
    card::put_be64(r + offsetof(tz58_request, offset), offset);
    card::put_be32(r + offsetof(tz58_request, pid), static_cast<std::uint32_t>(getpid()));
    std::memcpy(r + offsetof(tz58_request, comm), "morvin_test", 11);
    if (data != nullptr) std::memcpy(slot + offsetof(tz58_slot, data), data, length);
    store(kSlotOffset, static_cast<std::uint32_t>(card::SlotState::kRequest));
    const auto deadline = Clock::now() + kGiveUp;
    while (load(kSlotOffset) != static_cast<std::uint32_t>(card::SlotState::kReply) && Clock::now() < deadline) {
      answer_flush();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    store(kSlotOffset, static_cast<std::uint32_t>(card::SlotState::kFree));
    return card::get_be32(slot + offsetof(tz58_slot, rep) + offsetof(tz58_reply, file));
  }

  // While a call waits for its answer, the bridge may ask for the output
  // first (a call that restarts the controller): all of it is on the line
  // already, so the answer is at once. Nothing else comes during a call.
  void answer_flush() {
    pollfd p{line_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      std::uint8_t chunk[4096];
      const ssize_t n = read(line_, chunk, sizeof chunk);
      if (n > 0) reader_.add(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::uint8_t> payload;
    while (auto type = reader_.take(payload)) {
      if (*type == Frame::kFlush) send(Frame::kFlushed, "");
    }
  }

  void send(Frame type, std::string_view text) {
    const auto f = card::frame_bytes(type, text.data(), text.size());
    write_all(f.data(), f.size());
  }

  void write_all(const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = write(line_, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // Mailbox words: big-endian, as the card's processor stores them.
  void store(std::size_t at, std::uint32_t value) {
    std::uint8_t be[4];
    card::put_be32(be, value);
    std::uint32_t raw;
    std::memcpy(&raw, be, 4);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t *>(mailbox_ + at))
        .store(raw, std::memory_order_release);
  }
  std::uint32_t load(std::size_t at) {
    const std::uint32_t raw =
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t *>(mailbox_ + at)).load(std::memory_order_acquire);
    return card::get_be32(reinterpret_cast<const std::uint8_t *>(&raw));
  }

  std::uint8_t *mailbox_;
  int line_;
  Command command_;
  std::string play_;
  std::string other_;
  std::string boots_file_;
  card::FrameReader reader_;
  std::uint32_t generation_ = 0;
  std::uint32_t seq_ = 0;
  int starts_ = 0;
  std::vector<std::string> puts_;
};

}  // namespace

int main(int argc, char **argv) {
  Command command;
  std::string &ram = command.ram, &control = command.control;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-no-reboot") command.no_reboot = true;
    if (i + 1 >= argc) continue;
    const std::string_view value = argv[i + 1];
    if (a == "-object" && value.starts_with("memory-backend-file,")) ram = option(value, "mem-path");
    if (a == "-chardev" && value.starts_with("socket,id=control,")) control = option(value, "path");
    if (a == "-serial" && value.starts_with("file:")) command.log = value.substr(5);
    if (a == "-append") command.append = value;
  }
  if (ram.empty() || control.empty()) {
    std::fputs("card_qemu_stand_in: no shared RAM or control socket on the command line\n", stderr);
    return 2;
  }
  const int ram_fd = open(ram.c_str(), O_RDWR | O_CLOEXEC);
  void *m = ram_fd < 0 ? MAP_FAILED
                       : mmap(nullptr, card::kMailboxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd,
                              static_cast<off_t>(card::kMailboxAt));
  const int line = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control.c_str());
  if (m == MAP_FAILED || line < 0 || connect(line, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::perror("card_qemu_stand_in");
    return 1;
  }
  StandIn card(static_cast<std::uint8_t *>(m), line, command);
  if (card.panics_at_boot()) card.panic();
  card.boot();
  return card.run();
}
