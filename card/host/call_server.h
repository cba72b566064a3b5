// The node calls of the card's programs, carried out on the simulated
// shelf's driver layer (shelfsim/driver/driver.h) on the bound shelf: so the
// card and the in-process simulator share one set of device models, one set
// of faults and one trace.
#ifndef CARD_CALL_SERVER_H
#define CARD_CALL_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "driver.h"
#include "protocol.h"
#include "mailbox.h"

namespace card_bridge {

// How a node operation restarted the controller: not at all, through the
// reset register, or by a power cut (a "power-cut" fault).
enum class Restart { kNone, kReset, kPowerCut };

class CallServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves every call waiting in the mailbox's slots. A call that restarted
  // the controller is answered only after before_restart_answer ran (the
  // answer takes the card down), and the calls still in flight go down
  // with the machine: their files are forgotten.
  Restart serve(Mailbox &mailbox, const std::function<void()> &before_restart_answer);

  // When the last call came.
  Clock::time_point last_call() const { return last_call_; }

  // A new boot: no program in it has a file open.
  void forget_files() { files_.clear(); }

 private:
  struct Answer {
    std::int64_t result = 0;
    std::uint32_t handle = 0;
    std::uint32_t data_len = 0;
    std::uint64_t position = 0;
    Restart restart = Restart::kNone;
  };
  Answer carry_out(const std::uint8_t (&request)[card::kRequestBytes], std::uint8_t *data);

  std::map<std::uint32_t, shelfsim::OpenFile> files_;
  std::uint32_t next_handle_ = 1;
  Clock::time_point last_call_{};
};

}  // namespace card_bridge

#endif
