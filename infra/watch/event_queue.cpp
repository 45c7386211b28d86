/*
 * Queues mapped change events and hands them out on the reader's thread. watch_queue_as applies
 * the mapping before an event is queued, and wait_event applies one again when it is taken, so an
 * event that no longer passes by then is dropped.
 */
#include "infra/watch/event_queue.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_at.hpp"

namespace infra {

WatchQueue watch_queue_as(const path& address, bool subtree, EventMapping mapping, WatchFilter filter,
                          const std::function<void()>& check) {
    if (check) check();
    auto state = std::make_shared<WatchQueue::State>(event_queue_capacity);
    auto sink = WatchQueue::sink(state);
    auto deliver = [mapping = std::move(mapping), sink = std::move(sink)](const Event& event) {
        if (auto kept = mapping(event)) sink(*kept);
    };
    if (subtree) return WatchQueue(state, make_watch(address, std::move(deliver), std::move(filter), check));
    auto found = resolve(address);
    if (!found) return WatchQueue(state, Watch());
    return WatchQueue(state, found->node->add_watch(std::move(deliver), std::move(filter)));
}

std::optional<EventCopy> wait_event(WatchQueue& queue, const EventMapping& mapping, std::int64_t milliseconds,
                                    const std::function<bool()>& cancel) {
    using clock = std::chrono::steady_clock;
    constexpr std::int64_t ns_per_ms = 1'000'000;
    // The upper bound keeps the product in range: 2^40 ms times 1,000,000 is about 1.1e18 ns,
    // below the 64-bit limit of about 9.2e18.
    const std::int64_t limit = std::clamp<std::int64_t>(milliseconds, 0, std::int64_t{1} << 40);
    const auto deadline = clock::now() + std::chrono::nanoseconds(limit * ns_per_ms);
    for (std::uint64_t taken = 1;; ++taken) {
        const std::int64_t remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now())
                                           .count();
        // Rounded down to whole milliseconds: 2,500,000 ns waits 2 ms, and less than 1 ms takes
        // only what is queued.
        const std::int64_t wait_ms = remaining >= ns_per_ms ? remaining / ns_per_ms : 0;
        auto next = queue.pop_for(wait_ms, cancel);
        if (!next) return std::nullopt;
        if (auto kept = mapping(next->view())) return EventCopy(*kept);
        if (taken == event_queue_capacity) return std::nullopt;
        // Skipped for 0 or less, where the deadline has already passed but queued events must
        // still be looked through.
        if (milliseconds > 0 && clock::now() >= deadline) return std::nullopt;
    }
}

}  // namespace infra
