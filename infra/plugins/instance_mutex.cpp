#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/result.hpp"

#include <algorithm>

namespace infra {

namespace {

constexpr auto slice = std::chrono::milliseconds(20);

}  // namespace

Result<std::string> InstanceMutex::read() { return std::string(closed() ? "closed" : "open"); }

infra::Result<InstanceMutex::Guard> InstanceMutex::acquire(std::chrono::steady_clock::time_point deadline,
                                                           const std::function<bool()>& cancelled) {
    for (;;) {
        if (closed()) return fail("the instance is closed");
        if (cancelled && cancelled()) return fail("cancelled while waiting for the instance");
        auto now = std::chrono::steady_clock::now();
        if (deadline <= now) return fail("timeout waiting for the instance");
        if (!permits_.try_acquire_until(std::min(deadline, now + slice))) continue;
        if (closed()) {
            permits_.release();
            return fail("the instance is closed");
        }
        auto self = std::static_pointer_cast<InstanceMutex>(shared_from_this());
        OwnerPin pin;
        if (auto state = owner()) {
            auto taken = OwnerState::try_pin(state);
            if (!taken || state->closing()) {
                if (taken) taken->release();
                permits_.release();
                return fail("the instance is closing");
            }
            pin = std::move(*taken);
        }
        return Guard(std::move(self), std::move(pin));
    }
}

InstanceMutex::Guard::Guard(Guard&& other) noexcept
    : close(other.close), node_(std::move(other.node_)), pin_(std::move(other.pin_)) {
    other.pin_ = OwnerPin{};
}

InstanceMutex::Guard& InstanceMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        close = other.close;
        node_ = std::move(other.node_);
        pin_ = std::move(other.pin_);
        other.pin_ = OwnerPin{};
    }
    return *this;
}

InstanceMutex::Guard::~Guard() { release(); }

void InstanceMutex::Guard::release() noexcept {
    if (node_) {
        if (close) node_->closed_.exchange(true);
        node_->permits_.release();
    }
    if (pin_.owner != nullptr) {
        try {
            pin_.release();
        } catch (...) {
            // The withdrawal's failure belongs to whoever closes the owner.
        }
    }
    pin_ = OwnerPin{};
    node_.reset();
}

}  // namespace infra
