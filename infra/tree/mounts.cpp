/*
 * Turns addresses into nodes by way of a mount table published as an immutable snapshot. The
 * resolve variants load one snapshot, set their options in a Walk and call walk, which starts at
 * the longest mounted prefix, looks up one segment after another, and calls itself again on the
 * text a link leads to. Mounting and unmounting copy the table under the writer mutex, publish the
 * copy, and then, with the mutex released, let announce compare the two snapshots and tell the
 * parent directory's watchers what appeared or went away.
 */
#include "infra/tree/mounts.hpp"
#include "infra/tree/printable.hpp"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/watch.hpp"

namespace infra {

namespace {

// Each link followed takes one, and a walk entered with none left fails: the first walk has 16,
// the one after 15 links has 1 and still runs, and a 16th link ends in an error. Links that lead
// round in a circle therefore stop instead of recursing without end.
constexpr int link_budget = 16;
constexpr std::string_view owner_closing = "the node owner is closing — resolve a live instance";
constexpr std::string_view wire_refusal = "passive resolution cannot enter a wire provider";

// The address lies at or below the prefix, on a segment boundary.
bool within(std::string_view address, std::string_view prefix) {
    if (address == prefix) return true;
    // With the prefix "/a/b", "/a/b/c" has a slash at index 4 and lies within, while "/a/bc" has a
    // c there and does not. The prefix "/" already ends in its slash, so the next character is not
    // looked at.
    if (address.size() <= prefix.size() || !address.starts_with(prefix)) return false;
    return prefix == "/" || address[prefix.size()] == '/';
}

}  // namespace

struct Mounts::Walk {
    // Borrowed from the snapshot the caller loaded, which must be held until the walk returns;
    // null once the table is closing.
    const MountMap* map = nullptr;
    std::string* canonical = nullptr;
    std::string_view start_prefix;
    const std::shared_ptr<Node>* held = nullptr;
    bool* absent = nullptr;
    bool* tracked = nullptr;     // cleared by a step the structure generation does not cover
    Privilege* links = nullptr;  // lowered to the maker of every link followed
    bool passive = false;
    bool normal = false;  // the address is a path's text, already in normal form
};

Mounts::Mounts() : table_(std::make_shared<const MountMap>()) {}

Mounts::~Mounts() {
    std::shared_ptr<const MountMap> old;
    {
        std::lock_guard lock(writer_mutex_);
        closing_ = true;
        StructureChange change;
        old = table_.exchange(nullptr);
    }
    // The mounted nodes' references go here, outside the writer mutex.
}

// Works on a single snapshot, links included, so a mount published meanwhile is not seen. On
// success the result carries the pins of the owners met on the way, both before and after a link.
infra::Result<NodeRef> Mounts::walk(const Walk& how, std::string_view address, int budget) {
    if (how.map == nullptr) return fail("the mount table is closing");
    if (budget <= 0) return fail("too many links to follow at {}", in_quotes(address));
    // A path's text is normal already; one under /tty may name the thread's own session,
    // which only normalising settles.
    std::string normalised;
    std::string_view a = address;
    if (!how.normal || a.starts_with("/tty")) {
        normalised = normalize_path_text(address);
        a = normalised;
    }

    std::shared_ptr<Node> current;
    std::string_view prefix;
    // The held node wins over the table, even over a longer prefix mounted below it. The same
    // options go into the walk after a link, so a link that leads back within start_prefix starts
    // at the held node again.
    if (how.held != nullptr && within(a, how.start_prefix)) {
        current = *how.held;
        prefix = how.start_prefix;
    } else {
        // The longest mounted prefix: try the address itself, then each shorter
        // segment boundary, so the cost follows the depth, not the table size.
        if (!a.empty() && a[0] == '/') {
            // "/a/b/c" is tried as "/a/b/c", "/a/b", "/a" and last "/". A cut at 0 has to leave
            // the slash, since an empty candidate would never match the test that ends the loop.
            std::string_view candidate = a;
            for (;;) {
                auto it = how.map->find(candidate);
                if (it != how.map->end()) {
                    current = it->second;
                    prefix = it->first;
                    break;
                }
                if (candidate == "/") break;
                auto cut = candidate.rfind('/');
                candidate = cut == 0 ? std::string_view("/") : candidate.substr(0, cut);
            }
        }
        if (!current) return fail("nothing is mounted for {}", in_quotes(a));
    }

    OwnerPinList pins;
    // Past here a failure lets go of what the walk pinned: it goes through unpinned_fail,
    // never INFRA_TRY.
    auto unpinned_fail = [&pins](std::string text) -> infra::Result<NodeRef> {
        release_pins(pins);
        return std::unexpected(std::move(text));
    };
    if (!pin_owner_once(current->owner(), pins)) return unpinned_fail(std::string(owner_closing));
    if (how.passive && current->is_wire()) return unpinned_fail(std::string(wire_refusal));

    // The address is normal and starts with the prefix, so the node reached so far is
    // always named by a leading part of it, and each segment follows one slash.
    std::size_t reached = prefix.size();
    std::string_view here = a.substr(0, reached);
    while (reached < a.size()) {
        // For "/a/b/c" mounted at "/a", reached is 2, a slash stands there, and the segment "b"
        // runs from 3 to 4. After the prefix "/", reached is 1 and the segment starts right there.
        // For the last segment find gives npos, which min turns into the length.
        const std::size_t start = a[reached] == '/' ? reached + 1 : reached;
        const std::size_t end = std::min(a.find('/', start), a.size());
        const std::string_view segment = a.substr(start, end - start);
        if (how.tracked != nullptr) note_tracked_lookup(nullptr);
        auto found = current->lookup(segment);
        if (how.tracked != nullptr && !lookup_was_tracked(current.get())) *how.tracked = false;
        if (!found) {
            // An empty error text means the name does not exist, as in Node::lookup's base
            // version. Other text is a failure, and absent is left alone so that the caller does
            // not take it for a missing node.
            if (!found.error().empty())
                return unpinned_fail(
                    fmt::format("cannot reach {} in {}: {}", in_quotes(segment), in_quotes(here), found.error()));
            if (how.absent != nullptr) *how.absent = true;
            return unpinned_fail(fmt::format("no such node: {} has no {}", in_quotes(here), in_quotes(segment)));
        }
        std::shared_ptr<Node> next = std::move(*found);
        // A lookup that succeeds with nothing names no node at all.
        if (!next) {
            if (how.absent != nullptr) *how.absent = true;
            return unpinned_fail(fmt::format("no such node: {} has no {}", in_quotes(here), in_quotes(segment)));
        }
        // Pinned before the node is asked anything, so no lookup or link read runs on a node whose
        // owner refused the pin.
        if (!pin_owner_once(next->owner(), pins)) return unpinned_fail(std::string(owner_closing));
        if (how.passive && next->is_wire()) return unpinned_fail(std::string(wire_refusal));
        // A link's text is resolved against the folder the link lies in, so that is kept before
        // here moves on to the link itself.
        const std::string_view directory = here;
        here = a.substr(0, end);
        reached = end;
        current = std::move(next);

        if (current->kind() == NodeKind::link) {
            // Only a plain link advances the generation when it is repointed.
            const Node& link = *current;
            if (how.tracked != nullptr && typeid(link) != typeid(LinkNode)) *how.tracked = false;
            // Whoever made the link chose what the rest of the walk reaches.
            if (how.links != nullptr) *how.links = fewest_rights(*how.links, link.made_at());
            auto target = current->read();
            if (!target) return unpinned_fail(std::move(target.error()));
            std::string followed = resolve_path_text(directory, *target);
            // The segments past the link, each after one slash.
            const std::string_view rest = a.substr(end);
            // For "/a/l/x" with the link at "/a/l", rest is "/x". A target of "/" loses its slash
            // first, giving "/x" and not "//x".
            if (!rest.empty()) {
                if (!followed.empty() && followed.back() == '/') followed.pop_back();
                followed += rest;
            }
            auto inner = walk(how, followed, budget - 1);
            if (!inner) return unpinned_fail(std::move(inner.error()));
            // The owners met before the link stay pinned together with the target's. The inner
            // list is emptied so that inner has nothing to release when it goes out of scope.
            for (auto& pin : inner->pins) pins.push_back(std::move(pin));
            inner->pins.clear();
            return NodeRef(std::move(inner->node), std::move(pins));
        }
    }
    // Set just by the walk that ends at the node, so after a link it holds the target's address,
    // and on failure it is left as it was.
    if (how.canonical != nullptr) *how.canonical = std::string(here);
    return NodeRef(std::move(current), std::move(pins));
}

infra::Result<NodeRef> Mounts::resolve(std::string_view address, bool* absent) const {
    if (absent != nullptr) *absent = false;
    auto map = table_.load();
    Walk how;
    how.map = map.get();
    how.absent = absent;
    return walk(how, address, link_budget);
}

infra::Result<NodeRef> Mounts::resolve_made(std::string_view address, Privilege& links) const {
    links = Privilege::root;
    auto map = table_.load();
    Walk how;
    how.map = map.get();
    how.links = &links;
    return walk(how, address, link_budget);
}

infra::Result<NodeRef> Mounts::resolve_normal(std::string_view address, bool* absent) const {
    if (absent != nullptr) *absent = false;
    auto map = table_.load();
    Walk how;
    how.map = map.get();
    how.absent = absent;
    how.normal = true;
    return walk(how, address, link_budget);
}

infra::Result<NodeRef> Mounts::resolve_tracked(std::string_view address, bool& tracked, Privilege* links) const {
    tracked = true;
    if (links != nullptr) *links = Privilege::root;
    auto map = table_.load();
    Walk how;
    how.map = map.get();
    how.tracked = &tracked;
    how.links = links;
    return walk(how, address, link_budget);
}

infra::Result<NodeRef> Mounts::resolve_passive(std::string_view address) const {
    auto map = table_.load();
    Walk how;
    how.map = map.get();
    how.passive = true;
    return walk(how, address, link_budget);
}

infra::Result<NodeRef> Mounts::resolve_from(std::string_view prefix, std::shared_ptr<Node> held,
                                            std::string_view address, std::string* canonical, bool* absent,
                                            Privilege* links) const {
    if (absent != nullptr) *absent = false;
    if (links != nullptr) *links = Privilege::root;
    if (!held || prefix.empty() || prefix[0] != '/')
        return fail("resolve_from needs an absolute prefix and a held node");
    auto map = table_.load();
    // start_prefix is only a view, so this text has to outlive the walk.
    std::string start = normalize_path_text(prefix);
    Walk how;
    how.map = map.get();
    how.canonical = canonical;
    how.start_prefix = start;
    how.held = &held;
    how.absent = absent;
    how.links = links;
    return walk(how, address, link_budget);
}

infra::Result<std::string> Mounts::canonical(std::string_view address) const {
    auto map = table_.load();
    std::string text;
    Walk how;
    how.map = map.get();
    how.canonical = &text;
    auto found = INFRA_TRY(walk(how, address, link_budget));
    found.reset();
    return text;
}

void Mounts::mount(std::string prefix, std::shared_ptr<Node> root) {
    if (!root || prefix.empty() || prefix[0] != '/')
        throw std::invalid_argument("mount needs an absolute prefix and a non-null root");
    std::string key = normalize_path_text(prefix);
    std::shared_ptr<const MountMap> before;
    std::shared_ptr<const MountMap> after;
    {
        std::lock_guard lock(writer_mutex_);
        if (closing_) return;
        before = table_.load();
        // Readers may be walking the published map, so a copy is changed and swapped in. A root
        // already mounted at the key is replaced.
        auto copy = std::make_shared<MountMap>(before ? *before : MountMap{});
        (*copy)[key] = std::move(root);
        after = copy;
        StructureChange change;
        table_.store(after);
    }
    // Called without the writer mutex, so a watcher's callback may mount or unmount in its turn
    // without blocking on it.
    announce(key, before, after);
}

void Mounts::mount(std::string prefix, Node* root) {
    mount(std::move(prefix), std::shared_ptr<Node>(root, [](Node*) {}));
}

bool Mounts::unmount(std::string_view prefix) {
    std::string key = normalize_path_text(prefix);
    std::shared_ptr<const MountMap> before;
    std::shared_ptr<const MountMap> after;
    {
        std::lock_guard lock(writer_mutex_);
        if (closing_) return false;
        before = table_.load();
        if (!before) return false;
        auto copy = std::make_shared<MountMap>(*before);
        if (copy->erase(key) == 0) return false;
        after = copy;
        StructureChange change;
        table_.store(after);
    }
    announce(key, before, after);
    return true;
}

std::vector<std::string> Mounts::names_under(std::string_view directory) const {
    std::vector<std::string> names;
    auto map = table_.load();
    if (!map) return names;
    std::string d = normalize_path_text(directory);
    // Gives the names mounted directly below: for "/a", the key "/a/b" gives "b", "/a/b/c" still
    // has a slash in its rest and is left out, and so is "/ab", whose rest is "b" without a
    // leading slash.
    for (const auto& entry : *map) {
        std::string_view key = entry.first;
        if (key.size() <= d.size() || !key.starts_with(d)) continue;
        std::string_view rest = key.substr(d.size());
        if (d != "/") {
            if (rest[0] != '/') continue;
            rest.remove_prefix(1);
        }
        if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
        names.emplace_back(rest);
    }
    return names;
}

void Mounts::announce(const std::string& prefix, const std::shared_ptr<const MountMap>& before,
                      const std::shared_ptr<const MountMap>& after) const {
    if (prefix == "/") return;
    auto split = prefix.rfind('/');
    std::string parent = split == 0 ? std::string("/") : prefix.substr(0, split);
    std::string name = prefix.substr(split + 1);

    // Finds what the parent shows under the name in one snapshot: the mounted node if there is
    // one, else the parent's own child. Mounting over an existing child thus raises deleted for
    // the child and created for the mounted node, and unmounting raises the same pair the other
    // way round.
    auto locate = [&](const std::shared_ptr<const MountMap>& map, std::shared_ptr<Node>& dir,
                      std::shared_ptr<Node>& node) {
        Walk how;
        how.map = map.get();
        auto found = walk(how, parent, link_budget);
        if (found) dir = found->node;  // the pins end with `found`
        if (map) {
            auto it = map->find(prefix);
            if (it != map->end()) {
                node = it->second;
                return;
            }
        }
        if (dir) {
            auto child = dir->lookup(name);
            if (child) node = std::move(*child);
        }
    };
    std::shared_ptr<Node> dir_old, node_old, dir_new, node_new;
    locate(before, dir_old, node_old);
    locate(after, dir_new, node_new);
    if (dir_old == dir_new && node_old == node_new) return;

    auto raise = [&name](const std::shared_ptr<Node>& dir, const std::shared_ptr<Node>& child, std::int32_t kind) {
        // Keep the directory alive for the delivery even when only the table held it.
        auto keep = dir->weak_from_this().lock();
        Event event{};
        event.kind = kind;
        event.name = name;
        event.child_id = child->id();
        dir->notify(event);
    };
    // A parent that does not resolve in a snapshot, or shows nothing under the name, gets no event
    // for it.
    if (dir_old && node_old) raise(dir_old, node_old, event_kind::deleted);
    if (dir_new && node_new) raise(dir_new, node_new, event_kind::created);
}

}  // namespace infra
