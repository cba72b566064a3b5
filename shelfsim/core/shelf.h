// The shelf: bound to one state directory, its lock, its access counters,
// the programs that use it, its trace and faults, and the device models wired
// to it (device_rows.cpp wires them).
#ifndef SHELFSIM_CORE_SHELF_H
#define SHELFSIM_CORE_SHELF_H

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "core/device.h"
#include "core/faults.h"
#include "core/nodes.h"
#include "core/state_dir.h"
#include "core/state_file.h"
#include "core/trace.h"

namespace shelfsim {

// The whole shelf, bound to one state directory. One instance per process.
class Shelf final : private Trace::Owner {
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
  // Under the lock, at every open: reads the fault list again when it has
  // been written through the shelf (set_faults, by any program) since this
  // process read it, which a word in the lock file counts; so a fault
  // armed by the tool holds from the next access, for the price of a load.
  void notice_fault_changes();
  // A fault list edited by hand changes no such word: this reads the list
  // again when a stat of the file shows another file, size or time. Made
  // where a program has waited (a read of its standard input, a sleep)
  // rather than at every access. Takes the lock.
  void reload_faults();
  // The fault list as written in <state>/faults: copies up to out.size()
  // bytes of it into out and returns how many (0 when there is none).
  std::size_t fault_text(std::span<char> out) const;
  // Replaces the fault set and starts the access counts afresh.
  bool set_faults(std::span<const std::string_view> lines, std::span<char> error);
  // Adds one fault to those armed and starts the access counts afresh.
  bool add_fault(std::string_view line, std::span<char> error);
  // This process opens node: it joins the shelf (see join) and notices a
  // fault list written elsewhere (notice_fault_changes), and the access is
  // counted, on the node (node_access) and on the shelf (shelf_access).
  // Under the process's own lock at least: the shelf's lock is taken only
  // when the program joins or looks for programs gone, or when the fault
  // list has changed; else the counts are atomic, and a change of the fault
  // list (set_faults) waits for opens counting meanwhile, so that each open
  // counts under the list it acts on.
  void count_open(Node node, std::uint32_t &shelf_access, std::uint32_t &node_access);
  // Counts an access (an open) of node and returns its number, from 1
  // (atomic: programs count at once).
  std::uint32_t next_access(Node node);
  // Counts an access of any node and returns its number on the whole shelf,
  // from 1. Every program on the shelf counts on the same counter.
  std::uint32_t next_shelf_access();
  // The accesses counted so far, of node and of the whole shelf.
  std::uint32_t access_count(Node node);
  std::uint32_t shelf_access_count();
  // Whether a fault can no longer fire: one armed for the n-th access of its
  // node (of the shelf, for a power cut) once that access has been made.
  bool fault_spent(const Fault &fault);

  // The shelf's lock. Every transfer and every change the tool makes holds
  // it, as a driver serialises its file operations: programs sharing the
  // shelf see each other's calls whole, and the trace and the devices'
  // state change one call at a time (an open, a seek and a close take it
  // only where they need it: see lock_local and count_open). A word in the
  // mapped file <dir>/lock that holds the owner's process number
  // (big-endian, as every state file's words, so that a native program, a
  // MIPS program under qemu-user and the card's bridge share it), taken by
  // compare-and-swap; a waiter spins a little, then sleeps on the word
  // (futex) and wakes now and then to see whether the owner still lives
  // (ended): a process killed inside a call leaves the word behind, and the
  // next program takes it over. The threads of one process take a mutex of the
  // process first. Nests per thread. While it is held, the job-control
  // stops (SIGTSTP, SIGTTIN, SIGTTOU) are held off; they take effect once
  // it is let go (or, inside an access, once the access ends).
  void lock() override;
  void unlock() override;
  // The process's own part of the lock alone: the other threads of this
  // process wait, the other programs do not. For the calls that change
  // nothing the other programs see (a seek, a close): their lines wait
  // among the program's own (Trace::defer), and whatever of theirs needs
  // the shelf takes the whole lock inside it.
  void lock_local();
  void unlock_local();
  // A program's access of a node (open to close, its calls between): the
  // stops are held off from its open until its close, rather than around
  // each call, which spares two changes of the signal mask per call. Nests
  // per thread; the close that ends the thread's last access lets through
  // again the stops that it held off. For the interposer, whose program
  // makes each access in one go; the card's bridge, whose calls come one
  // at a time from another machine, holds them off per call.
  void begin_access();
  void end_access();
  // Held for a scope.
  using Locked = std::lock_guard<Shelf>;
  class LocallyLocked {
   public:
    explicit LocallyLocked(Shelf &shelf) : shelf_(shelf) { shelf_.lock_local(); }
    ~LocallyLocked() { shelf_.unlock_local(); }
    LocallyLocked(const LocallyLocked &) = delete;
    LocallyLocked &operator=(const LocallyLocked &) = delete;

   private:
    Shelf &shelf_;
  };

  // This process uses the shelf (a program's first node call): from now on,
  // while another program uses it too, every trace line says whose it is.
  void join();
  // This process is done with the shelf (its exit, or the controller reset).
  void leave();
  // This process is about to wait (it reads its standard input, or
  // sleeps): the trace lines it left waiting are written out; and it is
  // back: a fault list edited by hand meanwhile is noticed. Nothing when
  // the shelf is not bound.
  void about_to_wait() {
    if (bound_) trace_.flush_own();
  }
  void done_waiting() { reload_faults(); }

  // The model behind node.
  Device &device(Node node) { return *devices_[index_of(node)]; }
  // (The models by type, for the tool and the tests: models(), in
  // device_rows.h.)
  // The controller's reset line, which the models that restart the
  // controller pull.
  ResetLine &reset_line() { return reset_line_; }

  // Everything back to the factory defaults: devices, faults, counters,
  // trace, settings; the calling process leaves the shelf (programs
  // running elsewhere stay on it).
  void factory_reset();
  // The controller restarts: the devices' volatile state returns to its
  // power-on values, and the trace and the restart record note it.
  void controller_reset();
  // The restart record: how many times the controller restarted since the
  // shelf was made or reset, and which process's access restarted it last.
  struct Restart {
    std::uint32_t count = 0;
    std::uint32_t pid = 0;
  };
  Restart last_restart();
  // The power has failed (the driver layer traces where): the devices come
  // back up with their power-on values; the flash keeps what it holds.
  void power_cut();
  // The controller is switched on afresh (the emulated card's boot): the
  // devices start from their power-on values, the flash keeps what it holds.
  void power_on();
  // The trace lines of this process are signed as the program name[pid]
  // (card_bridge serving the calls of a program in the card).
  void sign_as(const char *name, int pid);
  // Whether a device asked for the controller reset (and no longer).
  bool take_controller_reset() { return reset_line_.take(); }

  // Waits: by default a sleep is recorded and returns at once.
  bool real_sleep();
  void set_real_sleep(bool on);

 private:
  // Made by instance() (device_rows.cpp), which wires the models to it.
  Shelf() = default;
  void wire(const std::array<Device *, kNodeCount> &devices) { devices_ = devices; }
  bool bind_to(const char *dir, bool repair);
  void unbind();
  // The prefix of this process's trace lines ("" while it is alone).
  const char *line_prefix() override;
  bool slot_signed(std::size_t slot) override;
  bool bound_ = false;
  // Set once a binding is done (the environment's or bind()'s), never
  // before: a thread that finds it set finds the shelf bound or unbindable.
  std::atomic<bool> environment_tried_{false};
  ResetLine reset_line_;
  std::array<Device *, kNodeCount> devices_{};
  StateDir dir_;
  void take_shared_lock();
  void let_go_shared_lock();
  // <dir>/lock: the lock word.
  StateFile lock_;
  // <dir>/faults as this process last read it, and the count of writes of
  // it (in the lock file) it had seen then.
  struct FaultsStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool there = false;
    bool operator==(const FaultsStamp &) const = default;
  };
  FaultsStamp faults_stamp() const;
  // Reads the list again when now differs from what this process read.
  void load_faults_if_changed(const FaultsStamp &now);
  FaultsStamp faults_seen_;
  std::uint32_t faults_changes_seen_ = 0;
  std::uint32_t faults_changes() const;
  std::atomic_ref<std::uint32_t> faults_changes_word() const;
  void count_fault_change();
  // Under the lock: waits until no program counts an open (count_open).
  void wait_for_counting();
  // This process's slot in the table of programs (none until it joins).
  std::size_t joined_slot_ = Trace::kNoSlot;
  // How many programs the table held when it had changed so many times
  // (slot_signed).
  bool programs_counted_ = false;
  std::uint32_t programs_counted_at_ = 0;
  std::uint32_t programs_in_table_ = 0;
  std::atomic_ref<std::uint32_t> counting_mark(std::size_t slot);
  // Opens of nodes by this process, to look for programs that have ended
  // without leaving now and then rather than at every open.
  std::uint32_t opens_ = 0;
  Trace trace_{*this};
  Faults faults_;
  StateFile counters_;
  StateFile settings_;
  StateFile programs_;
  // <dir>/pending: the trace lines not yet written (Trace::pend_in).
  StateFile pending_;
  // <dir>/outgoing: the trace's second buffer (Trace::hand_in).
  StateFile outgoing_;
  // <dir>/slots: the count of writes of the fault list, then each
  // program's own words: its lines not yet among the shared ones
  // (Trace::hold_in) and its mark while it counts an open.
  StateFile slots_;
  // This process on the shelf: its slot in programs_ and its prefix.
  int joined_pid_ = 0;
  std::array<char, 48> prefix_{};
  bool signed_as_ = false;
  // line_prefix()'s finding for the lock holding under way.
  bool prefix_known_ = false;
  bool prefix_is_signed_ = false;
  std::uint32_t prefix_changes_ = 0;
  // How often the table of programs has changed (in the lock file), and a
  // change counted.
  std::uint32_t table_changes() const;
  void table_changed();
};

inline Shelf &shelf() { return Shelf::instance(); }

}  // namespace shelfsim

#endif
