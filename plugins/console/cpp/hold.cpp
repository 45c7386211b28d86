/*
 * Takes a lease on one node for a holder and returns the state that keeps it alive.
 */
#include "plugins/console/cpp/hold.hpp"

#include <fmt/format.h>

#include "infra/node.hpp"
#include "infra/root.hpp"

namespace console {

std::expected<std::shared_ptr<infra::Held::State>, std::string> hold_node(infra::path const& address,
                                                                          std::string const& holder,
                                                                          std::string const& reason) {
    auto found = infra::resolve(address);
    if (!found) return std::unexpected(found.error());
    std::shared_ptr<infra::Node> node = found->node;
    auto state = std::make_shared<infra::Held::State>();
    // The number is not read here; the token's lifetime is what marks the lease as alive.
    state->token = std::make_shared<int>(0);
    state->lease = std::make_shared<infra::Lease>(infra::Lease{holder, reason, state->token});
    state->holder = holder;
    {
        // Checking and setting under one lock keeps two callers here from both finding the node
        // free.
        std::lock_guard lock(infra::privilege_mutex());
        auto current = node->lease();
        // A lease that has expired, or one by the same holder, doesn't block and is replaced.
        if (current && !current->alive.expired() && current->holder != holder)
            return std::unexpected(fmt::format("{} is held: {} ({})", address.str(), current->what, current->holder));
        if (!node->set_lease(state->lease))
            return std::unexpected(fmt::format("{} cannot be held", address.str()));
    }
    state->entries.push_back({node, address});
    return state;
}

}  // namespace console
