#pragma once
// A lock node: a value that is also a one-holder lock with a timed, cancellable acquire
// and a closed state. Reading it says "open" or "closed". Waiters take it in the order
// they came: a holder that lets go and asks again queues behind them, so a poller that
// loops on the instance cannot starve an edit waiting for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "infra/tree/node.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class InstanceMutex final : public Node {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Set to close the instance when the guard is released.
        bool close = false;

    private:
        friend class InstanceMutex;
        Guard(std::shared_ptr<InstanceMutex> node, OwnerPin pin) noexcept
            : node_(std::move(node)), pin_(std::move(pin)) {}
        void release() noexcept;
        std::shared_ptr<InstanceMutex> node_;
        OwnerPin pin_;
    };

    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override;

    // The deadline is steady-clock time; the cancel test is looked at every 20 ms.
    infra::Result<Guard> acquire(std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& cancelled);
    bool closed() const noexcept { return closed_.load(); }
    // Refuses every later acquire; a holder keeps its guard until it lets go.
    void close() noexcept { closed_.store(true); }

private:
    void unlock() noexcept;
    void leave_line(std::uint64_t ticket);

    std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;               // under mutex_
    std::uint64_t next_ticket_ = 0;   // under mutex_
    std::deque<std::uint64_t> line_;  // waiters' tickets in arrival order, under mutex_
    std::atomic<bool> closed_{false};
};

}  // namespace infra
