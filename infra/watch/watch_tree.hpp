#pragma once
// Subtree watches: one node watch per interesting node under a root, kept in
// step as children are hung and taken out. Watch queues: a bounded queue of
// event copies that a thread can wait on, dropping the oldest when full.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/scope.hpp"
#include "infra/tree/watch.hpp"

namespace infra {

class Node;

class WatchTree {
public:
    struct State;

    WatchTree() = default;
    explicit WatchTree(std::shared_ptr<State> state) : state_(std::move(state)) {}
    WatchTree(WatchTree&& other) noexcept : state_(std::move(other.state_)) {}
    WatchTree& operator=(WatchTree&& other) noexcept;
    WatchTree(const WatchTree&) = delete;
    WatchTree& operator=(const WatchTree&) = delete;
    ~WatchTree();

    // Idempotent; does not wait for a callback running on another thread.
    void close();
    // Closes and waits until no callback runs; false (without waiting) from
    // inside this tree's own callback.
    bool close_and_wait();
    bool active() const;
    std::size_t size() const;
    bool empty() const noexcept { return !state_; }

private:
    std::shared_ptr<State> state_;
};

// Watches the node and everything below it. With an address text, names
// mounted below that address count as children too.
WatchTree watch_subtree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback, WatchFilter filter,
                        std::string address);
WatchTree watch_subtree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback);
// The hook, when given, runs at every arming step (tests use it to race changes).
WatchTree make_watch_tree(std::shared_ptr<Node> node, std::function<void(const Event&)> callback, WatchFilter filter,
                          std::string address, const std::function<void()>& hook);

// "name" under the root (empty parent), else "parent/name".
std::string join_relative(std::string_view parent, std::string_view name);

class WatchQueue {
public:
    struct State {
        explicit State(std::uint64_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<EventCopy> events;
        std::uint64_t dropped = 0;
        std::uint64_t capacity;
        bool open = true;
        std::uint64_t wakes = 0;  // counted under the mutex, so a waiter cannot miss one
    };

    // The callback that copies events into the state.
    static std::function<void(const Event&)> sink(std::shared_ptr<State> state);

    WatchQueue() = default;
    WatchQueue(std::shared_ptr<State> state, Watch watch);
    WatchQueue(std::shared_ptr<State> state, WatchTree tree);
    WatchQueue(WatchQueue&& other) noexcept = default;
    WatchQueue& operator=(WatchQueue&& other) noexcept;
    WatchQueue(const WatchQueue&) = delete;
    WatchQueue& operator=(const WatchQueue&) = delete;
    ~WatchQueue();

    // Waits up to the timeout; a cancel predicate is looked at every 20 ms and after
    // every wake().
    std::optional<EventCopy> pop_for(std::int64_t milliseconds, const std::function<bool()>& cancel = {});
    // Makes a waiting pop_for look at its cancel predicate now.
    void wake();
    std::optional<EventCopy> try_pop();
    std::uint64_t pending() const;
    std::uint64_t dropped() const;
    bool active() const;
    // Whether it was made over a subtree and that watch is still active.
    bool below() const { return tree_.active(); }
    // Stops feeding and wakes every waiter; queued events can still be popped.
    void close();

private:
    std::shared_ptr<State> state_;
    Watch watch_;
    WatchTree tree_;
};

}  // namespace infra
