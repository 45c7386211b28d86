/*
 * Records each node an owner publishes and takes those nodes out of their directories once the
 * owner is closed and its last pin has ended. Publishing enters the node in the table, hangs it in
 * the directory, then checks whether a close came in between. Closing only sets a flag; withdraw
 * runs at once with no pins, otherwise from the unpin that reaches zero. One mutex per state
 * guards table, pin count and flags, and directories are called with it released. Neither closing_
 * nor withdrawn_ is ever cleared.
 */
#include "infra/tree/owner.hpp"

#include <stdexcept>

#include "infra/tree/dir.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace infra {

// --- pins --------------------------------------------------------------------------------

void OwnerPin::release() {
    // Both fields are emptied first, so a second release does nothing even if unpin throws. The
    // local reference keeps the state alive until unpin has returned.
    OwnerState* state = owner;
    owner = nullptr;
    auto keep_alive = std::move(keep);
    keep.reset();
    if (state) state->unpin();
}

// A closing owner can still be pinned until withdrawal begins; that pin postpones it further.
std::optional<OwnerPin> OwnerState::try_pin(const std::shared_ptr<OwnerState>& state) {
    if (!state) return std::nullopt;
    {
        std::lock_guard lock(state->mutex_);
        if (state->withdrawn_) return std::nullopt;
        ++state->pins_;
    }
    return OwnerPin{state.get(), state};
}

void OwnerState::unpin() {
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        // With two pins, the first call goes from 2 to 1 and returns; the second reaches 0 and
        // withdraws if a close is waiting. An unmatched call at 0 does not wrap the count.
        if (pins_ != 0 && --pins_ != 0) return;
        closing = closing_;
    }
    if (closing) withdraw();
}

// --- the table ---------------------------------------------------------------------------

std::int64_t OwnerState::add_entry(Node& dir, std::string name, const std::shared_ptr<Node>& node) {
    OwnerEntry entry;
    entry.dir = &dir;
    entry.dir_ref = dir.weak_from_this();
    // Tells a directory no shared_ptr ever held, which withdraw reaches by raw pointer and which
    // must therefore outlive its entry, from one that has since been destroyed and is skipped.
    entry.dir_shared = !entry.dir_ref.expired();
    entry.name = std::move(name);
    entry.node = node;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return static_cast<std::int64_t>(entries_.size()) - 1;
}

// The entry stays in place with a null directory, because slots are indices and erasing one would
// shift the rest.
void OwnerState::forget(std::int64_t entry) {
    std::lock_guard lock(mutex_);
    if (entry >= 0 && static_cast<std::uint64_t>(entry) < entries_.size()) entries_[entry].dir = nullptr;
}

std::size_t OwnerState::live_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_)
        if (e.dir) ++n;
    return n;
}

bool OwnerState::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

bool OwnerState::withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
}

std::uint64_t OwnerState::pins() const {
    std::lock_guard lock(mutex_);
    return pins_;
}

// --- withdrawal --------------------------------------------------------------------------

void OwnerState::withdraw() {
    std::vector<OwnerEntry> copies;
    {
        std::lock_guard lock(mutex_);
        // Callers tested the count under an earlier lock, so a pin may have been taken since.
        if (pins_ != 0) return;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (it->dir) copies.push_back(*it);  // newest first: children before their parents
        // Cleared under the lock, so a concurrent or later withdraw does not retract the same
        // entries again.
        for (auto& e : entries_) e.dir = nullptr;
        ++withdrawing_;
        withdrawn_ = true;
    }
    std::exception_ptr error;
    for (auto& copy : copies) {
        try {
            auto node = copy.node.lock();
            if (!node) continue;
            if (auto dir = copy.dir_ref.lock()) {
                dir->retract(copy.name, node);
            } else if (!copy.dir_shared) {
                copy.dir->retract(copy.name, node);
            }
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (error && !first_error_) first_error_ = error;
        --withdrawing_;
    }
    settled_.notify_all();
    if (error) std::rethrow_exception(error);
}

void OwnerState::close() {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        idle = pins_ == 0;
    }
    if (idle) withdraw();
}

// Covers a close that overlaps a publication. If withdrawal ran before the node was hung, its
// entry is already cleared and only the direct retract removes it. An entry added after that
// withdrawal is still live, and the second withdraw clears it. With pins held, withdraw returns
// and the last unpin does the work.
void OwnerState::recheck_closing(Node& dir, const std::string& name, const std::shared_ptr<Node>& node) {
    bool withdrawn = false;
    {
        std::lock_guard lock(mutex_);
        if (!closing_) return;
        withdrawn = withdrawn_;
    }
    if (withdrawn) dir.retract(name, node);
    withdraw();
}

void OwnerState::close_and_wait() {
    std::exception_ptr local;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        idle = pins_ == 0;
    }
    if (idle) {
        try {
            withdraw();
        } catch (...) {
            local = std::current_exception();
        }
    }
    std::unique_lock lock(mutex_);
    // An error before withdrawn_ was set, such as a failed allocation while copying entries, means
    // waiting might never end.
    if (local && !withdrawn_) std::rethrow_exception(local);
    // withdrawn_ turns true before the retractions run, so the count of running withdrawals must
    // also be zero.
    settled_.wait(lock, [&] { return withdrawn_ && withdrawing_ == 0; });
    std::exception_ptr error = local ? local : first_error_;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

// --- the owner handle --------------------------------------------------------------------

Owner::Owner(std::string name) : state_(std::make_shared<OwnerState>(std::move(name))) {}

Owner& Owner::operator=(Owner&& other) noexcept {
    if (this != &other) {
        close_quietly();
        state_ = std::move(other.state_);
    }
    return *this;
}

Owner::~Owner() { close_quietly(); }

void Owner::close_quietly() noexcept {
    if (!state_) return;
    try {
        bool idle = false;
        {
            std::lock_guard lock(state_->mutex_);
            state_->closing_ = true;
            idle = state_->pins_ == 0;
        }
        if (idle) state_->withdraw();
    } catch (...) {
        // Closing must not throw out of a destructor; close_and_wait reports the error.
    }
    // If pins remain, their own references keep the state alive and the last one withdraws the
    // nodes.
    state_.reset();
}

Result<std::shared_ptr<Node>> Owner::publish(Node& dir, const std::string& name, std::shared_ptr<Node> node) {
    if (!state_) return fail("this owner was moved away; publish through the one that took it");
    if (!node) return fail("nothing to adopt");
    const auto previous_owner = node->owner();
    const auto previous_slot = node->owner_slot();
    // Recorded before adopt, so there is no moment when the node hangs without an entry.
    const std::int64_t slot = state_->add_entry(dir, name, node);
    node->set_owner(state_, slot);
    auto hung = dir.adopt(name, node);
    if (!hung) {
        // Nothing hangs, so nothing may be withdrawn later on its behalf.
        state_->forget(slot);
        node->set_owner(previous_owner, previous_slot);
        return std::unexpected(std::move(hung.error()));
    }
    // A close during publication can retract the node here, yet the call still returns it as a
    // success.
    state_->recheck_closing(dir, name, node);
    return node;
}

Result<std::shared_ptr<MemValue>> Owner::publish_value(Node& dir, const std::string& name, std::string text) {
    auto value = std::make_shared<MemValue>(std::move(text));
    INFRA_TRY(publish(dir, name, value));
    return value;
}

// Children published later under the same owner get higher slots, so they are withdrawn before
// this directory.
Result<std::shared_ptr<MemDir>> Owner::publish_dir(Node& dir, const std::string& name) {
    auto child = std::make_shared<MemDir>();
    INFRA_TRY(publish(dir, name, child));
    return child;
}

// --- address-level steps -----------------------------------------------------------------

void record_owned(Node& dir, const std::string& name, const std::shared_ptr<Node>& node, Owner* owner) {
    if (!owner || !owner->state() || !node) return;
    const std::int64_t slot = owner->state()->add_entry(dir, name, node);
    node->set_owner(owner->state(), slot);
}

void recheck_owned(Node& dir, const std::string& name, Owner* owner, const std::shared_ptr<Node>& node) {
    if (!owner || !owner->state()) return;
    owner->state()->recheck_closing(dir, name, node);
}

// The directory is held by reference and must outlive the guard; the node is kept alive by the
// guard itself.
PublishGuard::~PublishGuard() {
    if (committed_) return;
    try {
        dir_.retract(name_, node_);
    } catch (...) {
        // A guard unwinds a failed publication; it must not add an exception of its own.
    }
}

}  // namespace infra
