/*
 * Keeps a callback attached to an address while the nodes behind it change, or to the subtree of
 * the node named at the call. When following, resolve_chain lists the nodes and links the address
 * passes through, and passes arms a watch on each of them and one on the target. A change at a
 * step calls refresh, which resolves again and swaps the watches. Target events and the deleted
 * and created events made here meet in one Watchers list holding the caller's callback. mutex_
 * guards the changing state and is released before events are delivered or watches cancelled.
 */
#include "infra/watch/address_watch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_tree.hpp"

namespace infra {

namespace {

// The budget drops by one for each link followed, so a loop of links ends: the fortieth hop gets a
// budget of 0 and returns an empty chain with no target.
constexpr int link_budget = 40;

struct ChainStep {
    std::shared_ptr<Node> node;
    std::string name;  // the child that continues the address; empty for a link
    bool link = false;
};

struct AddressChain {
    std::vector<ChainStep> steps;
    std::shared_ptr<Node> target;
};

std::uint64_t identity(const std::shared_ptr<Node>& node) { return node ? node->id() : 0; }

bool same_chain(const AddressChain& a, const AddressChain& b) {
    if (a.steps.size() != b.steps.size() || identity(a.target) != identity(b.target)) return false;
    for (std::size_t i = 0; i < a.steps.size(); ++i) {
        const auto& x = a.steps[i];
        const auto& y = b.steps[i];
        if (identity(x.node) != identity(y.node) || x.name != y.name || x.link != y.link) return false;
    }
    return true;
}

std::shared_ptr<Node> resolved(const path& address) {
    auto found = resolve(address);
    if (!found) return nullptr;
    return found->node;
}

// A step is recorded before its lookup, so an address that resolves only in part still yields the
// places to watch. For /a/b with the base at the root and b missing, the steps are (root, a) and
// (a, b) and the target is null; creating b then raises an event at the second step.
AddressChain resolve_chain(const path& address, int links) {
    AddressChain chain;
    if (links <= 0) return chain;
    const path base = binding_base(address);
    std::shared_ptr<Node> current = resolved(base);
    if (!current) return chain;
    const auto segments = address.segments();
    const auto skip = std::min(base.segments().size(), segments.size());
    path running = base;
    for (std::size_t i = skip; i < segments.size(); ++i) {
        const std::string segment(segments[i]);
        chain.steps.push_back({current, segment, false});
        auto found = current->lookup(segment);
        std::shared_ptr<Node> child = found ? *found : nullptr;
        const path holder = running;
        running /= segment;
        if (child && child->kind() == NodeKind::link) {
            chain.steps.push_back({child, std::string(), true});
            auto text = child->read();
            if (!text) return chain;
            // The link text is taken relative to the path holding the link, and the segments after
            // the link are put back: with /a pointing to /x, /a/b continues as /x/b.
            path next = resolve_against(path(resolve_path_text(holder.str(), *text)), address);
            for (std::size_t j = i + 1; j < segments.size(); ++j) next /= segments[j];
            AddressChain rest = resolve_chain(next, links - 1);
            for (auto& step : rest.steps) chain.steps.push_back(std::move(step));
            chain.target = std::move(rest.target);
            return chain;
        }
        current = resolved(running);
        if (!current) return chain;
    }
    chain.target = std::move(current);
    return chain;
}

// Kinds {0, 2} give mask 5: shifted by 2 it leaves 1, so kind 2 is wanted, while shifted by 1 it
// leaves 2, whose low bit is clear.
bool kind_wanted(const WatchFilter& filter, std::int32_t kind) {
    return filter.kinds.empty() || (kind_mask(filter.kinds) >> kind) & 1U;
}

class AddressWatch : public std::enable_shared_from_this<AddressWatch> {
public:
    AddressWatch(path address, bool subtree, WatchFilter filter)
        : address_(std::move(address)), subtree_(subtree), filter_(std::move(filter)), root_(root_id()) {}

    Watchers& watchers() { return watchers_; }
    void set_tree(WatchTree tree) {
        std::lock_guard lock(mutex_);
        target_tree_ = std::move(tree);
    }
    bool tree_active() {
        std::lock_guard lock(mutex_);
        return target_tree_.active();
    }

    // Folds overlapping requests into one running pass. A step event raised during a pass, even on
    // the same thread, sets again_ and returns, so it neither recurses nor blocks.
    void refresh(bool notify) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            again_ = true;
            if (running_) return;  // the running pass makes another one
            running_ = true;
        }
        try {
            passes(notify);
        } catch (...) {
            // An exception ends the watch for good: closed_ stays set, so later refreshes return
            // at once.
            shut();
            throw;
        }
    }

    void close() {
        std::vector<Watch> steps;
        WatchTree tree;
        Watch target;
        {
            // Handles are moved out under the lock and cancelled after it, since a cancel may run
            // a cancel action. A pass still running sees closed_ at its commit and cancels the
            // watches it has just armed.
            std::lock_guard lock(mutex_);
            closed_ = true;
            steps.swap(step_watches_);
            tree = std::move(target_tree_);
            target = std::move(target_watch_);
        }
        target.cancel();
        tree.close();
        for (auto& w : steps) w.cancel();
    }

private:
    void shut() {
        close();
        std::lock_guard lock(mutex_);
        running_ = false;
    }

    // Each round resolves, arms the steps, resolves again, and commits only if both chains match
    // and no step event came in meanwhile. The second resolve catches a change made before the
    // steps were armed; a later one sets again_.
    void passes(bool notify) {
        const std::weak_ptr<AddressWatch> weak = weak_from_this();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) {
                    running_ = false;
                    return;
                }
                // Cleared before resolving, because clearing it afterwards would lose a change
                // that arrived in between.
                again_ = false;
            }
            if (root_id() != root_) {  // the tree was torn down or rebuilt
                shut();
                return;
            }
            AddressChain first = resolve_chain(address_, link_budget);
            std::vector<Watch> steps;
            for (const auto& step : first.steps) {
                WatchFilter f;
                // The step callback looks only at the kind and the name, so the written bytes are
                // not needed.
                f.with_data = false;
                f.kinds = step.link ? std::vector<std::int32_t>{event_kind::written}
                                    : std::vector<std::int32_t>{event_kind::created, event_kind::deleted};
                steps.push_back(step.node->add_watch(
                    [weak, name = step.name, link = step.link](const Event& e) {
                        if (link ? e.kind != event_kind::written
                                 : ((e.kind != event_kind::created && e.kind != event_kind::deleted) || e.name != name))
                            return;
                        if (auto self = weak.lock()) self->refresh(true);
                    },
                    std::move(f)));
            }
            const std::uint64_t new_id = identity(first.target);
            std::uint64_t old_id;
            {
                std::lock_guard lock(mutex_);
                old_id = target_id_;
            }
            Watch new_target;
            WatchTree new_tree;
            // An unchanged target keeps its present watch. Events from a newly armed one are
            // dropped by on_target_event until the commit stores new_id.
            if (new_id != old_id && first.target) {
                auto forward = [weak, new_id](const Event& e) {
                    if (auto self = weak.lock()) self->on_target_event(new_id, e);
                };
                if (subtree_)
                    new_tree = watch_subtree(first.target, forward, filter_, std::string());
                else
                    new_target = first.target->add_watch(forward, filter_);
            }
            AddressChain second = resolve_chain(address_, link_budget);
            std::vector<Watch> old_steps;
            Watch old_target;
            WatchTree old_tree;
            {
                std::unique_lock lock(mutex_);
                // close has already taken the stored handles and will not see these, so this pass
                // must cancel them itself.
                if (closed_) {
                    running_ = false;
                    lock.unlock();
                    for (auto& w : steps) w.cancel();
                    new_target.cancel();
                    new_tree.close();
                    return;
                }
                if (!same_chain(first, second) || again_) {
                    again_ = true;
                    lock.unlock();
                    for (auto& w : steps) w.cancel();
                    new_target.cancel();
                    new_tree.close();
                    continue;
                }
                target_id_ = new_id;
                old_steps.swap(step_watches_);
                step_watches_ = std::move(steps);
                if (new_id != old_id) {
                    old_target = std::move(target_watch_);
                    target_watch_ = std::move(new_target);
                    old_tree = std::move(target_tree_);
                    target_tree_ = std::move(new_tree);
                }
            }
            // The old watches go only after the new ones are stored, so the address is never left
            // unwatched during the swap.
            for (auto& w : old_steps) w.cancel();
            old_tree.close();
            old_target.cancel();
            if (new_id != old_id && notify) {
                // A target changing from id 7 to id 9 gives deleted with child_id 7, then created
                // with child_id 9; an id of 0 means no node and skips its half. The filter is
                // tested here because the caller's registration in watchers_ accepts every kind.
                if (old_id != 0 && kind_wanted(filter_, event_kind::deleted)) {
                    Event e;
                    e.kind = event_kind::deleted;
                    e.child_id = old_id;
                    watchers_.deliver(e);
                }
                if (new_id != 0 && kind_wanted(filter_, event_kind::created)) {
                    Event e;
                    e.kind = event_kind::created;
                    e.child_id = new_id;
                    watchers_.deliver(e);
                }
            }
            {
                std::lock_guard lock(mutex_);
                // A further pass after a commit notifies even when the first was silent, since its
                // change came after the initial arming.
                notify = again_;
                if (!again_) {
                    running_ = false;
                    return;
                }
            }
        }
    }

    void on_target_event(std::uint64_t armed_for, const Event& e) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || target_id_ != armed_for) return;
        }
        // Delivered without mutex_, because the callback may cancel its own handle, which runs
        // close and locks mutex_ again.
        watchers_.deliver(e);
    }

    path address_;
    bool subtree_;
    WatchFilter filter_;
    std::uint64_t root_;
    std::mutex mutex_;
    bool closed_ = false;
    bool running_ = false;
    bool again_ = false;
    // Written only at a pass's commit, and passes never overlap, so the old_id read earlier in the
    // pass still holds there.
    std::uint64_t target_id_ = 0;
    std::vector<Watch> step_watches_;
    Watch target_watch_;
    WatchTree target_tree_;
    Watchers watchers_;
};

}  // namespace

Watch watch(const path& address, std::function<void(const Event&)> callback, WatchScope scope, bool subtree,
            WatchFilter filter) {
    if (scope == WatchScope::node && !subtree) {
        auto found = resolve(address);
        if (!found) return Watch{};
        std::shared_ptr<Node> node = found->node;
        return node->add_watch(std::move(callback), std::move(filter));
    }
    if (!callback || !address.is_absolute()) return Watch{};
    const bool follow = scope != WatchScope::node;
    auto aw = std::make_shared<AddressWatch>(address, subtree, filter);
    // The registration's cancel action owns aw and sits in aw's own list, which keeps aw alive
    // after this function returns; the other callbacks hold weak pointers. Its filter is empty
    // because the inner watches apply the caller's.
    Watch handle = aw->watchers().add(
        std::move(callback), [aw] { aw->close(); }, WatchFilter{});
    if (follow) {
        // Silent, so the target found now is not reported as created. The handle is returned even
        // if the address names nothing yet.
        aw->refresh(false);
        return handle;
    }
    // Subtree of the node named now: a forwarding callback into the caller's set.
    std::weak_ptr<AddressWatch> weak = aw;
    auto found = resolve(address);
    if (found) {
        std::shared_ptr<Node> node = found->node;
        const std::string text = address.binding() ? std::string() : address.str();
        aw->set_tree(make_watch_tree(std::move(node),
                                     [weak](const Event& e) {
                                         if (auto self = weak.lock()) self->watchers().deliver(e);
                                     },
                                     std::move(filter), text, {}));
    }
    // With no tree armed, cancelling runs aw->close() and the caller gets an empty handle.
    if (aw->tree_active()) return handle;
    handle.cancel();
    return Watch{};
}

}  // namespace infra
