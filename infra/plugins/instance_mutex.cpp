/*
 * Implements a lock that serves its waiters by ticket, in order of arrival. acquire() queues a
 * ticket, waits in short slices until the lock is free and the ticket is first, then pins the
 * node's owner and hands both out as a Guard. Releasing the guard optionally closes the node,
 * unlocks it and lets the pin go, in that order.
 */
#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/result.hpp"

#include <algorithm>

namespace infra {

namespace {

// Longest single wait: close() sets its flag without waking anyone, and a cancel test cannot
// notify, so waiters look again by themselves.
constexpr auto slice = std::chrono::milliseconds(20);

}  // namespace

Result<std::string> InstanceMutex::read() { return std::string(closed() ? "closed" : "open"); }

infra::Result<InstanceMutex::Guard> InstanceMutex::acquire(std::chrono::steady_clock::time_point deadline,
                                                           const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    for (;;) {
        if (closed()) {
            leave_line(ticket);
            return fail("the instance is closed");
        }
        if (cancelled) {
            // The test may take its own locks: not under ours.
            lock.unlock();
            // The ticket stays in the line meanwhile, so the waiter keeps its place.
            const bool stop = cancelled();
            lock.lock();
            if (stop) {
                leave_line(ticket);
                return fail("cancelled while waiting for the instance");
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested before the turn, so a deadline already reached fails even when the lock is free.
        if (deadline <= now) {
            leave_line(ticket);
            return fail("timeout waiting for the instance");
        }
        if (!held_ && line_.front() == ticket) break;
        turn_.wait_until(lock, std::min(deadline, now + slice));
    }
    line_.pop_front();
    held_ = true;
    lock.unlock();
    // close() does not take mutex_, so it may have come since the check in the loop. unlock()
    // locks mutex_ itself, hence the release just above.
    if (closed()) {
        unlock();
        return fail("the instance is closed");
    }
    auto self = std::static_pointer_cast<InstanceMutex>(shared_from_this());
    OwnerPin pin;
    if (auto state = owner()) {
        auto taken = OwnerState::try_pin(state);
        if (!taken || state->closing()) {
            if (taken) taken->release();
            unlock();
            return fail("the instance is closing");
        }
        pin = std::move(*taken);
    }
    return Guard(std::move(self), std::move(pin));
}

void InstanceMutex::leave_line(std::uint64_t ticket) {
    // Needs mutex_ held and the ticket still in the line; erasing the end iterator would be
    // undefined.
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    turn_.notify_all();  // the one behind may now be first
}

void InstanceMutex::unlock() noexcept {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Wakes all, since only the front ticket may proceed: with 5 and 6 waiting, waking just 6
    // would leave 5 asleep until its slice ends.
    turn_.notify_all();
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
        // Set before unlocking, so the next waiter finds the node closed instead of taking it.
        if (close) node_->closed_.exchange(true);
        node_->unlock();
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
