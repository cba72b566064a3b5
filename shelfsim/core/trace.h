// The trace: one line per event, in the order the events happened.
#ifndef SHELFSIM_CORE_TRACE_H
#define SHELFSIM_CORE_TRACE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "core/state_dir.h"

namespace shelfsim {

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
  // What the trace needs of the shelf it belongs to: the shelf's lock, held
  // while a line is written, and the prefix that signs this process's lines
  // ("" while it is alone on the shelf).
  class Owner {
   public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual const char *line_prefix() = 0;
    // Under the lock: whether the lines that the program in slot (of the
    // table of programs) held are signed as they join the shared lines.
    virtual bool slot_signed(std::size_t slot) = 0;

   protected:
    ~Owner() = default;
  };

  // A trim copies the kept lines into a new file: keeping half the limit
  // copies one byte for each byte written since the last trim.
  static constexpr std::size_t kLimit = 4 << 20;
  static constexpr std::size_t kKeep = 2 << 20;

  explicit Trace(Owner &owner) : owner_(owner) {}
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  bool attach(StateDir &dir);
  // The words the programs on the shelf share: the trace's length and how
  // often it has been replaced (big-endian), and whether it is switched off.
  void share(std::uint8_t *length, std::uint8_t *generation, std::uint8_t *off);
  // The lines not yet written, shared by the programs on the shelf (a
  // mapped state file: its first word their length, big-endian, then the
  // lines). Every line goes there first, in the order of the calls, under
  // the shelf's lock. The lines of accesses wait there until they would not
  // fit, until a line comes from outside an access (the tool, the card's
  // bridge, a sleep), until the program that wrote them waits or leaves
  // the shelf (flush_own), or until the trace is read, cleared or switched
  // off; then they are written to the trace in one go. Some hundred
  // accesses thus cost one write of the trace, and the lines of programs
  // at work together keep the order of their calls, whoever writes them
  // out. A program killed meanwhile loses none: the next writer writes them.
  void pend_in(std::span<std::uint8_t> pending);
  // Under the lock: the shared lines' next bytes asked for ahead of the line.
  void prepare_to_pend() const;
  static constexpr std::size_t kPendingBytes = 8192;
  // A second buffer of the same kind, kSecondAt bytes into a mapped state
  // file whose first word (big-endian) says which of the two fills and
  // whether the other waits to be written, and by which program. A full
  // buffer is handed over under the lock, by one store of that word, to the
  // program whose line filled it, which writes it to the trace once it has
  // let go of the lock (write_handed_if_due), while the others go on filling
  // the other one. A later hand-over, a flush, a clear or a trim first takes
  // over a write not yet begun (its writer killed, stopped or not scheduled)
  // and waits for one begun, so the trace keeps the lines' order.
  void hand_in(std::span<std::uint8_t> second);
  static constexpr std::size_t kSecondAt = 64;
  // Once the calling thread has let go of the shelf's lock: the lines
  // handed to it, written.
  void write_handed_if_due();
  // Each program's own lines, in slots of kHeldSlotBytes of a mapped state
  // file, one per slot of the table of programs: a word (big-endian) that
  // counts the bytes held, the prefix that signs the program's lines, and
  // the lines. A seek or a close inside an access (defer) changes nothing
  // the other programs see, so it takes no shelf lock: its line waits in
  // the program's own slot, and joins the shared lines, in order, at the
  // program's next call that takes the lock, or when anyone writes out the
  // waiting lines (flush). Only the owner adds lines to its slot; whoever
  // takes them, under the shelf's lock, empties the slot with a
  // compare-and-swap of that word, so that neither misses a line of the
  // other. Each program's lines thus keep the order of its calls, and the
  // locked calls of all programs (every transfer, every device event) keep
  // the order in which they took the lock; a held line may come after
  // lines of other programs' calls made after it, which it cannot have
  // changed. A program killed meanwhile loses none: the sweep for programs
  // that ended, or a flush, takes them.
  static constexpr std::size_t kHeldSlotBytes = 512;
  // No slot: a process that has none.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // A word of each slot that the trace leaves to the shelf (Shelf: an open
  // under way).
  static constexpr std::size_t kHeldMarkAt = 4;
  void hold_in(std::span<std::uint8_t> held, std::uint8_t *trimmer);
  // Once the calling thread has let go of the shelf's lock: the trim of a
  // trace that its line took past kLimit (see begin_trim).
  void trim_if_due();
  // This process's slot from now on (its program took it, under the lock),
  // its lines signed with prefix; a slot already holding lines (left by a
  // program that ended) has them taken first.
  void hold_own(std::size_t slot, int pid, const char *prefix);
  // Under the lock: the lines held in slot join the shared lines; with
  // done, the slot is emptied for the next program to take it.
  void take_held(std::size_t slot, bool done);
  // The calling thread is inside an access from hold() to release(): its
  // lines wait in the shared lines.
  void hold();
  void release();
  // Writes out the lines waiting, whoever's they are.
  void flush();
  // The same when this process has left lines waiting since it last did.
  void flush_own();
  void detach();
  void clear();
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void vline(const char *format, std::va_list args);
  // A line put together from its pieces, for the lines every access writes
  // (a format string read through by vsnprintf costs more than the access).
  class Text {
   public:
    // Inline: a transfer's line is put together under the shelf's lock.
    Text &operator<<(std::string_view s) {
      const std::size_t n = s.size() < kMax - length_ ? s.size() : kMax - length_;
      std::memcpy(body_ + length_, s.data(), n);
      length_ += n;
      return *this;
    }
    Text &operator<<(char c) {
      if (length_ < kMax) body_[length_++] = c;
      return *this;
    }
    Text &hex(std::uint64_t v);      // 0x..., lower case, as %#llx but 0x0 for 0
    Text &decimal(std::int64_t v);
   private:
    // The digits, most significant first, where they fit; else cut at kMax.
    Text &digits(const char *reversed, std::size_t n);
    friend class Trace;
    static constexpr std::size_t kMax = 1022;
    char body_[kMax];
    std::size_t length_ = 0;
  };
  void put(const Text &text);
  // The line of a call that changes nothing the other programs see: inside
  // an access, it waits in this program's own slot (see hold_in); else, or
  // when the slot is full, it is put. Under the process's own lock
  // (Shelf::lock_local) at least.
  void defer(const Text &text);
  bool enabled() const;
  void set_enabled(bool on);

 private:
  // The shelf's lock, held for a scope.
  using Locked = std::lock_guard<Owner>;
  void write_line(const char *text, std::size_t length);
  void emit(const char *text, std::size_t length);
  void pend(const char *prefix, std::size_t prefix_length, const char *text, std::size_t length);
  // Under the lock: the held lines of every slot, in the order of the slots.
  void take_all_held();
  void write_pending();
  void settle_handed();
  void write_handed();
  bool begin_handed(std::uint32_t state, std::uint32_t me);
  void finish_handed(std::uint32_t state);
  std::uint32_t hand_state() const;
  void set_hand_state(std::uint32_t state);
  // Under the lock: the buffer that lines go to, and the one handed over.
  std::span<std::uint8_t> filling() const;
  std::span<std::uint8_t> handed() const;
  void begin_trim();
  Owner &owner_;
  StateDir *dir_ = nullptr;
  int fd_ = -1;
  // Shared by the programs on the shelf: the trace's length and how often it
  // has been replaced (big-endian words), and whether it is switched off.
  std::uint8_t *length_ = nullptr;
  std::uint8_t *generation_word_ = nullptr;
  std::uint8_t *off_ = nullptr;
  std::uint32_t generation_ = 0;
  std::span<std::uint8_t> pending_;
  std::span<std::uint8_t> second_;
  std::uint8_t *hand_word_ = nullptr;
  std::span<std::uint8_t> held_;
  // The program trimming the trace (0 for none), shared.
  std::uint8_t *trimmer_ = nullptr;
  // This process's slot in held_ (kNoSlot while it has none) and the
  // process it was taken for (a child of a fork takes one of its own).
  std::size_t own_slot_ = kNoSlot;
  int own_pid_ = 0;
};

}  // namespace shelfsim

#endif
