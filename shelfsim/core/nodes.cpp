/*
 * Looks nodes up in kNodes by exact path or name, nullopt meaning no match; node_name indexes the
 * table directly, relying on its order.
 */
#include "core/nodes.h"

namespace shelfsim {

std::optional<Node> node_by_path(std::string_view path) {
  for (const NodeInfo &info : kNodes) {
    if (info.path == path) return info.node;
  }
  return std::nullopt;
}

std::optional<Node> node_by_name(std::string_view name) {
  for (const NodeInfo &info : kNodes) {
    if (info.name == name) return info.node;
  }
  return std::nullopt;
}

std::string_view node_name(Node node) { return kNodes[index_of(node)].name; }

}  // namespace shelfsim
