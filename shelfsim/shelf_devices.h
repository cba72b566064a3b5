// The shelf's devices, one row each (shelf_devices.cpp, the one place that
// knows the models and wires them to the shelf and to each other).
#ifndef SHELFSIM_SHELF_DEVICES_H
#define SHELFSIM_SHELF_DEVICES_H

#include <cstdio>
#include <span>
#include <string_view>

#include "core/device.h"
#include "core/nodes.h"

namespace shelfsim {

struct DeviceRow {
  Node node;
  Device *model;
  // The tool's report on the device and its own commands ("shelfsim NODE
  // ..."; see tool/tool.h). Null in the preload library, which carries no
  // tool.
  void (*report)(Device &model, std::FILE *out);
  int (*commands)(Device &model, std::span<const std::string_view> args, std::FILE *out, std::FILE *err);

  std::string_view path() const { return kNodes[index_of(node)].path; }
  std::string_view name() const { return kNodes[index_of(node)].name; }
};

// The rows, one per node.
std::span<const DeviceRow> device_rows();
const DeviceRow &device_row(Node node);

}  // namespace shelfsim

#endif
