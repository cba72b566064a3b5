// The card's kernel and console log on this machine (card_bridge --log
// FILE): the emulator writes what the card's log line (ttyS2) carries into
// a pipe, and a thread of the bridge keeps it in FILE, bounded
// (bounded_log.h), across all the card's boots in this bridge.
#ifndef CARD_KERNEL_LOG_H
#define CARD_KERNEL_LOG_H

#include <string>
#include <thread>

#include "bounded_log.h"

namespace card_bridge {

class KernelLog {
 public:
  KernelLog() = default;
  KernelLog(const KernelLog &) = delete;
  KernelLog &operator=(const KernelLog &) = delete;
  // Writes what the emulators still had in the pipe, and ends.
  ~KernelLog();

  // Starts the log at path afresh (once; later calls keep it); false when
  // it cannot be made.
  bool start(const std::string &path);
  // The descriptor the emulator writes its log line to, or -1 before start.
  // Close-on-exec: the emulator's child side clears that.
  int emulator_end() const { return write_end_; }

 private:
  BoundedLog file_;
  std::thread reader_;
  int read_end_ = -1;
  int write_end_ = -1;
};

}  // namespace card_bridge

#endif
