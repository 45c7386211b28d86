/*
 * Keeps one watch on each node of interest below a root, in a map from relative path to watch, and
 * feeds bounded queues that threads can wait on. Arming walks down from the root. Afterwards,
 * creation and deletion events on the followed directories arm or forget whole branches. The
 * handle and the node callbacks share one state, whose mutex guards the map. User callbacks and
 * cancels run with that mutex released. Each arming pass takes a new generation number, so a slow
 * older pass cannot overwrite or undo what a newer one armed.
 */
#include "infra/watch/watch_tree.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

// The node is held weakly, so an entry does not keep a removed node alive. The generation names
// the arming pass that made the entry.
struct Armed {
    std::weak_ptr<Node> node;
    Watch watch;
    std::uint64_t generation = 0;
};

// Directories followed during one arming pass: a directory reachable from
// inside itself is armed once, not without end.
using Visited = std::unordered_set<const Node*>;

// The star stands for one whole segment only: "*" matches "abc", while "a*" matches nothing but
// the literal text "a*".
bool segment_matches(std::string_view pattern, std::string_view segment) {
    return pattern == "*" || pattern == segment;
}

}  // namespace

// Shared by the tree handle and the callback of each armed node. The mutex guards callback, armed,
// counter and closed. The address, root, filter, mask and patterns are filled in before the first
// arming and read without the lock afterwards, so they must not change later.
struct WatchTree::State {
    std::mutex mutex;
    std::function<void(const Event&)> callback;
    std::string address;
    std::uint64_t root = 0;
    // Entered around each user callback; close_and_wait() waits on it.
    ScopeCounter word{0};
    WatchFilter filter;
    std::vector<std::vector<std::string>> patterns;
    std::map<std::string, Armed> armed;
    std::uint64_t counter = 0;
    bool closed = false;
    std::uint32_t filter_mask = event_kind::all_mask;

    // An empty kind list accepts everything. The modulo keeps the shift below the 32-bit width,
    // beyond which it would be undefined.
    bool wants_kind(std::int32_t kind) const {
        return filter.kinds.empty() || ((filter_mask >> (static_cast<std::uint32_t>(kind) % 32U)) & 1U);
    }

    // The address of a relative path inside the watched address.
    path address_of(std::string_view rel) const {
        path p(address);
        if (!rel.empty()) p /= rel;
        return p;
    }

    // Mounts are looked up by address, and under another root the same address may lead elsewhere.
    // The root id taken at creation guards against that.
    bool root_unchanged() const { return root_id() == root; }

    std::vector<std::string> mounted(std::string_view rel) const {
        if (address.empty() || !root_unchanged()) return {};
        return mount_names(address_of(rel));
    }

    // A mounted name wins over the directory's own entry. Once the root has changed, a tree with
    // an address gets null instead of falling back to the directory, and that makes arm_child undo
    // its work.
    std::shared_ptr<Node> child(Node& dir, std::string_view rel, std::string_view name) const {
        if (!address.empty()) {
            if (!root_unchanged()) return nullptr;
            auto names = mount_names(address_of(rel));
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                auto found = resolve(address_of(join_relative(rel, name)));
                return found ? found->node : nullptr;
            }
        }
        auto found = dir.lookup(name);
        return found ? *found : nullptr;
    }

    // Under the mutex: takes out rel and everything below it (of one generation
    // when given) for the caller to cancel after unlocking.
    void forget(const std::string& rel, std::optional<std::uint64_t> generation, std::vector<Armed>& out) {
        auto take = [&](std::map<std::string, Armed>::iterator it) {
            // An entry of another generation stays in place and the walk goes on past it.
            if (generation && it->second.generation != *generation) return std::next(it);
            out.push_back(std::move(it->second));
            return armed.erase(it);
        };
        if (auto it = armed.find(rel); it != armed.end()) take(it);
        // The slash limits the walk to real descendants. Forgetting "a" takes "a" and "a/b" but
        // leaves "ab" and "a-b". As "a-b" sorts between "a" and "a/b", the node itself is taken
        // separately above. An empty rel gives an empty prefix, which covers the whole map.
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        for (auto it = armed.lower_bound(prefix); it != armed.end() && it->first.starts_with(prefix);) {
            if (rel.empty() && it->first.empty()) {
                ++it;
                continue;
            }
            it = take(it);
        }
    }

    // Under the mutex: true only while this very arming of this very node is in place. An expired
    // node locks to null and so does not match a live one.
    bool current(const std::string& rel, std::uint64_t generation, const Node* node) const {
        auto it = armed.find(rel);
        if (it == armed.end() || it->second.generation != generation) return false;
        auto held = it->second.node.lock();
        return held.get() == node;
    }
};

namespace {

// Declared ahead because arm and arm_child call each other.
void arm(const std::shared_ptr<WatchTree::State>& state, const std::shared_ptr<Node>& node, const std::string& rel,
         std::uint64_t generation, const std::function<void()>* hook, Visited& visited);

// Run after the state mutex is released, since node callbacks take that mutex too.
void cancel_all(std::vector<Armed>& taken) {
    for (auto& a : taken) a.watch.cancel();
    taken.clear();
}

// Arms a child and undoes it when the child or its directory changed meanwhile.
void arm_child(const std::shared_ptr<WatchTree::State>& state, Node& dir, const std::string& dir_rel,
               std::uint64_t dir_generation, const std::string& name, const std::shared_ptr<Node>& child,
               std::uint64_t generation, const std::function<void()>* hook, Visited& visited) {
    const std::string rel = join_relative(dir_rel, name);
    arm(state, child, rel, generation, hook, visited);
    // The name is looked up again after arming, because the child may have been replaced between
    // the first lookup and the moment its watch was in place.
    auto again = state->child(dir, dir_rel, name);
    std::vector<Armed> forgotten;
    {
        std::lock_guard lock(state->mutex);
        // The directory is checked as well: if it was forgotten while the child was being armed,
        // that sweep could have missed the child's entry. Only this generation is taken out. If
        // pass 1 armed an old node while pass 2 armed its successor, the successor's entry stays.
        if (again != child || !state->current(dir_rel, dir_generation, &dir)) state->forget(rel, generation, forgotten);
    }
    cancel_all(forgotten);
}

// Registered on the node it names, so it points back weakly. The shared state stays valid for a
// callback that outlives the tree handle. The report flag passes events to the user; follow keeps
// the branch below in step.
struct NodeCallback {
    std::shared_ptr<WatchTree::State> state;
    std::weak_ptr<Node> node;
    std::string rel;
    std::uint64_t generation;
    bool report;
    bool follow;

    void operator()(const Event& event) const {
        const bool structural = event.kind == event_kind::created || event.kind == event_kind::deleted;
        if ((!structural || !follow) && !(report && state->wants_kind(event.kind))) return;
        auto self = node.lock();
        if (!self) return;
        std::function<void(const Event&)> callback;
        {
            std::lock_guard lock(state->mutex);
            // Drops events from a watch that was replaced or forgotten but had not yet been
            // cancelled when the event came.
            if (state->closed || !state->current(rel, generation, self.get())) return;
            // Copied under the lock, so the call below needs no mutex and survives close()
            // swapping the original out.
            callback = state->callback;
        }
        // The branch is brought up to date before the user hears of the change, and even when the
        // filter keeps the event from being reported.
        if (follow && event.kind == event_kind::created) on_created(*self, event);
        if (follow && event.kind == event_kind::deleted) on_deleted(event);
        if (!report || !state->wants_kind(event.kind)) return;
        if (!state->filter.key.empty()) {
            // The key is looked for on the watched node itself, not on the child an event names. A
            // reserved key lets nothing through.
            Meta m = self->meta();
            if (is_reserved_meta_key(state->filter.key) || !m.extra.contains(state->filter.key)) return;
        }
        Event copy = event;
        // The user sees the path relative to the root of the tree, which is the empty string for
        // the root itself.
        copy.path = rel;
        if (!state->filter.with_data) copy.data = {};
        ScopeGuard guard(state->word);
        if (!guard) return;
        callback(copy);
        callback = nullptr;  // before leaving: a closer that returns finds it gone
    }

    void on_created(Node& dir, const Event& event) const {
        const std::string name(event.name);
        auto child = state->child(dir, rel, name);
        // A non-zero id that differs means the name already holds another node, so this event arms
        // nothing.
        if (!child || (event.child_id != 0 && event.child_id != child->id())) return;
        std::uint64_t g;
        {
            std::lock_guard lock(state->mutex);
            // A fresh number is higher than those of earlier passes, so these entries replace
            // theirs.
            g = ++state->counter;
        }
        // Seed the pass with the directories on the way here, so a child that
        // is one of them is not followed around the loop.
        Visited visited;
        visited.insert(&dir);
        {
            std::lock_guard lock(state->mutex);
            // Walks up from this directory to the root: for "a/b" it looks at "a/b", then "a",
            // then the empty path, and stops there.
            std::string prefix = rel;
            for (;;) {
                if (auto it = state->armed.find(prefix); it != state->armed.end())
                    if (auto n = it->second.node.lock()) visited.insert(n.get());
                if (prefix.empty()) break;
                auto slash = prefix.rfind('/');
                prefix = slash == std::string::npos ? std::string() : prefix.substr(0, slash);
            }
        }
        arm_child(state, dir, rel, generation, name, child, g, nullptr, visited);
    }

    void on_deleted(const Event& event) const {
        const std::string child_rel = join_relative(rel, event.name);
        std::vector<Armed> forgotten;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->armed.find(child_rel);
            if (it == state->armed.end()) return;
            // An expired node cannot be compared, so its entry is forgotten as well.
            auto held = it->second.node.lock();
            // A newer node of that name may already be armed.
            if (held && event.child_id != 0 && held->id() != event.child_id) return;
            // No generation is given: whichever pass armed them, all entries below the deleted
            // child go.
            state->forget(child_rel, std::nullopt, forgotten);
        }
        cancel_all(forgotten);
    }
};

void arm(const std::shared_ptr<WatchTree::State>& state, const std::shared_ptr<Node>& node, const std::string& rel,
         std::uint64_t generation, const std::function<void()>* hook, Visited& visited) {
    if (hook && *hook) (*hook)();
    if (!node) return;
    const bool walkable_dir = node->kind() == NodeKind::directory && node->walkable();
    bool report = true;
    bool follow = walkable_dir;
    if (!state->patterns.empty()) {
        const auto segments = split_path(rel);
        bool full = false, prefix = false;
        for (const auto& pattern : state->patterns) {
            // A pattern shorter than the path cannot reach this deep.
            if (pattern.size() < segments.size()) continue;
            bool match = true;
            for (std::size_t i = 0; i < segments.size() && match; ++i) match = segment_matches(pattern[i], segments[i]);
            if (!match) continue;
            if (pattern.size() == segments.size())
                full = true;
            else
                prefix = true;
        }
        // Both can hold at once: with patterns "a" and "a/b", directory "a" is reported and
        // followed. A node that cannot be walked gains nothing from a prefix match.
        if (prefix && walkable_dir) {
            follow = true;
            report = full;
        } else if (full) {
            report = true;
            follow = false;
        } else {
            return;
        }
    }
    // Only followed directories are recorded, since only they can lead the walk into a loop.
    if (follow && !visited.insert(node.get()).second) return;

    WatchFilter registration;
    const bool is_dir = node->kind() == NodeKind::directory;
    for (std::int32_t kind = 0; kind <= 5; ++kind) {
        const bool structural = kind == event_kind::created || kind == event_kind::deleted;
        if (structural && !is_dir) continue;
        // A followed directory needs creation and deletion events even when the filter leaves them
        // out; the callback then keeps them from the user.
        if ((structural && follow) || (report && state->wants_kind(kind))) registration.kinds.push_back(kind);
    }
    if (registration.kinds.empty()) return;
    registration.with_data = report && state->filter.with_data;

    // The order matters: watch, map entry, then listing. Events before the entry exists are
    // dropped as not current, but the listing below still finds those children. Children hung
    // later raise an event.
    Watch watch = node->add_watch(NodeCallback{state, node, rel, generation, report, follow}, {},
                                  std::move(registration));
    Watch replaced;
    {
        std::unique_lock lock(state->mutex);
        auto it = state->armed.find(rel);
        // A closed tree or a newer pass wins, and this watch is withdrawn. An entry of the same
        // generation is replaced.
        if (state->closed || (it != state->armed.end() && it->second.generation > generation)) {
            lock.unlock();
            watch.cancel();
            return;
        }
        if (it == state->armed.end()) {
            state->armed.emplace(rel, Armed{node, std::move(watch), generation});
        } else {
            replaced = std::move(it->second.watch);
            it->second = Armed{node, std::move(watch), generation};
        }
    }
    replaced.cancel();
    if (!follow) return;
    if (hook && *hook) (*hook)();

    std::vector<ChildEntry> children = list_or_empty(*node);
    for (const auto& name : state->mounted(rel)) {
        auto found = state->child(*node, rel, name);
        auto same = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.name == name; });
        if (!found) continue;
        // A mounted node takes the place of a listed child of the same name, matching the
        // precedence in child().
        if (same != children.end())
            same->node = std::move(found);
        else
            children.push_back(ChildEntry{name, std::move(found)});
    }
    for (const auto& c : children)
        if (c.node) arm_child(state, *node, rel, generation, c.name, c.node, generation, hook, visited);
}

}  // namespace

std::string join_relative(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append("/").append(name);
    return out;
}

// Gives an empty handle without a node or a callback. The state is filled in completely before
// arming, because events may arrive on other threads as soon as the first watch is registered.
WatchTree make_watch_tree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback, WatchFilter filter,
                          std::string address, const std::function<void()>& hook) {
    if (!node || !callback) return WatchTree{};
    auto state = std::make_shared<WatchTree::State>();
    state->callback = std::move(callback);
    state->address = std::move(address);
    state->root = root_id();
    state->filter = std::move(filter);
    state->filter_mask = kind_mask(state->filter.kinds);
    for (const auto& name : state->filter.names) {
        std::vector<std::string> pattern;
        for (auto segment : split_path(name)) pattern.emplace_back(segment);
        state->patterns.push_back(std::move(pattern));
    }
    std::uint64_t generation;
    {
        std::lock_guard lock(state->mutex);
        generation = ++state->counter;
    }
    Visited visited;
    arm(state, node, std::string(), generation, &hook, visited);
    if (hook) hook();
    return WatchTree(std::move(state));
}

WatchTree watch_subtree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback, WatchFilter filter,
                        std::string address) {
    return make_watch_tree(std::move(node), std::move(callback), std::move(filter), std::move(address), {});
}

WatchTree watch_subtree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback) {
    return watch_subtree(std::move(node), std::move(callback), WatchFilter{}, std::string());
}

WatchTree& WatchTree::operator=(WatchTree&& other) noexcept {
    if (this != &other) {
        // The old tree is closed before its state is let go; the moved-from handle is left empty.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Does not wait, so a callback may still be running on another thread. Use close_and_wait() first
// when the callback refers to objects that are about to go.
WatchTree::~WatchTree() { close(); }

void WatchTree::close() {
    if (!state_) return;
    // Marked before the map is emptied, so callbacks already past their checks can still be turned
    // away at the scope guard.
    mark_scope_closing(state_->word);
    std::map<std::string, Armed> taken;
    // Declared outside the lock so that whatever the callback captured is destroyed after the
    // mutex is released.
    std::function<void(const Event&)> callback;
    {
        std::lock_guard lock(state_->mutex);
        // An arming pass still under way sees this and cancels its own watch instead of entering
        // it.
        state_->closed = true;
        taken.swap(state_->armed);
        callback.swap(state_->callback);
    }
    for (auto& [rel, a] : taken) a.watch.cancel();
}

bool WatchTree::close_and_wait() {
    if (!state_) return true;
    // Keeps the state alive during the wait, even if the handle is reassigned meanwhile.
    auto state = state_;
    close();
    return close_scope_and_wait(state->word);
}

bool WatchTree::active() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // Only the root's own watch counts; entries further down do not make the tree active.
    auto it = state_->armed.find(std::string());
    return it != state_->armed.end() && it->second.watch.active();
}

std::size_t WatchTree::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    // Includes directories that are followed only to reach a match.
    return state_->armed.size();
}

// ---- queues --------------------------------------------------------------

std::function<void(const Event&)> WatchQueue::sink(std::shared_ptr<State> state) {
    // The callback owns a share of the state, so an event arriving while the queue is being
    // destroyed still has somewhere to go.
    return [state = std::move(state)](const Event& event) {
        std::lock_guard lock(state->mutex);
        if (!state->open) return;
        // With capacity 2 and events 1 and 2 queued, event 3 pushes out 1: the queue holds 2 and
        // 3, and dropped rises by one. Capacity is at least 1, so there is an event to remove
        // here.
        if (state->events.size() >= state->capacity) {
            state->events.pop_front();
            state->dropped += 1;
        }
        state->events.emplace_back(event);
        state->cv.notify_one();
    };
}

WatchQueue::WatchQueue(std::shared_ptr<State> state, Watch watch)
    : state_(std::move(state)), watch_(std::move(watch)) {}

WatchQueue::WatchQueue(std::shared_ptr<State> state, WatchTree tree)
    : state_(std::move(state)), tree_(std::move(tree)) {}

WatchQueue& WatchQueue::operator=(WatchQueue&& other) noexcept {
    if (this != &other) {
        // The old callback keeps its own pointer to the old state, so events that arrive before
        // the cancel below do not land in the new queue.
        state_ = std::move(other.state_);
        watch_ = std::move(other.watch_);  // cancels our own watch first
        tree_ = std::move(other.tree_);    // closes our own tree first
    }
    return *this;
}

WatchQueue::~WatchQueue() {
    tree_.close();
    watch_.cancel();
}

std::optional<EventCopy> WatchQueue::pop_for(std::int64_t milliseconds, const std::function<bool()>& cancel) {
    if (!state_) return std::nullopt;
    using clock = std::chrono::steady_clock;
    // A negative timeout counts as zero. The upper bound of 2^40 ms, about 35 years, keeps the
    // deadline from overflowing the clock.
    const auto deadline = clock::now() +
                          std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds, 0, std::int64_t{1} << 40));
    for (;;) {
        std::uint64_t seen = 0;
        if (cancel) {
            // The wakes are read before the predicate: a wake after it is not missed.
            {
                std::lock_guard lock(state_->mutex);
                seen = state_->wakes;
            }
            // Called without the mutex, so the predicate may use this queue itself. A cancel takes
            // precedence over events already queued.
            if (cancel()) return std::nullopt;
        }
        std::unique_lock lock(state_->mutex);
        auto slice_end = deadline;
        // A 50 ms wait with a predicate sleeps in slices ending near 20, 40 and 50 ms; without one
        // it sleeps straight to the deadline.
        if (cancel) slice_end = std::min(clock::now() + std::chrono::milliseconds(20), deadline);
        while (state_->events.empty()) {
            // Checked only while the queue is empty, so events left at closing are still handed
            // out first.
            if (!state_->open) return std::nullopt;
            // Goes round again to ask the predicate. Without a predicate, a wake changes nothing
            // and the wait continues.
            if (cancel && state_->wakes != seen) break;
            if (state_->cv.wait_until(lock, slice_end) == std::cv_status::timeout && state_->events.empty()) {
                if (!state_->open) return std::nullopt;
                break;
            }
        }
        if (!state_->events.empty()) {
            EventCopy e = std::move(state_->events.front());
            state_->events.pop_front();
            return e;
        }
        lock.unlock();
        // Tested after the queue was looked at, so a zero timeout still returns an event that is
        // already there.
        if (clock::now() >= deadline) return std::nullopt;
    }
}

std::optional<EventCopy> WatchQueue::try_pop() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->events.empty()) return std::nullopt;
    EventCopy e = std::move(state_->events.front());
    state_->events.pop_front();
    return e;
}

std::uint64_t WatchQueue::pending() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->events.size();
}

std::uint64_t WatchQueue::dropped() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

bool WatchQueue::active() const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) return false;
    }
    // A queue is built over either a single watch or a tree; the other member is then an empty
    // handle.
    return watch_.active() || tree_.active();
}

void WatchQueue::wake() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->wakes;
    state_->cv.notify_all();
}

void WatchQueue::close() {
    // The sources are cancelled before the queue mutex is taken, as the sink needs that mutex to
    // finish an event in progress.
    watch_.cancel();
    tree_.close();
    tree_ = WatchTree{};
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->cv.notify_all();
}

}  // namespace infra
