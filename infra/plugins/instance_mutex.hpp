#pragma once
// A lock node: a value that is also a one-permit semaphore with a timed,
// cancellable acquire and a closed state. Reading it says "open" or "closed".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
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
    std::counting_semaphore<1> permits_{1};
    std::atomic<bool> closed_{false};
};

}  // namespace infra
