#pragma once
// The structure generation: a process-wide count that advances whenever what an address
// resolves to may have changed, so that what a resolution found can be kept and reused
// while the count stands still.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Node;
class OwnerState;
struct Tree;

namespace structure_detail {
extern std::atomic<std::uint64_t> generation;
extern std::atomic<std::uint64_t> changing;
}  // namespace structure_detail

// The generation now, or 0 while a change that readers see without a lock is under way.
// Read it before resolving; nothing found under 0 is kept, and nothing kept is reused then.
inline std::uint64_t structure_generation() noexcept {
    if (structure_detail::changing.load() != 0) return 0;
    return structure_detail::generation.load();
}
// For a change that readers see only through a lock (a directory's children, a link's
// target): called inside that lock, after the change, so whoever sees the change also
// sees the new generation.
void advance_structure() noexcept;

// Brackets a change that readers see without a lock (the mount table, a node's owner,
// the live tree): walks that overlap it are not kept, and kept ones are not reused.
class StructureChange {
public:
    StructureChange() noexcept { structure_detail::changing.fetch_add(1); }
    ~StructureChange() {
        structure_detail::generation.fetch_add(1);
        structure_detail::changing.fetch_sub(1);
    }
    StructureChange(const StructureChange&) = delete;
    StructureChange& operator=(const StructureChange&) = delete;
};

// In-memory directories say which lookups they answered, so a walk knows the
// generation covers that step.
void note_tracked_lookup(const Node* directory) noexcept;
// Whether the thread's last lookup was that directory's tracked one; clears the note.
bool lookup_was_tracked(const Node* directory) noexcept;

// Resolves the address as `resolve(path(address))` does. `tracked` tells whether the
// generation covers every step of the walk (in-memory directories, plain links and the
// mount table only), failed walks included; `links`, when given, as resolve_made gives it.
infra::Result<NodeRef> resolve_tracked(std::string_view address, bool& tracked, Privilege* links = nullptr);

// What one tracked resolution found, reused while the generation and the live tree stay.
class KeptNode {
public:
    enum class Recall : std::uint8_t { stale, absent, found };

    // `generation` is the value read before the resolution that found the node; nothing is
    // kept when it was 0 or has moved since, as the walk may have met a change half done.
    void keep(const NodeRef& found, std::uint64_t generation);
    // The walk that failed was tracked: the address names nothing until the generation moves.
    void keep_absent(std::uint64_t generation);
    void forget() noexcept;

    // On `found`, `out` holds the node pinned on the owners the walk met, as a fresh
    // walk leaves it; stale when something moved or an owner has withdrawn since.
    Recall recall(NodeRef& out) const;
    // The same without pins, for a caller that only reads the node and keeps nothing.
    Recall recall_unpinned(std::shared_ptr<Node>& out) const;

private:
    enum class State : std::uint8_t { empty, absent, found };
    State state_ = State::empty;
    std::uint64_t generation_ = 0;
    const Tree* tree_ = nullptr;
    std::weak_ptr<Node> node_;
    std::vector<std::weak_ptr<OwnerState>> owners_;
};

}  // namespace infra
