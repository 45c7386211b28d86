/*
 * Resolves addresses to nodes without following a final link, and creates values, directories and
 * links under them. The lookups split an address into its parent and last name, resolve the
 * parent, then ask the parent node for the name, so a link is seen as itself and not as its
 * target. Creation starts from the same split: it records the owner, lets the parent directory
 * attach or make the node, then checks the ownership again with the node that came back. Failures
 * travel up as error text through INFRA_TRY, while the status calls turn them into default values.
 */
#include "infra/tree/create.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "infra/tree/dir.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

std::unexpected<std::string> wrap(const path& address, std::string_view message) {
    return fail("{}: {}", address.str(), message);
}

// A mounted name is resolved by its whole address instead of being looked up in the parent node.
// Below a bound parent the answer is false, so mounts are not considered there.
bool is_mount_name(const path& parent, std::string_view name) {
    if (parent.binding()) return false;
    for (const auto& mounted : mount_names(parent))
        if (mounted == name) return true;
    return false;
}

}  // namespace

Result<EntryPair> resolve_entry_pair(const path& address) {
    // An address that is exactly its own binding's base has no parent to look in, so it is
    // resolved directly and the parent half of the pair stays empty.
    if (address.binding() && address.str() == binding_base(address).str()) {
        auto found = INFRA_TRY(resolve(address));
        return EntryPair{NodeRef(), std::move(found)};
    }
    auto split = split_parent(address);
    if (!split) return fail("the root is not a link");
    auto parent = INFRA_TRY(resolve(split->first));
    if (is_mount_name(split->first, split->second)) {
        auto found = INFRA_TRY(resolve(address));
        return EntryPair{std::move(parent), std::move(found)};
    }
    auto child = parent.node->lookup(split->second);
    // Absence arrives in two forms, an error with empty text or a success holding a null pointer,
    // and both become "no such node". An error with text is a real failure and is passed on
    // unchanged.
    if (!child) {
        if (child.error().empty()) return fail("no such node: {}", address.str());
        return fail(std::move(child.error()));
    }
    if (!*child) return fail("no such node: {}", address.str());
    NodeRef node(std::move(*child));
    if (!node) return fail("the child owner is closing");
    return EntryPair{std::move(parent), std::move(node)};
}

Result<NodeRef> resolve_entry(const path& address, bool follow) {
    if (follow || (address.is_root() && !address.binding())) return resolve(address);
    auto pair = INFRA_TRY(resolve_entry_pair(address));
    NodeRef result = std::move(pair.node);
    // The caller gets only the entry, so the parent's pins move into the result and last as long
    // as it does instead of ending with the pair.
    for (auto& pin : pair.parent.pins) result.pins.push_back(std::move(pin));
    pair.parent.pins.clear();
    return result;
}

// A failed lookup gives a default status and its error text is dropped; callers here test only the
// kind.
NodeStatus symlink_status(const path& address) {
    if (address.is_root() && !address.binding()) return status(address);
    NodeStatus result;
    auto pair = resolve_entry_pair(address);
    if (!pair) return result;
    result.kind = reported_kind(*pair->node.node);
    result.access = pair->node.node->access();
    return result;
}

bool is_link(const path& address) { return symlink_status(address).kind == NodeKind::link; }

void directory_entry::refresh() {
    std::shared_ptr<Node> node;
    if (address.is_root() && !address.binding()) {
        auto found = resolve(address);
        if (found) node = found->node;
    } else {
        auto pair = resolve_entry_pair(address);
        if (pair) node = pair->node.node;
    }
    if (!node) {
        kind = NodeKind::none;
        wire = false;
        size.reset();
        return;
    }
    kind = reported_kind(*node);
    wire = node->is_wire();
    // A wire node is not asked for its size; the field is left empty for it.
    size = wire ? std::nullopt : node->size();
}

namespace unchecked {

// A failed lookup yields a default Meta, so the caller cannot tell from the result why nothing was
// found.
Meta stat(const path& address, bool follow) {
    auto found = resolve_entry(address, follow);
    if (!found) return Meta{};
    return node_info(*found->node);
}

Result<void> set_meta(const path& address, Meta meta, bool follow) {
    auto found = INFRA_TRY(resolve_entry(address, follow));
    found.node->set_meta(std::move(meta));
    return {};
}

namespace {

// Picks which of the directory's two methods takes the node; the checks and the owner bookkeeping
// are the same for both.
enum class Hang { adopt, insert };

Result<void> hang(const path& address, std::shared_ptr<Node> node, Owner* owner, Hang how) {
    if (!node) return fail("nothing to adopt");
    auto split = split_parent(address);
    if (!split) return fail("nothing can be hung at the root");
    auto parent = INFRA_TRY(resolve(split->first));
    Node& dir = *parent.node;
    const std::string& name = split->second;
    // Recorded before the node is hung, so the record is in place by the time the directory can
    // hand the node out; the recheck afterwards uses what the directory returned.
    record_owned(dir, name, node, owner);
    auto hung = how == Hang::adopt ? dir.adopt(name, node) : dir.insert(name, node);
    if (!hung) return wrap(address, hung.error());
    recheck_owned(dir, name, owner, *hung);
    return {};
}

}  // namespace

Result<void> adopt(const path& address, std::shared_ptr<Node> node, Owner* owner) {
    return hang(address, std::move(node), owner, Hang::adopt);
}

Result<void> insert(const path& address, std::shared_ptr<Node> node, Owner* owner) {
    return hang(address, std::move(node), owner, Hang::insert);
}

// With an owner the given node is inserted, and kind and link_text are not used to make it.
// Without one the node may be null, and the directory makes the entry itself: a link if link_text
// is not empty, otherwise a node of the given kind.
Result<std::shared_ptr<Node>> create_at(const path& address, Owner* owner, std::shared_ptr<Node> node, NodeKind kind,
                                        std::string_view link_text) {
    auto split = split_parent(address);
    if (!split) return fail("the root already exists");
    auto parent = INFRA_TRY(resolve(split->first));
    if (status(address).kind != NodeKind::none) return wrap(address, "exists");
    // Catches a link whose target is missing: the first check finds nothing at the address, yet
    // the name is taken by the link itself.
    if (symlink_status(address).kind == NodeKind::link) return wrap(address, "exists");
    Node& dir = *parent.node;
    const std::string& name = split->second;
    record_owned(dir, name, node, owner);
    Result<std::shared_ptr<Node>> made;
    if (owner != nullptr)
        made = dir.insert(name, node);
    else if (!link_text.empty())
        made = dir.make_link(name, link_text);
    else
        made = dir.create(name, kind);
    if (!made) return wrap(address, made.error());
    recheck_owned(dir, name, owner, *made);
    return made;
}

Result<void> mkvalue(const path& address, std::string_view text, Owner* owner) {
    if (owner != nullptr) {
        INFRA_TRY(create_at(address, owner, std::make_shared<MemValue>(std::string(text)), NodeKind::value, {}));
        return {};
    }
    // Without an owner the parent makes the value directly, bypassing create_at and its checks, so
    // a name already in use is for the directory to judge.
    auto split = split_parent(address);
    if (!split) return fail("the root already exists");
    auto parent = INFRA_TRY(resolve(split->first));
    INFRA_TRY(parent.node->create_value(split->second, text));
    return {};
}

Result<void> mkdir(const path& address, Owner* owner) {
    std::shared_ptr<Node> node;
    if (owner != nullptr) node = std::make_shared<MemDir>();
    INFRA_TRY(create_at(address, owner, std::move(node), NodeKind::directory, {}));
    return {};
}

// Recurses towards the root until it meets an existing directory, then creates on the way back.
// With only /a present, /a/b/c calls itself for /a/b, which calls itself for /a and returns at
// once; then /a/b and /a/b/c are made.
Result<void> mkdirp(const path& address, Owner* owner, bool parents) {
    if (address.is_root() && !address.binding()) return {};
    if (address.binding() && status(binding_base(address)).kind != NodeKind::directory)
        return fail("the bound directory is gone");
    auto here = status(address);
    if (here.kind == NodeKind::directory) return {};
    if (here.kind != NodeKind::none) return wrap(address, "exists and is not a directory");
    if (symlink_status(address).kind == NodeKind::link) return wrap(address, "exists and is not a directory");
    path parent = address.parent();
    if (parent.is_root()) {
        if (address.binding()) return fail("cannot create above a bound directory");
        return ensure_root_dir(address.name(), false);
    }
    // Without parents the direct parent must already be a directory, which makes the recursive
    // call below return at once.
    if (!parents && status(parent).kind != NodeKind::directory) return wrap(parent, "no such directory");
    INFRA_TRY(mkdirp(parent, owner, parents));
    if (mkdir(address, owner)) return {};
    // A failed mkdir still counts as success if a directory is there by now, for instance one made
    // by another thread. Otherwise an in-memory directory is inserted, and its error is reported
    // only if the address is still no directory.
    if (is_dir(address)) return {};
    auto inserted = insert(address, std::make_shared<MemDir>(), owner);
    if (inserted || is_dir(address)) return {};
    return inserted;
}

Result<void> mkdir_bound(const path& address, Owner* owner) {
    path base = binding_base(address);
    const std::string& text = address.str();
    if (address.binding()) {
        // The slash test stops a mere prefix from matching: with base /a, /a/b is inside, but /ab
        // is refused because its third character is not a slash.
        bool inside = text == base.str() || base.str() == "/" ||
                      (text.starts_with(base.str()) && text.size() > base.str().size() &&
                       text[base.str().size()] == '/');
        if (!inside) return fail("the path leaves its bound directory");
    }
    auto segments = split_path(text);
    std::size_t skip = split_path(base.str()).size();
    if (address.binding() && status(base).kind != NodeKind::directory) return fail("the bound directory is gone");
    // Starts after the base's own segments, so with base /a and address /a/b/c the loop visits
    // /a/b and then /a/b/c. Directories made before a failing step remain.
    for (std::size_t i = skip; i < segments.size(); ++i) {
        base /= segments[i];
        auto here = status(base);
        if (here.kind == NodeKind::none) {
            INFRA_TRY(mkdir(base, owner));
        } else if (here.kind != NodeKind::directory) {
            return fail("{} is not a directory", base.str());
        }
    }
    return {};
}

Result<void> ensure_root_dir(std::string_view name, bool editable) {
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return fail(no_tree);
    if (name.empty() || name.find('/') != std::string_view::npos)
        return fail("{}: a root is one name, without a slash", name);
    if (!ensure_child_dir(tree->dir, name, editable)) return fail("/{}: could not be made", name);
    return {};
}

Result<void> symlink(const path& target, const path& link, Owner* owner) {
    if (live_tree.load(std::memory_order_acquire) == nullptr) return fail(no_tree);
    // The parent is made canonical first, so the stored text is relative to the link's real
    // directory even if its address runs through other links. Target b for a link in /a becomes
    // /a/b, then is expressed relative to /a. link_target starts from the same canonical parent.
    auto parent = INFRA_TRY(canonical(link.parent()));
    std::string absolute = resolve_path_text(parent, target.str());
    std::string text = relative_text(parent, absolute);
    std::shared_ptr<Node> node;
    if (owner != nullptr) node = std::make_shared<LinkNode>(text);
    INFRA_TRY(create_at(link, owner, std::move(node), NodeKind::link, text));
    return {};
}

}  // namespace unchecked

// Gives the text as stored, which may be relative; link_target turns it into an address.
Result<path> read_symlink(const path& address) {
    auto pair = INFRA_TRY(resolve_entry_pair(address));
    if (pair.node.node->kind() != NodeKind::link) return fail("{} is not a link", address.str());
    auto text = INFRA_TRY(pair.node.node->read());
    return path(text);
}

Result<path> link_target(const path& address) {
    auto stored = INFRA_TRY(read_symlink(address));
    if (live_tree.load(std::memory_order_acquire) == nullptr) return fail(no_tree);
    path parent = address.parent();
    auto base = INFRA_TRY(canonical(parent));
    // The address's binding is carried onto the base before resolving, so a link read through a
    // bound path is resolved under that same binding.
    return resolve_against(stored, path(base).with_binding(address.binding()));
}

}  // namespace infra
