// The shelfsim tool's side of each device: a state report a person reads at
// a glance and the device's own commands ("shelfsim <node> ..."), one
// tool_<device>.cpp each. They look at and change a device through its
// model's public interface, as a person at the shelf would; the models know
// nothing of them. Built into the tool and the in-process tests, never into
// the preload library.
#ifndef SHELFSIM_TOOL_DEVICE_TOOL_H
#define SHELFSIM_TOOL_DEVICE_TOOL_H

#include <cstdio>
#include <span>
#include <string_view>

namespace shelfsim {

class Device;
class LineCards;
class MainBus;
class Gpio;
class I2cBus;
class Flash;
struct DeviceRow;

namespace tool {

using Args = std::span<const std::string_view>;

// Each command() returns 0; 2 after saying on err which argument was bad and
// what was expected, having changed nothing; 1 when what it was asked could
// not be done (a file that cannot be read or written). "--help" or "-h"
// among the words prints the command's usage on out.
void show(LineCards &cards, std::FILE *out);
int command(LineCards &cards, Args args, std::FILE *out, std::FILE *err);
void show(MainBus &bus, std::FILE *out);
int command(MainBus &bus, Args args, std::FILE *out, std::FILE *err);
void show(Gpio &gpio, std::FILE *out);
int command(Gpio &gpio, Args args, std::FILE *out, std::FILE *err);
void show(I2cBus &i2c, std::FILE *out);
int command(I2cBus &i2c, Args args, std::FILE *out, std::FILE *err);
void show(Flash &flash, std::FILE *out);
int command(Flash &flash, Args args, std::FILE *out, std::FILE *err);

// Colour name of a two-bit LED colour code: off, red, green, yellow.
std::string_view colour_name(unsigned code);

// The tool's row of a device: its node, its model, and the report and
// commands above for the model's type (device_tool.cpp), one per node in the
// nodes' order.
struct ToolRow {
  const DeviceRow *device;
  void (*report)(Device &model, std::FILE *out);
  int (*commands)(Device &model, Args args, std::FILE *out, std::FILE *err);
};
std::span<const ToolRow> tool_rows();

}  // namespace tool
}  // namespace shelfsim

#endif
