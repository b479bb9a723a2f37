/*
 * Contexts share a chain of immutable nodes: WithValue links a new node to the current one, and
 * Value walks from the newest node toward the root.
 */
#include "core/sync/context.h"

namespace tarn {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
};

Context::Context() : node_(std::make_shared<const Node>()) {}

Context Context::WithValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // The nearest node wins, so a child shadows an ancestor's value under the same key.
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

}  // namespace tarn
