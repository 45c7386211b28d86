/*
 * Writes text to nodes by address, creating a value where none exists, and places leases on groups
 * of nodes. Both public writers share write_with, which follows links, looks the node up, and then
 * either creates it or checks access and writes. take_hold works separately: it gathers and checks
 * the nodes first and sets the lease afterwards. Failures come back as message strings.
 */
#include "plugins/console/cpp/lua/host.hpp"

#include <fmt/format.h>

#include "infra/access.hpp"
#include "infra/create.hpp"
#include "infra/root.hpp"

namespace console::lua::host {

namespace {

// The address a write lands on: a final link, dangling or not, leads to its target.
infra::path endpoint(const infra::path& address) {
    infra::path at = address;
    // The limit of 16 hops ends a cycle of links; the address reached by then is returned. An
    // unreadable target also stops the walk, at the link itself.
    for (int hops = 0; hops < 16 && infra::is_link(at); ++hops) {
        auto target = infra::link_target(at);
        if (!target) break;
        at = *target;
    }
    return at;
}

std::expected<void, std::string> create_value(infra::ExecContext& context, const infra::path& at,
                                              std::string_view text) {
    // The parent must already exist, as just the last name is created. The create right is checked
    // on the parent, since the node itself is not there yet.
    auto parent = infra::resolve(at.parent());
    if (!parent) return std::unexpected(fmt::format("cannot create '{}': {}", at.text, parent.error()));
    if (auto allowed = infra::check_access(context, *parent->node, infra::AccessOp::create); !allowed)
        return std::unexpected(fmt::format("cannot create '{}': {}", at.text, allowed.error()));
    infra::path bound = infra::bind(at.parent(), *parent) / at.name();
    if (auto made = infra::mkvalue(bound, text, nullptr); !made)
        return std::unexpected(fmt::format("cannot create '{}': {}", at.text, made.error()));
    return {};
}

std::expected<void, std::string> write_with(infra::ExecContext& context, std::string_view address,
                                            std::string_view text, bool append) {
    infra::path at = endpoint(infra::path(address));
    auto found = infra::try_resolve(at);
    // A failed lookup is kept apart from an empty one: just the empty one leads to creation, where
    // the text becomes the whole value even for an append.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return create_value(context, at, text);
    infra::NodeRef ref = std::move(**found);
    if (auto allowed = infra::check_access(context, *ref.node, infra::AccessOp::write); !allowed) return allowed;
    return append ? ref.node->append(text) : ref.node->write(text);
}

}  // namespace

std::expected<void, std::string> write_creating(infra::ExecContext& context, std::string_view address,
                                                std::string_view text) {
    return write_with(context, address, text, false);
}

std::expected<void, std::string> write_value(infra::ExecContext& context, std::string_view address,
                                             std::string_view text) {
    // true selects append, so existing content is kept; write_creating replaces it.
    return write_with(context, address, text, true);
}

}  // namespace console::lua::host

namespace console::lua::host {

std::expected<std::shared_ptr<infra::Held::State>, std::string> take_hold(const std::vector<std::string>& addresses,
                                                                        std::string holder, std::string reason) {
    auto state = std::make_shared<infra::Held::State>();
    // The state owns the token and the lease just watches it. Once the token is released, the
    // lease counts as expired and no longer blocks other holders.
    state->token = std::make_shared<int>(0);
    state->lease = std::make_shared<infra::Lease>(infra::Lease{holder, std::move(reason), state->token});
    state->holder = holder;
    std::vector<std::shared_ptr<infra::Node>> nodes;
    for (const auto& address : addresses) {
        auto ref = infra::resolve(infra::path(address));
        // Addresses that do not resolve are skipped, so a hold can succeed with fewer entries than
        // addresses, or none.
        if (!ref) continue;
        // An expired lease, or one with the same holder name, is no obstacle. A conflict returns
        // before the first set_lease below, so no node is left leased by a refused call.
        if (auto lease = ref->node->lease(); lease && !lease->alive.expired() && lease->holder != holder)
            return std::unexpected(fmt::format("{} is held: {} ({})", address, lease->what, lease->holder));
        nodes.push_back(ref->node);
        state->entries.push_back({ref->node, infra::path(address)});
    }
    {
        std::lock_guard lock(infra::privilege_mutex());
        for (auto& node : nodes) node->set_lease(state->lease);
    }
    // Runs after the block above has released the privilege mutex.
    for (auto& node : nodes) node->touch_metadata();
    return state;
}

}  // namespace console::lua::host
