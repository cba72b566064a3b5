/*
 * Lays out a usage line in two columns, moving the help to the next line when the synopsis leaves
 * no room for it.
 */
#include "tool/tool_commands.h"

namespace shelfsim::tool {

void Usage::line(std::string_view words, std::string_view arguments, std::string_view help) {
  std::string synopsis = std::string(text_.empty() ? "usage: " : "       ") + "shelfsim " + std::string(device_) + " " +
                         prefix_ + std::string(words);
  if (!arguments.empty()) synopsis += " " + std::string(arguments);
  text_ += synopsis;
  if (help.empty()) {
    text_ += '\n';
    return;
  }
  std::size_t at = synopsis.size();
  // A synopsis as long as the column counts as too long, as no blank would part it from the help:
  // with column 30, 29 characters fit and 30 do not.
  if (at >= column_) {
    text_ += '\n';
    at = 0;
  }
  text_.append(column_ - at, ' ');
  for (std::size_t start = 0;;) {
    const std::size_t end = help.find('\n', start);
    text_ += help.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    text_ += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    text_.append(column_, ' ');
  }
}

}  // namespace shelfsim::tool
