#include "infra/tree/node_ref.hpp"

#include "infra/tree/node.hpp"

namespace infra {

bool pin_owner_once(const std::shared_ptr<OwnerState>& state, std::vector<OwnerPin>& pins) {
    if (!state) return true;
    for (const auto& pin : pins)
        if (pin.owner == state.get()) return true;
    auto pin = OwnerState::try_pin(state);
    if (!pin) return false;
    pins.push_back(std::move(*pin));
    return true;
}

void release_pins(std::vector<OwnerPin>& pins) noexcept {
    for (auto& pin : pins) {
        try {
            pin.release();
        } catch (...) {
            // A withdrawal's failure belongs to whoever closes the owner.
        }
    }
    pins.clear();
}

NodeRef::NodeRef(std::shared_ptr<Node> held) {
    if (!held) return;
    auto state = held->owner();
    if (state) {
        auto pin = OwnerState::try_pin(state);
        if (!pin) return;
        pins.push_back(std::move(*pin));
    }
    node = std::move(held);
}

NodeRef::NodeRef(NodeRef&& other) noexcept : node(std::move(other.node)), pins(std::move(other.pins)) {
    other.pins.clear();
}

NodeRef& NodeRef::operator=(NodeRef&& other) noexcept {
    if (this != &other) {
        reset();
        node = std::move(other.node);
        pins = std::move(other.pins);
        other.pins.clear();
    }
    return *this;
}

NodeRef::~NodeRef() { reset(); }

void NodeRef::reset() noexcept {
    release_pins(pins);
    node.reset();
}

}  // namespace infra
