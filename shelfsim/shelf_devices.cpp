// The composition root: the shelf's devices, each with its node, its model
// and the tool's side of it, wired to the shelf and to each other as the
// shelf couples them. The only place that knows the models; adding a device
// is its model, its tool file and its row here.
//
// Built twice: with the tool's side for the shelfsim tool and the in-process
// tests, and with SHELFSIM_NO_TOOL for the preload library and the card's
// bridge, whose rows name no report and no commands.
#include "shelf_devices.h"

#include <array>

#include "core/shelf.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/i2c.h"
#include "models/linecards.h"
#include "models/mainbus.h"
#ifndef SHELFSIM_NO_TOOL
#include "tool/device_tool.h"
#endif

namespace shelfsim {

namespace {

// A device's row: its node, its model and, through the model's type, the
// tool's report and commands for it.
template <typename Model>
DeviceRow row(Node node, Model &model) {
#ifdef SHELFSIM_NO_TOOL
  return {node, &model, nullptr, nullptr};
#else
  return {node, &model, [](Device &d, std::FILE *out) { tool::show(static_cast<Model &>(d), out); },
          [](Device &d, std::span<const std::string_view> args, std::FILE *out, std::FILE *err) {
            return tool::command(static_cast<Model &>(d), args, out, err);
          }};
#endif
}

// The models live as long as the process; each is attached when the shelf
// binds. Each gets what the shelf hands it: the trace, the faults of its own
// node, and the devices the shelf couples it to (a card's presence input is
// its slot; a card held in reset is off the host bus; an empty slot's EEPROM
// does not answer; a write to the reset register restarts the controller).
struct Wiring {
  explicit Wiring(Shelf &shelf)
      : line_cards(shelf.trace(), gpio),
        main_bus(shelf.trace(), {shelf.faults(), Node::kMainBus}, shelf.reset_line()),
        gpio(shelf.trace(), {shelf.faults(), Node::kGpio}, line_cards),
        i2c(shelf.trace(), {shelf.faults(), Node::kI2c}, line_cards),
        flash(shelf.trace(), {shelf.faults(), Node::kFlash}) {}

  LineCards line_cards;
  MainBus main_bus;
  Gpio gpio;
  I2cBus i2c;
  Flash flash;

  // In the nodes' order.
  const std::array<DeviceRow, kNodeCount> rows{{
      row(Node::kHostBus, line_cards),
      row(Node::kMainBus, main_bus),
      row(Node::kGpio, gpio),
      row(Node::kI2c, i2c),
      row(Node::kFlash, flash),
  }};
};

Wiring *g_wiring = nullptr;

Wiring &wiring() {
  if (g_wiring == nullptr) Shelf::instance();
  return *g_wiring;
}

}  // namespace

Shelf &Shelf::instance() {
  static Shelf shelf;
  static Wiring wired(shelf);
  if (g_wiring == nullptr) {
    std::array<Device *, kNodeCount> devices{};
    for (const DeviceRow &r : wired.rows) devices[index_of(r.node)] = r.model;
    shelf.wire(devices);
    g_wiring = &wired;
  }
  return shelf;
}

LineCards &Shelf::line_cards() { return wiring().line_cards; }
MainBus &Shelf::main_bus() { return wiring().main_bus; }
Gpio &Shelf::gpio() { return wiring().gpio; }
I2cBus &Shelf::i2c() { return wiring().i2c; }
Flash &Shelf::flash() { return wiring().flash; }

std::span<const DeviceRow> device_rows() { return wiring().rows; }

const DeviceRow &device_row(Node node) { return wiring().rows[index_of(node)]; }

}  // namespace shelfsim
