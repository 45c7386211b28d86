#pragma once
// The structure generation: a process-wide count that advances whenever what an address
// resolves to may have changed, so that what a resolution found can be kept and reused
// while the count stands still.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"

namespace infra {

class Node;
class OwnerState;
struct Tree;

namespace structure_detail {
extern std::atomic<std::uint64_t> generation;
}  // namespace structure_detail

// Read it before resolving: a change that lands during the walk then shows as a new value.
inline std::uint64_t structure_generation() noexcept {
    return structure_detail::generation.load(std::memory_order_acquire);
}
// Called after the change: a child hung, replaced or removed in an in-memory directory,
// a mount or unmount, a link repointed, a node's owner changed, a tree made live or gone.
void advance_structure() noexcept;

// In-memory directories say which lookups they answered, so a walk knows the
// generation covers that step.
void note_tracked_lookup(const Node* directory) noexcept;
// Whether the thread's last lookup was that directory's tracked one; clears the note.
bool lookup_was_tracked(const Node* directory) noexcept;

// Resolves the address as `resolve(path(address))` does. `tracked` tells whether the
// generation covers every step of the walk (in-memory directories, plain links and the
// mount table only), failed walks included.
std::expected<NodeRef, std::string> resolve_tracked(std::string_view address, bool& tracked);

// What one tracked resolution found, reused while the generation and the live tree stay.
class KeptNode {
public:
    enum class Recall : std::uint8_t { stale, absent, found };

    // `generation` is the value read before the resolution that found the node.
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
