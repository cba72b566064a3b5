// The composition root: the shelf's devices, each with its node and its
// model, wired to the shelf and to each other as the shelf couples them. The
// only place that knows the models; adding a device is its model, its tool
// file and its row here (a member of Models and its line in Models::each).
#include "device_rows.h"

#include <array>

#include "core/shelf.h"

namespace shelfsim {

// Each model gets what the shelf hands it: the trace, the faults of its own
// node, and the devices the shelf couples it to (a card's presence input is
// its slot; a card held in reset is off the host bus; an empty slot's EEPROM
// does not answer; a write to the reset register restarts the controller).
Models::Models(Shelf &shelf)
    : line_cards(shelf.trace(), gpio),
      main_bus(shelf.trace(), {shelf.faults(), Node::kMainBus}, shelf.reset_line()),
      gpio(shelf.trace(), {shelf.faults(), Node::kGpio}, line_cards),
      i2c(shelf.trace(), {shelf.faults(), Node::kI2c}, line_cards),
      flash(shelf.trace(), {shelf.faults(), Node::kFlash}) {}

namespace {

struct DeviceRows {
  explicit DeviceRows(Shelf &shelf) : models(shelf) {
    models.each([&](Node node, Device &model) { rows[index_of(node)] = {node, &model}; });
  }
  Models models;
  std::array<DeviceRow, kNodeCount> rows{};
};

DeviceRows *g_rows = nullptr;

DeviceRows &rows() {
  if (g_rows == nullptr) Shelf::instance();
  return *g_rows;
}

}  // namespace

Shelf &Shelf::instance() {
  static Shelf shelf;
  static DeviceRows made(shelf);
  if (g_rows == nullptr) {
    std::array<Device *, kNodeCount> devices{};
    for (const DeviceRow &r : made.rows) devices[index_of(r.node)] = r.model;
    shelf.wire(devices);
    g_rows = &made;
  }
  return shelf;
}

Models &models() { return rows().models; }

std::span<const DeviceRow> device_rows() { return rows().rows; }

const DeviceRow &device_row(Node node) { return rows().rows[index_of(node)]; }

}  // namespace shelfsim
