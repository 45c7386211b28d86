#include "infra/exec/access.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

bool hold_applies(AccessOp op) {
    return op == AccessOp::write || op == AccessOp::exec || op == AccessOp::remove || op == AccessOp::create;
}

unsigned level_of(const std::shared_ptr<std::atomic<Privilege>>& cell) {
    return cell ? static_cast<unsigned>(cell->load()) : static_cast<unsigned>(Privilege::user);
}

// A lease of a hold in force that is neither ours by holder nor by a hold we remembered.
std::shared_ptr<Lease> foreign_lease(const ExecContext& context, const Node& node) {
    auto lease = node.lease();
    if (!lease || lease->alive.expired()) return nullptr;
    if (lease->holder == context.session) return nullptr;
    for (const auto& held : context.holds) {
        auto mine = held.lock();
        if (mine && mine == lease && !mine->alive.expired()) return nullptr;
    }
    return lease;
}

}  // namespace

std::string_view access_op_word(AccessOp op) noexcept {
    switch (op) {
    case AccessOp::read: return "read";
    case AccessOp::write: return "write";
    case AccessOp::exec: return "run";
    case AccessOp::remove: return "remove";
    case AccessOp::create: return "create";
    case AccessOp::list: return "list";
    case AccessOp::show: return "see";
    }
    return {};
}

std::expected<void, std::string> check_access(const ExecContext& context, const Node& node, AccessOp op) {
    if (context.access) {
        auto allowed = context.access->check(node, op);
        if (!allowed) return allowed;
    }
    std::string_view word = access_op_word(op);
    // An operation nobody graded is refused rather than waved through at user level.
    if (word.empty())
        return std::unexpected(
            fmt::format("operation {} is not one an access check knows — nothing was done", static_cast<int>(op)));
    unsigned required = node.access().level(op);
    if (hold_applies(op)) {
        if (auto lease = foreign_lease(context, node))
            return std::unexpected(
                fmt::format("you may not {} this now — {} ({} has it)", word, lease->what, lease->holder));
    }
    if (required >= level_of(context.privilege)) return {};
    return std::unexpected(
        fmt::format("you may not {} this — it needs {}", word, privilege_name(static_cast<Privilege>(required))));
}

bool can_see(const ExecContext& context, const Node& node) {
    return check_access(context, node, AccessOp::show).has_value();
}

std::function<std::optional<Event>(const Event&)> event_access(const ExecContext& context, const path& watched,
                                                               std::uint64_t armed_id) {
    struct Captured {
        path address;
        std::uint64_t armed_id;
        std::shared_ptr<std::atomic<Privilege>> privilege;
        std::shared_ptr<SessionAccess> policy;

        bool visible(const Node& node, AccessOp op) const {
            if (policy && !policy->check(node, op)) return false;
            AccessOp graded = op == AccessOp::read || op == AccessOp::list ? op : AccessOp::show;
            return node.access().level(graded) >= level_of(privilege);
        }
    };
    auto captured = std::make_shared<const Captured>(Captured{watched, armed_id, context.privilege, context.access});

    return [captured](const Event& e) -> std::optional<Event> {
        const Captured& c = *captured;
        auto found = resolve(c.address);
        if (!found || found->node->id() != c.armed_id || !c.visible(*found->node, AccessOp::read)) return std::nullopt;

        path at = c.address;
        NodeRef current = std::move(*found);
        for (std::string_view segment : split_path(e.path)) {
            if (!c.visible(*current.node, AccessOp::list)) return std::nullopt;
            at /= segment;
            auto next = resolve(at);
            if (!next || !c.visible(*next->node, AccessOp::show)) return std::nullopt;
            current = std::move(*next);
        }
        if (current.node->id() != e.id || !c.visible(*current.node, AccessOp::read)) return std::nullopt;

        Event delivered = e;
        if (!e.name.empty()) {
            if (!c.visible(*current.node, AccessOp::list)) return std::nullopt;
            if (e.kind == event_kind::deleted) {
                delivered.name = {};
                delivered.data = {};
                delivered.child_id = 0;
            } else {
                auto child = current.node->lookup(e.name);
                if (!child || !*child || (*child)->id() != e.child_id || !c.visible(**child, AccessOp::show) ||
                    !c.visible(**child, AccessOp::read))
                    return std::nullopt;
            }
        }
        return delivered;
    };
}

std::expected<void, std::string> remove_checked(ExecContext& context, const path& address, bool recursive,
                                                std::uint64_t expected_id) {
    auto split = split_parent(address);
    if (!split) return std::unexpected(std::string("the root cannot be removed"));
    auto parent = INFRA_TRY(resolve(split->first));
    auto child = parent.node->lookup(split->second);
    if (!child && !child.error().empty()) return std::unexpected(std::move(child.error()));
    if (!child || !*child) return std::unexpected(fmt::format("{}: no such node", address.text));
    NodeRef held(*child);
    if (!held) return std::unexpected(fmt::format("{}: its owner is closing", address.text));
    if (expected_id != 0 && held.node->id() != expected_id)
        return std::unexpected(std::string("the node was replaced; refusing cleanup"));
    INFRA_TRY(check_access(context, *held.node, AccessOp::remove));
    auto removed = parent.node->remove_if_same(split->second, held.node, recursive);
    if (!removed) return std::unexpected(fmt::format("cannot remove '{}': {}", address.text, removed.error()));
    return {};
}

}  // namespace infra
