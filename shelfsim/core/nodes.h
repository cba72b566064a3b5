// The five device nodes of the controller card: their paths, which the
// product opens, and their short names, which the trace, the fault list and
// the tool use.
#ifndef SHELFSIM_CORE_NODES_H
#define SHELFSIM_CORE_NODES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace shelfsim {

enum class Node : std::uint8_t { kHostBus, kMainBus, kGpio, kI2c, kFlash };

struct NodeInfo {
  Node node;
  std::string_view path;
  std::string_view name;  // used in the trace, the fault list and the tool
};

// In the order of Node.
inline constexpr auto kNodes = std::to_array<NodeInfo>({
    {Node::kHostBus, "/dev/tz58_host_bus_drv", "hostbus"},
    {Node::kMainBus, "/dev/tz58_mainbus_drv", "mainbus"},
    {Node::kGpio, "/dev/tz58_gpio_drv", "gpio"},
    {Node::kI2c, "/dev/tz58_i2c_master", "i2c"},
    {Node::kFlash, "/dev/tz58_flash_drv", "flash"},
});
inline constexpr std::size_t kNodeCount = kNodes.size();
static_assert([] {
  for (std::size_t i = 0; i < kNodeCount; ++i) {
    if (static_cast<std::size_t>(kNodes[i].node) != i) return false;
  }
  return true;
}());

std::optional<Node> node_by_path(std::string_view path);
std::optional<Node> node_by_name(std::string_view name);
std::string_view node_name(Node node);
inline std::size_t index_of(Node node) { return static_cast<std::size_t>(node); }

}  // namespace shelfsim

#endif
