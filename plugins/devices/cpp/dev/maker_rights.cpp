/*
 * Captures the level and access policy of the current session, and later acts or checks with them
 * when that session may be gone. Each operation builds a short-lived context from the stored
 * rights and hands it to the checked tree calls or the verb runner, so the decision is theirs.
 * Nothing here changes the stored rights after of_current_session has filled them.
 */
#include "plugins/devices/cpp/dev/maker_rights.hpp"

#include <atomic>
#include <memory>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/session.hpp"
#include "infra/tree/value.hpp"

namespace dev {

namespace {

// A context that carries nothing of a session but its address and level.
struct MakerContext : infra::ExecContext {
    // The level is copied into an atomic of its own, so changing it in this context does not reach
    // the stored rights. No output is set here; run_verb adds one.
    explicit MakerContext(const MakerRights& rights) {
        privilege = std::make_shared<std::atomic<infra::Privilege>>(rights.level);
        session = rights.session;
        access = rights.access;
    }
};

}  // namespace

MakerRights MakerRights::of_current_session() {
    MakerRights rights;
    rights.session = std::string(infra::current_session());
    // Outside a session the defaults stand: user level and no access policy.
    if (rights.session.empty()) return rights;
    // A session whose level cannot be found also gets the user level, the same as the default.
    rights.level = infra::session_privilege(rights.session).value_or(infra::Privilege::user);
    if (auto access = infra::session_access(rights.session)) {
        // The form meant to outlive the session is preferred; when there is none, the session's
        // own policy is kept.
        auto lasting = access->outliving();
        rights.access = lasting ? std::move(lasting) : std::move(access);
    }
    return rights;
}

infra::Result<void> MakerRights::make_value(const infra::path& address, std::string_view text) const {
    const MakerContext context(*this);
    return infra::checked::mkvalue(context, address, text);
}

infra::Result<void> MakerRights::may_write(const infra::path& address) const {
    const MakerContext context(*this);
    // Only the outcome of the check is kept, not the node, so the answer holds for the moment of
    // the call.
    INFRA_TRY(infra::checked::resolve(context, address, infra::AccessOp::write));
    return {};
}

infra::Result<void> MakerRights::may_read(const infra::path& address) const {
    const MakerContext context(*this);
    INFRA_TRY(infra::checked::resolve(context, address, infra::AccessOp::read));
    return {};
}

infra::Result<infra::NodeRef> MakerRights::creation_parent(const infra::path& address) const {
    const MakerContext context(*this);
    return infra::checked::parent_for_create(context, address);
}

infra::Result<void> MakerRights::run_verb(const infra::path& address, std::string_view line) const {
    MakerContext context(*this);
    // The output goes to a value that is in no tree and is dropped with the context.
    context.out = std::make_shared<infra::Out>(std::make_shared<infra::MemValue>(std::string()));
    return infra::invoke_verb_at(context, address, line);
}

infra::Result<void> MakerRights::may_run(const infra::path& address) const {
    const MakerContext context(*this);
    // Access is checked before the node's kind, so a refused caller gets the access failure and
    // not the message about a node that is no command.
    auto found = INFRA_TRY(infra::checked::resolve(context, address, infra::AccessOp::exec));
    if (!found.node->executable()) return infra::fail(infra::not_a_command_message(address, *found.node));
    return {};
}

infra::Access MakerRights::parameter_access() const {
    infra::Access rule;
    // Only the rule for writing is set; the other operations keep the defaults of Access.
    rule.set(infra::AccessOp::write, level);
    return rule;
}

}  // namespace dev
