#include "infra/stream/process_fence.hpp"

#include <atomic>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace infra {

namespace {

bool register_fence() noexcept {
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

std::atomic<bool> switched_off{false};

}  // namespace

bool process_fence_available() noexcept {
    static const bool available = register_fence();
    return available && !switched_off.load(std::memory_order_relaxed);
}

namespace {
// Registered as the library loads, while the process has one thread: registering later
// waits for an RCU grace period (10-30 ms), which a start-up or a quit then waited for.
[[maybe_unused]] const bool registered_while_alone = process_fence_available();
}  // namespace

void set_process_fence_for_testing(bool enabled) noexcept { switched_off.store(!enabled, std::memory_order_relaxed); }

void process_fence() noexcept { syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

}  // namespace infra
