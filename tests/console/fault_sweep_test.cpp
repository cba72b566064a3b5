// Every command's dialogue run with each of its node accesses made to fail in
// turn. The clean run gives the accesses; then, for access 1, 2, ... and for
// each step of it (the node missing, the open, the seek, the transfer or the
// close failing, a transfer that moves nothing), a run with only that fault
// armed must
// - print the command's error line after the access layer's own report, when
//   the layers detect the fault, and then make no further access (the SRAM
//   check stops at its first failing block, the fibre status does not read
//   unit 2 after unit 1 failed, command 21 does not touch alarm 2) – or, for
//   the register dump, go on with every other register, and for the NT
//   LEDs, with their other line;
// - run exactly as the clean run did when the layers do not detect it (a
//   failing close on the main bus, the GPIO lines, an I2C write, the host-bus
//   write and the flash), and report no error for a short transfer, except
//   where the command cannot tell the bytes left out from data: a short
//   register read in the dump shows as a failed read, and a short read of the
//   reset register ends the reset silently with nothing written;
// - close every node it opened, and leave the console at its prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shelf_test.h"

namespace {

using testing_support::kBanner;
using testing_support::kPrompt;
using testing_support::NodeAccess;
using testing_support::Program;
using testing_support::ShelfTest;
using testing_support::StepFault;

// The command's output around the access layer's report, when a step fails.
struct Failure {
  std::string before;
  std::string after;
};

// What a short transfer at one step leads to, for a command that checks the
// data it moved: the output after its head, and the number of accesses it
// makes in all.
struct Caught {
  std::string after;
  std::size_t stop;
};

struct CommandCase {
  std::string name;
  std::string input;  // the command word and its answers
  std::string node;
  std::string head;   // the command's output before its first access
  // The output after the head when access `step` fails; clean is the output
  // after the head on a clean run.
  std::function<Failure(std::size_t step, const std::string &clean)> failure;
  bool goes_on = false;     // a failed access does not end the command
  bool both_programs = false;  // the early program has other targets
  std::vector<std::size_t> steps = {};  // the accesses to sweep; all when empty
  // A text that only a failure prints.
  std::string error_text = {};
  std::function<std::optional<Caught>(std::size_t step, bool writes, const std::string &clean)> short_caught = {};
};

CommandCase stops(std::string name, std::string input, std::string node, std::string head, std::string error) {
  return {std::move(name), std::move(input), std::move(node), std::move(head),
          [error](std::size_t, const std::string &) { return Failure{"", error}; },
          false, false, {}, error};
}

CommandCase goes_on(CommandCase c) {
  c.goes_on = true;
  return c;
}

std::string menu(int command, const char *title, const char *get, const char *set) {
  return "Function " + std::to_string(command) + " go\n" + title + get + set + "\n";
}

const std::string kCard = "Input card number(0~4)>";
const std::string kColour = "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>";

// 256 characters of inventory text, the line end after the answer first.
std::string inventory_text() {
  std::string text = "\n";
  while (text.size() < 256) text += "NT card  rev 7  serial 0042\t";
  text.resize(256);
  return text;
}

// The SRAM check: pass 1 writes blocks 0 to 1023 (accesses 1 to 1024), then
// reads them back (1025 to 2048); pass 2 does the same (2049 to 4096).
constexpr std::size_t kBlocks = 1024;

std::optional<Caught> sram_short(std::size_t step, bool writes, const std::string &) {
  const std::size_t pass = (step - 1) / (2 * kBlocks);
  const std::size_t block = (step - 1) % kBlocks;
  char line[64];
  std::snprintf(line, sizeof line, "Error Address:%zx ,Write Value:%s\n", block * 1024, pass == 0 ? "55" : "aa");
  // A block that was not written reads back what it held before; a read
  // that moved nothing leaves the buffer unlike the pattern. Either way the
  // check stops at that block's read.
  const std::size_t read_step = pass * 2 * kBlocks + kBlocks + block + 1;
  return Caught{line, writes ? read_step : step};
}

std::vector<CommandCase> command_cases() {
  const std::string t03 = menu(3, "Lt card Utopia bus test...\n", "1 : Get Lt card Utopia bus status\n",
                               "2 : Set Lt card Utopia bus enable or disable\n");
  const std::string t04 = menu(4, "Lt card system LED test...\n", "1 : Get Lt card system LED status\n",
                               "2 : Set Lt card system LED\n");
  const std::string t05 =
      menu(5, "Lt card DSL LED test...\n", "1 : Get Lt card DSL LED status\n", "2 : Set Lt card DSL LED\n");
  const std::string t06 = menu(6, "Nt card temperature test...\n", "1 : Get Nt card temperature status\n",
                               "2 : Set Nt card temperature\n");
  const std::string t07 = menu(7, "Lt card temperature test...\n", "1 : Get Lt card temperature status\n",
                               "2 : Set Lt card temperature\n");
  const std::string t08 =
      menu(8, "Nt card inventory test...\n", "1 : Get Nt card inventory\n", "2 : Set Nt card inventory\n");
  const std::string t09 =
      menu(9, "Lt card inventory test...\n", "1 : Get Lt card inventory\n", "2 : Set Lt card inventory\n");
  const std::string t16 = menu(16, "Nt card alarm LED test...\n", "1 : Get Nt card alarm LED status\n",
                               "2 : Set Nt card alarm LED\n");
  const std::string t17 = menu(17, "Nt card system LED test...\n", "1 : Get Nt card system LED status\n",
                               "2 : Set Nt card system LED\n");
  const std::string get_register = "Input Register Address 0:temperature, 2:tHYST, 3:tOS";
  const std::string set_register = "Input Register Address 2:tHYST, 3:tOS";
  const std::string text_question = "Input 256 bytes Information>";

  std::vector<CommandCase> cases = {
      stops("LtType", "01\n3\n", "hostbus", "Function 1 go\nGet Lt card type...\n" + kCard,
            "\nGet Lt card type function error\n"),
      stops("LtVersion", "02\n1\n", "hostbus", "Function 2 go\nGet Lt card version...\n" + kCard,
            "\nGet Lt card version function error\n"),
      stops("LtUtopiaGet", "03\n1\n3\n", "hostbus", t03 + kCard, "\nGet Lt card Utopia bus status error\n"),
      stops("LtUtopiaSet", "03\n2\n1\n1\n", "hostbus", t03 + kCard + "\nInput 0:enable or 1:disable>",
            "\nSet Lt card Utopia bus error\n"),
      stops("LtSysLedGet", "04\n1\n0\n", "hostbus", t04 + kCard, "\nGet Lt card system LED status error\n"),
      // The setters read the register, then write it; a failed read writes
      // nothing.
      stops("LtSysLedSet", "04\n2\n1\n1\n", "hostbus", t04 + kCard + kColour, "\nSet Lt card system LED error\n"),
      stops("LtDslLedGet", "05\n1\n3\n", "hostbus", t05 + kCard, "\nGet Lt card DSL LED status error\n"),
      stops("LtDslLedSet", "05\n2\n0\n3\n", "hostbus", t05 + kCard + kColour, "\nSet Lt card DSL LED error\n"),
      stops("NtTemperatureGet", "06\n1\n0\n", "i2c", t06 + get_register, "\nGet Nt card temperature status error\n"),
      stops("NtTemperatureSet", "06\n2\n-025\n3\n", "i2c",
            t06 + "Input temperature(-125~125) 3 bytes number>" + set_register, "\nSet Nt card temperature error\n"),
      stops("LtTemperatureGet", "07\n1\n2\n", "i2c", t07 + get_register, "\nGet Lt card temperature status error\n"),
      stops("LtTemperatureSet", "07\n2\n080\n2\n", "i2c", t07 + "Input temperature(-125~125)>" + set_register,
            "\nSet Lt card temperature error\n"),
      stops("NtInventoryGet", "08\n1\n", "i2c", t08, "\nGet Nt card inventory error\n"),
      stops("NtInventorySet", "08\n2" + inventory_text() + "\n", "i2c", t08 + text_question,
            "\nSet Nt card inventory error\n"),
      stops("LtInventoryGet", "09\n1\n1\n", "i2c", t09 + kCard, "\nGet Lt card inventory error\n"),
      stops("LtInventorySet", "09\n2\n3" + inventory_text() + "\n", "i2c", t09 + kCard + text_question,
            "\nSet Lt card inventory error\n"),
      // The versions and the housekeeping inputs stop at their first
      // failing line.
      stops("NtVersion", "10\n", "gpio", "Function 10 go\nGet Nt card version test...\n",
            "Get Nt card version error\n"),
      stops("BpVersion", "11\n", "gpio", "Function 11 go\nGet back-plane version test...\n",
            "Get back-plane version error\n"),
      stops("CardEquipment", "12\n1\n", "gpio", "Function 12 go\nGet Lt card equipment test...\n" + kCard + "\n",
            "Get Lt card equipment error\n"),
      stops("HouseKeeping", "13\n", "gpio", "Function 13 go\nGet house keeping test...\n", "Get house keeping error\n"),
      stops("FibreStatus", "14\n", "gpio", "Function 14 go\nGet Fibre status test...\n", "Get Fibre status error\n"),
      stops("AcoButton", "15\n", "gpio", "Function 15 go\nGet ACO button status test...\n",
            "Get ACO button status error\n"),
      // The NT LEDs access both lines whatever the first reports; a failed
      // read-back echoes no code.
      goes_on(stops("NtAlarmLedGet", "16\n1\n", "gpio", t16, "\nGet Nt card alarm LED status error\n")),
      goes_on(stops("NtAlarmLedSet", "16\n2\n3\n", "gpio", t16 + kColour + "3\n", "\nSet Nt card alarm LED error\n")),
      goes_on(stops("NtSysLedGet", "17\n1\n", "gpio", t17, "\nGet Nt card system LED status error\n")),
      goes_on(stops("NtSysLedSet", "17\n2\n2\n", "gpio", t17 + kColour, "\nSet Nt card system LED error\n")),
      stops("FanErrorSignal", "18\n", "gpio", "Function 18 go\nGet FAN error signal test...\n",
            "Get FAN error signal error\n"),
      stops("LtHostBus", "19\n3\n1\n", "gpio",
            "Function 19 go\nSet Lt card host bus test...\n" + kCard + "\nInput 1:enable or 0:disable>\n",
            "Set Lt card host bus error\n"),
      stops("LtSwRst", "20\n0\n0\n", "gpio",
            "Function 20 go\nSet Lt card software reset test...\n" + kCard + "\nInput 0:reset or 1:normal>\n",
            "Set Lt card software reset error\n"),
      stops("NtAllBus", "22\n1\n", "gpio", "Function 22 go\nSet Nt card all bus test...\nInput 0:enable or 1:disable>",
            "\nSet Nt card all bus error\n"),
      stops("EthCtrlRst", "23\n0\n", "gpio",
            "Function 23 go\nSet ethernet controller reset test...\nInput 0:normal or 1:reset>",
            "\nSet ethernet controller reset error\n"),
      stops("FanCtrl", "24\n1\n", "gpio", "Function 24 go\nFAN turn on or turn off test...\nInput 0:turn ON or 1:turn OFF>",
            "\nFAN turn on or turn off error\n"),
      stops("GiGaPHY", "25\n1\n", "gpio", "Function 25 go\nSet GiGa PHY reset test...\nInput 0:reset or 1:normal>",
            "\nSet GiGa PHY reset error\n"),
      stops("ReadFlash", "26\n", "flash", "Function 26 go\nRead Flash test...\n", "Read Flash error\n"),
      stops("WriteFlash", "27\n", "flash", "Function 27 go\nWrite Flash test...\n", "Write Flash error\n"),
      stops("EraseFlash", "28\n", "flash", "Function 28 go\nErase Flash test...\n", "Erase Flash error\n"),
      // A failed reset is silent: back to the prompt.
      stops("MipsReset", "29\n", "mainbus", "Function 29 go\nMIPS Reset test...\n", ""),
  };
  // A reset register read that moves nothing stops the reset there, as a
  // failed one does.
  cases.back().short_caught = [](std::size_t step, bool writes, const std::string &) -> std::optional<Caught> {
    if (writes) return std::nullopt;
    return Caught{"", step};
  };
  for (CommandCase &c : cases) c.both_programs = c.node == "flash";

  // Alarm 1 is set before alarm 2 is asked for; a failure of alarm 1 asks
  // nothing more, so the shell takes the second answer as a command word.
  // A failure of alarm 2 leaves alarm 1 as set.
  cases.push_back({"AlarmOutput", "21\n0\n1\n", "gpio",
                   "Function 21 go\nSet alarm output test...\nInput alarm 1 value 1:NO alarm or 0:alarm>",
                   [](std::size_t step, const std::string &) {
                     return step == 1 ? Failure{"", "\nSet alarm 1 output error\n" + std::string(kPrompt) + "\n" +
                                                        std::string(testing_support::kInvalidCommand)}
                                      : Failure{"Input alarm 2 value 1:NO alarm or 0:alarm>",
                                                "\nSet alarm 2 output error\n"};
                   },
                   false, false, {}, "output error"});
  // The dump reads every register whatever happened to the one before; a
  // read that moved nothing shows as failed, like a refused one.
  const auto dump_failed_at = [](std::size_t step, const std::string &clean) {
    std::vector<std::string> lines = testing_support::lines(clean);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += i + 1 == step ? lines[i].substr(0, lines[i].find('=')) + "=read error" : lines[i];
      out += "\n";
    }
    return out;
  };
  cases.push_back({"RegisterDump", "30\n", "mainbus", "Function 30 go\nTest...\n",
                   [dump_failed_at](std::size_t step, const std::string &clean) {
                     return Failure{"", dump_failed_at(step, clean)};
                   },
                   true, false, {}, "read error",
                   [dump_failed_at](std::size_t step, bool, const std::string &clean) -> std::optional<Caught> {
                     return Caught{dump_failed_at(step, clean), testing_support::lines(clean).size()};
                   }});
  // The SRAM check: the first and last blocks of each phase of both passes,
  // a case per phase, so that the long runs of the check spread over the
  // workers that run the cases.
  const std::pair<const char *, std::vector<std::size_t>> sram_passes[] = {
      {"SramCheckPass1Write", {1, 2, 1024}},
      {"SramCheckPass1Read", {1025, 1026, 2048}},
      {"SramCheckPass2Write", {2049, 3072}},
      {"SramCheckPass2Read", {3073, 4096}},
  };
  for (const auto &[name, steps] : sram_passes) {
    cases.push_back({name, "00\n", "mainbus", "Function 0 go\nSRAM check test...\n",
                     [](std::size_t step, const std::string &) {
                       const bool write_phase = (step - 1) % (2 * kBlocks) < kBlocks;
                       return Failure{"", write_phase ? "Write SRAM function error\n" : "Read SRAM function errorr\n"};
                     },
                     false, false, steps, "SRAM function error", sram_short});
  }
  return cases;
}

struct SweepCase {
  Program program;
  CommandCase command;
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.command.name << " on " << c.program.name; }

std::vector<SweepCase> sweep_cases() {
  std::vector<SweepCase> out;
  for (const CommandCase &c : command_cases()) {
    for (const Program &p : testing_support::programs()) {
      if (!p.early || c.both_programs) out.push_back({p, c});
    }
  }
  return out;
}

class CommandFaultSweep : public ShelfTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  struct Outcome {
    testing_support::Run run;
    std::vector<NodeAccess> accesses;
    bool reset = false;  // the console went down with the controller
    std::string command;  // what the command printed, after the shell's "\n"
  };

  Outcome run_with(const std::vector<std::string> &faults) {
    shelf().factory_reset();
    arm(faults);
    Outcome o;
    o.run = testing_support::run(GetParam().program, GetParam().command.input + "q\n");
    o.accesses = testing_support::node_accesses(trace());
    o.reset = !o.accesses.empty() && o.accesses.back().resets;
    // The banner, the prompt and the command word's line end; then the
    // command; then the prompt again and the line end after q, unless the
    // controller restarted.
    const std::string start = std::string(kBanner) + std::string(kPrompt) + "\n";
    const std::string end = o.reset ? std::string() : std::string(kPrompt) + "\n";
    const std::string &out = o.run.out;
    if (out.size() >= start.size() + end.size() && out.compare(0, start.size(), start) == 0 &&
        out.compare(out.size() - end.size(), end.size(), end) == 0) {
      o.command = out.substr(start.size(), out.size() - start.size() - end.size());
    } else {
      ADD_FAILURE() << "not one command between two prompts:\n" << out;
    }
    EXPECT_EQ(o.run.status, 0);
    EXPECT_FALSE(o.run.timed_out);
    EXPECT_EQ(testing_support::unclosed_access(o.accesses), "");
    return o;
  }
};

std::vector<std::vector<std::string>> course(const std::vector<NodeAccess> &accesses, std::size_t skip = 0) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    if (i + 1 == skip) continue;
    out.push_back(accesses[i].shape);
    if (accesses[i].resets) {
      std::replace(out.back().begin(), out.back().end(), std::string("reset controller"),
                   "close " + accesses[i].node);
    }
  }
  return out;
}

TEST_P(CommandFaultSweep, EachAccessFailsInTurn) {
  const CommandCase &c = GetParam().command;
  const Outcome clean = run_with({});
  ASSERT_FALSE(clean.accesses.empty()) << "the dialogue made no access";
  for (const NodeAccess &a : clean.accesses) ASSERT_EQ(a.node, c.node) << a.lines.front();
  ASSERT_EQ(clean.command.compare(0, c.head.size(), c.head), 0) << clean.command;
  const std::string clean_rest = clean.command.substr(c.head.size());
  EXPECT_EQ(clean.run.err, "");

  std::vector<std::size_t> steps = c.steps;
  if (steps.empty()) {
    for (std::size_t s = 1; s <= clean.accesses.size(); ++s) steps.push_back(s);
  }

  for (const std::size_t step : steps) {
    ASSERT_LE(step, clean.accesses.size());
    const bool writes = clean.accesses[step - 1].writes;
    for (const StepFault fault : testing_support::kStepFaults) {
      const std::string line = testing_support::fault_line(c.node, fault, writes, static_cast<int>(step));
      SCOPED_TRACE(line);
      const Outcome o = run_with({line});
      const std::optional<Caught> caught =
          fault == StepFault::kShortTransfer && c.short_caught ? c.short_caught(step, writes, clean_rest) : std::nullopt;
      if (testing_support::fault_detected(c.node, fault, writes)) {
        const testing_support::LayerReport report = testing_support::layer_report(c.node, fault, writes);
        const Failure f = c.failure(step, clean_rest);
        EXPECT_FALSE(o.reset);
        EXPECT_EQ(o.command, c.head + f.before + report.out + f.after);
        EXPECT_EQ(o.run.err, report.err);
        if (c.goes_on) {
          EXPECT_EQ(course(o.accesses, step), course(clean.accesses, step));
        } else {
          ASSERT_EQ(o.accesses.size(), step) << "the command went on after the failure";
          std::vector<std::vector<std::string>> before = course(clean.accesses);
          before.resize(step - 1);
          EXPECT_EQ(course(o.accesses, step), before);
        }
      } else if (caught) {
        EXPECT_EQ(o.command, c.head + caught->after);
        EXPECT_EQ(o.accesses.size(), caught->stop);
      } else if (fault == StepFault::kShortTransfer) {
        // Not detected: no error, and every access of the clean run.
        EXPECT_EQ(o.command.compare(0, c.head.size(), c.head), 0) << o.command;
        if (!c.error_text.empty()) {
          EXPECT_EQ(o.command.find(c.error_text), std::string::npos) << o.command;
        }
        EXPECT_EQ(o.run.err, clean.run.err);
        EXPECT_EQ(course(o.accesses), course(clean.accesses));
      } else {
        EXPECT_EQ(o.reset, clean.reset);
        EXPECT_EQ(o.command, clean.command);
        EXPECT_EQ(o.run.err, clean.run.err);
        EXPECT_EQ(course(o.accesses), course(clean.accesses)) << "a fault that is not detected changed the course";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandFaultSweep, ::testing::ValuesIn(sweep_cases()),
                         [](const auto &info) {
                           return info.param.command.name + (info.param.program.early ? "_early" : "");
                         });

}  // namespace
