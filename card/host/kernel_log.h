// The card's kernel and console log on this machine (card_bridge --log
// FILE): the emulator writes what the card's log line (ttyS2) carries into
// a pipe, and a thread of the bridge keeps it in FILE, bounded
// (bounded_log.h), across all the card's boots in this bridge. Without a
// FILE only the log's last line is kept, for the line that says how a card
// that died ended.
#ifndef CARD_KERNEL_LOG_H
#define CARD_KERNEL_LOG_H

#include <mutex>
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

  // Starts the log at path afresh (once; later calls keep it), or with an
  // empty path a log that keeps only its last line; false when it cannot
  // be made.
  bool start(const std::string &path);
  // A line of the bridge's own (the boot loader's) into the log.
  void write_line(const std::string &line);
  // The log's last line that is not empty, with what the emulators have
  // written so far (an emulator that has ended has written all of it).
  std::string last_line() const;
  // The descriptor the emulator writes its log line to, or -1 before start.
  // Close-on-exec: the emulator's child side clears that.
  int emulator_end() const { return write_end_; }

 private:
  // What came in: into the file, and its last lines kept.
  void take(const std::uint8_t *data, std::size_t n) const;
  // Whatever the pipe holds now; called with mutex_ held.
  void drain() const;

  mutable std::mutex mutex_;  // the reader thread reads the pipe only under it
  mutable BoundedLog file_;
  mutable std::string tail_;  // the last bytes, whole lines at most 4 KiB
  bool stopping_ = false;
  std::thread reader_;
  int read_end_ = -1;
  int write_end_ = -1;
};

}  // namespace card_bridge

#endif
