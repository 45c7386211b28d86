/*
 * Decides whether a context may do something to a node, and words the refusal. The tests run in a
 * fixed order and the first refusal wins, so a session policy's own text comes before a hold or
 * level message. can_see takes the same route and keeps only the yes or no.
 */
#include "infra/access.hpp"

#include <fmt/format.h>

#include "infra/exec_context.hpp"
#include "infra/node.hpp"

namespace infra {

namespace {

const char* op_word(AccessOp op) {
    switch (op) {
    case AccessOp::read: return "read";
    case AccessOp::write: return "write";
    case AccessOp::exec: return "run";
    case AccessOp::remove: return "remove";
    case AccessOp::create: return "create";
    case AccessOp::list: return "list";
    case AccessOp::show: return "see";
    }
    return "use";
}

const char* level_name(unsigned level) {
    if (level == 0) return "root";
    if (level == 10) return "poweruser";
    if (level == 20) return "user";
    return "user";
}

// Read, list and show are left out, so a leased node can still be looked at by others.
bool hold_applies(AccessOp op) {
    return op == AccessOp::write || op == AccessOp::exec || op == AccessOp::remove || op == AccessOp::create;
}

}  // namespace

std::expected<void, std::string> check_access(const ExecContext& context, const Node& node, AccessOp op) {
    if (context.access) {
        auto allowed = context.access->check(node, op);
        if (!allowed) return allowed;
    }
    unsigned required = node.access().level(op);
    if (hold_applies(op)) {
        auto lease = node.lease();
        if (lease && !lease->alive.expired() && lease->holder != context.session) {
            bool ours = false;
            // A context also passes when it carries this very lease, compared by pointer, even if
            // its session differs from the holder.
            for (const auto& held : context.holds) {
                auto mine = held.lock();
                if (mine && mine == lease) {
                    ours = true;
                    break;
                }
            }
            if (!ours)
                return std::unexpected(
                    fmt::format("you may not {} this now — {} ({} has it)", op_word(op), lease->what, lease->holder));
        }
    }
    unsigned have = context.privilege ? static_cast<unsigned>(context.privilege->load()) : 20U;
    // Smaller numbers are stronger: a context at 10 passes a required 20 but is refused a required
    // 0. No privilege set counts as 20.
    if (required >= have) return {};
    return std::unexpected(fmt::format("you may not {} this — it needs {}", op_word(op), level_name(required)));
}

bool can_see(const ExecContext& context, const Node& node) {
    return check_access(context, node, AccessOp::show).has_value();
}

}  // namespace infra
