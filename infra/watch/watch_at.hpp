#pragma once
// Watches armed by address: resolve once, arm on the node found, release.
// The watch stays on that node; following an address over time is another tool.

#include <cstdint>
#include <functional>

#include "infra/tree/path.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra {

// Each gives an empty handle when the address does not resolve.
Watch add_watch(const path& address, std::function<void(const Event&)> callback);
WatchTree watch_node(const path& address, std::function<void(const Event&)> callback);
WatchTree make_watch(const path& address, std::function<void(const Event&)> callback, WatchFilter filter);
// The hook runs once the watched node itself is armed.
WatchTree make_watch(const path& address, std::function<void(const Event&)> callback, WatchFilter filter,
                     std::function<void()> hook);

// A queue is made even for an address that does not resolve; it then never fills.
WatchQueue watch_queue(const path& address, std::uint64_t capacity);
WatchQueue watch_queue(const path& address, std::uint64_t capacity, WatchFilter filter);
// The node alone, not its subtree.
WatchQueue node_watch_queue(const path& address, std::uint64_t capacity);

// Blocks until the predicate holds (checked once first and after every wake-up),
// the timeout passes or the cancel predicate fires.
bool wait_for(const path& address, const std::function<bool()>& predicate, std::int64_t timeout_ms,
              const std::function<bool()>& cancelled, bool subtree);

}  // namespace infra
