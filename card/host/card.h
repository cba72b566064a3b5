// The emulated card as the bridge runs it: qemu-system-mips booting a Malta
// board, its RAM shared with this process (the node calls' mailbox lies in
// it), and its control line (the card's second serial port) on a socket of
// ours, over which the card's init and the bridge exchange frames
// (card/wire/protocol.h).
#ifndef CARD_CARD_H
#define CARD_CARD_H

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot_loader.h"
#include "call_server.h"
#include "kernel_log.h"
#include "mailbox.h"
#include "panel_state.h"
#include "protocol.h"
#include "work_dir.h"

namespace card_bridge {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What the card boots.
struct Images {
  std::string kernel;
  std::string initrd;
  std::string log;
  std::string qemu = "qemu-system-mips";
  // Without --kernel and --initrd the card boots what the shelf's flash
  // selects, at every boot and restart, as the shelf's boot loader does.
  bool from_flash() const { return kernel.empty() && initrd.empty(); }
};

// The bridge's exit status when the card died by itself (its kernel
// panicked, its emulator ended, or it did not come up in time) and it was
// not on trial.
inline constexpr int kCardDiedStatus = 4;

class Card {
 public:
  explicit Card(Images images) : images_(std::move(images)) {}
  Card(const Card &) = delete;
  Card &operator=(const Card &) = delete;
  ~Card();

  // The bound shelf's front panel shows this card.
  void show_on_panel() { panel_.claim(); }

  // Boots the card. With on_terminal, the card's console (ttyS0) is this
  // process's terminal; else it goes nowhere.
  bool boot(bool on_terminal);
  // After a node call restarted the controller: the card's next boot. From
  // the flash, the emulator ends at the reset, and the card starts anew from
  // what the flash selects now (or stays off).
  bool restart();
  // The boot loader found no whole image: the card is off.
  bool stays_off() const { return stays_off_; }
  // The card died by itself (not a restart that a call asked for, not a
  // power-off) during this run; the bridge said so in one line.
  bool died() const { return died_; }
  // After the card went down by itself while it was up: on trial, the boot
  // loader decides again (the attempt is counted) and the card that comes
  // back is up (true); otherwise one line says what happened, and false.
  bool revive();
  void power_off();
  // Ends the emulator at once.
  void kill();
  bool alive();
  bool booted() const { return fd_ >= 0; }

  // The control line.
  int fd() const { return fd_; }
  // A frame for the boot that came up last: the card drops it if it is
  // already another.
  void send(card::Frame type, const void *payload = nullptr, std::size_t size = 0);
  // A frame that has already arrived, if any.
  std::optional<card::Frame> take(Bytes &payload) { return reader_.take(payload); }
  // Reads what the line has (it is ready); false when it closed.
  bool read_some();
  // The output kept across the last restart, frame by frame, in order.
  std::optional<card::Frame> take_carried(Bytes &payload);

  // A file into the card, in pieces through the mailbox's file window.
  bool put(const std::string &path, std::uint32_t mode, const Bytes &contents);

  // Waits on fds for at most limit while serving the node calls that come
  // meanwhile: it looks at the mailbox without pause for a while after each
  // call (a program's calls come in quick runs), then naps between looks,
  // longer and longer up to kMaxNap (5 ms), so that an idle card costs little.
  // Returns poll's count of ready descriptors (0 when limit passed), or -1
  // when a call or the card itself restarted the controller (restart then
  // says how).
  int wait(pollfd *fds, nfds_t n, std::chrono::milliseconds limit, Restart &restart);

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

  enum class Launched { kUp, kDied, kFailed };
  bool start(bool on_terminal);
  Launched launch();
  bool boot_again(const std::string &what);
  void wait_for_end();
  std::string what_happened(const char *how) const;
  void panel(const char *word);
  std::vector<std::string> emulator_args(const std::string &kernel, const std::string &initrd,
                                         const std::string &control, bool on_terminal) const;
  bool come_up();
  void carry_over();
  bool keep_output_until(std::optional<card::Frame> stop);
  void flush_output();
  Restart serve_mailbox();
  bool fill(Clock::time_point deadline);
  bool lost();

  Images images_;
  // Destroyed last: it takes the log of emulators that have ended.
  KernelLog log_;
  WorkDir work_;
  PanelState panel_;
  Mailbox mailbox_;
  CallServer calls_;
  bool on_terminal_ = false;
  bool stays_off_ = false;
  bool died_ = false;
  bool late_ = false;  // the last boot was not up within kBootLimit
  int boots_ = 0;
  FlashBoot flash_boot_;
  std::string dir_;
  pid_t qemu_ = -1;
  int fd_ = -1;
  std::uint32_t generation_ = 0;
  card::FrameReader reader_;
  std::deque<std::pair<card::Frame, Bytes>> carried_;
};

}  // namespace card_bridge

#endif
