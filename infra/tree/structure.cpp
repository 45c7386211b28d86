#include "infra/tree/structure.hpp"

#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"

namespace infra {

namespace structure_detail {
std::atomic<std::uint64_t> generation{1};
std::atomic<std::uint64_t> changing{0};
}  // namespace structure_detail

namespace {

// The directory whose lookup ran last on this thread, when it was an in-memory one.
// Initial-exec, as path.cpp's session: every step of a walk reads it, and the library is
// loaded with the program, so no call into the loader is needed to find it.
[[gnu::tls_model("initial-exec")]] thread_local const Node* last_tracked_lookup = nullptr;

}  // namespace

void advance_structure() noexcept { structure_detail::generation.fetch_add(1); }

void note_tracked_lookup(const Node* directory) noexcept { last_tracked_lookup = directory; }

bool lookup_was_tracked(const Node* directory) noexcept {
    const bool tracked = last_tracked_lookup == directory;
    last_tracked_lookup = nullptr;
    return tracked;
}

infra::Result<NodeRef> resolve_tracked(std::string_view address, bool& tracked, Privilege* links) {
    tracked = false;
    Tree* tree = live_tree.load(std::memory_order_acquire);
    if (tree == nullptr) return resolve(path(address));
    return tree->mounts.resolve_tracked(address, tracked, links);
}

void KeptNode::keep(const NodeRef& found, std::uint64_t generation) {
    forget();
    if (!found.node || generation == 0 || structure_generation() != generation) return;
    owners_.reserve(found.pins.size());
    for (const auto& pin : found.pins) owners_.push_back(pin.keep);
    node_ = found.node;
    generation_ = generation;
    tree_ = live_tree.load(std::memory_order_acquire);
    state_ = State::found;
}

void KeptNode::keep_absent(std::uint64_t generation) {
    forget();
    if (generation == 0 || structure_generation() != generation) return;
    generation_ = generation;
    tree_ = live_tree.load(std::memory_order_acquire);
    state_ = State::absent;
}

void KeptNode::forget() noexcept {
    state_ = State::empty;
    node_.reset();
    owners_.clear();
    tree_ = nullptr;
}

KeptNode::Recall KeptNode::recall_unpinned(std::shared_ptr<Node>& out) const {
    // A kept generation is never 0, so a change under way always reads as stale.
    if (state_ == State::empty || generation_ != structure_generation() ||
        tree_ != live_tree.load(std::memory_order_acquire))
        return Recall::stale;
    if (state_ == State::absent) return Recall::absent;
    out = node_.lock();
    return out ? Recall::found : Recall::stale;
}

KeptNode::Recall KeptNode::recall(NodeRef& out) const {
    std::shared_ptr<Node> node;
    const Recall recalled = recall_unpinned(node);
    if (recalled != Recall::found) return recalled;
    if (out.node || !out.pins.empty()) out.reset();
    if (!owners_.empty()) {
        for (const auto& owner : owners_) {
            auto state = owner.lock();
            if (!state || !pin_owner_once(state, out.pins)) {
                release_pins(out.pins);
                return Recall::stale;
            }
        }
    }
    out.node = std::move(node);
    return Recall::found;
}

}  // namespace infra
