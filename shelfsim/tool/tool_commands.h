// The tool's commands for a device as a table: one row per subcommand with
// its word, its arguments as the usage writes them, its handler and its
// help, so that the usage text, the words the command line accepts and the
// dispatch all come from the same rows.
//
// Every device command opens the same way (run): "--help" or "-h" anywhere
// prints the usage, no words or "show" shows the device, anything else is
// one of the rows' words, read with cli::Args::choice so that a mistyped
// word is named with the words that would do.
#ifndef SHELFSIM_TOOL_COMMANDS_H
#define SHELFSIM_TOOL_COMMANDS_H

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool/cli.h"
#include "tool/device_tool.h"

namespace shelfsim::tool {

// What a handler is given beside its device and its arguments.
struct Call {
  std::FILE *out;
  std::FILE *err;
  std::string_view word;  // the row's word, as typed
};

class Usage;

template <class Target>
struct Subcommand {
  std::string_view word;
  // As the usage writes them after the word ("OFFSET [WORDS]").
  std::string_view arguments;
  // Returns the command's status (tool.h's command()).
  int (*handler)(Target &target, cli::Args &args, const Call &call);
  // One line, or several separated by '\n'; empty for a row the usage
  // lists without a word of help.
  std::string_view help;
  // A row whose own words are a table of their own (a nested subcommand):
  // lists that table's rows in the usage, after this row's word and
  // arguments. The row itself is then not listed.
  void (*nested)(Usage &usage) = nullptr;
};

// The usage text, a line per row: the synopsis, then the help from a fixed
// column (on the next line when the synopsis reaches it), each further help
// line at that column.
class Usage {
 public:
  Usage(std::string_view device, std::size_t column) : device_(device), column_(column) {}

  // Every row of table. Rows with the same arguments and help are one
  // line, their words joined by '|' ("nt-temp|lt-temp").
  template <class Target>
  void rows(std::span<const Subcommand<Target>> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Subcommand<Target> &row = table[i];
      if (row.nested != nullptr) {
        const std::size_t kept = prefix_.size();
        prefix_ += std::string(row.word) + " ";
        if (!row.arguments.empty()) prefix_ += std::string(row.arguments) + " ";
        row.nested(*this);
        prefix_.resize(kept);
        continue;
      }
      if (listed_with_earlier(table, i)) continue;
      std::string words(row.word);
      for (std::size_t j = i + 1; j < table.size(); ++j) {
        if (same_line(row, table[j])) words += "|" + std::string(table[j].word);
      }
      line(words, row.arguments, row.help);
    }
  }
  // One line of the usage.
  void line(std::string_view words, std::string_view arguments, std::string_view help);
  // The usage so far.
  const std::string &text() const { return text_; }

 private:
  template <class Target>
  static bool same_line(const Subcommand<Target> &a, const Subcommand<Target> &b) {
    return !a.help.empty() && a.nested == nullptr && b.nested == nullptr && a.arguments == b.arguments &&
           a.help == b.help;
  }
  template <class Target>
  static bool listed_with_earlier(std::span<const Subcommand<Target>> table, std::size_t i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_line(table[j], table[i])) return true;
    }
    return false;
  }

  std::string_view device_;
  std::size_t column_;
  std::string prefix_;
  std::string text_;
};

// Reads a row's word from args and runs its handler: the command's status,
// or 2 when the word is not one of table's.
template <class Target>
int dispatch(std::span<const Subcommand<Target>> table, std::string_view what, Target &target, cli::Args &args,
             std::FILE *out, std::FILE *err) {
  std::vector<std::string_view> words;
  for (const Subcommand<Target> &row : table) words.push_back(row.word);
  const std::size_t which = args.choice(what, words);
  if (!args.ok()) return args.fail();
  return table[which].handler(target, args, Call{out, err, table[which].word});
}

// A device's commands: "shelfsim <device> ...".
template <class Target>
struct DeviceCommands {
  std::string_view device;  // "flash", as messages name it
  void (*show)(Target &target, std::FILE *out);
  std::string_view show_help;  // for "[show]"
  std::span<const Subcommand<Target>> rows;
  std::size_t column;      // where the usage's help starts
  std::string_view notes;  // lines after the rows
  // Whether messages name the subcommand too ("shelfsim flash read: ...").
  bool names_subcommand = false;
};

// The opening every device command shares, then the row's handler.
template <class Target>
int run(const DeviceCommands<Target> &commands, Target &target, Args words, std::FILE *out, std::FILE *err) {
  if (cli::asks_for_help(words)) {
    Usage usage(commands.device, commands.column);
    usage.line("[show]", "", commands.show_help);
    usage.rows(commands.rows);
    std::fprintf(out, "%s%.*s", usage.text().c_str(), static_cast<int>(commands.notes.size()),
                 commands.notes.data());
    return 0;
  }
  cli::Args args(std::string(commands.device), words, err);
  if (args.empty() || args.take("show")) {
    if (!args.end()) return args.fail();
    commands.show(target, out);
    return 0;
  }
  // "show" is one of the words a mistyped one is told to choose from.
  std::vector<std::string_view> choices{"show"};
  for (const Subcommand<Target> &row : commands.rows) choices.push_back(row.word);
  const std::size_t which = args.choice("command", choices);
  if (!args.ok()) return args.fail();
  // "show" was taken above, so the word is a row's.
  const Subcommand<Target> &row = commands.rows[which - 1];
  if (commands.names_subcommand) args.enter(row.word);
  return row.handler(target, args, Call{out, err, row.word});
}

}  // namespace shelfsim::tool

#endif
