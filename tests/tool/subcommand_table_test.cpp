// A device's subcommands as a table of rows: the usage laid out from the
// rows, and the opening every device command shares (help, show, a row's
// word, a mistyped one), on a device of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shelf_test.h"
#include "tool_commands.h"

namespace {

using shelfsim::tool::Call;
using shelfsim::tool::DeviceCommands;
using shelfsim::tool::Subcommand;
using shelfsim::tool::Usage;

// What the handlers saw.
struct Probe {
  std::string ran;
};

void show(Probe &p, std::FILE *out) {
  p.ran += "show;";
  std::fputs("the probe\n", out);
}

int record(Probe &p, shelfsim::cli::Args &args, const Call &call) {
  const std::string_view value = args.word("VALUE");
  if (!args.end()) return args.fail();
  p.ran += std::string(call.word) + "=" + std::string(value) + ";";
  return 0;
}

constexpr Subcommand<Probe> kInner[] = {
    {"on", "", record, "switched on"},
    {"level", "0|1", record, ""},
};

int inner(Probe &p, shelfsim::cli::Args &args, const Call &call) {
  p.ran += "unit " + std::string(args.word("UNIT")) + ";";
  return shelfsim::tool::dispatch<Probe>(kInner, "SETTING", p, args, call.out, call.err);
}

constexpr Subcommand<Probe> kRows[] = {
    {"a-low", "VALUE", record, "the low limit"},
    {"a-high", "VALUE", record, "the high limit"},
    {"b-low", "VALUE", record, "the low limit"},
    {"long-enough-to-reach", "VALUE [MORE]", record, "help on the next line\nand a second line"},
    {"bare", "VALUE", record, ""},
    {"set", "UNIT", inner, "", [](Usage &usage) { usage.rows<Probe>(kInner); }},
};

constexpr DeviceCommands<Probe> kCommands{
    .device = "probe",
    .show = show,
    .show_help = "the probe at a glance",
    .rows = kRows,
    .column = 36,
    .notes = "A note.\n",
    .names_subcommand = true,
};

struct Ran {
  int status;
  std::string out;
  std::string err;
  std::string handled;
};

// The device command with words, its streams caught in memory.
Ran run(std::vector<std::string_view> words) {
  Probe probe;
  const testing_support::Run r = testing_support::with_streams(
      [&](std::FILE *out, std::FILE *err) { return shelfsim::tool::run(kCommands, probe, words, out, err); });
  return {r.status, r.out, r.err, probe.ran};
}

TEST(SubcommandTable, TheUsageComesFromTheRows) {
  const Ran r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // Rows alike but for their word share a line; a synopsis that reaches the
  // column puts its help on the next line; a nested table's rows follow
  // their row's word and arguments; the notes come last.
  EXPECT_EQ(r.out,
            "usage: shelfsim probe [show]        the probe at a glance\n"
            "       shelfsim probe a-low|b-low VALUE\n"
            "                                    the low limit\n"
            "       shelfsim probe a-high VALUE  the high limit\n"
            "       shelfsim probe long-enough-to-reach VALUE [MORE]\n"
            "                                    help on the next line\n"
            "                                    and a second line\n"
            "       shelfsim probe bare VALUE\n"
            "       shelfsim probe set UNIT on   switched on\n"
            "       shelfsim probe set UNIT level 0|1\n"
            "A note.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.handled, "");
}

TEST(SubcommandTable, TheOpeningPicksWhatRuns) {
  struct Case {
    std::vector<std::string_view> words;
    int status;
    std::string out;
    std::string err;
    std::string handled;
  };
  const std::string try_help = "Try 'shelfsim help probe'.\n";
  const std::vector<Case> cases = {
      {{}, 0, "the probe\n", "", "show;"},
      {{"show"}, 0, "the probe\n", "", "show;"},
      {{"show", "x"}, 2, "", "shelfsim probe: unexpected argument 'x'\n" + try_help, ""},
      {{"b-low", "7"}, 0, "", "", "b-low=7;"},
      // Messages name the subcommand once it is known.
      {{"b-low"}, 2, "", "shelfsim probe b-low: missing VALUE\n" + try_help, ""},
      {{"b-low", "7", "8"}, 2, "", "shelfsim probe b-low: unexpected argument '8'\n" + try_help, ""},
      {{"b-lo"}, 2, "",
       "shelfsim probe: bad command 'b-lo': expected show, a-low, a-high, b-low, long-enough-to-reach, bare or set\n" +
           try_help,
       ""},
      {{"set", "2", "level", "1"}, 0, "", "", "unit 2;level=1;"},
      {{"set", "2", "off"}, 2, "", "shelfsim probe set: bad SETTING 'off': expected on or level\n" + try_help,
       "unit 2;"},
  };
  for (const Case &c : cases) {
    std::string typed;
    for (const std::string_view w : c.words) typed += " " + std::string(w);
    SCOPED_TRACE("shelfsim probe" + typed);
    const Ran r = run(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.handled, c.handled);
  }
}

}  // namespace
