// The input ending in the middle of a dialogue, for every command on both
// programs: a complete scripted dialogue is cut after each of its answers
// (and inside the 256 characters of inventory text). The hardware then sees
// only the accesses that the complete answers lead to – none for most
// commands, alarm 1 alone for command 21 cut after its first answer –
// nothing is done for the missing answer or after it, the console's last
// words are the unanswered question and the prompt, and it ends with
// status 0. A dialogue cut after its last answer runs in full, and the
// shell then ends at its prompt.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "shelf_test.h"

namespace {

using testing_support::kBanner;
using testing_support::kPrompt;
using testing_support::Program;
using testing_support::ShelfTest;

struct Dialogue {
  std::string name;
  // The input, piece by piece: the command word's line, then each answer
  // as typed. An answer that the inventory text follows has no line end of
  // its own: the text's first character is that line end.
  std::vector<std::string> pieces;
  // What the console prints just before it reads each answer.
  std::vector<std::string> questions;
  // Accesses made once the first n answers are in, for n = 0, 1, ...; none
  // unless given.
  std::vector<std::size_t> accesses_after = {};
  // Printed after the text question when the text is cut short.
  std::string short_text = {};
};

constexpr std::size_t kTextBytes = 256;

std::string inventory_text() {
  std::string text = "\n";
  while (text.size() < kTextBytes) text += "LT card 7 serial 0042\t 09 q ";
  text.resize(kTextBytes);
  return text;
}

bool is_text(const std::string &piece) { return piece.size() == kTextBytes; }

const std::string kCard = "Input card number(0~4)>";
const std::string kColour = "\nInput 0:TURN OFF, 1:RED, 2:GREEN, 3:YELLOW>";
const std::string kTextQuestion = "Input 256 bytes Information>";

std::string word(int command) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d\n", command);
  return text;
}

// A command that asks nothing.
Dialogue silent(std::string name, int command) { return {std::move(name), {word(command)}, {}}; }

std::vector<Dialogue> dialogues() {
  const std::string text = inventory_text();
  const std::string get_register = "Input Register Address 0:temperature, 2:tHYST, 3:tOS";
  const std::string set_register = "Input Register Address 2:tHYST, 3:tOS";
  // The menu question ends with the set line.
  const std::string lt_utopia = "2 : Set Lt card Utopia bus enable or disable\n";
  const std::string lt_sys = "2 : Set Lt card system LED\n";
  const std::string lt_dsl = "2 : Set Lt card DSL LED\n";
  const std::string nt_temp = "2 : Set Nt card temperature\n";
  const std::string lt_temp = "2 : Set Lt card temperature\n";
  const std::string nt_inv = "2 : Set Nt card inventory\n";
  const std::string lt_inv = "2 : Set Lt card inventory\n";
  const std::string nt_alarm = "2 : Set Nt card alarm LED\n";
  const std::string nt_sys = "2 : Set Nt card system LED\n";
  return {
      silent("SramCheck", 0),
      {"LtType", {"01\n", "3\n"}, {kCard}},
      {"LtVersion", {"02\n", "1\n"}, {kCard}},
      {"LtUtopiaGet", {"03\n", "1\n", "3\n"}, {lt_utopia, kCard}},
      {"LtUtopiaSet", {"03\n", "2\n", "1\n", "1\n"}, {lt_utopia, kCard, "\nInput 0:enable or 1:disable>"}},
      {"LtSysLedGet", {"04\n", "1\n", "0\n"}, {lt_sys, kCard}},
      {"LtSysLedSet", {"04\n", "2\n", "1\n", "1\n"}, {lt_sys, kCard, kColour}},
      {"LtDslLedGet", {"05\n", "1\n", "3\n"}, {lt_dsl, kCard}},
      {"LtDslLedSet", {"05\n", "2\n", "0\n", "3\n"}, {lt_dsl, kCard, kColour}},
      {"NtTemperatureGet", {"06\n", "1\n", "0\n"}, {nt_temp, get_register}},
      {"NtTemperatureSet", {"06\n", "2\n", "-025\n", "3\n"},
       {nt_temp, "Input temperature(-125~125) 3 bytes number>", set_register}},
      {"LtTemperatureGet", {"07\n", "1\n", "2\n"}, {lt_temp, get_register}},
      {"LtTemperatureSet", {"07\n", "2\n", "080\n", "2\n"}, {lt_temp, "Input temperature(-125~125)>", set_register}},
      {"NtInventoryGet", {"08\n", "1\n"}, {nt_inv}},
      {"NtInventorySet", {"08\n", "2", text}, {nt_inv, kTextQuestion}, {}, "\nSet Nt card inventory error\n"},
      {"LtInventoryGet", {"09\n", "1\n", "1\n"}, {lt_inv, kCard}},
      {"LtInventorySet", {"09\n", "2\n", "3", text}, {lt_inv, kCard, kTextQuestion}, {},
       "\nSet Lt card inventory error\n"},
      silent("NtVersion", 10),
      silent("BpVersion", 11),
      {"CardEquipment", {"12\n", "1\n"}, {kCard}},
      silent("HouseKeeping", 13),
      silent("FibreStatus", 14),
      silent("AcoButton", 15),
      {"NtAlarmLedGet", {"16\n", "1\n"}, {nt_alarm}},
      {"NtAlarmLedSet", {"16\n", "2\n", "3\n"}, {nt_alarm, kColour}},
      {"NtSysLedGet", {"17\n", "1\n"}, {nt_sys}},
      {"NtSysLedSet", {"17\n", "2\n", "2\n"}, {nt_sys, kColour}},
      silent("FanErrorSignal", 18),
      {"LtHostBus", {"19\n", "3\n", "1\n"}, {kCard, "\nInput 1:enable or 0:disable>"}},
      {"LtSwRst", {"20\n", "0\n", "0\n"}, {kCard, "\nInput 0:reset or 1:normal>"}},
      // Alarm 1 is driven as soon as its answer is in.
      {"AlarmOutput", {"21\n", "0\n", "1\n"},
       {"Input alarm 1 value 1:NO alarm or 0:alarm>", "Input alarm 2 value 1:NO alarm or 0:alarm>"}, {0, 1}},
      {"NtAllBus", {"22\n", "1\n"}, {"Input 0:enable or 1:disable>"}},
      {"EthCtrlRst", {"23\n", "0\n"}, {"Input 0:normal or 1:reset>"}},
      {"FanCtrl", {"24\n", "1\n"}, {"Input 0:turn ON or 1:turn OFF>"}},
      {"GiGaPHY", {"25\n", "1\n"}, {"Input 0:reset or 1:normal>"}},
      silent("ReadFlash", 26),
      silent("WriteFlash", 27),
      silent("EraseFlash", 28),
      silent("MipsReset", 29),
      silent("RegisterDump", 30),
  };
}

struct Case {
  Program program;
  Dialogue dialogue;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.dialogue.name << " on " << c.program.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Program &p : testing_support::programs()) {
    for (const Dialogue &d : dialogues()) out.push_back({p, d});
  }
  return out;
}

class EndOfInput : public ShelfTest, public ::testing::WithParamInterface<Case> {
 protected:
  testing_support::Run run_input(const std::string &input) {
    shelf().factory_reset();
    return testing_support::run(GetParam().program, input);
  }
};

std::string joined(const std::vector<std::string> &pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pieces[i];
  return out;
}

TEST_P(EndOfInput, CutAfterEachAnswer) {
  const Dialogue &d = GetParam().dialogue;
  ASSERT_EQ(d.questions.size() + 1, d.pieces.size());
  const std::size_t answers = d.questions.size();

  // The complete dialogue, then q.
  const std::string full = joined(d.pieces, d.pieces.size());
  const testing_support::Run reference = run_input(full + "q\n");
  const std::vector<std::string> full_trace = trace();
  const std::vector<testing_support::NodeAccess> full_accesses = testing_support::node_accesses(full_trace);
  const bool resets = !full_accesses.empty() && full_accesses.back().resets;
  const std::string start = std::string(kBanner) + std::string(kPrompt) + "\n";
  ASSERT_EQ(reference.out.compare(0, start.size(), start), 0) << reference.out;

  // The dialogue cut after all its answers runs in full; the shell then
  // meets the end of the input at its prompt.
  for (const bool line_end : {true, false}) {
    std::string input = full;
    if (!line_end) {
      if (is_text(d.pieces.back()) || input.back() != '\n') continue;
      input.pop_back();  // the last word ends with the input
    }
    SCOPED_TRACE("complete" + std::string(line_end ? "" : ", without its last line end"));
    const testing_support::Run r = run_input(input);
    const std::string expected =
        resets ? reference.out : reference.out.substr(0, reference.out.size() - 1);  // no line end after q
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trace(), full_trace);
  }

  // Cut after n answers: the console stops at question n + 1.
  const std::string command = reference.out.substr(start.size());
  std::size_t asked = 0;  // where the last question found ends in command
  for (std::size_t n = 0; n < answers; ++n) {
    const std::string &question = d.questions[n];
    const std::size_t at = command.find(question, asked);
    ASSERT_NE(at, std::string::npos) << "question " << n + 1 << " not in " << command;
    asked = at + question.size();
    const std::size_t accesses = n < d.accesses_after.size() ? d.accesses_after[n] : 0;
    std::vector<std::string> expected_trace;
    for (std::size_t a = 0; a < accesses; ++a) {
      expected_trace.insert(expected_trace.end(), full_accesses[a].lines.begin(), full_accesses[a].lines.end());
    }

    struct Cut {
      std::string input;
      std::string output;  // after the question
      std::string what;
    };
    std::vector<Cut> cuts;
    const std::string given = joined(d.pieces, n + 1);
    const std::string &missing = d.pieces[n + 1];
    if (is_text(missing)) {
      for (const std::size_t part : {std::size_t{0}, std::size_t{1}, kTextBytes / 2, kTextBytes - 1}) {
        cuts.push_back({given + missing.substr(0, part), d.short_text,
                        "text cut after " + std::to_string(part) + " characters"});
      }
    } else {
      cuts.push_back({given, "", "cut after answer " + std::to_string(n)});
      // The last word given ends with the input itself.
      cuts.push_back({given.substr(0, given.size() - 1), "", "cut inside the line of answer " + std::to_string(n)});
      // Blanks after the last answer are no answer either.
      cuts.push_back({given + " \t\n", "", "cut after answer " + std::to_string(n) + " and blanks"});
    }
    for (const Cut &cut : cuts) {
      SCOPED_TRACE(cut.what);
      const testing_support::Run r = run_input(cut.input);
      EXPECT_EQ(r.out, start + command.substr(0, asked) + cut.output + std::string(kPrompt));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(trace(), expected_trace) << "hardware touched for an answer that never came";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, EndOfInput, ::testing::ValuesIn(cases()), [](const auto &info) {
  return info.param.dialogue.name + (info.param.program.early ? "_early" : "");
});

}  // namespace
