#include "infra/exec/interrupt.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "infra/watch/watch_tree.hpp"

namespace infra {
namespace {

struct Outcome {
    bool exited = false;
    int status = -1;
    int signal = 0;
};

// Runs the body in a child process, so that the handler and the process-wide
// target never leak into other tests.
Outcome run_interrupted_child(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    Outcome out;
    out.exited = WIFEXITED(status);
    if (out.exited) out.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

TEST(Interrupt, RaiseCountsThenConsumeLowers) {
    InterruptFlag flag;
    EXPECT_FALSE(flag.is_raised());
    raise_interrupt(flag);
    raise_interrupt(flag);
    EXPECT_TRUE(flag.is_raised());
    EXPECT_EQ(flag.count.load(), 2U);
    consume_interrupt(flag);
    EXPECT_FALSE(flag.is_raised());
    EXPECT_EQ(flag.count.load(), 2U);  // only a pending Ctrl+C is counted when consumed
}

TEST(Interrupt, ARaiseWakesTheWaitsRegisteredWhileTheyLive) {
    InterruptFlag flag;
    int first = 0, second = 0;
    {
        const InterruptWake a(&flag, [&] { ++first; });
        {
            const InterruptWake b(&flag, [&] { ++second; });
            raise_interrupt(flag);
        }
        raise_interrupt(flag);
        consume_interrupt(flag);  // lowering wakes nobody
    }
    raise_interrupt(flag);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    const InterruptWake none(nullptr, [] { FAIL() << "a wake without a flag is never called"; });
}

// A wait on a queue of its own ends as soon as the run it serves is interrupted,
// whether or not anything arrives.
TEST(Interrupt, AWokenQueueWaitSeesTheInterrupt) {
    auto flag = std::make_shared<InterruptFlag>();
    auto state = std::make_shared<WatchQueue::State>(4);
    WatchQueue queue(state, Watch{});
    std::atomic<bool> waiting{false};
    std::optional<EventCopy> got = EventCopy{};
    std::thread waiter([&] {
        const InterruptWake wake(flag.get(), [&] { queue.wake(); });
        waiting = true;
        got = queue.pop_for(60000, [&] { return flag->is_raised(); });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(waiting) << "the waiter never started";
    raise_interrupt(*flag);
    waiter.join();
    EXPECT_FALSE(got);
}

TEST(Interrupt, CtrlCKeepsTheDefaultUntilAHostInstallsTheHandler) {
    Outcome out = run_interrupted_child([] {
        raise(SIGINT);
        return 0;
    });
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.signal, SIGINT);
}

TEST(Interrupt, CtrlCWithoutATargetExits130WithoutExitHandlers) {
    Outcome out = run_interrupted_child([] {
        std::atexit([] { _exit(5); });
        install_sigint_target(nullptr);
        raise(SIGINT);
        return 0;
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 130);
}

// Each failed check gives its own exit status.
TEST(Interrupt, CtrlCWithATargetIsPendingForThatFlagOnly) {
    Outcome out = run_interrupted_child([] {
        InterruptFlag target;
        InterruptFlag other;
        install_sigint_target(&target);
        if (interrupt_pending(&target)) return 10;
        raise(SIGINT);
        if (!interrupt_pending(&target)) return 11;
        if (interrupt_pending(&other) || other.is_raised()) return 12;
        if (!target.is_raised() || target.raised.load()) return 13;
        if (target.count.load() != 0) return 14;  // counted when consumed, not when it arrives
        clear_interrupt(&other);
        if (!interrupt_pending(&target)) return 15;
        consume_interrupt(target);
        if (interrupt_pending(&target) || target.is_raised()) return 16;
        if (target.count.load() != 1) return 17;
        // A second Ctrl+C while the process goes on: the handler stays installed.
        raise(SIGINT);
        if (!interrupt_pending(&target)) return 18;
        // A later installation replaces the target and drops what was pending.
        install_sigint_target(&other);
        if (interrupt_pending(&target) || interrupt_pending(&other)) return 19;
        raise(SIGINT);
        if (!other.is_raised() || target.is_raised()) return 20;
        return 0;
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
}

}  // namespace
}  // namespace infra
