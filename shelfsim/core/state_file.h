// The state files of a shelf: fixed-size byte images mapped shared.
#ifndef SHELFSIM_CORE_STATE_FILE_H
#define SHELFSIM_CORE_STATE_FILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/state_dir.h"

namespace shelfsim {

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
  // The directory it was mapped from.
  const StateDir &dir() const { return *dir_; }

  // The mapped state file that holds address, if any.
  static const StateFile *holding(const void *address);
  // The n-th of the slots of this process's mapped state files (null when
  // that slot is free); n counts from 0 to kMappedSlots - 1.
  static constexpr std::size_t kMappedSlots = 16;
  static const StateFile *mapped_slot(std::size_t n);

 private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  const StateDir *dir_ = nullptr;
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

}  // namespace shelfsim

#endif
