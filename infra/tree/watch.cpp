#include "infra/tree/watch.hpp"

namespace infra {

namespace {

// The deliveries running on this thread, innermost first; cancel_and_wait looks here
// to refuse waiting for itself.
struct Frame {
    std::atomic<std::uint64_t>* word;  // null when the delivery was skipped
    Frame* previous;
};

thread_local Frame* innermost = nullptr;

bool inside(const std::atomic<std::uint64_t>* word) noexcept {
    for (Frame* f = innermost; f; f = f->previous)
        if (f->word == word) return true;
    return false;
}

// Drops a registration's closure once nothing can call it again, so a cancelled
// watch on an idle node does not keep what its callback captured.
void release_closure(Watch::Entry& entry) noexcept {
    std::function<void(const Event&)> dead = std::move(entry.callback);
    entry.callback = nullptr;
}

// Enters one delivery of `entry`; false when it was cancelled.
class DeliveryScope {
public:
    explicit DeliveryScope(Watch::Entry& entry) noexcept : entry_(entry) {
        frame_.previous = innermost;
        frame_.word = nullptr;
        innermost = &frame_;
        std::uint64_t v = entry.state.load(std::memory_order_acquire);
        while (!(v & Watch::cancelled_bit)) {
            if (entry.state.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
                frame_.word = &entry.state;
                return;
            }
        }
    }
    ~DeliveryScope() {
        innermost = frame_.previous;
        if (!frame_.word) return;
        std::uint64_t before = entry_.state.fetch_sub(1, std::memory_order_acq_rel);
        if (before == Watch::cancelled_bit + 1) {
            // The last running delivery of a cancelled entry: nothing can enter again.
            release_closure(entry_);
            entry_.state.notify_all();
        }
    }
    bool entered() const noexcept { return frame_.word != nullptr; }

private:
    Watch::Entry& entry_;
    Frame frame_;
};

// Sets the cancelled bit; the call that set it runs the cancel action.
void cancel_entry(Watch::Entry& entry) {
    std::uint64_t before = entry.state.fetch_or(Watch::cancelled_bit, std::memory_order_acq_rel);
    if (before & Watch::cancelled_bit) return;
    if (entry.cancels) entry.cancels->fetch_add(1, std::memory_order_acq_rel);
    if (before == 0) release_closure(entry);
    std::function<void()> action = std::move(entry.on_cancel);
    entry.on_cancel = nullptr;
    if (action) action();
}

}  // namespace

const char* event_kind_name(std::int32_t kind) noexcept {
    switch (kind) {
    case event_kind::created: return "created";
    case event_kind::written: return "written";
    case event_kind::deleted: return "deleted";
    case event_kind::opened: return "opened";
    case event_kind::cleared: return "cleared";
    case event_kind::metadata: return "metadata";
    default: return "?";
    }
}

EventCopy::EventCopy(const Event& e)
    : kind(e.kind), name(e.name), data(e.data), path(e.path), id(e.id), child_id(e.child_id), revision(e.revision) {}

Event EventCopy::view() const noexcept {
    Event e;
    e.kind = kind;
    e.name = name;
    e.data = data;
    e.path = path;
    e.id = id;
    e.child_id = child_id;
    e.revision = revision;
    return e;
}

std::uint32_t kind_mask(const std::vector<std::int32_t>& kinds) noexcept {
    if (kinds.empty()) return event_kind::all_mask;
    std::uint32_t mask = 0;
    for (std::int32_t k : kinds) mask |= std::uint32_t{1} << (static_cast<std::uint32_t>(k) % 32U);
    return mask;
}

// --- Watch ---------------------------------------------------------------------------

Watch& Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        cancel();
        entry_ = std::move(other.entry_);
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

Watch::~Watch() {
    try {
        cancel();
    } catch (...) {
        // A throwing cancel action must not escape a destructor.
    }
}

void Watch::cancel() {
    if (auto entry = entry_.lock()) cancel_entry(*entry);
}

bool Watch::cancel_and_wait() {
    auto entry = entry_.lock();
    if (!entry) return true;
    cancel_entry(*entry);
    entry->state.fetch_or(cancelled_bit, std::memory_order_acq_rel);
    if (inside(&entry->state)) return false;
    for (int spin = 0; spin < 64; ++spin) {
        if (entry->state.load(std::memory_order_acquire) == cancelled_bit) return true;
    }
    for (;;) {
        std::uint64_t v = entry->state.load(std::memory_order_acquire);
        if (v == cancelled_bit) return true;
        entry->state.wait(v, std::memory_order_acquire);
    }
}

bool Watch::active() const {
    auto entry = entry_.lock();
    return entry && !(entry->state.load(std::memory_order_acquire) & cancelled_bit);
}

// --- Watchers ------------------------------------------------------------------------

Watchers::~Watchers() = default;

Watch Watchers::add(std::function<void(const Event&)> callback, std::function<void()> on_cancel,
                    const WatchFilter& filter) {
    auto entry = std::make_shared<Watch::Entry>();
    entry->callback = std::move(callback);
    entry->on_cancel = std::move(on_cancel);
    entry->mask = kind_mask(filter.kinds);
    entry->with_data = filter.with_data;
    std::vector<std::shared_ptr<Watch::Entry>> removed;
    {
        std::lock_guard lock(mutex_);
        if (!cancels_) cancels_ = std::make_shared<std::atomic<std::uint64_t>>(0);
        entry->cancels = cancels_;
        // Only when something was cancelled: a pass per add made arming many watches
        // on one node quadratic.
        if (depth_ == 0 && cancels_->load(std::memory_order_acquire) != 0) compact_locked(removed);
        entries_.push_back(entry);
        mask_.fetch_or(entry->mask, std::memory_order_acq_rel);
    }
    return Watch(entry);
}

namespace {

// The entries one delivery calls: a few inline, more on the heap, so that a node with a
// handful of watchers allocates nothing per change.
class Snapshot {
public:
    void push(const std::shared_ptr<Watch::Entry>& e) {
        if (size_ < inline_capacity) {
            inline_[size_++] = e;
        } else {
            heap_.push_back(e);
        }
    }
    std::size_t size() const noexcept { return size_ + heap_.size(); }
    Watch::Entry& operator[](std::size_t i) const noexcept { return i < size_ ? *inline_[i] : *heap_[i - size_]; }

private:
    static constexpr std::size_t inline_capacity = 8;
    std::shared_ptr<Watch::Entry> inline_[inline_capacity];
    std::size_t size_ = 0;
    std::vector<std::shared_ptr<Watch::Entry>> heap_;
};

}  // namespace

void Watchers::deliver_slow(const Event& event) {
    const std::uint32_t bit = std::uint32_t{1} << event.kind;
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        for (const auto& e : entries_) {
            if ((e->mask & bit) && !(e->state.load(std::memory_order_acquire) & Watch::cancelled_bit)) snapshot.push(e);
        }
        ++depth_;
    }
    struct DepthGuard {
        Watchers& list;
        ~DepthGuard() {
            std::vector<std::shared_ptr<Watch::Entry>> removed;
            std::lock_guard lock(list.mutex_);
            if (--list.depth_ == 0) list.compact_locked(removed);
        }
    } depth_guard{*this};

    const std::size_t n = snapshot.size();
    for (std::size_t i = 0; i < n; ++i) {
        Watch::Entry& e = snapshot[i];
        DeliveryScope scope(e);
        if (!scope.entered()) continue;
        if (e.with_data || event.data.empty()) {
            e.callback(event);
        } else {
            Event copy = event;
            copy.data = {};
            e.callback(copy);
        }
    }
}

std::uint64_t Watchers::subscribers() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& e : entries_)
        if (!(e->state.load(std::memory_order_acquire) & Watch::cancelled_bit)) ++n;
    return n;
}

std::uint64_t Watchers::interested(unsigned kind, bool with_data) const {
    if (kind > 31) return 0;
    const std::uint32_t bit = std::uint32_t{1} << kind;
    if (!(mask_.load(std::memory_order_acquire) & bit)) return 0;
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& e : entries_) {
        if (!(e->mask & bit) || (e->state.load(std::memory_order_acquire) & Watch::cancelled_bit)) continue;
        if (with_data && !e->with_data) continue;
        ++n;
    }
    return n;
}

void Watchers::compact(std::vector<std::shared_ptr<Watch::Entry>>& removed) {
    std::lock_guard lock(mutex_);
    if (depth_ == 0) compact_locked(removed);
}

void Watchers::compact_locked(std::vector<std::shared_ptr<Watch::Entry>>& removed) {
    // Cleared before the pass: a cancel counted after this sets its bit after it too, and
    // leaves the count raised for the next add, even if this pass already saw the bit.
    if (cancels_) cancels_->exchange(0, std::memory_order_acq_rel);
    std::uint32_t mask = 0;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto& e = entries_[i];
        if (!e || (e->state.load(std::memory_order_acquire) & Watch::cancelled_bit)) {
            if (e) removed.push_back(std::move(e));
            continue;
        }
        mask |= e->mask;
        if (keep != i) entries_[keep] = std::move(e);
        ++keep;
    }
    entries_.resize(keep);
    mask_.store(mask, std::memory_order_release);
}

}  // namespace infra
