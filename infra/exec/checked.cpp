/*
 * Carries out tree operations on behalf of an execution context, so that a caller gets the result
 * or a refusal as one `Result`. An operation on something that exists resolves the address to a
 * node, has `check_access` judge that node, and then acts on the same reference. Creation is
 * judged on the parent instead: `parent_for_create` finds and checks it, and `creation_address`
 * turns it into a bound address for the overloads that take an owner. When a lookup fails,
 * `missing` lets the session's policy answer first. Operations that make or change something, and
 * command runs, do so inside a `MakerScope` built from the context.
 */
#include "infra/exec/checked.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/exec/access.hpp"
#include "infra/exec/context_write.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/watch/watch_at.hpp"

namespace infra::checked {

// No address is handed on, so a refusal from here says "this" instead of naming the node.
Result<void> allow(const ExecContext& context, const Node& node, AccessOp op) {
    return check_access(context, node, op);
}

bool visible(const ExecContext& context, const Node& node) { return can_see(context, node); }

// The stricter of two levels: the node's own exec level and the one its "verb.needs" entry
// declares. With own at user and a declared root, `grants(user, root)` is false and root is
// returned; with the two swapped, own already covers the need and stays root. A declared word that
// does not parse counts as user, so the declaration can raise the level but never lower it.
Privilege run_level(const Node& node) {
    const Privilege own = node.access().level(AccessOp::exec);
    const Meta info = node_info(node);
    const auto declared = info.extra.find("verb.needs");
    if (declared == info.extra.end()) return own;
    const Privilege needs = parse_privilege(trim(declared->second)).value_or(Privilege::user);
    return grants(own, needs) ? own : needs;
}

// Asks the session's policy about a host path that has no node yet. Success means only that the
// policy has no objection; the caller still has its failed lookup to report.
Result<void> allow_missing(const ExecContext& context, const path& address, AccessOp op) {
    if (!context.access) return {};
    // The nearest directory above that is there says where on the host the rest would be.
    std::vector<std::string> below;
    // Climbs until a parent resolves, collecting the names passed on the way, last one first. If
    // `/m/a/b` is missing and `/m` is there with host file `/srv`, `below` holds b, a and the
    // judged path is `/srv/a/b`. For the root the loop does not run and nothing is refused.
    for (path up = address; !up.is_root(); up = up.parent()) {
        below.emplace_back(up.name());
        // Passive: no host directory is on the wire, and asking must not reach an instrument.
        auto found = infra::resolve_passive(up.parent().str());
        if (!found) continue;
        const std::string host = found->node->host_file();
        // The nearest existing ancestor has no host file behind it, so there is no host path to
        // judge.
        if (host.empty()) return {};
        std::filesystem::path at(host);
        // Reverse order, because the names were gathered from the bottom up.
        for (auto name = below.rbegin(); name != below.rend(); ++name) at /= *name;
        return check_host_policy(context, at, op);
    }
    return {};
}

namespace {

// A failed resolution, told as the policy's refusal where it has one.
template <class T>
Result<T> missing(const ExecContext& context, const path& address, AccessOp op, Result<T> failed) {
    // A refusal by the policy replaces the lookup's own error, so a session hears of its limits
    // before it hears that something is absent. A successful lookup passes through untouched and
    // must still be checked by the caller.
    if (!failed) INFRA_TRY(allow_missing(context, address, op));
    return failed;
}

}  // namespace

Result<NodeRef> resolve(const ExecContext& context, const path& address, AccessOp op) {
    auto found = INFRA_TRY(missing(context, address, op, infra::resolve(address)));
    INFRA_TRY(check_access(context, *found.node, op, address.str()));
    return found;
}

// Same order as `resolve`; `follow` goes to the lookup, and the node that comes back is the one
// judged.
Result<NodeRef> resolve_entry(const ExecContext& context, const path& address, AccessOp op, bool follow) {
    auto found = INFRA_TRY(missing(context, address, op, infra::resolve_entry(address, follow)));
    INFRA_TRY(check_access(context, *found.node, op, address.str()));
    return found;
}

Result<NodeRef> parent_for_create(const ExecContext& context, const path& address) {
    if (address.is_root()) return fail("the root already exists");
    // The lookup is for the parent, but a failure is judged on the full address, since the new
    // entry is what the session wants to make.
    auto parent = INFRA_TRY(missing(context, address, AccessOp::create, infra::resolve(address.parent())));
    INFRA_TRY(check_create(context, *parent.node, address));
    return parent;
}

// Binds the address to the parent that was just checked, for creators that take an address and not
// a node. `bind` may throw; the exception becomes an ordinary failure here, so callers need only
// look at the `Result`.
Result<path> creation_address(const ExecContext& context, const path& address) {
    auto parent = INFRA_TRY(parent_for_create(context, address));
    try {
        return infra::bind(address.parent(), parent) / address.name();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> read(const ExecContext& context, const path& address) {
    auto found = INFRA_TRY(resolve(context, address, AccessOp::read));
    return found.node->read();
}

// The scope opens before the lookup and so covers both the resolution and the write. The node must
// already exist.
Result<void> write(const ExecContext& context, const path& address, std::string_view text) {
    MakerScope maker(context);
    auto found = INFRA_TRY(resolve(context, address, AccessOp::write));
    return found.node->write(text);
}

Result<void> append(const ExecContext& context, const path& address, std::string_view text) {
    MakerScope maker(context);
    auto found = INFRA_TRY(resolve(context, address, AccessOp::write));
    return found.node->append(text);
}

Result<void> write_creating(ExecContext& context, const path& address, std::string_view text) {
    MakerScope maker(context);
    return infra::write_creating(context, address.str(), text);
}

Result<void> append_creating(ExecContext& context, const path& address, std::string_view text) {
    MakerScope maker(context);
    return infra::write_value(context, address.str(), text);
}

Result<std::vector<ChildEntry>> list(const ExecContext& context, const path& address) {
    auto found = INFRA_TRY(resolve(context, address, AccessOp::list));
    auto entries = INFRA_TRY(found.node->list());
    // Listing the directory does not grant sight of its entries: each is judged for show by
    // itself. Hidden entries, and those without a node, are left out silently instead of failing
    // the whole list.
    std::erase_if(entries, [&](const ChildEntry& entry) { return !entry.node || !can_see(context, *entry.node); });
    return entries;
}

Result<Meta> stat(const ExecContext& context, const path& address, bool follow) {
    auto found = INFRA_TRY(resolve_entry(context, address, AccessOp::read, follow));
    return node_info(*found.node);
}

// Judged as a write, so below root a node whose stored record is read-only refuses this too, and
// the flag cannot be cleared that way.
Result<void> set_meta(const ExecContext& context, const path& address, Meta meta, bool follow) {
    auto found = INFRA_TRY(resolve_entry(context, address, AccessOp::write, follow));
    found.node->set_meta(std::move(meta));
    return {};
}

Result<void> mkdir(const ExecContext& context, const path& address) {
    MakerScope maker(context);
    auto parent = INFRA_TRY(parent_for_create(context, address));
    auto made = parent.node->create(address.name(), NodeKind::directory);
    if (!made) return fail("cannot create '{}': {}", address.str(), made.error());
    return {};
}

// Returns the bound address it created at, not the caller's own, so later steps can go on from the
// same parent.
Result<path> mkdir(const ExecContext& context, const path& address, Owner* owner) {
    MakerScope maker(context);
    const path at = INFRA_TRY(creation_address(context, address));
    INFRA_TRY(infra::unchecked::mkdir(at, owner));
    return at;
}

Result<void> mkvalue(const ExecContext& context, const path& address, std::string_view text) {
    MakerScope maker(context);
    auto parent = INFRA_TRY(parent_for_create(context, address));
    auto made = parent.node->create_value(address.name(), text);
    if (!made) return fail("cannot create '{}': {}", address.str(), made.error());
    return {};
}

Result<path> mkvalue(const ExecContext& context, const path& address, std::string_view text, Owner* owner) {
    MakerScope maker(context);
    const path at = INFRA_TRY(creation_address(context, address));
    INFRA_TRY(infra::unchecked::mkvalue(at, text, owner));
    return at;
}

Result<path> symlink(const ExecContext& context, const path& target, const path& link, Owner* owner) {
    MakerScope maker(context);
    const path at = INFRA_TRY(creation_address(context, link));
    INFRA_TRY(infra::unchecked::symlink(target, at, owner));
    return at;
}

Result<std::shared_ptr<StreamNode>> mkstream(const ExecContext& context, const path& address, std::uint64_t byte_budget,
                                             std::uint64_t record_size, Owner* owner) {
    MakerScope maker(context);
    const path at = INFRA_TRY(creation_address(context, address));
    return infra::unchecked::mkstream(at, byte_budget, record_size, owner);
}

// The lookup, identity test and access checks all happen in `remove_checked`. A nonzero
// `expected_id` refuses when another node now stands at the address.
Result<void> remove(ExecContext& context, const path& address, bool recursive, std::uint64_t expected_id) {
    return remove_checked(context, address, recursive, expected_id);
}

Result<void> mount(const ExecContext& context, const path& address, std::shared_ptr<Node> root) {
    if (address.binding()) return fail("a mount needs an unbound namespace address");
    // Called for its checks alone; the parent it returns is dropped, because the mount goes by
    // address.
    INFRA_TRY(parent_for_create(context, address));
    MakerScope maker(context);
    // Marked before mounting, so the node is not reachable unmarked. `root` must not be null.
    root->mark_made();
    infra::mount(address, std::move(root));
    return {};
}

Result<int> invoke(ExecContext& context, NodeRef found, const std::vector<std::string>& words,
                   std::string_view not_a_command) {
    // Tested before access, so something that is no command is reported as such and not as a
    // refusal. A caller's own `not_a_command` text wins over the standard message.
    if (!found.node->executable()) {
        if (!not_a_command.empty()) return fail(not_a_command);
        return fail(not_a_command_message(path(words.empty() ? std::string() : words.front()), *found.node));
    }
    INFRA_TRY(check_access(context, *found.node, AccessOp::exec, words.empty() ? std::string_view() : words.front()));
    // The pins go before the run: a command may close the owners it was reached through.
    std::shared_ptr<Node> node = std::move(found.node);
    found.reset();
    MakerScope maker(context);
    return node->invoke(context, words);
}

Result<int> invoke(ExecContext& context, const path& address, const std::vector<std::string>& words) {
    auto found = INFRA_TRY(infra::resolve(address));
    // Tested here as well so that the message names the address; the overload below would use the
    // first word.
    if (!found.node->executable()) return fail(not_a_command_message(address, *found.node));
    return invoke(context, std::move(found), words);
}

Result<WatchTree> watch(const ExecContext& context, const path& address, std::function<void(const Event&)> callback,
                        WatchFilter filter) {
    auto found = INFRA_TRY(resolve(context, address, AccessOp::read));
    // The filter keeps the id of the node checked here and resolves the address again for each
    // event. If another node takes over the address, events stop being delivered instead of coming
    // from the newcomer.
    auto passes = event_access(context, address, found.node->id());
    found.reset();
    WatchTree armed = make_watch(
        address,
        [passes = std::move(passes), callback = std::move(callback)](const Event& event) {
            // The callback gets the filter's copy, which may say less than the original: a
            // deletion arrives without the child's name, data or id.
            if (auto shown = passes(event)) callback(*shown);
        },
        std::move(filter));
    if (!armed.active()) return fail("{}: could not be watched", address.str());
    return armed;
}

// Needs only read access; a node that gives no reader is reported as not being a stream.
Result<std::unique_ptr<StreamReader>> open(const ExecContext& context, const path& address, bool at_end) {
    auto found = INFRA_TRY(resolve(context, address, AccessOp::read));
    auto reader = found.node->open(at_end);
    if (!reader) return fail("{}: not a stream", address.str());
    return reader;
}

}  // namespace infra::checked
