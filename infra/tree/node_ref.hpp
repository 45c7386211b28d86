#pragma once
// A resolved node together with one pin on each distinct owner met on the way:
// while it is held, none of those owners can withdraw its nodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "infra/tree/owner.hpp"

namespace infra {

class Node;
class OwnerState;

// The pins one resolution took. A walk seldom meets more than two owners, so those
// stay inline and only a longer list goes to the heap; what is inline in the header is
// what every reference does, so that dropping an empty list costs one test. Dropping
// pins does not end them: whoever took them calls `release_pins`.
class OwnerPinList {
public:
    OwnerPinList() noexcept {}
    OwnerPinList(OwnerPinList&& other) noexcept { take(other); }
    OwnerPinList& operator=(OwnerPinList&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    OwnerPinList(const OwnerPinList&) = delete;
    OwnerPinList& operator=(const OwnerPinList&) = delete;
    ~OwnerPinList() { clear(); }

    OwnerPin* begin() noexcept { return heap_ != nullptr ? heap_->data() : near_.pins; }
    OwnerPin* end() noexcept { return begin() + size(); }
    const OwnerPin* begin() const noexcept { return heap_ != nullptr ? heap_->data() : near_.pins; }
    const OwnerPin* end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept { return heap_ != nullptr ? heap_->size() : near_count_; }
    bool empty() const noexcept { return near_count_ == 0 && heap_ == nullptr; }

    void push_back(OwnerPin pin);
    // Drops the pins without ending them.
    void clear() noexcept {
        if (!empty()) drop();
    }

private:
    static constexpr std::size_t near_capacity = 2;

    // Only the first `near_count_` are alive; none once the pins have moved to the heap.
    union Near {
        Near() noexcept {}
        ~Near() {}
        OwnerPin pins[near_capacity];
    };

    void drop() noexcept;
    void take(OwnerPinList& other) noexcept {
        for (std::size_t i = 0; i < other.near_count_; ++i) {
            std::construct_at(&near_.pins[i], std::move(other.near_.pins[i]));
            std::destroy_at(&other.near_.pins[i]);
        }
        near_count_ = std::exchange(other.near_count_, 0);
        heap_ = std::exchange(other.heap_, nullptr);
    }

    Near near_;
    std::uint8_t near_count_ = 0;
    std::vector<OwnerPin>* heap_ = nullptr;  // owned; only past `near_capacity` pins
};

// Adds a pin on the state unless it is already among the pins; false when the
// owner has withdrawn its nodes (then nothing is added).
bool pin_owner_once(const std::shared_ptr<OwnerState>& state, OwnerPinList& pins);
// Ends every pin in order, swallowing what the withdrawal throws.
void release_pins(OwnerPinList& pins) noexcept;

// Inline, since every resolution makes, moves and drops a few of these.
class NodeRef {
public:
    NodeRef() = default;
    // Pins the node's own owner; empty when that owner has already withdrawn.
    explicit NodeRef(std::shared_ptr<Node> node);
    NodeRef(std::shared_ptr<Node> node, OwnerPinList pins) noexcept : node(std::move(node)), pins(std::move(pins)) {}
    NodeRef(NodeRef&& other) noexcept = default;
    NodeRef& operator=(NodeRef&& other) noexcept {
        if (this != &other) {
            reset();
            node = std::move(other.node);
            pins = std::move(other.pins);
        }
        return *this;
    }
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    ~NodeRef() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(node); }
    Node* operator->() const noexcept { return node.get(); }
    Node& operator*() const noexcept { return *node; }
    Node* get() const noexcept { return node.get(); }
    // The pins end before the node is let go.
    void reset() noexcept {
        if (!pins.empty()) release_pins(pins);
        node.reset();
    }

    std::shared_ptr<Node> node;
    OwnerPinList pins;
};

}  // namespace infra
