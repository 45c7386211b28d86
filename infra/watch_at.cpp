#include "infra/watch_at.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "infra/node.hpp"
#include "infra/root.hpp"

namespace infra {

namespace {

// What a wait needs from its watch: a count of wake-ups.
struct Wakes {
    std::mutex mutex;
    std::condition_variable signal;
    std::uint64_t count = 0;
};

// Subtree changes have no watch of their own yet; waits on a subtree look again this often.
constexpr std::int64_t subtree_poll_ms = 20;
constexpr std::int64_t cancel_poll_ms = 20;

}  // namespace

Watch add_watch(const path& address, std::function<void(const Event&)> callback) {
    auto found = resolve(address);
    if (!found) return Watch();
    std::shared_ptr<Node> node = found->node;
    found->reset();
    return node->add_watch(std::move(callback), WatchFilter{});
}

bool wait_for(const path& address, const std::function<bool()>& predicate, std::int64_t timeout_ms,
              const std::function<bool()>& cancelled, bool subtree) {
    auto wakes = std::make_shared<Wakes>();
    Watch watch = add_watch(address, [wakes](const Event&) {
        {
            std::lock_guard lock(wakes->mutex);
            ++wakes->count;
        }
        wakes->signal.notify_all();
    });
    auto wake_count = [&wakes] {
        std::lock_guard lock(wakes->mutex);
        return wakes->count;
    };
    // Taken before each look at the predicate, so a change just after it still wakes us.
    std::uint64_t seen = wake_count();
    if (predicate && predicate()) return true;
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    while (!cancelled || !cancelled()) {
        auto now = clock::now();
        if (now >= deadline) break;
        auto until = deadline;
        if (subtree) until = std::min(until, now + std::chrono::milliseconds(subtree_poll_ms));
        if (cancelled) until = std::min(until, now + std::chrono::milliseconds(cancel_poll_ms));
        {
            std::unique_lock lock(wakes->mutex);
            wakes->signal.wait_until(lock, until, [&] { return wakes->count != seen; });
            seen = wakes->count;
        }
        if (predicate && predicate()) return true;
    }
    return false;
}

}  // namespace infra
