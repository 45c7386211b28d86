/*
 * Copies a value tree into new in-memory nodes, and reads a frozen tree back as a flat map.
 * Freezing and drafting share one recursive copy, whose flag picks either FrozenValue and
 * FrozenDir or the editable MemValue and MemDir. Reading back resolves an address, requires a
 * FrozenDir there and walks down from it. Both walks carry a stack of the directories they are
 * inside, which has to be popped on every way out.
 */
#include "infra/tree/snapshot.hpp"

#include <algorithm>

#include "infra/tree/dir.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

constexpr std::string_view links_refused = "a value snapshot cannot contain links or executable nodes";
constexpr std::string_view streams_refused = "a value snapshot cannot contain streams or regions";
constexpr std::string_view holds_itself = "a value snapshot cannot contain a directory that holds itself";

using Made = infra::Result<std::shared_ptr<Node>>;

// `ancestors` holds the directories being copied: a directory reachable from
// inside itself is refused instead of copied forever.
Made copy(const std::shared_ptr<Node>& node, bool frozen, std::vector<const Node*>& ancestors) {
    // The executable test comes before the kind is looked at, so an executable node is refused
    // even if it reports itself as a value.
    if (!node || node->executable() || node->kind() == NodeKind::link) return fail(links_refused);
    std::shared_ptr<Node> made;
    if (node->kind() == NodeKind::value) {
        auto text = INFRA_TRY(node->read());
        if (frozen)
            made = std::make_shared<detail::FrozenValue>(std::move(text));
        else
            made = std::make_shared<MemValue>(std::move(text));
    } else if (node->kind() == NodeKind::directory) {
        // Only the current chain of directories is searched, so one directory listed under two
        // siblings is accepted and copied twice.
        if (std::find(ancestors.begin(), ancestors.end(), node.get()) != ancestors.end()) return fail(holds_itself);
        ancestors.push_back(node.get());
        std::vector<ChildEntry> copies;
        for (const auto& entry : list_or_empty(*node)) {
            auto child = copy(entry.node, frozen, ancestors);
            if (!child) {
                ancestors.pop_back();
                // Each level puts its entry name in front, so a link at a/b reports "a: b: "
                // followed by the reason.
                return std::unexpected(entry.name + ": " + child.error());
            }
            copies.push_back({entry.name, std::move(*child)});
        }
        // Popped before the inserts below, which can return early on failure.
        ancestors.pop_back();
        if (frozen) {
            made = std::make_shared<detail::FrozenDir>(std::move(copies));
        } else {
            auto dir = std::make_shared<MemDir>();
            for (auto& entry : copies) {
                INFRA_TRY(dir->insert(entry.name, std::move(entry.node)));
            }
            made = dir;
        }
    } else {
        return fail(streams_refused);
    }
    Meta meta = node_info(*node);
    if (frozen) meta.readonly = true;
    made->set_meta(std::move(meta));
    return made;
}

// Keys grow with the depth: value c in directory b under a gets the prefix "a/b/" and is stored as
// "a/b/c".
infra::Result<void> gather(Node& dir, const std::string& prefix, const std::function<infra::Result<void>(Node&)>& check,
                           std::map<std::string, std::string>& values, std::vector<const Node*>& ancestors) {
    if (std::find(ancestors.begin(), ancestors.end(), &dir) != ancestors.end()) return fail(holds_itself);
    if (check) {
        auto allowed = check(dir);
        if (!allowed) return allowed;
    }
    auto entries = dir.list();
    if (!entries) return {};
    ancestors.push_back(&dir);
    // Pops on every return below, including the early ones taken when a check or a read fails.
    struct Pop {
        std::vector<const Node*>& stack;
        ~Pop() { stack.pop_back(); }
    } pop{ancestors};
    for (const auto& entry : *entries) {
        if (!entry.node) continue;
        std::string key = prefix + entry.name;
        // A subdirectory is not checked here, because the recursive call checks it on entry.
        if (entry.node->kind() == NodeKind::directory) {
            auto inner = gather(*entry.node, key + "/", check, values, ancestors);
            if (!inner) return inner;
            continue;
        }
        if (check) {
            auto allowed = check(*entry.node);
            if (!allowed) return allowed;
        }
        auto text = INFRA_TRY(entry.node->read());
        // For a duplicate key emplace keeps the first text, matching FrozenDir::lookup, which
        // returns the first entry of that name.
        values.emplace(std::move(key), std::move(text));
    }
    return {};
}

}  // namespace

namespace detail {

Result<std::shared_ptr<Node>> FrozenDir::lookup(std::string_view name) {
    for (const auto& entry : entries_)
        if (entry.name == name) return entry.node;
    return fail("no such snapshot field");
}

Made snapshot(const std::shared_ptr<Node>& node, bool frozen) {
    std::vector<const Node*> ancestors;
    return copy(node, frozen, ancestors);
}

// The entries are taken as given: unlike freeze, this copies no child nodes.
std::shared_ptr<FrozenDir> make_frozen_dir(std::vector<ChildEntry> entries) {
    return std::make_shared<FrozenDir>(std::move(entries));
}

}  // namespace detail

Made freeze(const std::shared_ptr<Node>& node) { return detail::snapshot(node, true); }

Made draft(const std::shared_ptr<Node>& node) {
    // Freezing a lone value gives a FrozenValue, which this test turns away; only a frozen
    // directory can be drafted.
    if (!std::dynamic_pointer_cast<detail::FrozenDir>(node))
        return fail("retain a published immutable result before drafting changes");
    return detail::snapshot(node, false);
}

infra::Result<std::map<std::string, std::string>> snapshot_values(
    const path& address, const std::function<infra::Result<void>(Node&)>& check) {
    // Held until the walk ends, so the resolved node and its pins outlive every read.
    auto found = INFRA_TRY(resolve(address));
    if (!std::dynamic_pointer_cast<detail::FrozenDir>(found.node))
        return fail("this directory is not a published immutable result");
    std::map<std::string, std::string> values;
    std::vector<const Node*> ancestors;
    INFRA_TRY(gather(*found.node, "", check, values, ancestors));
    return values;
}

}  // namespace infra
