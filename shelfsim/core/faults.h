// The fault list: the faults armed on the shelf, their table of kinds, and
// the one form a fault is written in.
#ifndef SHELFSIM_CORE_FAULTS_H
#define SHELFSIM_CORE_FAULTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/nodes.h"
#include "core/state_dir.h"

namespace shelfsim {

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

// The faults armed on one node, as its device model sees them: the shelf's
// set, read where it is kept, so that a model always sees the faults in force.
class NodeFaults {
 public:
  NodeFaults(const Faults &faults, Node node) : faults_(&faults), node_(node) {}

  // Whether the node has a device fault of any kind armed.
  bool any() const {
    for (const Fault &f : faults_->all()) {
      if (f.node == node_ && f.kind == FaultKind::kDevice) return true;
    }
    return false;
  }
  // The node's device faults of the given kind.
  template <typename F>
  void for_each(std::string_view name, F &&each) const {
    faults_->for_each(node_, name, each);
  }

 private:
  const Faults *faults_;
  Node node_;
};

// The largest fault list: what the shelf writes into <state>/faults at most.
inline constexpr std::size_t kFaultTextBytes = 4096;
// Reads up to out.size() bytes of <dir>/faults, a plain file never reached
// through a link; returns how many.
std::size_t read_fault_file(const StateDir &dir, std::span<char> out);
// Writes "text: what" into error (when it has room).
void say(std::span<char> error, const char *text, std::string_view what);

}  // namespace shelfsim

#endif
