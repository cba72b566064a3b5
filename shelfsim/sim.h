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

#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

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
ssize_t read(int fd, void *buf, std::size_t n);
ssize_t write(int fd, const void *buf, std::size_t n);
int close(int fd);
void *mmap(void *addr, std::size_t len, int prot, int flags, int fd, off_t offset);
unsigned sleep(unsigned seconds);
}  // namespace real

// ---- Trace ------------------------------------------------------------------
// One line per event, appended to <state>/trace:
//   open <node> <O_RDONLY|O_WRONLY|O_RDWR>[ -> -1 <ERRNO>]
//   lseek <node> 0x<offset> -> 0x<position> | -> -1 <ERRNO>
//   read <node> @0x<position> <length> -> <result> [<bytes>]
//   write <node> @0x<position> <length> [<bytes>] -> <result>
//   close <node>[ -> -1 <ERRNO>]
// and the devices' own events (for example "flash erase ...", "sleep 1",
// "reset controller"). Bytes are hex, runs of four or more written as 55*1024.
class Trace {
 public:
  void attach(const char *dir);
  void detach();
  void clear();
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vline(const char *format, std::va_list args);

 private:
  int fd_ = -1;
  char path_[512] = {};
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
// kinds of their own: mainbus stuck, gpio raw, i2c no-ack, flash erase-fail
// and program-fail (see each device's header).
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

  void load(const char *dir);  // replaces the set with <dir>/faults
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
  // Maps <dir>/<name>; creates it, or re-creates it when its size is wrong,
  // and fills it with init.
  bool map(const char *dir, const char *name, std::size_t size, Init init);
  void unmap();
  void reinit(Init init);
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  bool mapped() const { return data_ != nullptr; }

 private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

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
  virtual bool attach(const char *dir) = 0;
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

  // Binds the shelf to dir (from SHELFSIM_STATE at first use). Returns false
  // when the directory cannot be used.
  bool bind(const char *dir);
  bool bound() const { return bound_; }
  const char *dir() const { return dir_.data(); }

  Trace &trace() { return trace_; }
  const Faults &faults() const { return faults_; }
  void reload_faults() { faults_.load(dir_.data()); }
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

  Device &device(Node node);
  LineCards &line_cards();
  MainBus &main_bus();
  Gpio &gpio();
  I2cBus &i2c();
  Flash &flash();

  // Everything back to the factory defaults: devices, faults, counters,
  // trace, settings.
  void factory_reset();
  // The controller restarts: the devices' volatile state returns to its
  // power-on values, and the trace records it.
  void controller_reset();
  // The power has failed (the driver layer traces where): the devices come
  // back up with their power-on values; the flash keeps what it holds.
  void power_cut();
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
  Shelf();
  bool bound_ = false;
  bool reset_requested_ = false;
  std::array<char, 512> dir_{};
  Trace trace_;
  Faults faults_;
  StateFile counters_;
  StateFile settings_;
};

inline Shelf &shelf() { return Shelf::instance(); }

// A number in decimal or, with 0x, in hex, as the fault list and the tool
// write them.
bool parse_number(std::string_view text, std::uint64_t &out);

}  // namespace shelfsim

#endif
