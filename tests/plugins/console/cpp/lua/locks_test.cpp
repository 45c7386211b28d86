/*
 * Runs the Lua functions instance_lock and interruptible against a live tree. Scripts run on the
 * test's own thread through run and eval, while the C++ side takes the same mutex directly or
 * pokes nodes from a helper thread. Lua globals such as g and scope outlive a single run, so a
 * guard taken in one step can be closed in a later one. Refusals come back as nil plus a message,
 * which eval shows joined by a tab.
 */
#include <chrono>
#include <thread>

#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

class Locks : public LuaTest {
protected:
    // The mutex has to sit under the name 'mutex' inside the directory, because scripts lock by
    // the directory's address and a directory without that child is refused.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/i"), nullptr));
        mutex = std::make_shared<infra::InstanceMutex>();
        ASSERT_TRUE(infra::unchecked::insert(infra::path("/t/i/mutex"), mutex, nullptr));
    }
    std::shared_ptr<infra::InstanceMutex> mutex;
};

TEST_F(Locks, TimeoutsOutsideTheRangeAreRefused) {
    // '/nowhere' does not exist, so getting the range message shows that the timeout is checked
    // before the address is looked up. 0/0 is NaN in Lua, for which ordinary range comparisons are
    // false; 3601 is one past the accepted 3600.
    for (const char* t : {"0", "-1", "0/0", "3601"})
        EXPECT_EQ(eval(std::string("instance_lock('/nowhere', ") + t + ")"),
                  "nil\tuse a positive lock timeout, at most 3600 seconds")
            << t;
    EXPECT_EQ(eval("(function() local g <close> = instance_lock('/t/i', 3600) return type(g) end)()"), "userdata");
}

TEST_F(Locks, SecondLockerWaitsThenTimesOut) {
    // A global keeps the guard reachable, so no garbage collection can release it before the
    // second attempt.
    ASSERT_TRUE(run("g = instance_lock('/t/i')"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("instance_lock('/t/i', 0.05)"), "nil\ttimeout waiting for the instance");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    ASSERT_TRUE(run("g:close() g:close()"));
    EXPECT_EQ(eval("(function() local g <close> = instance_lock('/t/i', 0.05) return type(g) end)()"), "userdata");
}

TEST_F(Locks, WaiterGetsTheGuardWhenAnotherThreadLetsGo) {
    auto held = mutex->acquire(std::chrono::steady_clock::now() + 1s, [] { return false; });
    ASSERT_TRUE(held);
    // The guard moves into a local that dies when the lambda ends, which releases the lock on this
    // thread. The jthread is declared after held, so it joins before held is destroyed.
    std::jthread releaser([&held] {
        std::this_thread::sleep_for(30ms);
        auto gone = std::move(*held);
    });
    EXPECT_EQ(eval("type(instance_lock('/t/i', 5))"), "userdata");
}

TEST_F(Locks, AbandonedCompletionClosesTheInstance) {
    // Announcing a completion and then completing leaves the instance usable, as the next line's
    // lock shows. Closing without complete shuts it to later lockers.
    ASSERT_TRUE(run("g = instance_lock('/t/i') g:expect_completion() g:complete() g:close()"));
    ASSERT_TRUE(run("g = instance_lock('/t/i') g:expect_completion() g:close()"));
    EXPECT_EQ(eval("instance_lock('/t/i')"), "nil\tthe instance is closed");
}

TEST_F(Locks, ErrorsAndCollectionRelease) {
    EXPECT_FALSE(run("local g <close> = instance_lock('/t/i') error('boom')"));
    // This local is not marked <close>, so its lock is freed by the collector, forced here. The
    // short timeout also proves that the error above released its own guard.
    ASSERT_TRUE(run("do local g = assert(instance_lock('/t/i', 0.05)) end collectgarbage() collectgarbage()"));
    EXPECT_EQ(eval("(function() local g <close> = instance_lock('/t/i', 0.05) return type(g) end)()"), "userdata");
}

TEST_F(Locks, RefusalsOfTheInstance) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/plain"), nullptr));
    EXPECT_EQ(eval("instance_lock('/t/plain')"), "nil\tno such node: '/t/plain' has no 'mutex'");
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/plain/mutex"), "", nullptr));
    EXPECT_EQ(eval("instance_lock('/t/plain')"), "nil\tthis instance has no native mutex");
    // Locking counts as a write to the directory, so a write rule is enough to refuse it.
    protect("/t/i", infra::AccessOp::write);
    EXPECT_EQ(eval("instance_lock('/t/i')"), "nil\tyou may not write this — it needs root");
}

TEST_F(Locks, InterruptStopsTheWaitWithoutConsumingIt) {
    auto held = mutex->acquire(std::chrono::steady_clock::now() + 1s, [] { return false; });
    ASSERT_TRUE(held);
    // The flag is raised before the call, so the wait ends on it instead of the 5 s timeout, and
    // it must stay raised for whoever checks it afterwards.
    context.run->raised.store(true);
    EXPECT_EQ(eval("instance_lock('/t/i', 5)"), "nil\tcancelled while waiting for the instance");
    EXPECT_TRUE(context.run->raised.load());
}

class Interruptible : public LuaTest {
protected:
    void SetUp() override {
        live_session();
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/job"), nullptr));
    }
};

TEST_F(Interruptible, WritingOneInterruptsTheWait) {
    ASSERT_TRUE(run("scope = interruptible('/t/job')"));
    EXPECT_FALSE(infra::unchecked::write(infra::path("/t/job/ctrl/interrupt"), "2"));
    EXPECT_EQ(infra::unchecked::write(infra::path("/t/job/ctrl/interrupt"), "2").error(),
              "write 1 to request interruption");
    std::jthread poke([] {
        std::this_thread::sleep_for(30ms);
        (void)infra::unchecked::write(infra::path("/t/job/ctrl/interrupt"), "1");
    });
    // The poke comes after 30 ms and the timeout is 30 s, so the message can be told from a plain
    // timeout.
    EXPECT_EQ(eval("sleep_until_change('/t/job', 30)"), "nil\tinterrupted");
    ASSERT_TRUE(run("scope:close() scope:close()"));
    EXPECT_FALSE(infra::exists(infra::path("/t/job/ctrl/interrupt")));
}

TEST_F(Interruptible, NeedsALiveSessionAndCreateRights) {
    EXPECT_EQ(eval("interruptible('/t/none')"), "nil\tno such node: '/t' has no 'none'");
    protect("/t/job", infra::AccessOp::create);
    EXPECT_EQ(eval("interruptible('/t/job')"), "nil\tyou may not create this — it needs root");
    // An address with no session behind it is refused even though '/t' itself exists.
    context.session = "/t/elsewhere";
    EXPECT_EQ(eval("interruptible('/t')"), "nil\tan interruptible run needs a live session");
}

}  // namespace
}  // namespace console::lua::testing
