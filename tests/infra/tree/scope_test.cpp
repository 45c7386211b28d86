/*
 * Exercises a counter that lets one thread close a scope and wait until the others have left it.
 * The counter holds the number of entries, and closing adds a mark that makes it negative, so
 * later entries are refused while earlier ones count down. Each thread also keeps a chain of its
 * own entries, which is how a closer notices that it would be waiting for itself.
 */
#include "infra/tree/scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Scope, ClosingAnEmptyScopeReturnsAtOnceAndLeavesTheMarkAlone) {
    infra::ScopeCounter c{0};
    EXPECT_TRUE(infra::close_scope_and_wait(c));
    EXPECT_EQ(c.load(), infra::scope_closing_mark);
    EXPECT_TRUE(infra::close_scope_and_wait(c));  // closing again is harmless
}

TEST(Scope, EnteringAClosingScopeFailsAndOnlyRestoresTheChain) {
    infra::ScopeCounter c{0};
    infra::ScopeCounter other{0};
    infra::ScopeGuard outer(other);
    infra::mark_scope_closing(c);
    {
        infra::ScopeEntry e;
        // A refused entry gets no counter and adds nothing to the count, but it still joins the
        // thread's chain. It therefore needs leave_scope like any other, which here makes `outer`
        // the innermost again.
        infra::enter_scope(e, c);
        EXPECT_EQ(e.counter, nullptr);
        EXPECT_EQ(infra::innermost_scope_entry(), &e);
        EXPECT_EQ(c.load(), infra::scope_closing_mark);
        infra::leave_scope(e);
    }
    EXPECT_EQ(c.load(), infra::scope_closing_mark);
    EXPECT_TRUE(infra::inside_scope(other));
    EXPECT_FALSE(infra::inside_scope(c));
}

TEST(Scope, CloserInsideItsOwnScopeIsRefusedButInsideAnotherWaitsNormally) {
    infra::ScopeCounter a{0}, b{0};
    {
        infra::ScopeGuard in_a(a);
        ASSERT_TRUE(in_a);
        // Waiting here would never end, since this thread's own entry cannot leave while it waits.
        // The call returns false but the mark stays set, so the count reads mark + 1 until the
        // guard goes.
        EXPECT_FALSE(infra::close_scope_and_wait(a));
        EXPECT_EQ(a.load(), infra::scope_closing_mark + 1);
    }
    EXPECT_EQ(a.load(), infra::scope_closing_mark);
}

TEST(Scope, ThreadInsideAnotherScopeClosesAndWaitsForTheOthers) {
    infra::ScopeCounter a{0}, b{0};
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    std::thread user([&] {
        infra::ScopeGuard g(a);
        inside = true;
        while (!release) std::this_thread::yield();
    });
    while (!inside) std::this_thread::yield();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        // Being inside b must not count as being inside a; otherwise this close would be refused
        // and not wait.
        infra::ScopeGuard in_b(b);
        closed = infra::close_scope_and_wait(a);
    });
    // Gives a closer that fails to wait the time to show it. A slow start of that thread cannot
    // make the check below fail.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed);
    release = true;
    user.join();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(a.load(), infra::scope_closing_mark);
}

TEST(Scope, CloserWaitsForEveryEntryIncludingNestedOnes) {
    infra::ScopeCounter c{0};
    // Steps the threads through the test: at 2 both have entered, at 3 thread one may leave, at 4
    // thread two may leave.
    std::atomic<int> stage{0};
    // thread one enters twice (nested), thread two once
    std::thread one([&] {
        infra::ScopeGuard g1(c);
        infra::ScopeGuard g2(c);
        stage.fetch_add(1);
        while (stage.load() < 3) std::this_thread::yield();
        // leaves g2 then g1 at scope end
    });
    std::thread two([&] {
        infra::ScopeGuard g(c);
        stage.fetch_add(1);
        while (stage.load() < 4) std::this_thread::yield();
    });
    while (stage.load() < 2) std::this_thread::yield();
    // Nested entries count separately: two from thread one and one from thread two.
    EXPECT_EQ(c.load(), 3);
    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = infra::close_scope_and_wait(c); });
    while (c.load() >= 0) std::this_thread::yield();  // the closer has set its mark
    stage = 3;                                        // thread one leaves both of its entries
    one.join();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(closed);
    // Thread one took both of its entries with it, so one entry is left on top of the mark.
    EXPECT_EQ(c.load(), infra::scope_closing_mark + 1);
    stage = 4;
    two.join();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(c.load(), infra::scope_closing_mark);
}

TEST(Scope, ManyThreadsEnterAndLeaveWhileOneCloses) {
    infra::ScopeCounter c{0};
    std::atomic<long> got_in{0};
    std::atomic<long> inside_after_close{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                infra::ScopeGuard g(c);
                if (!g) continue;
                got_in.fetch_add(1, std::memory_order_relaxed);
                // `closed` is set after the close has returned. A thread that holds a guard and
                // sees it set got in past the mark or was not waited for.
                if (closed.load()) inside_after_close.fetch_add(1);
            }
        });
    // Lets the threads get going, so that the close is likely to land among their entries.
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(infra::close_scope_and_wait(c));
    closed = true;
    for (auto& u : users) u.join();
    EXPECT_EQ(inside_after_close.load(), 0);
    EXPECT_EQ(c.load(), infra::scope_closing_mark);
}

}  // namespace
