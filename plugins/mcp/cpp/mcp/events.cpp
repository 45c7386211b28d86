#include "plugins/mcp/cpp/mcp/events.hpp"

#include <chrono>
#include <utility>

namespace mcp {

void Events::subscribe(std::shared_ptr<const std::string> uri) {
    if (!uri) return;
    std::shared_ptr<const std::string> replaced;
    std::lock_guard lock(mutex_);
    auto [entry, added] = subscriptions_.try_emplace(*uri, uri);
    // The old record goes after the lock is let go.
    if (!added) replaced = std::exchange(entry->second, std::move(uri));
}

void Events::unsubscribe(std::string_view uri) {
    std::shared_ptr<const std::string> dropped;
    std::lock_guard lock(mutex_);
    auto found = subscriptions_.find(uri);
    if (found == subscriptions_.end()) return;
    dropped = std::move(found->second);
    subscriptions_.erase(found);
}

void Events::publish(std::shared_ptr<const std::string> uri, std::uint64_t node_id, bool invalidated) {
    if (!uri) return;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !subscriptions_.contains(*uri)) return;
        log_.push_back({++last_, std::move(uri), node_id, invalidated, false});
        if (log_.size() > capacity) log_.pop_front();
    }
    changed_.notify_all();
}

void Events::resync(Batch& batch) {
    batch.resync = true;
    log_.clear();
    for (const auto& [text, uri] : subscriptions_) log_.push_back({++last_, uri, 0, true, true});
    batch.last = last_;
}

Events::Batch Events::wait(std::uint64_t after, std::uint64_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Batch batch;
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_ || last_ > after; });
    batch.last = last_;
    batch.closed = closed_;
    // A reader ahead of the log, or one whose next event was dropped, starts over; it
    // gets every resync event, also those numbered at or below what it claimed to have.
    if (last_ < after || (!log_.empty() && after + 1 < log_.front().sequence)) {
        resync(batch);
        batch.events.assign(log_.begin(), log_.end());
        return batch;
    }
    // Sequences in the log are consecutive, so the first one wanted is found by its number.
    if (!log_.empty() && last_ > after) {
        auto first = log_.begin() + static_cast<std::ptrdiff_t>(after + 1 - log_.front().sequence);
        batch.events.assign(first, log_.end());
    }
    return batch;
}

std::uint64_t Events::last_sequence() {
    std::lock_guard lock(mutex_);
    return last_;
}

void Events::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool Events::claim_stream() {
    std::lock_guard lock(mutex_);
    if (stream_claimed_ || closed_) return false;
    stream_claimed_ = true;
    return true;
}

void Events::release_stream() {
    std::lock_guard lock(mutex_);
    stream_claimed_ = false;
}

}  // namespace mcp
