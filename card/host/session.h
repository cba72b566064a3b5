// One program's run on the card: its start, its standard streams and its
// end, across the restarts it makes.
#ifndef CARD_SESSION_H
#define CARD_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "card.h"

namespace card_bridge {

// Where a session's output goes.
struct Sink {
  virtual ~Sink() = default;
  virtual void out(const Bytes &b) = 0;
  virtual void err(const Bytes &b) = 0;
};

// This process's standard output and error.
struct StdSink : Sink {
  void out(const Bytes &b) override;
  void err(const Bytes &b) override;
};

struct StringSink : Sink {
  std::string o, e;
  void out(const Bytes &b) override { o.append(b.begin(), b.end()); }
  void err(const Bytes &b) override { e.append(b.begin(), b.end()); }
};

// Where a session's input comes from.
class Source {
 public:
  virtual ~Source() = default;
  // A file descriptor to wait on for more input, or -1.
  virtual int fd() const { return -1; }
  // Reads what is there; false at the end of the input.
  virtual bool fill() { return false; }
  std::string buffered;
  bool ended = false;
};

class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int fd() const override { return ended ? -1 : fd_; }
  bool fill() override;

 private:
  int fd_;
};

class TextSource : public Source {
 public:
  explicit TextSource(std::string text) {
    buffered = std::move(text);
    ended = true;
  }
};

struct Outcome {
  int status = 0;
  bool timed_out = false;
  bool card_lost = false;
};

// Runs one program on the card until it ends. flags: card::StartFlags. A
// session that restarts the controller either starts the program again once
// the card is back (restart_again: the console, as on the shelf) or ends
// there with status 0, as the program does on the shelf.
Outcome session(Card &card, std::uint8_t flags, const std::vector<std::string> &args, Source &input, Sink &sink,
                bool restart_again, Clock::time_point deadline);

// Binds the shelf that the card's node calls reach, or says why it cannot,
// as shelfsim does: the directory others can write, the state file that is
// damaged and how to mend it.
bool bind_shelf(const std::string &dir);

}  // namespace card_bridge

#endif
