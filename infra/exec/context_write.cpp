/*
 * Turns an address into a node that can be written, making a value in the parent directory when
 * nothing resolves there. Both write functions go through create_at_endpoint, which checks write
 * access on a node it finds, or creation rights and then the registered creation rules before it
 * makes one. Its `created` flag tells them whether the text is already in place as the initial
 * value or still has to be written or appended.
 */
#include "infra/exec/context_write.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

std::string full_address(const ExecContext& context, std::string_view address) {
    return resolve_path_text(context.cwd ? std::string_view(*context.cwd) : std::string_view("/"), address);
}

struct CreationRules {
    std::shared_mutex mutex;
    std::map<std::string, CreationRule, std::less<>> below;
};

// Built on first use, so a rule can be registered even during static initialisation.
CreationRules& creation_rules() {
    static CreationRules rules;
    return rules;
}

Result<void> creation_allowed(std::string_view full) {
    // A copy, so the rule can still be called after the lock is released, even if it is replaced
    // meanwhile.
    CreationRule rule;
    std::string_view below;
    {
        auto& rules = creation_rules();
        std::shared_lock lock(rules.mutex);
        // The map is sorted, so the shortest matching prefix decides: with rules for "/a" and
        // "/a/b", the name "/a/b/c" goes to the rule of "/a" with "b/c" below it. The "/" test
        // keeps "/ab" out of "/a".
        for (const auto& [prefix, checks] : rules.below) {
            if (full.size() <= prefix.size() + 1 || !full.starts_with(prefix) || full[prefix.size()] != '/') continue;
            rule = checks;
            below = full.substr(prefix.size() + 1);
            break;
        }
    }
    // Outside the lock: the rule may read the tree.
    if (!rule) return {};
    return rule(below);
}

}  // namespace

// The prefix must have no trailing "/", since the match expects the separator right after it.
void rule_creation_below(std::string prefix, CreationRule rule) {
    auto& rules = creation_rules();
    std::unique_lock lock(rules.mutex);
    rules.below.insert_or_assign(std::move(prefix), std::move(rule));
}

Result<NodeRef> create_at_endpoint(ExecContext& context, std::string_view address, std::string_view initial,
                                   bool& created) {
    created = false;
    const std::string full = full_address(context, address);
    auto found = INFRA_TRY(try_resolve(path(full)));
    if (found) {
        NodeRef node = std::move(*found);
        INFRA_TRY(check_access(context, *node, AccessOp::write, full));
        return node;
    }

    auto segments = split_path(full);
    if (segments.empty()) return fail("the endpoint is absent");
    const std::string name(segments.back());
    // For "/a/b/c" the parent becomes "/a/b" and the name "c"; for "/c" the parent stays "/".
    std::string parent_text = "/";
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) parent_text = join_path_text(parent_text, segments[i]);
    auto parent = INFRA_TRY(resolve(path(parent_text)));

    auto existing = parent.node->lookup(name);
    if (existing && *existing)
        return fail("the existing endpoint could not be resolved; repair its link before writing");
    // A lookup error with empty text counts as plain absence and lets creation go on.
    if (!existing && !existing.error().empty()) return fail(existing.error());

    INFRA_TRY(check_create(context, *parent.node, path(full)));
    INFRA_TRY(creation_allowed(full));
    auto made = parent.node->create_value(name, initial);
    if (!made) return fail("cannot create '{}': {}", full, made.error());

    const std::string closed = "the new node owner closed during publication";
    if (!*made) return fail(closed);
    auto owner = (*made)->owner();
    NodeRef held(*made);
    // Pinned first, then checked: an owner that starts closing after the check
    // waits for this pin before it withdraws the node.
    if (!held || (owner && owner->closing())) return fail(closed);
    created = true;
    return held;
}

Result<void> write_creating(ExecContext& context, std::string_view address, std::string_view text) {
    bool created = false;
    auto node = INFRA_TRY(create_at_endpoint(context, address, text, created));
    if (created) return {};
    // An existing node was returned untouched, so the text is still to be written.
    return node.node->write(text);
}

Result<void> write_value(ExecContext& context, std::string_view address, std::string_view text) {
    bool created = false;
    auto node = create_at_endpoint(context, address, text, created);
    // The address may also resolve because the node was there all along and write access was
    // refused; the second attempt then repeats that check.
    if (!node && resolve(path(full_address(context, address)))) {
        // Another writer created it in between.
        node = create_at_endpoint(context, address, text, created);
    }
    auto held = INFRA_TRY(std::move(node));
    if (created) return {};
    return held.node->append(text);
}

}  // namespace infra
