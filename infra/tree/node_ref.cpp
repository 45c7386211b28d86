/*
 * Stores owner pins, inline or on the heap, and ties them to node references. Taking a pin can
 * fail once an owner has withdrawn, and ending a pin is a separate step from dropping its storage.
 */
#include "infra/tree/node_ref.hpp"

#include "infra/tree/node.hpp"

namespace infra {

void OwnerPinList::push_back(OwnerPin pin) {
    if (heap_ == nullptr && near_count_ < near_capacity) {
        std::construct_at(&near_.pins[near_count_], std::move(pin));
        ++near_count_;
        return;
    }
    // The third pin moves the two inline ones into a vector with room for four. Zeroing the count
    // keeps drop from destroying them a second time.
    if (heap_ == nullptr) {
        auto moved = std::make_unique<std::vector<OwnerPin>>();
        moved->reserve(2 * near_capacity);
        for (std::size_t i = 0; i < near_count_; ++i) {
            moved->push_back(std::move(near_.pins[i]));
            std::destroy_at(&near_.pins[i]);
        }
        near_count_ = 0;
        heap_ = moved.release();
    }
    heap_->push_back(std::move(pin));
}

void OwnerPinList::drop() noexcept {
    // After a spill the count is 0, so the loop does nothing and only the vector is deleted.
    for (std::size_t i = 0; i < near_count_; ++i) std::destroy_at(&near_.pins[i]);
    near_count_ = 0;
    delete std::exchange(heap_, nullptr);
}

bool pin_owner_once(const std::shared_ptr<OwnerState>& state, OwnerPinList& pins) {
    if (!state) return true;
    for (const auto& pin : pins)
        if (pin.owner == state.get()) return true;
    auto pin = OwnerState::try_pin(state);
    if (!pin) return false;
    pins.push_back(std::move(*pin));
    return true;
}

void release_pins(OwnerPinList& pins) noexcept {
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
        // node stays null here, so the reference tests false instead of handing out a withdrawn
        // owner's node.
        if (!pin) return;
        pins.push_back(std::move(*pin));
    }
    node = std::move(held);
}

}  // namespace infra
