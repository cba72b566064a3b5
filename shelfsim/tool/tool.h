// The shelfsim tool: its command line, and the tool's side of each device
// (device_tool.h). Built into the tool and the in-process tests, never into
// the preload library.
#ifndef SHELFSIM_TOOL_TOOL_H
#define SHELFSIM_TOOL_TOOL_H

#include <cstdio>
#include <span>
#include <string_view>

#include "tool/device_tool.h"

namespace shelfsim::tool {

// The armed faults, one line each, as `shelfsim fault list` shows them.
void print_faults(std::FILE *out);

// The whole tool: one command line (the words after the program's name),
// its output on stdout and stderr; returns the exit status.
int main_with(std::span<const std::string_view> words);

}  // namespace shelfsim::tool

#endif
