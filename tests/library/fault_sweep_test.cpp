// Every board and access operation with each of its node accesses made to
// fail in turn. The operation's clean run gives the accesses to sweep; then,
// for access 1, 2, ... and for each step of it (the node missing, the open,
// the seek, the transfer or the close failing, a transfer that moves
// nothing), a run with only that fault armed must
// - end with the failure status and exactly the access layer's report, when
//   the layers detect the fault, and then make no further access and no
//   wait: a multi-line read stops at its failing line, a parameter update
//   sends no program record after a failed erase, a copy stops at its
//   failing record; the NT LEDs alone go on to their second line, so that
//   the LED is left as near as it can be to what was asked;
// - run exactly as the clean run did, with its status and its output, when
//   the layers do not detect it (a failing close on the main bus, the GPIO
//   lines, an I2C write, the host-bus write and the flash; short transfers,
//   except a read whose value steers the operation: the boot parameter
//   before a copy, the reset register before the reset);
// - close every node it opened.
// Each run is a child process, so that an operation that crashes, or one
// that resets the controller, ends only that run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FW_cardinfo_api.h"
#include "FW_flash_api.h"
#include "FW_gpio_api.h"
#include "FW_i2c_api.h"
#include "FW_lt_api.h"
#include "FW_mainbus_api.h"
#include "flash.h"
#include "shelf_test.h"

namespace {

using testing_support::NodeAccess;
using testing_support::ShelfTest;
using testing_support::StepFault;

constexpr int kFailed = -1;

// What one run of an operation left behind.
struct Outcome {
  int status = 0;
  bool reset = false;  // the process went down with the controller
  bool crashed = false;
  std::string out;
  std::string err;
};

// Runs call in a child process and collects its status and both outputs.
Outcome run_isolated(const std::function<int()> &call) {
  std::fflush(stdout);
  std::fflush(stderr);
  int pipes[3][2];
  for (auto &p : pipes) {
    if (pipe(p) != 0) {
      ADD_FAILURE() << "pipe failed";
      return {};
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[0][1], 1);
    dup2(pipes[1][1], 2);
    for (auto &p : pipes) close(p[0]);
    const int status = call();
    std::fflush(stdout);
    std::fflush(stderr);
    (void)!write(pipes[2][1], &status, sizeof status);
    _exit(0);
  }
  for (auto &p : pipes) close(p[1]);
  Outcome o;
  std::string status_bytes;
  std::string *sinks[3] = {&o.out, &o.err, &status_bytes};
  int open_pipes = 3;
  pollfd fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = {pipes[i][0], POLLIN, 0};
  while (open_pipes > 0) {
    if (poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.crashed = !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0;
  if (status_bytes.size() == sizeof o.status) {
    std::memcpy(&o.status, status_bytes.data(), sizeof o.status);
  } else {
    o.reset = !o.crashed;
  }
  return o;
}

// An image of two chunks: one full, then three bytes, so a copy sends two
// program records.
std::string image_path() { return testing_support::state_dir() + "/image"; }

void make_image() {
  std::ofstream out(image_path(), std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 8192 + 3; ++i) out.put(static_cast<char>(i * 7));
}

void select_bank(std::uint16_t parameter) {
  make_image();
  shelfsim::models().flash.set_boot_parameter(parameter);
}

struct Operation {
  std::string name;
  std::string node;
  std::function<int()> call;
  std::function<void()> setup = [] {};
  // Printed on standard output after the layer's report when access `step`
  // fails.
  std::function<std::string(int step)> after_report = [](int) { return std::string(); };
  // A read whose value steers the rest of the operation: when it delivers
  // nothing, the operation fails there as after a failed read, and the
  // access layer has nothing to report.
  int steering_read = 0;
  // Makes every access of the clean run whatever fails (the NT LEDs: both
  // lines are always driven or read).
  bool completes = false;
};

std::string no_report(int) { return std::string(); }

std::vector<Operation> operations() {
  std::vector<Operation> ops = {
      // ---- Host bus: perror on standard error; a read returns its close.
      {"ReadLT", "hostbus", [] { std::uint8_t b = 0x5a; return FW_ReadLT(&b, 0x1f418000, 1); }},
      {"WriteLT", "hostbus", [] { const std::uint8_t b = 0x9a; return FW_WriteLT(&b, 0x1f438000, 1); }},
      {"GetLtCardType", "hostbus", [] { std::uint8_t b = 0x5a; return FW_GetLtCardType(3, &b); }},
      {"GetLtCardVersion", "hostbus", [] { std::uint8_t b = 0x5a; return FW_GetLtCardVersion(1, &b); }},
      {"GetLtCardUtopia", "hostbus", [] { std::uint8_t b = 0x5a; return FW_GetLtCardUtopia(3, &b); }},
      {"SetLtCardUtopia", "hostbus", [] { return FW_SetLtCardUtopia(1, 1); }},
      {"GetLtSystemLed", "hostbus", [] { std::uint8_t b = 0x5a; return FW_GetLtSystemLed(0, &b); }},
      // The setters read the register first; without a good read they
      // write nothing.
      {"SetLtSystemLed", "hostbus", [] { return FW_SetLtSystemLed(1, 0x40); }},
      {"GetLtDslLed", "hostbus", [] { std::uint8_t b = 0x5a; return FW_GetLtDslLed(3, &b); }},
      {"SetLtDslLed", "hostbus", [] { return FW_SetLtDslLed(0, 0x30); }},
      // ---- Main bus: silent; a failed transfer is a failure, a close is not.
      {"ReadMainBus", "mainbus", [] { std::uint8_t b[4] = {}; return FW_ReadMainBus(0x1f202800, 4, b); }},
      {"WriteMainBus", "mainbus", [] { const std::uint8_t b[4] = {1, 2, 3, 4}; return FW_WriteMainBus(0x1f300000, 4, b); }},
      // A failed or short read of the reset register writes nothing.
      {"MipsReset", "mainbus", [] { return FW_MipsReset(); }, [] {}, [](int) { return std::string(); }, 1},
      // ---- GPIO lines.
      {"ReadGpio", "gpio", [] { std::uint8_t b = 0x5a; return FW_ReadGpio(&b, 0x3a); }},
      {"WriteGpio", "gpio", [] { return FW_WriteGpio(1, 0x55); }},
      {"GetBpAllCardEquipAll", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetBpAllCardEquipAll(3, &b); }},
      // Multi-line values stop at the first failing line.
      {"GetNtVersion", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetNtVersion(&b); }},
      {"GetBpVersion", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetBpVersion(&b); }},
      {"GetBpHk", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetBpHk(&b); }},
      // The NT LEDs report a failed line and still access the other one.
      {"SetNtAlarmLed", "gpio", [] { return FW_SetNtAlarmLed(3); }, [] {}, no_report, 0, true},
      {"GetNtAlarmLed", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetNtAlarmLed(&b); }, [] {}, no_report, 0,
       true},
      {"SetNtSystemLed", "gpio", [] { return FW_SetNtSystemLed(2); }, [] {}, no_report, 0, true},
      {"GetNtSystemLed", "gpio", [] { std::uint8_t b = 0x5a; return FW_GetNtSystemLed(&b); }, [] {}, no_report, 0,
       true},
      // ---- I2C: a read returns its close, a write does not.
      {"ReadI2c", "i2c", [] { std::uint8_t b[2] = {}; return FW_ReadI2c(b, 0x4e, 0, 2, 1); }},
      {"WriteI2c", "i2c", [] { const std::uint8_t b[2] = {0x50, 0}; return FW_WriteI2c(b, 0x4e, 3, 2, 1); }},
      {"GetNtTemperature", "i2c", [] { int t = 99; return FW_GetNtTemperature(&t, 0); }},
      {"SetNtTemperature", "i2c", [] { return FW_SetNtTemperature(-25, 3); }},
      {"GetLtTemperature", "i2c", [] { int t = 99; return FW_GetLtTemperature(&t, 2); }},
      {"SetLtTemperature", "i2c", [] { return FW_SetLtTemperature(80, 2); }},
      {"GetNtInventory", "i2c", [] { std::uint8_t b[256] = {}; return FW_GetNtInventory(b); }},
      {"SetNtInventory", "i2c", [] { const std::uint8_t b[256] = {'N', 'T'}; return FW_SetNtInventory(b); }},
      {"GetLtInventory", "i2c", [] { std::uint8_t b[256] = {}; return FW_GetLtInventory(1, b); }},
      {"SetLtInventory", "i2c", [] { const std::uint8_t b[256] = {'L', 'T'}; return FW_SetLtInventory(3, b); }},
      // ---- Flash: reports on standard output; a close is not checked.
      {"ReadFlash", "flash", [] { std::uint8_t b[2] = {}; return FW_ReadFlash(0x1f840000, 1, b); }},
      {"WriteFlash", "flash",
       [] {
         flash_command record{};
         record.operation = kFlashErase;
         record.erase_start = 0x40000;
         record.erase_count = 1;
         return FW_WriteFlash(kFlashBase, 1, &record);
       }},
      // An erase stops at its failing record, with no wait after it.
      {"FlashEraseWholeImage", "flash", [] { return FW_FlashErase(0, 0); }},
      {"FlashEraseBank1", "flash", [] { return FW_FlashErase(1, 1); }},
      {"FlashEraseBank2", "flash", [] { return FW_FlashErase(1, 2); }},
      // No program record after a failed erase of the parameter block.
      {"FlashParameter", "flash", [] { return FW_FlashParameter(2); }},
      {"FlashCopyWholeImage", "flash", [] { return FW_FlashCopy(image_path().c_str(), 0); }, make_image},
      // Bank 1 is selected, so the copy goes to bank 2.
      // A parameter read that delivers no word leaves the live bank unknown.
      {"FlashCopyToBank2", "flash", [] { return FW_FlashCopy(image_path().c_str(), 1); }, [] { select_bank(1); },
       [](int step) { return std::string(step == 1 ? "Read flash error\n" : ""); }, 1},
      // Bank 2 is selected.
      {"FlashCopyToBank1", "flash", [] { return FW_FlashCopy(image_path().c_str(), 1); }, [] { select_bank(2); },
       [](int step) { return std::string(step == 1 ? "Read flash error\n" : ""); }, 1},
  };

  using Reader = int (*)(std::uint8_t *);
  const std::pair<const char *, Reader> readers[] = {
      {"GetBpAllCardEquip0", FW_GetBpAllCardEquip0}, {"GetBpAllCardEquip1", FW_GetBpAllCardEquip1},
      {"GetBpAllCardEquip2", FW_GetBpAllCardEquip2}, {"GetBpAllCardEquip3", FW_GetBpAllCardEquip3},
      {"GetBpAllCardEquip4", FW_GetBpAllCardEquip4}, {"GetFibreOpticsUnit1", FW_GetFibreOpticsUnit1},
      {"GetFibreOpticsUnit2", FW_GetFibreOpticsUnit2}, {"GetAcoButton", FW_GetAcoButton},
      {"GetBpFanErrsig", FW_GetBpFanErrsig},
  };
  for (const auto &[name, get] : readers) {
    ops.push_back({name, "gpio", [get = get] { std::uint8_t b = 0x5a; return get(&b); }});
  }
  using Writer = int (*)(std::uint8_t);
  const std::pair<const char *, Writer> writers[] = {
      {"SetBpHostBusControl0", FW_SetBpHostBusControl0}, {"SetBpHostBusControl1", FW_SetBpHostBusControl1},
      {"SetBpHostBusControl2", FW_SetBpHostBusControl2}, {"SetBpHostBusControl3", FW_SetBpHostBusControl3},
      {"SetBpHostBusControl4", FW_SetBpHostBusControl4}, {"SetBpSwRst0", FW_SetBpSwRst0},
      {"SetBpSwRst1", FW_SetBpSwRst1}, {"SetBpSwRst2", FW_SetBpSwRst2}, {"SetBpSwRst3", FW_SetBpSwRst3},
      {"SetBpSwRst4", FW_SetBpSwRst4}, {"SetAlarm1", FW_SetAlarm1}, {"SetAlarm2", FW_SetAlarm2},
      {"SetAllBusEn", FW_SetAllBusEn}, {"SetEthRst", FW_SetEthRst}, {"SetBpFanEn", FW_SetBpFanEn},
      {"SetGigaPhyRst", FW_SetGigaPhyRst},
  };
  for (const auto &[name, set] : writers) {
    ops.push_back({name, "gpio", [set = set] { return set(0); }});
  }
  return ops;
}

class FaultSweep : public ShelfTest, public ::testing::WithParamInterface<Operation> {
 protected:
  // A run on a fresh shelf, with the faults given.
  Outcome run_with(const std::function<void()> &setup, const std::vector<std::string> &faults,
                   std::vector<NodeAccess> *accesses) {
    shelf().factory_reset();
    setup();
    arm(faults);
    const Outcome o = run_isolated(GetParam().call);
    *accesses = testing_support::node_accesses(trace());
    return o;
  }
};

void PrintTo(const Operation &op, std::ostream *os) { *os << op.name; }

// The course of a run: its accesses, in which a controller reset stands for
// the close that it cuts off.
std::vector<std::vector<std::string>> course(const std::vector<NodeAccess> &accesses) {
  std::vector<std::vector<std::string>> out;
  for (const NodeAccess &a : accesses) {
    out.push_back(a.shape);
    if (a.resets) std::replace(out.back().begin(), out.back().end(), std::string("reset controller"), "close " + a.node);
  }
  return out;
}

TEST_P(FaultSweep, EachAccessFailsInTurn) {
  const Operation &op = GetParam();
  std::vector<NodeAccess> clean;
  const Outcome good = run_with(op.setup, {}, &clean);
  ASSERT_FALSE(good.crashed);
  ASSERT_FALSE(clean.empty()) << "the operation made no access";
  ASSERT_EQ(testing_support::unclosed_access(clean), "");
  for (const NodeAccess &a : clean) ASSERT_EQ(a.node, op.node) << a.lines.front();
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out + good.err, "");

  for (std::size_t step = 1; step <= clean.size(); ++step) {
    const bool writes = clean[step - 1].writes;
    for (const StepFault fault : testing_support::kStepFaults) {
      const std::string line = testing_support::fault_line(op.node, fault, writes, static_cast<int>(step));
      SCOPED_TRACE(line);
      std::vector<NodeAccess> accesses;
      const Outcome o = run_with(op.setup, {line}, &accesses);
      ASSERT_FALSE(o.crashed);
      EXPECT_EQ(testing_support::unclosed_access(accesses), "");
      const bool steering = fault == StepFault::kShortTransfer && static_cast<int>(step) == op.steering_read;
      if (testing_support::fault_detected(op.node, fault, writes) || steering) {
        const testing_support::LayerReport report =
            steering ? testing_support::LayerReport{} : testing_support::layer_report(op.node, fault, writes);
        EXPECT_FALSE(o.reset);
        EXPECT_EQ(o.status, kFailed);
        EXPECT_EQ(o.out, report.out + op.after_report(static_cast<int>(step)));
        EXPECT_EQ(o.err, report.err);
        if (op.completes) {
          // Every other access as in the clean run.
          ASSERT_EQ(accesses.size(), clean.size()) << "an access left out after the failure";
          for (std::size_t i = 0; i < clean.size(); ++i) {
            if (i + 1 != step) {
              EXPECT_EQ(accesses[i].shape, clean[i].shape);
            }
          }
          continue;
        }
        // Everything up to the failing access as in the clean run; nothing
        // after it, not even a wait.
        ASSERT_EQ(accesses.size(), step) << "the operation went on after the failure";
        for (std::size_t i = 0; i + 1 < step; ++i) EXPECT_EQ(accesses[i].shape, clean[i].shape);
        for (const std::string &s : accesses.back().shape) {
          EXPECT_NE(s.rfind("sleep", 0), 0u) << "a wait after a failed access";
        }
      } else {
        // A reset register write that moved nothing resets nothing, and
        // the operation returns as if it had.
        const bool resets = good.reset && !(fault == StepFault::kShortTransfer && clean[step - 1].resets);
        EXPECT_EQ(o.reset, resets);
        EXPECT_EQ(o.status, good.status);
        EXPECT_EQ(o.out, good.out);
        EXPECT_EQ(o.err, good.err);
        EXPECT_EQ(course(accesses), course(clean)) << "a fault that is not detected changed the course";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(operations()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
