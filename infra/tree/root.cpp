/*
 * Builds the node tree, publishes it as the live one, takes it down again, and answers address
 * lookups against it. Root's constructor assembles a Tree, runs the registered phases before and
 * after publication, and chains the earlier live tree behind the new one; the destructor unwinds
 * this. Lookups load live_tree and pass the work to its mount table, while those for a path with a
 * binding go through walk_bound, which starts at the bound directory. Phases need to be registered
 * before a Root is built for it to run them, and chain_mutex covers changes to the chain and the
 * session slot.
 */
#include "infra/tree/root.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value.hpp"

namespace infra {

// Null while no tree is published. Publishing stores release and lookups load acquire, so a reader
// that sees the pointer also sees the skeleton and the before_live work behind it.
std::atomic<Tree*> live_tree{nullptr};

namespace {

// Serialises building and tearing down, so the chain of previous trees stays whole.
std::mutex& chain_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The system session of this tree goes; the outer one (if any) takes its place.
void restore_sessions(Tree& tree) {
    auto& slot = tree_session_slot();
    std::unique_ptr<TreeSession> mine = std::move(slot);
    // The slot is refilled before the old session is destroyed, so code run by that destruction
    // already finds the outer session there.
    slot = std::move(tree.outer_session);
    mine.reset();
}

}  // namespace

Tree::Tree() = default;
Tree::~Tree() = default;

std::unique_ptr<TreeSession>& tree_session_slot() {
    static std::unique_ptr<TreeSession> slot;
    return slot;
}

// Zero stands for no tree. bind records this id and walk_bound compares it, which keeps a path
// bound under one tree from being walked in another.
std::uint64_t root_id() {
    Tree* tree = live_tree.load(std::memory_order_acquire);
    return tree == nullptr ? 0 : tree->dir.id();
}

namespace {

// A function-local static is built on first use, so a phase registered during static
// initialisation finds the list ready.
std::vector<TreePhase>& phases() {
    static std::vector<TreePhase> list;
    return list;
}

// The skeleton every tree has before the layers above add to it.
void construct_skeleton(Tree& tree) {
    FixedDir& root = tree.dir;
    FixedDir* mnt = make_fixed_dir(root, "mnt");
    Node* fixed[] = {mnt,
                     make_mem_dir(*mnt, "mem"),
                     make_fixed_dir(root, "tty"),
                     make_fixed_dir(root, "tasks"),
                     make_mem_dir(root, "scripts"),
                     make_mem_dir(root, "settings")};
    for (Node* dir : fixed) dir->set_kept(Kept::entry);
    // The root lives inside the tree record; the table refers to it without owning it.
    tree.mounts.mount("/", static_cast<Node*>(&root));
}

}  // namespace

void register_tree_phase(TreePhase phase) {
    auto& list = phases();
    // upper_bound puts a phase after those of equal rank, so equal ranks run in registration
    // order. Inserting can move the elements, so a phase must not register another while Root is
    // walking the list.
    auto at = std::upper_bound(list.begin(), list.end(), phase.rank,
                               [](TreeRank rank, const TreePhase& other) { return rank < other.rank; });
    list.insert(at, phase);
}

std::vector<TreeRank> tree_phase_ranks() {
    std::vector<TreeRank> ranks;
    for (const TreePhase& phase : phases()) ranks.push_back(phase.rank);
    return ranks;
}

Root::Root() {
    auto built = std::make_unique<Tree>();
    construct_skeleton(*built);
    // The tree is still private here. If a phase throws, `built` frees it and neither the live
    // pointer nor the session slot has changed.
    for (const TreePhase& phase : phases())
        if (phase.before_live) phase.before_live(*built);

    std::unique_lock chain(chain_mutex());
    Tree* record = built.get();
    tree = std::move(built);
    {
        StructureChange change;
        record->previous = live_tree.exchange(record, std::memory_order_acq_rel);
    }
    // Parks the previous tree's session in this record and leaves the slot empty for the new tree.
    record->outer_session = std::move(tree_session_slot());
    // The after_live phases run without the lock. The mutex is not recursive, so a phase that
    // built another Root, or the relock in the handler below, would otherwise deadlock.
    chain.unlock();
    try {
        for (const TreePhase& phase : phases())
            if (phase.after_live) phase.after_live(*record);
    } catch (...) {
        // A constructor that throws never gets its destructor run, so publication is undone here.
        // The live pointer moves back before the tree is freed; the other order would leave
        // lookups a dangling pointer.
        std::lock_guard relock(chain_mutex());
        {
            StructureChange change;
            live_tree.store(record->previous, std::memory_order_release);
        }
        restore_sessions(*record);
        tree.reset();
        throw;
    }
}

Root::~Root() {
    if (!tree) return;
    // Teardown runs in reverse, so a phase can still use what lower-ranked phases set up.
    for (auto phase = phases().rbegin(); phase != phases().rend(); ++phase)
        if (phase->teardown) phase->teardown(*tree);

    Tree* record = tree.get();
    std::unique_ptr<TreeSession> gone;
    bool was_live = false;
    {
        std::lock_guard chain(chain_mutex());
        was_live = live_tree.load(std::memory_order_acquire) == record;
        if (was_live) {
            gone = std::move(tree_session_slot());
            tree_session_slot() = std::move(record->outer_session);
        } else {
            // Destroyed out of order: unlink this tree from the chain, so no later
            // teardown makes the freed tree live again.
            for (Tree* later = live_tree.load(); later != nullptr; later = later->previous) {
                // With A, B and C built in that order, C is live and holds B's session as its
                // outer one. Destroying B takes that session out to be closed, gives C the session
                // of A that B was holding, and points C's previous at A.
                if (later->previous == record) {
                    gone = std::move(later->outer_session);
                    later->outer_session = std::move(record->outer_session);
                    later->previous = record->previous;
                    break;
                }
            }
        }
    }
    // Closing the session's owner withdraws what it published, while this tree is still live.
    gone.reset();
    // `previous` is read under the lock again because an older Root, destroyed while the lock was
    // released, may have relinked it.
    if (was_live) {
        std::lock_guard chain(chain_mutex());
        StructureChange change;
        live_tree.store(record->previous, std::memory_order_release);
    }
    tree.reset();
}

std::unique_ptr<Root> bootstrap_root() { return std::make_unique<Root>(); }

void destroy_root(std::unique_ptr<Root> root) { root.reset(); }

infra::Result<NodeRef> resolve(const path& address) {
    if (address.binding()) return resolve_bound(address);
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return fail(no_tree);
    return tree->mounts.resolve_normal(address.str());
}

// Separates a missing node from a failed lookup: an empty optional means the walk reported the
// address absent, while an error means it failed for some other reason, such as no live tree.
infra::Result<std::optional<NodeRef>> try_resolve(const path& address) {
    bool absent = false;
    infra::Result<NodeRef> found;
    if (address.binding()) {
        found = resolve_bound(address, nullptr, &absent);
    } else {
        Tree* tree = live_tree.load(std::memory_order_acquire);
        if (tree == nullptr) return fail(no_tree);
        found = tree->mounts.resolve_normal(address.str(), &absent);
    }
    if (found) return std::optional<NodeRef>(std::move(*found));
    if (absent) return std::optional<NodeRef>();
    return std::unexpected(std::move(found.error()));
}

namespace {

infra::Result<NodeRef> walk_bound(const path& address, std::string* canonical_text, bool* absent, Privilege* links) {
    if (absent != nullptr) *absent = false;
    const auto& binding = address.binding();
    if (!binding) return fail("this path has no directory binding");
    Tree* tree = live_tree.load(std::memory_order_acquire);
    // Without a live tree, only a binding made with id 0 passes this check; the reload further
    // down then decides whether there is a tree to walk.
    bool other_tree = tree != nullptr ? binding->tree != root_id() : binding->tree != 0;
    if (other_tree) return fail("the bound directory belongs to another tree");
    const std::string& base = binding->address;
    const std::string& text = address.str();
    // A bare prefix match is not enough. With base "/a/b", the text "/a/bc" starts with it but has
    // 'c' at index 4 and is refused, while "/a/b/c" has '/' there and passes. The root base
    // already ends in the slash, so it is let through separately.
    bool inside = text.size() >= base.size() && text.starts_with(base) &&
                  (text.size() == base.size() || base == "/" || text[base.size()] == '/');
    if (!inside) return fail("the path leaves its bound directory");

    // Ancestor owners are pinned before the directory is locked. From here on each failure return
    // releases the pins gathered so far.
    OwnerPinList pins;
    for (const auto& owner : binding->owners) {
        if (!owner || !pin_owner_once(owner, pins)) {
            release_pins(pins);
            return fail("the bound directory's ancestor owner is closing");
        }
    }
    auto directory = binding->directory.lock();
    if (!directory) {
        release_pins(pins);
        return fail("the bound directory is gone");
    }
    // Loaded again because the tree may have been taken down since the first check.
    tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) {
        release_pins(pins);
        return fail("the bound tree is gone");
    }
    auto found = tree->mounts.resolve_from(base, std::move(directory), text, canonical_text, absent, links);
    if (!found) {
        release_pins(pins);
        return std::unexpected(std::move(found.error()));
    }
    // The pins travel with the result, so the ancestors' owners stay pinned for as long as the
    // caller keeps them in the reference.
    for (auto& pin : pins) found->pins.push_back(std::move(pin));
    return found;
}

}  // namespace

infra::Result<NodeRef> resolve_bound(const path& address, std::string* canonical_text, bool* absent) {
    return walk_bound(address, canonical_text, absent, nullptr);
}

infra::Result<MadeNode> resolve_made(const path& address) {
    MadeNode found;
    if (address.binding()) {
        found.node = INFRA_TRY(walk_bound(address, nullptr, nullptr, &found.links));
    } else {
        Tree* tree = live_tree.load(std::memory_order_acquire);
        if (tree == nullptr) return fail(no_tree);
        found.node = INFRA_TRY(tree->mounts.resolve_made(address.str(), found.links));
    }
    // The weaker of the two levels counts: a node made at root (0) but reached with a links level
    // of user (20) is reported as made at user.
    found.made = fewest_rights(found.links, found.node->made_at());
    return found;
}

infra::Result<NodeRef> resolve_passive(std::string_view address) {
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return fail(no_tree);
    // The address arrives as raw text rather than a path, so its form is checked here. Testing for
    // empty first keeps the [0] access valid.
    if (address.empty() || address[0] != '/' || address.find('\0') != std::string_view::npos)
        return fail("passive resolution needs an absolute address without NUL");
    return tree->mounts.resolve_passive(address);
}

infra::Result<std::string> canonical(const path& address) {
    if (address.binding()) {
        std::string text;
        auto found = INFRA_TRY(resolve_bound(address, &text));
        found.reset();
        return text;
    }
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return fail(no_tree);
    return tree->mounts.canonical(address.str());
}

// Returns the canonical address bound to the held node's directory. The node is held weakly, so a
// bound path does not keep it alive. A path already bound to this node at this address comes back
// unchanged.
path bind(const path& address, const NodeRef& held) {
    if (address.str().empty() || address.str()[0] != '/' || !held.node)
        throw std::invalid_argument("bind a path to a held node");
    const auto& binding = address.binding();
    if (binding && binding->address == address.str() && binding->directory.lock() == held.node) return address;

    std::string text;
    if (binding) {
        auto found = resolve_bound(address, &text);
        if (!found || found->node != held.node) throw std::runtime_error("the address no longer names the held node");
    } else {
        text = must(canonical(address));

        // The name may have been removed or reused since the caller got its reference, so the
        // canonical text must still lead to the same node.
        auto found = resolve(path(text));
        if (!found || found->node != held.node) throw std::runtime_error("the address no longer names the held node");
    }
    auto made = std::make_shared<path::Binding>();
    made->directory = held.node;
    made->address = text;
    made->tree = root_id();
    const OwnerState* own = held.node->owner().get();
    for (const auto& pin : held.pins) {
        // The node's own owner is left out; the remaining pinned owners are stored for walk_bound
        // to pin again on each lookup.
        if (pin.owner == nullptr || pin.owner == own) continue;
        made->owners.push_back(pin.keep);
    }
    return path(text).with_binding(std::move(made));
}

// This overload takes a raw pointer that the table does not own, so the node must outlive its
// mount. With no live tree the call does nothing.
void mount(const path& address, Node* root) {
    if (address.binding()) throw std::invalid_argument("mount needs an unbound namespace address");
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return;
    tree->mounts.mount(address.str(), root);
}

void mount(const path& address, std::shared_ptr<Node> root) {
    if (address.binding()) throw std::invalid_argument("mount needs an unbound namespace address");
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return;
    tree->mounts.mount(address.str(), std::move(root));
}

// Unlike mount, a bound address is answered with false instead of an exception, the same answer as
// when no tree is live.
bool unmount(const path& address) {
    if (address.binding()) return false;
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return false;
    return tree->mounts.unmount(address.str());
}

std::vector<std::string> mount_names(const path& address) {
    if (address.binding()) return {};
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return {};
    return tree->mounts.names_under(address.str());
}

}  // namespace infra
