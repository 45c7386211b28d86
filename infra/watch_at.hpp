#pragma once
// Watches armed by address: resolve once, arm on the node found, release.
// The watch stays on that node; following an address over time is another tool.

#include <cstdint>
#include <functional>

#include "infra/path.hpp"
#include "infra/watch.hpp"

namespace infra {

// An empty handle when the address does not resolve.
Watch add_watch(const path& address, std::function<void(const Event&)> callback);

// Blocks until the predicate holds (checked once first and after every wake-up),
// the timeout passes or the cancel predicate fires.
bool wait_for(const path& address, const std::function<bool()>& predicate, std::int64_t timeout_ms,
              const std::function<bool()>& cancelled, bool subtree);

}  // namespace infra
