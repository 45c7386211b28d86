#pragma once
// Change events and the watcher list every node carries. Delivery is synchronous on the
// changing thread; a node nobody watches for a kind pays one atomic load per change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace infra {

// Event kinds; each is also its bit number in a watch's kind mask.
namespace event_kind {
inline constexpr std::int32_t created = 0;
inline constexpr std::int32_t written = 1;
inline constexpr std::int32_t deleted = 2;
inline constexpr std::int32_t opened = 3;
inline constexpr std::int32_t cleared = 4;
inline constexpr std::int32_t metadata = 5;
inline constexpr std::uint32_t all_mask = 63;
}  // namespace event_kind

// "created", "written", ... or "?" for an unknown kind.
const char* event_kind_name(std::int32_t kind) noexcept;

// A change notification. Its texts are views, valid only during the call.
struct Event {
    std::int32_t kind = 0;
    std::string_view name{};  // the child, for created and deleted
    std::string_view data{};  // the bytes written
    std::string_view path{};  // relative path from a subtree watch's root
    std::uint64_t id = 0;     // the raising node; filled by Node::notify
    std::uint64_t child_id = 0;
    std::optional<std::uint64_t> revision{};
};

// The owned form of an event, for queues.
struct EventCopy {
    std::int32_t kind = 0;
    std::string name;
    std::string data;
    std::string path;
    std::uint64_t id = 0;
    std::uint64_t child_id = 0;
    std::optional<std::uint64_t> revision;

    EventCopy() = default;
    explicit EventCopy(const Event& event);
    Event view() const noexcept;
};

struct WatchFilter {
    std::vector<std::string> names{};   // relative path patterns; "*" matches one segment
    std::vector<std::int32_t> kinds{};  // empty means every kind
    std::string key{};                  // deliver only while the node's Meta has this extra key
    bool with_data = true;
};

// The kind mask a filter selects (kinds reduced modulo 32; empty means all six).
std::uint32_t kind_mask(const std::vector<std::int32_t>& kinds) noexcept;

class Watchers;

// The handle of one registration. It keeps neither the registration nor the node alive;
// destroying it cancels without waiting.
class Watch {
public:
    struct Entry {
        std::function<void(const Event&)> callback;
        std::function<void()> on_cancel;
        std::uint32_t mask = 0;
        bool with_data = true;
        // Bit 63: cancelled; bits 0..62: deliveries of this entry now running.
        std::atomic<std::uint64_t> state{0};
        // The list's count of cancels since it last compacted, raised by the first cancel.
        std::shared_ptr<std::atomic<std::uint64_t>> cancels;
    };
    static constexpr std::uint64_t cancelled_bit = std::uint64_t{1} << 63;

    Watch() = default;
    Watch(Watch&& other) noexcept : entry_(std::move(other.entry_)), armed_(other.armed_) { other.armed_ = false; }
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // Idempotent; the first cancel runs the registration's cancel action once.
    void cancel();
    // Cancels and waits until no delivery of this watch is running; false (without
    // waiting) when called from inside one of this watch's own deliveries on this thread.
    bool cancel_and_wait();
    bool active() const;
    // A default handle, or one whose registration was refused.
    bool empty() const noexcept { return !armed_; }

private:
    friend class Watchers;
    explicit Watch(const std::shared_ptr<Entry>& entry) : entry_(entry), armed_(true) {}
    std::weak_ptr<Entry> entry_;
    bool armed_ = false;
};

// The registrations on one node (or on any object that fans events out).
class Watchers {
public:
    Watchers() = default;
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;
    ~Watchers();

    Watch add(std::function<void(const Event&)> callback, std::function<void()> on_cancel, const WatchFilter& filter);

    // Calls every interested live callback, in registration order, on this thread.
    void deliver(const Event& event) {
        if (!wants(event.kind)) return;
        deliver_slow(event);
    }

    // True when some registration may want this kind (one atomic load). The shift's count
    // is taken modulo 32 as the CPU takes it, and the range is checked only once a bit is
    // found (a kind from 32 up finds the bit of another), which leaves a change nobody
    // watches one branch.
    bool wants(std::int32_t kind) const noexcept {
        const auto k = static_cast<std::uint32_t>(kind);
        if (!((mask_.load(std::memory_order_acquire) >> (k & 31)) & 1U)) [[likely]]
            return false;
        return k < 32;
    }

    std::uint64_t subscribers() const;
    std::uint64_t interested(unsigned kind, bool with_data) const;

    // Under the list's mutex, only while no delivery runs: drops cancelled entries.
    void compact(std::vector<std::shared_ptr<Watch::Entry>>& removed);

private:
    void deliver_slow(const Event& event);
    void compact_locked(std::vector<std::shared_ptr<Watch::Entry>>& removed);

    // The kinds' bits, first: every change reads it, at an offset short enough for one byte.
    std::atomic<std::uint32_t> mask_{0};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Watch::Entry>> entries_;
    std::int32_t depth_ = 0;
    // Shared with the entries, which may be cancelled after the list is gone; made with
    // the first registration, since most nodes are never watched.
    std::shared_ptr<std::atomic<std::uint64_t>> cancels_;
};

}  // namespace infra
