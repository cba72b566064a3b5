// The simulated shelf: the five device nodes of the controller card and the
// hardware behind them, kept in a state directory so that the shelf outlives
// the programs that use it.
//
// The preload library routes the product's calls on the node paths here
// (through the drivers' file operations, driver.h); the `shelfsim` tool and
// the tests use the same classes to inspect and change the shelf. Nothing on the path of a node access allocates on the heap, so
// the console's own allocation figures stay meaningful when it runs here.
#ifndef SHELFSIM_SIM_H
#define SHELFSIM_SIM_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace shelfsim {

// ---- The five nodes ---------------------------------------------------------
enum class Node : std::uint8_t { kHostBus, kMainBus, kGpio, kI2c, kFlash };
inline constexpr std::size_t kNodeCount = 5;

struct NodeInfo {
  Node node;
  std::string_view path;
  std::string_view name;  // used in the trace, the fault list and the tool
};

inline constexpr std::array<NodeInfo, kNodeCount> kNodes{{
    {Node::kHostBus, "/dev/tz58_host_bus_drv", "hostbus"},
    {Node::kMainBus, "/dev/tz58_mainbus_drv", "mainbus"},
    {Node::kGpio, "/dev/tz58_gpio_drv", "gpio"},
    {Node::kI2c, "/dev/tz58_i2c_master", "i2c"},
    {Node::kFlash, "/dev/tz58_flash_drv", "flash"},
}};

std::optional<Node> node_by_path(std::string_view path);
std::optional<Node> node_by_name(std::string_view name);
std::string_view node_name(Node node);
inline std::size_t index_of(Node node) { return static_cast<std::size_t>(node); }

// ---- The C library's own functions ------------------------------------------
// The preload library takes over open, read, write and friends; the simulator
// itself always goes straight to the C library through these.
namespace real {
int open(const char *path, int flags, mode_t mode = 0);
int openat(int dirfd, const char *path, int flags, mode_t mode = 0);
int fcntl(int fd, int command, long argument = 0);
ssize_t read(int fd, void *buf, std::size_t n);
ssize_t write(int fd, const void *buf, std::size_t n);
int close(int fd);
void *mmap(void *addr, std::size_t len, int prot, int flags, int fd, off_t offset);
unsigned sleep(unsigned seconds);
}  // namespace real

// A descriptor of the simulator's own: never 0, 1 or 2, so that a program
// that has closed its standard streams does not find the trace or a state
// file behind them, and closed on exec. Takes fd over (moving it above 2
// when it is one of those) and returns it, or -1 when fd is -1.
int own_descriptor(int fd);

// The simulator's descriptors that stay open while the program runs (the
// state directory, the lock, the trace): on the shelf a process has no such
// descriptors, so a program that closes or replaces descriptors it did not
// open must not reach these. Each lives in a variable registered here; the
// variable holds one while it is >= 0. The preload library skips them when
// the program closes descriptors and moves them out of the way of a copy
// made onto their number.
void keep_own(int *holder);
void forget_own(int *holder);
bool is_own(int fd);
// Moves the simulator's descriptor fd to another number, its variable with
// it; false, with errno set, when no number is left.
bool move_own(int fd);

// ---- The state directory ----------------------------------------------------
// The directory in force, held open: every state file is reached relative to
// it and never through a symbolic link, so that a link planted in it cannot
// send the shelf's writes elsewhere, and nothing outside it is touched.
class StateDir {
 public:
  StateDir() = default;
  StateDir(const StateDir &) = delete;
  StateDir &operator=(const StateDir &) = delete;
  ~StateDir() { close(); }

  // Opens path, making it when it does not exist (its parent must). Refuses
  // an empty name, something else than a directory, and a directory that
  // others can write to: a shelf's state is its user's own.
  bool open(const char *path);
  void close();
  int fd() const { return fd_; }
  const char *path() const { return path_.data(); }

  // Replace damaged state files with factory ones instead of refusing them
  // (what `shelfsim reset` does).
  bool repair = false;

  // The first problem met, in words for the user (empty when none).
  const char *error() const { return error_.data(); }
  void fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // "... ; `shelfsim --state DIR reset` ..." for the messages about a damaged shelf.
  void fail_damaged(const char *name, const char *what);
  void clear_error() { error_[0] = '\0'; }

  // Opens <dir>/name for the simulator's own use (never through a link, closed
  // on exec, never 0, 1 or 2); -1 with errno set when it cannot.
  int open_file(const char *name, int flags, mode_t mode = 0644) const;
  // Replaces <dir>/name with size bytes made by fill, atomically: the bytes
  // go into a file of their own, reserved and complete, which then takes the
  // name (without replace only when the name is still free: false with
  // errno EEXIST when another program got there first).
  bool publish(const char *name, std::size_t size, void (*fill)(std::span<std::uint8_t>, void *),
               void *context, bool replace);
  // Removes the files that programs killed while making a state file left
  // behind.
  void remove_leftovers();
  // Whether <dir>/name (not followed when it is a link) is the file that st
  // describes, by whatever name st was found: a hard link elsewhere is the
  // same file.
  bool holds(const char *name, const struct stat64 &st) const;

 private:
  int fd_ = -1;
  std::array<char, 448> path_{};
  std::array<char, 768> error_{};
};

// ---- Trace ------------------------------------------------------------------
// One line per event, appended to <state>/trace:
//   open <node> <O_RDONLY|O_WRONLY|O_RDWR>[ -> -1 <ERRNO>]
//   lseek <node> 0x<offset> -> 0x<position> | -> -1 <ERRNO>
//   read <node> @0x<position> <length> -> <result> [<bytes>]
//   write <node> @0x<position> <length> [<bytes>] -> <result>
//   close <node>[ -> -1 <ERRNO>]
// and the devices' own events (for example "flash erase ...", "sleep 1",
// "reset controller"). Bytes are hex, runs of four or more written as 55*1024.
//
// While more than one program uses the shelf, each line starts with the
// program's name and process number: "morvin_test[4242]: open gpio O_RDONLY".
// The trace keeps its newest lines: past kLimit bytes the oldest are dropped,
// whole lines, down to kKeep, and its first line says how many have gone:
//   trace: <n> older lines dropped
// A user can switch it off and on again (settings).
class Trace {
 public:
  static constexpr std::size_t kLimit = 4 << 20;
  static constexpr std::size_t kKeep = 3 << 20;

  bool attach(StateDir &dir);
  void detach();
  void clear();
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vline(const char *format, std::va_list args);
  bool enabled() const;
  void set_enabled(bool on);

 private:
  friend class Shelf;
  void write_line(const char *text, std::size_t length);
  void trim();
  StateDir *dir_ = nullptr;
  int fd_ = -1;
  // Shared by the programs on the shelf: the trace's length and how often it
  // has been replaced (big-endian words), and whether it is switched off.
  std::uint8_t *length_ = nullptr;
  std::uint8_t *generation_word_ = nullptr;
  std::uint8_t *off_ = nullptr;
  std::uint32_t generation_ = 0;
};

// Writes bytes in the trace's form into out (always terminated). Long data
// that does not compress is cut after 32 bytes and summed up with its length
// and CRC-32.
void format_bytes(std::span<const std::uint8_t> bytes, std::span<char> out);
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// ---- Faults -----------------------------------------------------------------
// One fault per line of <state>/faults:
//   <node> <kind>[=<value>] [at=<n>] [<key>=<value> ...]
// Kinds every node has: missing, fail-open, fail-seek, seek-to=<pos>,
// fail-read, fail-write, fail-close, short-read=<n>, short-write=<n>.
// Without at= a fault holds for every access; with at=n only for the n-th
// access (open) of that node since the faults were last set. Devices define
// kinds of their own: mainbus stuck, gpio raw, i2c no-ack, flash erase-fail,
// program-fail and stuck (see each device's header).
//
// One fault belongs to the whole shelf and names no node:
//   power-cut at=<n>
// The power fails as the n-th access (open) of any node since the faults
// were last set begins: that access and everything after it never happen.
// What the flash has programmed or erased stays; every device's volatile
// state is back at its power-on values; the trace says "power cut at access
// <n>: open <node> <mode>". The program that made the access stops there
// (the preload library ends it with kPowerCutStatus).
enum class FaultKind : std::uint8_t {
  kMissing, kFailOpen, kFailSeek, kSeekTo, kFailRead, kFailWrite, kFailClose,
  kShortRead, kShortWrite, kDevice, kPowerCut,
};

// The exit status of a program that a power cut stopped, so that a script
// tells it from one that ran to its end.
inline constexpr int kPowerCutStatus = 86;

struct Fault {
  static constexpr std::size_t kMaxOptions = 4;
  Node node{};
  FaultKind kind{};
  std::array<char, 24> name{};  // the kind as written, e.g. "stuck"
  std::uint64_t value = 0;      // the kind's =value
  std::uint32_t at = 0;         // 0: every access
  std::size_t option_count = 0;
  std::array<std::array<char, 16>, kMaxOptions> option_keys{};
  std::array<std::uint64_t, kMaxOptions> option_values{};

  std::string_view kind_name() const { return name.data(); }
  std::optional<std::uint64_t> option(std::string_view key) const;
};

// The table of fault kinds: for each its node(s), its =VALUE and its
// KEY=VALUE options with their ranges. A fault that the table does not
// describe could never fire, and is refused.
enum class FaultRadix : std::uint8_t { kDecimal, kHex };  // how a value is written back
struct FaultOption {
  std::string_view key;  // for a kind's =VALUE, what the value is called; empty: none
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  FaultRadix radix = FaultRadix::kDecimal;
  bool required = false;
};
inline constexpr std::size_t kFaultOptions = 3;
struct FaultKindSpec {
  std::string_view name;
  FaultKind kind;
  std::uint8_t nodes;  // bit n: Node n has this kind
  FaultOption value;
  bool per_access;  // at=N applies: the kind can hold for one access only
  std::array<FaultOption, kFaultOptions> options;
};
std::span<const FaultKindSpec> fault_kinds();
// The kind of that name a node has, or nullptr.
const FaultKindSpec *fault_kind(Node node, std::string_view name);
// A fault in the one form the tool lists it: its options in the table's
// order, numbers as the table writes them.
void format_fault(const Fault &fault, std::span<char> out);

class Faults {
 public:
  static constexpr std::size_t kMax = 32;

  // Parses one line; on error returns false and writes a reason into error.
  static bool parse(std::string_view line, Fault &out, std::span<char> error);

  void load(const StateDir &dir);  // replaces the set with <dir>/faults
  std::span<const Fault> all() const { return {faults_.data(), count_}; }

  // The fault of this kind that applies to access number `access` of node.
  const Fault *find(Node node, FaultKind kind, std::uint32_t access) const;
  // The power cut armed at access number `access` of the whole shelf.
  const Fault *power_cut(std::uint32_t access) const;
  // Device faults of the given name, whatever the access.
  template <typename F>
  void for_each(Node node, std::string_view name, F &&each) const {
    for (const Fault &f : all()) {
      if (f.node == node && f.kind == FaultKind::kDevice && f.kind_name() == name) each(f);
    }
  }

 private:
  std::array<Fault, kMax> faults_{};
  std::size_t count_ = 0;
};

// ---- Persistent state files -------------------------------------------------
// A state file is a fixed-size byte image mapped shared, so that a change is
// on disk at once (a reset or a crash loses nothing) and native and emulated
// programs share it. Multi-byte values in state files are big-endian.
class StateFile {
 public:
  using Init = void (*)(std::span<std::uint8_t>);
  // Maps <dir>/<name>. A missing file is made whole before it takes its name
  // (its space reserved, filled with init), so that programs starting
  // together all map the same complete file and a program killed on the way
  // leaves none. One of the wrong size or kind is refused, the reason in
  // dir.error(), or with dir.repair replaced by a new one.
  bool map(StateDir &dir, const char *name, std::size_t size, Init init);
  void unmap();
  void reinit(Init init);
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  bool mapped() const { return data_ != nullptr; }
  const char *name() const { return name_.data(); }

  // The mapped state file that holds address, if any.
  static const StateFile *holding(const void *address);
  // The n-th of the slots of this process's mapped state files (null when
  // that slot is free); n counts from 0 to kMappedSlots - 1.
  static constexpr std::size_t kMappedSlots = 16;
  static const StateFile *mapped_slot(std::size_t n);

 private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  std::array<char, 24> name_{};
};

// Runs body with the state files' memory guarded. A state file shrunk under
// the running program (truncated by hand, say) makes an access past its new
// end raise SIGBUS; the guard catches it, tells the user on standard error
// (once per file) and returns false. Any other SIGBUS goes where it went
// before. Guards nest.
bool guarded(void (*body)(void *), void *context);
template <typename F>
bool guarded(F &&body) {
  return guarded([](void *f) { (*static_cast<std::remove_reference_t<F> *>(f))(); }, &body);
}

std::uint32_t load_be32(const std::uint8_t *p);
void store_be32(std::uint8_t *p, std::uint32_t v);

// ---- Devices ----------------------------------------------------------------
// What a driver call did: its result (bytes or words moved, or -errno) and how
// many bytes of the caller's buffer it used, for the trace.
struct Moved {
  long result = 0;
  std::size_t bytes = 0;
};

class Shelf;

class Device {
 public:
  explicit Device(Shelf &shelf) : shelf_(shelf) {}
  virtual ~Device() = default;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // Maps the device's state files; the device keeps working after the node
  // is closed, as hardware does.
  virtual bool attach(StateDir &dir) = 0;
  virtual void detach() = 0;
  // The shelf as it leaves the factory.
  virtual void factory_reset() = 0;
  // A reset of the controller: volatile state back to its power-on values.
  virtual void power_on() {}

  // A seek to offset has been asked for; returns the position the driver
  // lands on, or -errno.
  virtual std::int64_t seek(std::uint64_t offset) { return static_cast<std::int64_t>(offset); }
  virtual Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) = 0;
  virtual Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) = 0;

 protected:
  Shelf &shelf_;
};

class LineCards;
class MainBus;
class Gpio;
class I2cBus;
class Flash;

// The whole shelf, bound to one state directory. One instance per process.
class Shelf {
 public:
  static Shelf &instance();

  // Binds the shelf to dir, and to nothing else: it is opened, made when
  // missing, and its state files are mapped (made when missing). Returns
  // false, with the reason in error(), when the directory or one of its
  // files cannot be used; with repair, damaged state files are replaced by
  // factory ones rather than refused.
  bool bind(const char *dir, bool repair = false);
  // Binds to $SHELFSIM_STATE, once, unless bind() came first. For the
  // programs on the shelf, whose first node call binds.
  bool bind_from_environment();
  bool bound() const { return bound_; }
  const char *dir() const { return dir_.path(); }
  const StateDir &state() const { return dir_; }
  // The name of the shelf's file (a state file, the trace, the lock or the
  // faults) that st describes, or null when it is none of them.
  const char *file_named_by(const struct stat64 &st) const;
  const char *error() const { return dir_.error(); }

  Trace &trace() { return trace_; }
  const Faults &faults() const { return faults_; }
  void reload_faults();
  // The fault list as written in <state>/faults: copies up to out.size()
  // bytes of it into out and returns how many (0 when there is none).
  std::size_t fault_text(std::span<char> out) const;
  // Replaces the fault set and starts the access counts afresh.
  bool set_faults(std::span<const std::string_view> lines, std::span<char> error);
  // Adds one fault to those armed and starts the access counts afresh.
  bool add_fault(std::string_view line, std::span<char> error);
  // Counts an access (an open) of node and returns its number, from 1.
  std::uint32_t next_access(Node node);
  // Counts an access of any node and returns its number on the whole shelf,
  // from 1. Every program on the shelf counts on the same counter.
  std::uint32_t next_shelf_access();

  // The shelf's lock. Every driver call and every change the tool makes
  // holds it, as a driver serialises its file operations: programs sharing
  // the shelf see each other's calls whole, and the access counts, the
  // trace and the devices' state change one call at a time. A record lock
  // on <dir>/lock, so the kernel drops it however a process ends. Nests.
  // While it is held, the job-control stops (SIGTSTP, SIGTTIN, SIGTTOU) are
  // held off; they take effect once it is let go.
  void lock();
  void unlock();
  class Locked {
   public:
    explicit Locked(Shelf &shelf) : shelf_(shelf) { shelf_.lock(); }
    ~Locked() { shelf_.unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
   private:
    Shelf &shelf_;
  };

  // This process uses the shelf (a program's first node call): from now on,
  // while another program uses it too, every trace line says whose it is.
  void join();
  // This process is done with the shelf (its exit, or the controller reset).
  void leave();

  Device &device(Node node);
  LineCards &line_cards();
  MainBus &main_bus();
  Gpio &gpio();
  I2cBus &i2c();
  Flash &flash();

  // Everything back to the factory defaults: devices, faults, counters,
  // trace, settings; the calling process leaves the shelf (programs
  // running elsewhere stay on it).
  void factory_reset();
  // The controller restarts: the devices' volatile state returns to its
  // power-on values, and the trace records it.
  void controller_reset();
  // The power has failed (the driver layer traces where): the devices come
  // back up with their power-on values; the flash keeps what it holds.
  void power_cut();
  // The controller is switched on afresh (the emulated card's boot): the
  // devices start from their power-on values, the flash keeps what it holds.
  void power_on();
  // The trace lines of this process are signed as the program name[pid]
  // (card_bridge serving the calls of a program in the card).
  void sign_as(const char *name, int pid);
  // A device asks for the controller reset; it takes effect once the
  // transfer that triggered it has been traced.
  void request_controller_reset() { reset_requested_ = true; }
  bool take_controller_reset() {
    const bool r = reset_requested_;
    reset_requested_ = false;
    return r;
  }

  // Waits: by default a sleep is recorded and returns at once.
  bool real_sleep();
  void set_real_sleep(bool on);

 private:
  friend class Trace;
  Shelf() = default;
  void unbind();
  // The prefix of this process's trace lines ("" while it is alone).
  const char *line_prefix();
  bool bound_ = false;
  bool environment_tried_ = false;
  bool reset_requested_ = false;
  StateDir dir_;
  int lock_fd_ = -1;
  int lock_depth_ = 0;
  // The signal mask to go back to when the lock is let go.
  sigset_t mask_before_lock_{};
  Trace trace_;
  Faults faults_;
  StateFile counters_;
  StateFile settings_;
  StateFile programs_;
  // This process on the shelf: its slot in programs_ and its prefix.
  int joined_pid_ = 0;
  std::array<char, 48> prefix_{};
  bool signed_as_ = false;
};

inline Shelf &shelf() { return Shelf::instance(); }

// A number in decimal or, with 0x, in hex, as the fault list and the tool
// write them.
bool parse_number(std::string_view text, std::uint64_t &out);

}  // namespace shelfsim

#endif
