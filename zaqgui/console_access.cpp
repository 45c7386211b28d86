#include "zaqgui/console_access.hpp"

#include <atomic>
#include <memory>

#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"

namespace zaqgui {
namespace {

// One context per thread that asks, set to the level of the question. Never freed: a
// widget may still ask while the program's statics go.
const infra::ExecContext& console_access_context(infra::Privilege level) {
    thread_local infra::ExecContext* context = [] {
        auto* made = new infra::ExecContext;
        made->privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        return made;
    }();
    context->privilege->store(level);
    return *context;
}

infra::Privilege console_access_level() {
    // Unchecked: the console's own level, so the window draws what that session may see.
    auto word = infra::unchecked::read(infra::console_level_address);
    if (!word) return infra::Privilege::user;
    return infra::parse_privilege(infra::trim(*word)).value_or(infra::Privilege::user);
}

}  // namespace

ConsoleAccess::ConsoleAccess() : level_(console_access_level()) {}

bool ConsoleAccess::reaches(infra::Privilege needed) const noexcept { return infra::grants(level_, needed); }

infra::Result<void> ConsoleAccess::allow(const infra::Node& node, infra::AccessOp op) const {
    return infra::checked::allow(console_access_context(level_), node, op);
}

bool ConsoleAccess::shows(const infra::Node& node) const {
    return infra::checked::visible(console_access_context(level_), node);
}

bool ConsoleAccess::sees(const infra::Node& node) const {
    return shows(node) && allow(node, infra::AccessOp::read).has_value();
}

infra::Result<void> ConsoleAccess::runs(const infra::path& verb) const {
    auto untrusted = infra::untrusted_command(console_access_context(level_), verb.str());
    if (!untrusted) return {};
    return infra::fail(untrusted->reason);
}

std::optional<infra::Privilege> ConsoleAccess::levelShort(const infra::Node& node, infra::AccessOp op) const {
    // A verb's level is also what it declares for what it sends on.
    const auto needed = op == infra::AccessOp::exec ? infra::checked::run_level(node) : node.access().level(op);
    if (reaches(needed)) return std::nullopt;
    return needed;
}

}  // namespace zaqgui
