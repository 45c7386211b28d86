/*
 * Reserves nodes for one holder by hanging a shared lease on each of them, and takes such leases
 * off again. take_hold resolves the addresses and places the lease, State::release (also run by
 * the destructor) removes it where it is still the hold's own, and take_back_leases strips
 * whatever leases it finds in a subtree. Leases are swapped under the privilege mutex, while
 * resolving, listing and telling watchers happen outside it.
 */
#include "infra/exec/holds.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

// Watchers learn of the change only once the privilege mutex is let go.
void announce(const std::vector<std::shared_ptr<Node>>& nodes) {
    for (const auto& node : nodes) node->touch_metadata();
}

}  // namespace

// --- the hold's state ---------------------------------------------------------------------

Held::State::~State() {
    try {
        release();
    } catch (...) {
        // A watcher of a released node threw; the hold is over either way.
    }
}

void Held::State::release() {
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(entries.size());
    // The strong references are gathered before the mutex is taken and outlive the locked block,
    // so a node whose last owner is this vector is not destroyed under the mutex.
    for (const auto& e : entries)
        if (auto n = e.node.lock()) nodes.push_back(std::move(n));

    std::vector<std::shared_ptr<Node>> detached;
    {
        std::lock_guard lock(privilege_mutex());
        // The lease is null after an earlier release, and also when take_hold failed before
        // placing anything, so destroying such a state touches no node.
        if (!lease) return;
        // A node may have been taken back and leased to someone else since; comparing the lease
        // leaves the newer one in place.
        for (auto& n : nodes)
            if (n->lease() == lease && swap_lease(*n, nullptr)) detached.push_back(n);
        lease.reset();
        // Dropping the token expires the lease's `alive`, which is how remember_hold recognises an
        // ended hold even if something still owns the Lease object.
        token.reset();
    }
    announce(detached);
}

// --- the handle ---------------------------------------------------------------------------

void Held::release() {
    if (state_) state_->release();
}

std::string Held::holder() const { return state_ ? state_->holder : std::string(); }

std::size_t Held::held_count() const {
    if (!state_) return 0;
    std::shared_ptr<Lease> lease;
    {
        std::lock_guard lock(privilege_mutex());
        // Another thread may release the hold at this moment, so the pointer is copied under the
        // mutex and the count works on the copy.
        lease = state_->lease;
    }
    if (!lease) return 0;
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(), [&](const Entry& e) {
        auto node = e.node.lock();
        return node && node->lease() == lease;
    }));
}

// --- taking, remembering, taking back -------------------------------------------------------

Result<std::shared_ptr<Held::State>> take_hold(const std::vector<path>& addresses, const std::string& holder,
                                               const std::string& what) {
    if (holder.empty()) return fail("a lease needs a holder — this session has no console of its own");

    auto state = std::make_shared<Held::State>();
    state->token = std::make_shared<int>(0);
    state->holder = holder;
    auto lease = std::make_shared<Lease>(Lease{holder, what, state->token});

    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<const path*> named_by;
    // Addresses that lead nowhere are skipped, but an error while resolving ends the call before
    // any lease is placed. Nodes are compared by id: if two addresses lead to one node, it is held
    // once and keeps the first address for messages.
    for (const auto& address : addresses) {
        auto found = INFRA_TRY(try_resolve(address));
        if (!found) continue;
        std::shared_ptr<Node> node = found->node;
        bool seen = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n->id() == node->id(); });
        if (seen) continue;
        nodes.push_back(std::move(node));
        named_by.push_back(&address);
    }
    if (nodes.empty()) return fail("there is nothing to hold — none of those addresses is here");

    state->entries.reserve(nodes.size());
    {
        std::lock_guard lock(privilege_mutex());
        // All nodes are checked before any is changed, within one locking of the mutex. If the
        // third of three is held, the first two are left untouched, and nobody can take a node
        // between check and swap.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (auto other = lease_of(*nodes[i]))
                return fail("{} is held: {} ({})", named_by[i]->str(), other->what, other->holder);
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            swap_lease(*nodes[i], lease);
            state->entries.push_back({nodes[i], *named_by[i]});
        }
        state->lease = lease;
    }
    announce(nodes);
    return state;
}

void remember_hold(const Held& hold, ExecContext& context) {
    std::lock_guard lock(privilege_mutex());
    // Leases of ended holds are swept out here, so the context's list does not grow with every
    // hold it has ever had. A hold that is already released has a null lease and adds nothing.
    std::erase_if(context.holds, [](const std::weak_ptr<Lease>& held) {
        auto lease = held.lock();
        return !lease || lease->alive.expired();
    });
    if (hold.state() && hold.state()->lease) context.holds.push_back(hold.state()->lease);
}

Result<std::size_t> take_back_leases(const path& address) {
    std::vector<path> stack{address};
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::shared_ptr<Node>> collected;
    while (!stack.empty()) {
        path next = std::move(stack.back());
        stack.pop_back();
        auto found = INFRA_TRY(try_resolve(next));
        if (!found) continue;
        std::shared_ptr<Node> node = found->node;
        found.reset();
        // A node can be reachable by several addresses, or from below itself; the set of ids makes
        // the walk visit it once and end.
        if (!seen.insert(node->id()).second) continue;
        // Wire nodes give up their own lease, but their children are not listed. A listing that
        // fails ends the call while all leases are still in place, since detaching starts only
        // after the walk.
        if (node->kind() == NodeKind::directory && !node->is_wire()) {
            auto children = INFRA_TRY(node->list());
            for (const auto& child : children) stack.push_back(next / child.name);
        }
        collected.push_back(std::move(node));
    }

    std::vector<std::shared_ptr<Node>> freed;
    {
        std::lock_guard lock(privilege_mutex());
        for (auto& node : collected)
            if (swap_lease(*node, nullptr)) freed.push_back(node);
    }
    announce(freed);
    return freed.size();
}

}  // namespace infra
