#pragma once
// A resolved node together with one pin on each distinct owner met on the way:
// while it is held, none of those owners can withdraw its nodes.

#include <memory>
#include <vector>

#include "infra/tree/owner.hpp"

namespace infra {

class Node;
class OwnerState;

// Adds a pin on the state unless it is already among the pins; false when the
// owner has withdrawn its nodes (then nothing is added).
bool pin_owner_once(const std::shared_ptr<OwnerState>& state, std::vector<OwnerPin>& pins);
// Ends every pin in order, swallowing what the withdrawal throws.
void release_pins(std::vector<OwnerPin>& pins) noexcept;

class NodeRef {
public:
    NodeRef() = default;
    // Pins the node's own owner; empty when that owner has already withdrawn.
    explicit NodeRef(std::shared_ptr<Node> node);
    NodeRef(std::shared_ptr<Node> node, std::vector<OwnerPin> pins) noexcept
        : node(std::move(node)), pins(std::move(pins)) {}
    NodeRef(NodeRef&& other) noexcept;
    NodeRef& operator=(NodeRef&& other) noexcept;
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    ~NodeRef();

    explicit operator bool() const noexcept { return static_cast<bool>(node); }
    Node* operator->() const noexcept { return node.get(); }
    Node& operator*() const noexcept { return *node; }
    Node* get() const noexcept { return node.get(); }
    void reset() noexcept;

    std::shared_ptr<Node> node;
    std::vector<OwnerPin> pins;
};

}  // namespace infra
