// shelfsim's command line as a user meets it: the program run as a process on
// the test's shelf. Every command refuses a bad argument with a message that
// names it and says what was expected, status 2, and leaves the shelf as it
// was; the conventions of the field's tools (help, version, statuses,
// standard input and output as '-') hold for every command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "mainbus.h"
#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using testing_support::ShelfTest;
using tool_test::ToolOptions;
using tool_test::ToolRun;
using tool_test::shelfsim;
using tool_test::state_files;

using Args = std::vector<std::string>;

// The fixture adds only a suite name to ShelfTest. The tests work on one shelf from two sides:
// models() and shelf() set it up and read it in the test's own process, while shelfsim() runs the
// program as a separate process on the same state. What one side writes the other can therefore
// check, and state_files() taken before and after a run shows whether the run changed the shelf.
class ShelfsimArguments : public ShelfTest {};

// ---- Hostile arguments ------------------------------------------------------
struct Hostile {
  Args args;
  // Searched for as a substring of standard error. Where an argument is missing there is no word
  // to quote, so the row gives the placeholder the message must name, such as BYTE or TEMPERATURE.
  std::string named;     // what the message must quote
  // Also a substring, so a row may give just the telling part of a longer message, such as "even".
  std::string expected;  // what it must say is expected
};

// Wrap-around numbers, signs, trailing junk, values out of range, missing and
// extra arguments, for every command.
const std::vector<Hostile> kHostile = {
    // i2c: the EEPROM offset that once wrapped around and wrote beyond the block
    {{"i2c", "eeprom", "0", "set", "0xffffffffffffffff", "0x55", "0x41"}, "0xffffffffffffffff", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "0", "set", "18446744073709551616", "1"}, "18446744073709551616", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "0", "set", "0xfe", "1", "2", "3"}, "0xfe", "past offset 0xff"},
    {{"i2c", "eeprom", "nt", "set", "0", "0x100"}, "0x100", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "nt", "set", "0", "1x"}, "1x", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "nt", "set", "-1", "1"}, "-1", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "nt", "set", "0"}, "BYTE", "missing"},
    {{"i2c", "eeprom", "5", "show"}, "5", "nt, 0, 1, 2, 3 or 4"},
    {{"i2c", "eeprom", "nt", "fill", "-1"}, "-1", "from 0x0 to 0xff"},
    {{"i2c", "eeprom", "nt", "show", "extra"}, "extra", "unexpected argument"},
    {{"i2c", "eeprom", "nt", "set-text"}, "TEXT", "missing"},
    {{"i2c", "eeprom", "nt", "set-text", "a\\q"}, "\\q", "escape"},
    {{"i2c", "eeprom", "nt", "load", "-", "more"}, "more", "unexpected argument"},
    {{"i2c", "eeprom", "nt", "erase"}, "erase", "show, set-text, set, fill, load or dump"},
    {{"i2c", "nt-temp", "45.3"}, "45.3", "steps of 0.5, from -128 to 127.5"},
    {{"i2c", "nt-temp", "128"}, "128", "from -128 to 127.5"},
    {{"i2c", "lt-hyst", "-128.5"}, "-128.5", "from -128 to 127.5"},
    {{"i2c", "nt-os", "1e3"}, "1e3", "degrees Celsius"},
    {{"i2c", "lt-temp", "99999999999999999999"}, "99999999999999999999", "degrees Celsius"},
    {{"i2c", "nt-temp", "45.5", "x"}, "x", "unexpected argument"},
    {{"i2c", "nt-temp"}, "TEMPERATURE", "missing"},
    {{"i2c", "lt-config", "256"}, "256", "from 0x0 to 0xff"},
    {{"i2c", "bogus"}, "bogus", "nt-temp"},
    // gpio
    {{"gpio", "set", "nt-version", "16"}, "16", "from 0 to 15"},
    {{"gpio", "set", "bp-version", "-1"}, "-1", "from 0 to 15"},
    {{"gpio", "set", "housekeeping", "4", "event"}, "4", "from 1 to 3"},
    {{"gpio", "set", "housekeeping", "1", "maybe"}, "maybe", "event or no-event"},
    {{"gpio", "set", "line", "256", "1"}, "256", "from 0x0 to 0xff"},
    {{"gpio", "set", "line", "0x10000000000000014", "1"}, "0x10000000000000014", "from 0x0 to 0xff"},
    {{"gpio", "set", "line", "0x3b", "2"}, "2", "0 or 1"},
    {{"gpio", "set", "aco", "pushed", "now"}, "now", "unexpected argument"},
    {{"gpio", "set", "fibre", "0", "active"}, "0", "from 1 to 2"},
    {{"gpio", "set", "fan-error", "maybe"}, "maybe", "on or off"},
    {{"gpio", "set", "colour", "1"}, "colour", "nt-version"},
    {{"gpio", "set"}, "SIGNAL", "missing"},
    {{"gpio", "lines", "x"}, "x", "unexpected argument"},
    // mainbus
    {{"mainbus", "reg", "0x20", "1"}, "0x20", "from 0x0 to 0x1f"},
    {{"mainbus", "reg", "0", "0x100"}, "0x100", "from 0x0 to 0xff"},
    {{"mainbus", "reg", "1", "0x1z"}, "0x1z", "from 0x0 to 0xff"},
    {{"mainbus", "reg", "1"}, "BYTE", "missing"},
    {{"mainbus", "reg", "1", "2", "3"}, "3", "unexpected argument"},
    {{"mainbus", "reset-register", "0x100000000"}, "0x100000000", "from 0x0 to 0xffffffff"},
    {{"mainbus", "sram", "0x100000", "1"}, "0x100000", "from 0x0 to 0xfffff"},
    {{"mainbus", "sram", "0xffffffffffffffff", "1"}, "0xffffffffffffffff", "from 0x0 to 0xfffff"},
    {{"mainbus", "stuck"}, "stuck", "reg, reset-register or sram"},
    // hostbus
    {{"hostbus", "card", "5", "equip"}, "5", "from 0 to 4"},
    {{"hostbus", "card", "18446744073709551617", "equip"}, "18446744073709551617", "from 0 to 4"},
    {{"hostbus", "card", "-1", "equip"}, "-1", "from 0 to 4"},
    {{"hostbus", "card", "2", "equip", "type", "256"}, "256", "from 0x0 to 0xff"},
    {{"hostbus", "card", "2", "equip", "led"}, "BYTE", "missing"},
    {{"hostbus", "card", "2", "equip", "system-led", "4"}, "4", "off, red, green, yellow"},
    {{"hostbus", "card", "2", "equip", "type", "0x41", "colour", "1"}, "colour", "equip"},
    {{"hostbus", "card", "2"}, "SETTING", "missing"},
    {{"hostbus", "slot", "1"}, "slot", "card"},
    // flash
    {{"flash", "read", "0x80001", "4"}, "0x80001", "even"},
    {{"flash", "read", "0x1000000"}, "0x1000000", "0xfffffe"},
    {{"flash", "read", "0", "0x10000000000000000"}, "0x10000000000000000", "number"},
    {{"flash", "read", "0", "-1"}, "-1", "number"},
    {{"flash", "read", "0", "4", "5"}, "5", "unexpected argument"},
    {{"flash", "parameter", "0x10000"}, "0x10000", "from 0x0 to 0xffff"},
    {{"flash", "erase", "0x10001"}, "0x10001", "64 KiB block"},
    {{"flash", "erase", "0xff0000", "2"}, "2", "past the end of the flash"},
    {{"flash", "erase", "0", "0xffffffffffffffff"}, "0xffffffffffffffff", "past the end of the flash"},
    {{"flash", "dump", "-", "0xfffff0", "0x11"}, "0x11", "past the end of the flash"},
    {{"flash", "dump", "-", "0x1000001", "0"}, "0x1000001", "from 0x0 to 0x1000000"},
    {{"flash", "dump", "-", "0"}, "LENGTH", "missing"},
    {{"flash", "load", "-", "0x1000000"}, "0x1000000", "from 0x0 to 0xffffff"},
    {{"flash", "erase-fail", "block=256"}, "block=256", "from 0 to 255"},
    {{"flash", "program-fail", "word=0x800000"}, "word=0x800000", "from 0x0 to 0x7fffff"},
    {{"flash", "erase-fail", "at=2"}, "at=2", "block="},
    {{"flash", "erase-fail", "block=1", "block=2"}, "block=", "twice"},
    {{"flash", "bogus"}, "bogus", "parameter"},
    // the shelf's own commands
    {{"reset", "now"}, "now", "unexpected argument"},
    {{"show", "x"}, "x", "unexpected argument"},
    {{"watch", "x"}, "x", "unexpected argument"},
    {{"trace", "clear", "now"}, "now", "unexpected argument"},
    {{"trace", "bogus"}, "bogus", "clear"},
    {{"sleep", "sometimes"}, "sometimes", "real or instant"},
    {{"sleep", "real", "x"}, "x", "unexpected argument"},
    {{"run"}, "PROGRAM", "missing"},
    {{"run", "--emulator"}, "--emulator", "missing"},
    {{"fault"}, "list, clear or NODE", "missing"},
    {{"fault", "list", "x"}, "x", "unexpected argument"},
    {{"fault", "clear", "x"}, "x", "unexpected argument"},
    {{"help", "bogus"}, "bogus", "unknown command"},
    {{"bogus"}, "bogus", "unknown command"},
    {{"--bogus"}, "--bogus", "unknown option"},
    {{"--state"}, "DIR", "missing"},
};

// Runs each row of kHostile as a process of its own. The state is compared once, after the loop,
// so a failure there says that some row wrote to the shelf but not which one; the messages and
// statuses are checked row by row.
TEST_F(ShelfsimArguments, EveryCommandRefusesHostileArgumentsAndChangesNothing) {
  // Neighbours that differ from the factory shelf, so a write anywhere shows.
  models().i2c.eeprom(2)[0] = 0x5a;
  // Taken after the 0x5a is written, so that byte belongs to the state that must survive; a
  // snapshot taken earlier would differ through the test's own write.
  const auto before = state_files();
  for (const Hostile &c : kHostile) {
    // The rows share the assertions below, so without this a failure would not tell which command
    // line it came from.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = shelfsim(c.args);
    // Status 2 is for a command line that is refused. A well-formed command that fails while it
    // runs ends with 1, as the tests on files and on /dev/full expect.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the program's name is fixed here, because the prefix may go on with the command's
    // words, as in "shelfsim flash read: ...".
    EXPECT_TRUE(r.err.starts_with("shelfsim")) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    // The first line says what was wrong; the second where help is.
    EXPECT_NE(r.err.find("\nTry 'shelfsim "), std::string::npos) << r.err;
  }
  // Compared inside EXPECT_TRUE so that a failure prints this message and not the contents of both
  // states.
  EXPECT_TRUE(state_files() == before) << "a refused command changed the shelf";
  EXPECT_TRUE(trace().empty());
}

// Each case sets a value through the program and reads it back through the models in this process.
// The forms covered are decimal, leading zeros, hexadecimal with the prefix and digits in either
// case, and temperatures with a sign or a trailing zero.
TEST_F(ShelfsimArguments, NumbersTakeTheSameFormsEverywhere) {
  struct Case {
    Args args;
    // A function rather than a value, because the model must be read after the program has run and
    // not while the table is built.
    std::function<bool()> holds;
  };
  // A reference, so the lambdas that capture it look at the live model and see what the program
  // has just written.
  auto &i2c = models().i2c;
  // Temperatures are held in half degrees: 45.5 is 91, -0.5 is -1, 127.50 is 255 and -128 is -256,
  // the last two being the ends of the range. EEPROM 4 on the command line is index 5 in the
  // model. Its three bytes from 0xfd end exactly at 0xff, the last offset; the hostile row that
  // starts at 0xfe with three bytes would need 0x100 and is refused.
  const std::vector<Case> cases = {
      {{"mainbus", "reg", "0x1F", "0XaB"}, [&] { return models().main_bus.reg(0x1f) == 0xab; }},
      {{"mainbus", "reg", "007", "255"}, [&] { return models().main_bus.reg(7) == 0xff; }},
      {{"i2c", "eeprom", "4", "set", "0xfd", "0x41", "66", "0x43"},
       [&] { return i2c.eeprom(5)[0xfd] == 0x41 && i2c.eeprom(5)[0xfe] == 66 && i2c.eeprom(5)[0xff] == 0x43; }},
      {{"i2c", "nt-temp", "45.5"}, [&] { return i2c.half_degrees(shelfsim::I2cBus::Sensor::kNt, shelfsim::I2cBus::kTemperature) == 91; }},
      {{"i2c", "lt-temp", "-0.5"}, [&] { return i2c.half_degrees(shelfsim::I2cBus::Sensor::kLt, shelfsim::I2cBus::kTemperature) == -1; }},
      {{"i2c", "nt-os", "127.50"}, [&] { return i2c.half_degrees(shelfsim::I2cBus::Sensor::kNt, shelfsim::I2cBus::kOverTemperature) == 255; }},
      {{"i2c", "lt-hyst", "-128"}, [&] { return i2c.half_degrees(shelfsim::I2cBus::Sensor::kLt, shelfsim::I2cBus::kHysteresis) == -256; }},
      {{"gpio", "set", "line", "0x3B", "1"}, [&] { return models().gpio.level(0x3b) == 1; }},
      {{"flash", "parameter", "0X2"}, [&] { return models().flash.boot_parameter() == 2; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = shelfsim(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(c.holds());
  }
}

// ---- Help, version, unknown words ---------------------------------------------
const std::vector<std::string> kCommands = {"run",  "show", "watch",   "reset",   "trace", "fault", "sleep",
                                            "help", "hostbus", "mainbus", "gpio", "i2c",   "flash"};

// Checks the general help in its three spellings against kCommands, then each command's own help.
// A command added to the program is covered only once it is added to kCommands too.
TEST_F(ShelfsimArguments, HelpIsOnStandardOutputWithStatus0ForEveryCommand) {
  for (const Args &args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    const ToolRun r = shelfsim(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: shelfsim [--state DIR] COMMAND [ARGS...]\n")) << r.out;
    for (const std::string &c : kCommands) {
      // The line break and two spaces pin the name to the start of an entry in the list, so a
      // mention of the word elsewhere in the text does not count.
      EXPECT_NE(r.out.find("\n  " + c), std::string::npos) << c << " is not in the list";
    }
  }
  for (const std::string &c : kCommands) {
    SCOPED_TRACE(c);
    // This output is the reference for the two flags below: "help C", "C --help" and "C -h" must
    // print the same text byte for byte.
    const ToolRun help = shelfsim({"help", c});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: shelfsim " + c)) << help.out;
    for (const char *flag : {"--help", "-h"}) {
      const ToolRun r = shelfsim({c, flag});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, help.out);
    }
  }
  // Help after a state directory, and deeper in a command.
  EXPECT_EQ(shelfsim({"--state", testing_support::state_dir(), "flash", "--help"}).status, 0);
  // Help asked for below a command is that command's whole help; the subcommand has no text of its
  // own.
  EXPECT_EQ(shelfsim({"i2c", "eeprom", "--help"}).out, shelfsim({"help", "i2c"}).out);
  // The loop above also gave the help flags to run and reset. An empty trace shows that none of
  // these runs left a line there.
  EXPECT_TRUE(trace().empty());
}

TEST_F(ShelfsimArguments, VersionIsTheProjects) {
  const ToolRun r = shelfsim({"--version"});
  EXPECT_EQ(r.status, 0);
  // The three literals are joined at compile time, so MORVIN_VERSION must be a string literal, and
  // this test must be built with the same value as the program.
  EXPECT_EQ(r.out, "shelfsim (morvin) " MORVIN_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// The same usage line as --help prints, but on the other stream and with status 2: here it reports
// a mistake and is not the output asked for.
TEST_F(ShelfsimArguments, NoCommandGivesTheUsageOnStandardErrorWithStatus2) {
  const ToolRun r = shelfsim({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("usage: shelfsim [--state DIR] COMMAND [ARGS...]\n")) << r.err;
}

// A node's name alone must print exactly what its show command prints, and that text must stand
// unbroken inside the report of the whole shelf. A change to one device's layout therefore has to
// reach all three.
TEST_F(ShelfsimArguments, EveryNodeAloneShowsItsDevice) {
  for (const char *node : {"hostbus", "mainbus", "gpio", "i2c", "flash"}) {
    SCOPED_TRACE(node);
    const ToolRun alone = shelfsim({node});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.out, shelfsim({node, "show"}).out);
    // The device's part of the whole shelf's report.
    EXPECT_NE(shelfsim({"show"}).out.find(alone.out), std::string::npos) << alone.out;
  }
}

// ---- Standard input and output ------------------------------------------------
TEST_F(ShelfsimArguments, DashIsStandardInputAndOutputInEveryLoadAndDump) {
  std::string image(300, '\0');
  // The values wrap modulo 256, and as 7 is odd, 256 bytes in a row are all different. The 300
  // bytes thus hold each byte value at least once, zero, line feed and 0xff included, so a path
  // that treats the data as text or stops at a zero byte shows up.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
  ToolOptions in;
  in.input = image;
  // An ASSERT, since the dump that follows means nothing unless the load succeeded.
  ASSERT_EQ(shelfsim({"flash", "load", "-", "0x880000"}, in).status, 0);
  const ToolRun dumped = shelfsim({"flash", "dump", "-", "0x880000", "300"});
  EXPECT_EQ(dumped.status, 0);
  EXPECT_EQ(dumped.out, image);

  // Shorter than the 256-byte EEPROM, to see what a partial load leaves after it.
  in.input = image.substr(0, 200);
  ASSERT_EQ(shelfsim({"i2c", "eeprom", "3", "load", "-"}, in).status, 0);
  const ToolRun eeprom = shelfsim({"i2c", "eeprom", "3", "dump", "-"});
  EXPECT_EQ(eeprom.status, 0);
  // The dump is the whole block: the 200 bytes loaded, then 56 bytes of 0xff, 256 in all.
  EXPECT_EQ(eeprom.out, image.substr(0, 200) + std::string(56, '\xff'));

  // The whole flash, as an external programmer reads it.
  const ToolRun whole = shelfsim({"flash", "dump", "-"});
  // Without an offset and a length the dump covers the whole flash; only its size is checked here.
  EXPECT_EQ(whole.out.size(), shelfsim::Flash::kBytes);
}

// Output to a file is usually buffered, so a failed write may come to light only when the buffer
// is flushed. The program has to check that last flush before it chooses its status, even for
// output as short as the version.
TEST_F(ShelfsimArguments, AFailedWriteOfTheOutputIsStatus1) {
  ToolOptions full;
  // On Linux a write to this device fails as if the disk were full.
  full.stdout_to = "/dev/full";
  // Gives "trace" something to print; a command with no output would have no write that could
  // fail.
  shelf().trace().line("a line to print");
  for (const Args &args : {Args{"show"}, Args{"--help"}, Args{"--version"}, Args{"help", "flash"},
                           Args{"trace"}, Args{"fault", "list"}, Args{"gpio", "lines"}, Args{"flash", "read", "0"},
                           Args{"flash", "dump", "-"}, Args{"i2c", "eeprom", "nt", "dump", "-"},
                           Args{"i2c", "eeprom", "nt", "show"}, Args{"flash", "parameter"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun r = shelfsim(args, full);
    // Not 2: the arguments are right, and it is the run that failed.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
}

TEST_F(ShelfsimArguments, FilesThatCannotBeUsedAreStatus1AndChangeNothing) {
  // The directory does not exist, so a load cannot open this file and a dump cannot create it.
  const std::string missing = testing_support::state_dir() + "/no-such-dir/file";
  // Beside the state directory, not in it, so the file is no part of the shelf.
  const std::string big = testing_support::state_dir() + "-big";
  {
    std::ofstream out(big, std::ios::binary);
    // 257 bytes is one too many for both loads below. The EEPROM holds 256, and from 0xffff00 to
    // the end of the flash at 0x1000000 there are 0x100, again 256. The inner block closes the
    // file, so its bytes are written out before the program reads it.
    out << std::string(257, 'x');
  }
  const auto before = state_files();
  struct Case {
    Args args;
    // What standard error must contain: the path that could not be used, or the reason the
    // contents were refused.
    std::string said;
  };
  for (const Case &c : {Case{{"flash", "load", missing}, missing},
                        Case{{"flash", "dump", missing}, missing},
                        Case{{"flash", "load", big, "0xffff00"}, "does not fit"},
                        Case{{"i2c", "eeprom", "nt", "load", missing}, missing},
                        Case{{"i2c", "eeprom", "nt", "load", big}, "256"},
                        Case{{"i2c", "eeprom", "nt", "dump", missing}, missing}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = shelfsim(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  ::unlink(big.c_str());
  EXPECT_TRUE(state_files() == before);
}

// A dump reads the shelf's state files, mapped; written onto one of them it
// once emptied the file before reading it, and the shelf was then refused
// as damaged. Every dump, onto any state file by any name, is refused with
// status 1 and changes nothing.
TEST_F(ShelfsimArguments, NoDumpOverwritesAStateFileByAnyName) {
  const std::string &dir = testing_support::state_dir();
  // The directory's last component, needed to leave it and come back: for /tmp/shelf this is
  // "shelf", and the name made below is /tmp/shelf/../shelf/flash. It relies on the path having no
  // trailing slash.
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // A sibling of the state directory, which keeps the links out of the shelf while normally
  // staying on the same file system, as a hard link requires.
  const std::string links = dir + "-links";
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  struct Dump {
    Args command;      // without FILE
    std::string file;  // the state file it reads
    std::string other; // another device's state file
  };
  // The file name goes at the end of the command unless the word FILE marks its place, as in the
  // row where an offset and a length follow it.
  const std::vector<Dump> dumps = {{{"flash", "dump"}, "flash", "i2c"},
                                   {{"flash", "dump", "FILE", "0x40000", "2"}, "flash", "gpio"},
                                   {{"i2c", "eeprom", "nt", "dump"}, "i2c", "flash"},
                                   {{"i2c", "eeprom", "3", "dump"}, "i2c", "sram"}};
  struct Naming {
    std::string how;
    // For the two kinds of link, a call also creates the link on disk, so it must be made once for
    // each run.
    std::function<std::string(const std::string &)> name;  // a name for the state file
  };
  // Shared by both kinds of link so that no name is used twice: the first dump makes hard1, hard2,
  // soft3 and soft4, the next starts at hard5. Creating a link under an existing name would fail.
  int made = 0;
  // Comparing path text is not enough to refuse all of these. Resolving the path deals with the
  // dots and the symbolic link, but a hard link is an equal name for the same file, which only the
  // file's identity (device and inode) gives away.
  const std::vector<Naming> namings = {
      {"its name", [&](const std::string &f) { return dir + "/" + f; }},
      {"through ./", [&](const std::string &f) { return dir + "/./" + f; }},
      {"through ..", [&](const std::string &f) { return dir + "/../" + base + "/" + f; }},
      {"a hard link", [&](const std::string &f) {
         const std::string link = links + "/hard" + std::to_string(++made);
         // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
         // function that returns a string.
         EXPECT_EQ(::link((dir + "/" + f).c_str(), link.c_str()), 0);
         return link;
       }},
      {"a symbolic link", [&](const std::string &f) {
         const std::string link = links + "/soft" + std::to_string(++made);
         EXPECT_EQ(::symlink((dir + "/" + f).c_str(), link.c_str()), 0);
         return link;
       }},
  };
  const auto before = state_files();
  for (const Dump &d : dumps) {
    for (const Naming &n : namings) {
      // The file the dump reads and one it does not: both must be refused. With 4 dumps and 5
      // namings this makes 40 runs.
      for (const std::string &target : {d.file, d.other}) {
        const std::string name = n.name(target);
        Args args = d.command;
        // The size is tested first because {"flash", "dump"} has only two words and no args[2].
        if (args.size() > 2 && args[2] == "FILE") {
          args[2] = name;
        } else {
          args.push_back(name);
        }
        SCOPED_TRACE(::testing::PrintToString(args) + " onto " + target + " by " + n.how);
        const ToolRun r = shelfsim(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message gives the state file's plain path, whichever name was used to reach it.
        EXPECT_NE(r.err.find("state file " + dir + "/" + target), std::string::npos) << r.err;
        // Compared after each run, so the trace above names the very command that changed
        // something.
        EXPECT_TRUE(state_files() == before);
      }
    }
  }
  // Standard output appended to a state file is one too.
  std::vector<std::string> appended = {"bash", "-c", "f=$1; shift; exec \"$@\" >>\"$f\"", "bash", dir + "/flash"};
  // In the bash script the word after it is $0 and the state file is $1; after the shift, "$@" is
  // the shelfsim command built up here. The append (>>) matters: with a plain > the shell itself
  // would empty the file before the program started.
  for (const std::string &w : tool_test::shelfsim_command()) appended.push_back(w);
  for (const char *w : {"i2c", "eeprom", "nt", "dump", "-"}) appended.emplace_back(w);
  const ToolRun r = tool_test::run_host(appended);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output: it is the shelf's state file " + dir + "/flash"), std::string::npos) << r.err;
  EXPECT_TRUE(state_files() == before);
  // The shelf still opens, so it was not left in a state that is refused as damaged.
  EXPECT_EQ(shelfsim({"flash", "show"}).status, 0);

  // Any other file is emptied before the dump goes into it.
  const std::string longer = links + "/longer";
  {
    std::ofstream out(longer, std::ios::binary);
    // Longer than the dump on purpose: if the 2 bytes were written over the old contents without
    // emptying the file first, 98 of these would remain and the size below would be 100.
    out << std::string(100, 'x');
  }
  EXPECT_EQ(shelfsim({"flash", "dump", longer, "0x40000", "2"}).status, 0);
  std::ifstream in(longer, std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dumped.size(), 2U);
  // Removes the links themselves. The state files stay, since symbolic links are not followed and
  // a hard link is just one of the file's names.
  std::filesystem::remove_all(links);
}

// Flash words are two bytes, so only 0xfffffc and 0xfffffe are left before the end. Of the 5 words
// asked for, 2 are printed and 3 reported as not shown, and the status is 1 although there was
// output.
TEST_F(ShelfsimArguments, FlashReadPastTheEndSaysWhatItCouldNotShow) {
  const ToolRun r = shelfsim({"flash", "read", "0xfffffc", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0xfffffc: ffff ffff\n");
  EXPECT_EQ(r.err, "shelfsim flash read: 3 words past the end of the flash (0xffffff) not shown\n");
}

TEST_F(ShelfsimArguments, ExtraArgumentsAreRefusedNotIgnored) {
  // "reset now" once reset the shelf and "trace clear now" printed the trace.
  models().main_bus.set_reg(3, 0x42);
  shelf().trace().line("a line of an earlier run");
  EXPECT_EQ(shelfsim({"reset", "now"}).status, 2);
  EXPECT_EQ(models().main_bus.reg(3), 0x42);
  const ToolRun r = shelfsim({"trace", "clear", "now"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The earlier line is still there, and alone: the refused command neither cleared the trace nor
  // added to it.
  EXPECT_EQ(trace(), (std::vector<std::string>{"a line of an earlier run"}));
}

}  // namespace
