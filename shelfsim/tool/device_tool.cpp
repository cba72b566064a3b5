// The tool's rows: for each of the shelf's devices, the report and commands
// that device_tool.h declares for its model's type.
#include "tool/device_tool.h"

#include <array>
#include <type_traits>

#include "device_rows.h"

namespace shelfsim::tool {

std::span<const ToolRow> tool_rows() {
  static const std::array<ToolRow, kNodeCount> rows = [] {
    std::array<ToolRow, kNodeCount> made{};
    models().each([&](Node node, auto &model) {
      using Model = std::remove_reference_t<decltype(model)>;
      made[index_of(node)] = {&device_row(node),
                              [](Device &d, std::FILE *out) { show(static_cast<Model &>(d), out); },
                              [](Device &d, Args args, std::FILE *out, std::FILE *err) {
                                return command(static_cast<Model &>(d), args, out, err);
                              }};
    });
    return made;
  }();
  return rows;
}

}  // namespace shelfsim::tool
