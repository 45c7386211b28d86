#pragma once
// Watching an address rather than a node: once (the node named now), over
// its subtree, or following the address as nodes along it come and go.

#include <functional>

#include "infra/tree/path.hpp"
#include "infra/tree/watch.hpp"

namespace infra {

enum class WatchScope : int {
    node = 0,     // the node the address names at the time of the call
    address = 1,  // the address itself, followed over time (any non-zero value)
};

// An empty handle when nothing could be armed. In the address scope the
// caller's callback also receives deleted and created events (child_id = the
// old and the new target's identity) when the address changes its target.
Watch watch(const path& address, std::function<void(const Event&)> callback, WatchScope scope, bool subtree,
            WatchFilter filter);

}  // namespace infra
