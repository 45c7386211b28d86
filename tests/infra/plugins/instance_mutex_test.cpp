/*
 * Checks a lock whose `acquire` takes a deadline and an optional cancel test and answers with a
 * guard or a refusal text. The guard releases the lock when it is destroyed, so tests let go by
 * ending a scope or by moving the guard into a block of its own. Setting `close` on a guard makes
 * the lock refuse from that release on. Waiting is tested with real threads and clocks, so
 * deadlines are far longer than the delays they are compared with.
 */
#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace infra {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Turns a success into text too, so a comparison that expected a refusal prints a readable
// mismatch. A guard passed in as a temporary is released at the end of the caller's full
// expression.
std::string error_of(const infra::Result<InstanceMutex::Guard>& r) { return r ? std::string("<success>") : r.error(); }

TEST(InstanceMutex, RefusalsInTheirOrder) {
    auto lock = std::make_shared<InstanceMutex>();
    EXPECT_EQ(lock->read().value(), "open");
    // The lock is free here: a deadline already past is refused all the same.
    EXPECT_EQ(error_of(lock->acquire(clock::now() - 1ms, {})), "timeout waiting for the instance");
    // Cancellation also wins over a free lock.
    EXPECT_EQ(error_of(lock->acquire(clock::now() + 1s, [] { return true; })),
              "cancelled while waiting for the instance");
    {
        auto guard = lock->acquire(clock::now() + 1s, {});
        ASSERT_TRUE(guard);
        // The flag takes effect when the guard goes at the end of this block.
        guard->close = true;
    }
    EXPECT_EQ(lock->read().value(), "closed");
    // Both reasons apply, and the answer is "closed", so that state is checked before the cancel
    // test.
    EXPECT_EQ(error_of(lock->acquire(clock::now() + 1s, [] { return true; })), "the instance is closed");
}

TEST(InstanceMutex, SecondHolderWaitsUntilTheFirstLetsGo) {
    auto lock = std::make_shared<InstanceMutex>();
    auto first = lock->acquire(clock::now() + 1s, {});
    ASSERT_TRUE(first);
    // The same thread already holds the lock, so this also shows that it is not recursive.
    EXPECT_EQ(error_of(lock->acquire(clock::now() + 30ms, {})), "timeout waiting for the instance");
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto second = lock->acquire(clock::now() + 5s, {});
        got = second.has_value();
    });
    // Gives the waiter time to block; if it starts late, `got` is still false, so the check below
    // cannot fail by accident.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got);
    auto start = clock::now();
    { auto release = std::move(*first); }
    waiter.join();
    EXPECT_TRUE(got);
    // The waiter had 5 s to wait, so finishing within 1 s shows that the release woke it.
    EXPECT_LT(clock::now() - start, 1s);
}

TEST(InstanceMutex, AHolderThatAsksAgainQueuesBehindTheWaiter) {
    // A poller looping on the instance must not starve an edit waiting for it.
    auto lock = std::make_shared<InstanceMutex>();
    auto poller = lock->acquire(clock::now() + 1s, {});
    ASSERT_TRUE(poller);
    std::atomic<bool> edit_holds{false};
    std::atomic<bool> edit_may_go{false};
    std::atomic<bool> edit_waiting{false};
    std::thread edit([&] {
        // The cancel test runs once the waiter is in line.
        auto held = lock->acquire(clock::now() + 10s, [&] {
            // The cancel test doubles as a signal: being called proves that `acquire` is under
            // way, and returning false lets the wait go on.
            edit_waiting = true;
            return false;
        });
        edit_holds = held.has_value();
        // Bounded, should the test body end early.
        for (const auto until = clock::now() + 10s; !edit_may_go && clock::now() < until;)
            std::this_thread::sleep_for(1ms);
    });
    const auto limit = clock::now() + 10s;
    while (!edit_waiting && clock::now() < limit) std::this_thread::sleep_for(1ms);
    // Destroying a joinable `std::thread` ends the program, so the thread is joined before `FAIL`
    // returns from the test.
    if (!edit_waiting) {
        edit_may_go = true;
        edit.join();
        FAIL() << "the edit never came to wait";
    }
    { auto release = std::move(*poller); }
    // At once again, as a poll loop does: the edit was first.
    EXPECT_EQ(error_of(lock->acquire(clock::now() + 200ms, {})), "timeout waiting for the instance");
    // The edit keeps the lock until this point, so the poller's 200 ms attempt could only time
    // out.
    edit_may_go = true;
    edit.join();
    EXPECT_TRUE(edit_holds);
    EXPECT_TRUE(lock->acquire(clock::now() + 1s, {})) << "the edit's guard let go";
}

TEST(InstanceMutex, CancelAndCloseReleaseWaiters) {
    auto lock = std::make_shared<InstanceMutex>();
    auto held = lock->acquire(clock::now() + 1s, {});
    ASSERT_TRUE(held);
    std::atomic<bool> cancel{false};
    // Each string is written by one thread and read only after that thread is joined, so neither
    // needs a lock.
    std::string cancelled_result, closed_result;
    std::thread cancelled(
        [&] { cancelled_result = error_of(lock->acquire(clock::now() + 10s, [&] { return cancel.load(); })); });
    std::thread closed([&] { closed_result = error_of(lock->acquire(clock::now() + 10s, {})); });
    std::this_thread::sleep_for(30ms);
    auto start = clock::now();
    cancel = true;
    cancelled.join();
    // `held` still owns the lock and the waiter's deadline is 10 s away, so the quick return comes
    // from the cancel flag alone.
    EXPECT_LT(clock::now() - start, 500ms);
    EXPECT_EQ(cancelled_result, "cancelled while waiting for the instance");
    // The second waiter is already in line when the lock closes; it must get the refusal, not the
    // lock.
    held->close = true;
    { auto release = std::move(*held); }
    closed.join();
    EXPECT_EQ(closed_result, "the instance is closed");
}

TEST(InstanceMutex, GuardPinsTheOwnerAndAClosingOwnerRefuses) {
    auto dir = std::make_shared<MemDir>();
    auto lock = std::make_shared<InstanceMutex>();
    auto owner = std::make_unique<Owner>("instance");
    ASSERT_TRUE(owner->publish(*dir, "mutex", lock));
    auto state = owner->state();
    {
        auto guard = lock->acquire(clock::now() + 1s, {});
        ASSERT_TRUE(guard);
        // A guard counts as one pin on the owner that published the lock.
        EXPECT_EQ(state->pins(), 1u);
        owner.reset();  // closes while pinned: the node stays
        EXPECT_TRUE(dir->child("mutex"));
    }
    EXPECT_FALSE(dir->child("mutex"));  // the last pin ended the withdrawal
    // The local `shared_ptr` keeps the lock alive after its node is gone, and it still refuses
    // because its owner has closed.
    EXPECT_EQ(error_of(lock->acquire(clock::now() + 1s, {})), "the instance is closing");
}

}  // namespace
}  // namespace infra
