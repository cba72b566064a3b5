// The shelf's devices: the models, made and wired to the shelf and to each
// other (device_rows.cpp, the one place that knows which models there are),
// and one row per device.
#ifndef SHELFSIM_DEVICE_ROWS_H
#define SHELFSIM_DEVICE_ROWS_H

#include <span>
#include <string_view>

#include "core/device.h"
#include "core/nodes.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/i2c.h"
#include "models/linecards.h"
#include "models/mainbus.h"

namespace shelfsim {

class Shelf;

// The models, by type, for the tool and the tests (models().flash). They
// live as long as the process; each is attached when the shelf binds.
struct Models {
  explicit Models(Shelf &shelf);
  Models(const Models &) = delete;
  Models &operator=(const Models &) = delete;

  LineCards line_cards;
  MainBus main_bus;
  Gpio gpio;
  I2cBus i2c;
  Flash flash;

  // Calls f(node, model) for each device in the nodes' order, the model as
  // its own type (the tool finds its report and commands by it).
  template <typename F>
  void each(F &&f) {
    f(Node::kHostBus, line_cards);
    f(Node::kMainBus, main_bus);
    f(Node::kGpio, gpio);
    f(Node::kI2c, i2c);
    f(Node::kFlash, flash);
  }
};
Models &models();

struct DeviceRow {
  Node node;
  Device *model;

  std::string_view path() const { return kNodes[index_of(node)].path; }
  std::string_view name() const { return kNodes[index_of(node)].name; }
};

// The rows, one per node, in the nodes' order.
std::span<const DeviceRow> device_rows();
const DeviceRow &device_row(Node node);

}  // namespace shelfsim

#endif
