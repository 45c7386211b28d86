/*
 * Keeps directory children in two ways. In-memory directories hold theirs in maps guarded by one
 * process-wide lock: a change and its advance_structure call happen under the exclusive lock, and
 * watchers are told once it is released. The refusing directory classes share that map and turn
 * away only the calls that make or remove children by name. Store-backed directories load a child
 * when it is first looked up, without holding their cache mutex, and a generation number read
 * before the load decides whether the result may be cached. A lookup that simply finds nothing
 * fails with an empty message, which listings rely on.
 */
#include "infra/tree/dir.hpp"

#include <algorithm>
#include <utility>

#include "infra/tree/owner.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

constexpr const char* fixed_refusal = "this is part of the namespace's own structure";

// Runs after directory_lock() is released in every caller here: the lock is not recursive, so a
// handler that looked into an in-memory directory while it was held would deadlock.
void raise(Node& dir, std::int32_t kind, std::string_view name, std::uint64_t child) {
    if (!dir.watched(kind)) return;
    Event e;
    e.kind = kind;
    e.name = name;
    e.child_id = child;
    dir.notify(e);
}

// A child taking its directory's owner, unless it already has one.
void inherit_owner(const Node& dir, Node& child) {
    if (auto owner = dir.owner()) child.take_owner_if_none(owner);
}

// Forgets the child in its owner's table; the owner reference itself stays.
void drop_slot(Node& child) {
    const std::int64_t slot = child.owner_slot();
    // -1 means the node has no place in an owner's table, so a second call does nothing.
    if (slot == -1) return;
    if (auto owner = child.owner()) owner->forget(slot);
    child.set_owner_slot(-1);
}

}  // namespace

Result<void> check_node_name(std::string_view name) {
    if (name.empty()) return fail("a node needs a name");
    // The explicit length 2 keeps the NUL in the search set; without it the literal would end at
    // its first byte and the set would be empty, matching nothing. "a/b" is found at index 1 and
    // refused.
    if (name.find_first_of(std::string_view("\0/", 2)) != std::string_view::npos)
        return fail("a node name cannot hold a NUL byte or \"/\"");
    if (has_control(name)) return fail(control_name_refusal);
    return {};
}

// A function-local static is built on first use, even from another file's static initializer. With
// one lock for all maps, an operation can inspect a child directory while changing its parent
// without any lock ordering.
std::shared_mutex& directory_lock() {
    static std::shared_mutex lock;
    return lock;
}

// --- internal map work -------------------------------------------------------------------

std::shared_ptr<Node> MemDir::find_child(std::string_view name) const {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

bool MemDir::erase_child(std::string_view name, std::shared_ptr<Node>& removed) {
    auto it = children_.find(name);
    if (it == children_.end()) return false;
    removed = std::move(it->second);
    children_.erase(it);
    advance_structure();
    drop_slot(*removed);
    return true;
}

void MemDir::put_child(std::string_view name, std::shared_ptr<Node> node) {
    std::shared_ptr<Node> removed;
    // Read now because the node is moved into the map below, while the event needs its id
    // afterwards.
    const std::uint64_t id = node->id();
    node->mark_made();
    {
        std::unique_lock lock(directory_lock());
        // Does nothing when the name is free; removed then stays null and no deleted event is
        // raised. Otherwise removed keeps the old node alive until after the lock.
        erase_child(name, removed);
        inherit_owner(*this, *node);
        children_.emplace(std::string(name), std::move(node));
        advance_structure();
    }
    if (removed) raise(*this, event_kind::deleted, name, removed->id());
    raise(*this, event_kind::created, name, id);
}

std::size_t MemDir::child_count() const {
    std::shared_lock lock(directory_lock());
    return children_.size();
}

// --- directory operations ----------------------------------------------------------------

Result<std::shared_ptr<Node>> MemDir::lookup(std::string_view name) {
    note_tracked_lookup(this);
    std::shared_lock lock(directory_lock());
    auto it = children_.find(name);
    // The empty message means "absent" as opposed to a real failure; callers such as remove supply
    // their own wording.
    if (it == children_.end()) return fail(std::string());
    return it->second;
}

Result<std::vector<ChildEntry>> MemDir::list() {
    std::vector<ChildEntry> out;
    std::shared_lock lock(directory_lock());
    out.reserve(children_.size());
    for (const auto& [name, node] : children_) out.push_back(ChildEntry{name, node});
    return out;
}

// Goes through the virtual insert, so a derived directory that overrides it also gets to treat
// nodes made here. A name already in use is refused by insert, not replaced.
Result<std::shared_ptr<Node>> MemDir::create(std::string_view name, NodeKind kind) {
    switch (kind) {
    case NodeKind::directory: return insert(name, std::make_shared<MemDir>());
    case NodeKind::value: return insert(name, std::make_shared<MemValue>());
    case NodeKind::stream: return fail("a stream is made by its producer, not by name");
    case NodeKind::link: return fail("a link is made by naming its target, not by kind");
    case NodeKind::region: return fail("a region is made by `mkregion`, which is where its size comes from");
    case NodeKind::none: break;
    }
    return fail("unknown kind");
}

Result<std::shared_ptr<Node>> MemDir::create_value(std::string_view name, std::string_view text) {
    return insert(name, std::make_shared<MemValue>(std::string(text)));
}

Result<std::shared_ptr<Node>> MemDir::make_link(std::string_view name, std::string_view target) {
    return insert(name, std::make_shared<LinkNode>(std::string(target)));
}

Result<void> MemDir::remove(std::string_view name) {
    // An absent name becomes a null reference, which remove_if_same reports. If the child is
    // swapped between the two calls, the identity check there refuses instead of removing the
    // newcomer.
    auto found = lookup(name);
    return remove_if_same(name, found ? *found : nullptr, false);
}

Result<void> MemDir::remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected, bool whole_subtree) {
    if (!expected) return fail("there is no such node");
    // An in-memory directory is tested for emptiness later, under the lock that guards its map
    // too. Any other directory has to be listed first, before the lock is taken.
    auto* mem = dynamic_cast<MemDir*>(expected.get());
    if (!mem && !whole_subtree && expected->kind() == NodeKind::directory) {
        // A directory of another family lists itself; never under our lock.
        auto entries = INFRA_TRY(expected->list());
        if (!entries.empty()) return fail("it is not empty — use -r to remove the whole subtree");
    }
    std::shared_ptr<Node> removed;
    {
        std::unique_lock lock(directory_lock());
        auto current = find_child(name);
        if (!current || current != expected) return fail("the node changed — try removing it again");
        // Holding the exclusive lock means no child can be hung in the directory between this test
        // and the erase.
        if (mem && !whole_subtree && !mem->children_.empty())
            return fail("it is not empty — use -r to remove the whole subtree");
        erase_child(name, removed);
    }
    raise(*this, event_kind::deleted, name, removed->id());
    return {};
}

Result<std::shared_ptr<Node>> MemDir::adopt(std::string_view name, std::shared_ptr<Node> node) {
    if (!node) return fail("nothing to adopt");
    INFRA_TRY(check_node_name(name));
    put_child(name, node);
    return node;
}

Result<std::shared_ptr<Node>> MemDir::insert(std::string_view name, std::shared_ptr<Node> node) {
    if (!node) return fail("nothing to insert");
    INFRA_TRY(check_node_name(name));
    node->mark_made();
    {
        std::unique_lock lock(directory_lock());
        // Tested under the same exclusive lock as the emplace, so of two concurrent inserts of one
        // name exactly one succeeds.
        if (children_.contains(name)) return fail("already exists — adopt_over replaces on purpose");
        inherit_owner(*this, *node);
        children_.emplace(std::string(name), node);
        advance_structure();
    }
    raise(*this, event_kind::created, name, node->id());
    return node;
}

Result<std::shared_ptr<Node>> MemDir::replace(std::string_view name, std::uint64_t expected_id,
                                              std::shared_ptr<Node> node) {
    if (!node) return fail("nothing to replace with");
    node->mark_made();
    std::shared_ptr<Node> old;
    {
        std::unique_lock lock(directory_lock());
        auto it = children_.find(name);
        // The id ties the replacement to the node the caller resolved: if another was hung under
        // the name since, nothing changes.
        if (it == children_.end() || it->second->id() != expected_id)
            return fail("the node changed — resolve it again before replacing");
        // Replacing a node with itself stops here; going on would drop its owner slot and announce
        // it as deleted while it still hangs.
        if (it->second == node) return node;
        inherit_owner(*this, *node);
        old = std::exchange(it->second, node);
        advance_structure();
        drop_slot(*old);
    }
    raise(*this, event_kind::deleted, name, old->id());
    raise(*this, event_kind::created, name, node->id());
    return node;
}

bool MemDir::retract(std::string_view name) { return retract(name, nullptr); }

// A null expected accepts whatever node holds the name; otherwise only that very node is taken
// out.
bool MemDir::retract(std::string_view name, const std::shared_ptr<Node>& expected) {
    std::shared_ptr<Node> removed;
    {
        std::unique_lock lock(directory_lock());
        auto current = find_child(name);
        if (!current || (expected && current != expected)) return false;
        erase_child(name, removed);
    }
    raise(*this, event_kind::deleted, name, removed->id());
    return true;
}

// Unlike remove, this does not ask whether a directory is empty.
Result<void> MemDir::remove_entry(std::string_view name) {
    if (!retract(name)) return fail("there is no such node");
    return {};
}

// --- fixed and managed directories -------------------------------------------------------

Result<std::shared_ptr<Node>> FixedDir::create(std::string_view, NodeKind) { return fail(fixed_refusal); }
Result<std::shared_ptr<Node>> FixedDir::create_value(std::string_view, std::string_view) { return fail(fixed_refusal); }
Result<std::shared_ptr<Node>> FixedDir::make_link(std::string_view, std::string_view) { return fail(fixed_refusal); }
// Only these calls refuse. The inherited adopt, insert, replace, retract and put_child still work,
// and code uses them to maintain the structure.
Result<void> FixedDir::remove(std::string_view) { return fail(fixed_refusal); }
Result<void> FixedDir::remove_if_same(std::string_view, const std::shared_ptr<Node>&, bool) {
    return fail(fixed_refusal);
}
Result<void> FixedDir::remove_entry(std::string_view) { return fail(fixed_refusal); }

Result<std::shared_ptr<Node>> ManagedDir::create(std::string_view, NodeKind) { return fail(refusal_); }
Result<std::shared_ptr<Node>> ManagedDir::create_value(std::string_view, std::string_view) { return fail(refusal_); }
Result<std::shared_ptr<Node>> ManagedDir::make_link(std::string_view, std::string_view) { return fail(refusal_); }
Result<void> ManagedDir::remove(std::string_view) { return fail(refusal_); }
Result<void> ManagedDir::remove_if_same(std::string_view, const std::shared_ptr<Node>&, bool) { return fail(refusal_); }
Result<void> ManagedDir::remove_entry(std::string_view) { return fail(refusal_); }

// --- makers ------------------------------------------------------------------------------

MemDir* make_mem_dir(MemDir& parent, std::string name) {
    // The raw pointer is taken before the move and stays valid only while something holds the
    // node, normally the parent's map. put_child does not check the name and replaces a child
    // already there.
    auto node = std::make_shared<MemDir>();
    MemDir* raw = node.get();
    parent.put_child(name, std::move(node));
    return raw;
}

FixedDir* make_fixed_dir(MemDir& parent, std::string name) {
    auto node = std::make_shared<FixedDir>();
    FixedDir* raw = node.get();
    parent.put_child(name, std::move(node));
    return raw;
}

MemValue* make_mem_value(MemDir& parent, std::string name, std::string text) {
    auto node = std::make_shared<MemValue>(std::move(text));
    MemValue* raw = node.get();
    parent.put_child(name, std::move(node));
    return raw;
}

// --- backed directories ------------------------------------------------------------------

bool CachingDir::still_valid(std::string_view) { return true; }

std::shared_ptr<Node> CachingDir::cached(std::string_view name) const {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(name);
    return it == cache_.end() ? nullptr : it->second;
}

std::uint64_t CachingDir::generation() const {
    std::lock_guard lock(cache_mutex_);
    return generation_;
}

std::shared_ptr<Node> CachingDir::remember(std::string_view name, std::shared_ptr<Node> node,
                                           std::optional<std::uint64_t> generation) {
    if (!node) return nullptr;
    // Set before the node enters the cache, so other threads never find it there without its
    // owner. The -1 gives it no slot in the owner's table.
    if (auto owner = this->owner()) node->set_owner(owner, -1);
    std::lock_guard lock(cache_mutex_);
    // A load begun at generation 4 is refused if a forget has since moved the number to 5, as it
    // may carry outdated content. Passing no generation skips this test.
    if (generation && *generation != generation_) return nullptr;
    // When two threads load the same name, the first node stored wins and both get it.
    auto [it, inserted] = cache_.try_emplace(std::string(name), std::move(node));
    return it->second;
}

void CachingDir::forget(std::string_view name) {
    // Declared before the lock so that it is destroyed after it: a node's destructor never runs
    // under the cache mutex from here.
    std::shared_ptr<Node> dropped;
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end()) {
        dropped = std::move(it->second);
        cache_.erase(it);
    }
    // Advances even if nothing was cached, so a load already in flight cannot store its result.
    // The number covers the whole directory, so loads of other names are repeated as well.
    ++generation_;
}

bool CachingDir::forget_if_same(std::string_view name, const std::shared_ptr<Node>& node) {
    std::shared_ptr<Node> dropped;
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it == cache_.end() || it->second != node) return false;
    dropped = std::move(it->second);
    cache_.erase(it);
    ++generation_;
    return true;
}

void CachingDir::forget_all() {
    std::map<std::string, std::shared_ptr<Node>, std::less<>> old;
    std::lock_guard lock(cache_mutex_);
    old.swap(cache_);
    ++generation_;
}

Result<std::shared_ptr<Node>> CachingDir::lookup(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return fail("a name cannot contain a NUL byte — rename it");
    // Repeats until a node is both current and cached. A null from remember means a forget ran
    // during the load, so the store is asked again.
    for (;;) {
        if (auto c = cached(name)) {
            if (!still_valid(name)) {
                forget_if_same(name, c);
                continue;
            }
            // The validity check ran without the mutex, so the entry may have been forgotten or
            // replaced meanwhile; only one still in place is returned.
            if (cached(name) == c) return c;
            continue;
        }
        const std::uint64_t g = generation();
        auto loaded = INFRA_TRY(load(name));
        if (!loaded) return fail(std::string());
        if (auto r = remember(name, std::move(loaded), g)) return r;
    }
}

Result<std::vector<ChildEntry>> CachingDir::list() {
    auto names = INFRA_TRY(load_list());
    // Sorting brings repeats together for unique: "b", "a", "b" becomes "a", "b".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<ChildEntry> out;
    out.reserve(names.size());
    for (auto& name : names) {
        if (name.find('\0') != std::string::npos) continue;  // no address can name it
        auto found = lookup(name);
        if (!found) {
            if (found.error().empty()) continue;  // vanished between the listing and its lookup
            // Any other failure ends the whole listing, with the child's name in front of the
            // message.
            return fail(name + ": " + found.error());
        }
        out.push_back(ChildEntry{std::move(name), std::move(*found)});
    }
    return out;
}

std::shared_ptr<MemDir> ensure_child_dir(MemDir& parent, std::string_view name, bool plain) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return nullptr;
    if (auto existing = parent.child(name)) return std::dynamic_pointer_cast<MemDir>(existing);
    std::shared_ptr<MemDir> made = plain ? std::make_shared<MemDir>() : std::make_shared<FixedDir>();
    // The qualified call skips any override of insert in the parent's class. It fails if another
    // thread hung the name first, and the line after it then looks for that child.
    if (parent.MemDir::insert(name, made)) return made;
    return std::dynamic_pointer_cast<MemDir>(parent.child(name));
}

}  // namespace infra
