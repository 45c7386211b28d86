#pragma once
// Change events read later, one at a time, on the reader's own thread: a watch
// whose events pass through a mapping (usually an access filter) into a
// bounded queue, and the wait that takes the next event still passing it.

#include <cstdint>
#include <functional>
#include <optional>

#include "infra/tree/path.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra {

// Gives the event to keep (possibly changed), or nothing to drop it.
using EventMapping = std::function<std::optional<Event>(const Event&)>;

inline constexpr std::uint64_t event_queue_capacity = 256;

// The check runs once first (a throw there arms nothing) and, for a subtree,
// at every arming step. Without subtree, an address that does not resolve
// gives a queue that never fills.
WatchQueue watch_queue_as(const path& address, bool subtree, EventMapping mapping, WatchFilter filter,
                          const std::function<void()>& check = {});

// The next queued event that still passes the mapping; waits at most
// `milliseconds` in all (0 or less: only what is queued now) and looks at no
// more than 256 events in one call.
std::optional<EventCopy> wait_event(WatchQueue& queue, const EventMapping& mapping, std::int64_t milliseconds,
                                    const std::function<bool()>& cancel);

}  // namespace infra
