/*
 * Drives the Lua functions watcher and sleep_until_change by running script text through the
 * fixture while C++ changes the tree directly. A test arms a watcher with run, writes nodes
 * through infra::unchecked, then reads the queued events back with eval. Several Lua results come
 * back as one string joined by tabs, so a call that gives up reads as nil, a tab and the reason.
 * The global w survives from one script to the next, and it has to be armed before the write it
 * should see.
 */
#include <chrono>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

class Watchers : public LuaTest {
protected:
    // Parents come before children. A failed assertion here makes GoogleTest skip the test body,
    // so no test runs on a half-built tree.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/v"), "0", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d"), nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d/a"), nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/a/state"), "idle", nullptr));
    }
};

TEST_F(Watchers, QueueKeepsWritesInOrder) {
    ASSERT_TRUE(run("w = watcher('/t/v')"));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "one"));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "two"));
    // pending counts without taking anything, so both events are still there for the two next
    // calls below.
    EXPECT_EQ(eval("w:pending()"), "2");
    // The extra parentheses cut the results down to the first one, the kind. The whole event is
    // still taken, so the following next returns the second write.
    EXPECT_EQ(eval("(w:next())"), "written");
    ASSERT_TRUE(run("k, v, where, id = w:next()"));
    // The place in brackets is empty because the change hit the watched node itself. The try_next
    // row relies on both events having been taken already.
    expect_results({
        {"k .. ' ' .. v .. ' [' .. where .. '] ' .. tostring(id.id == meta('/t/v').id)", "written two [] true"},
        {"id.revision ~= nil", "true"},
        {"w:try_next()", "nil\ttimeout"},
        {"getmetatable(w)", "locked"},
        {"tostring(w)", "watcher"},
    });
}

// try_next and next(0) take only what is queued, in order, and then say timeout.
TEST_F(Watchers, AskingWithoutWaitingTakesWhatIsQueued) {
    ASSERT_TRUE(run("w = watcher('/t/v')"));
    EXPECT_EQ(eval("w:try_next()"), "nil\ttimeout");
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "one"));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "two"));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "three"));
    // select(2, ...) picks the value out of the event. Each row takes one event, so the order of
    // the rows matters.
    expect_results({
        {"(select(2, w:try_next()))", "one"},
        {"(select(2, w:next(0)))", "two"},
        {"(select(2, w:try_next()))", "three"},
        {"w:try_next()", "nil\ttimeout"},
        {"w:next(0)", "nil\ttimeout"},
    });
    // A closed watcher gives its own reason, so a script can tell it from an empty queue.
    ASSERT_TRUE(run("w:close()"));
    EXPECT_EQ(eval("w:try_next()"), "nil\tthis watcher is closed");
}

TEST_F(Watchers, FullQueueKeepsTheNewest) {
    ASSERT_TRUE(run("w = watcher('/t/v')"));
    // The queue holds 256 events. Of the writes 0 to 299 the first 300 - 256 = 44 are pushed out,
    // which are 0 to 43, so the oldest one left carries the value 44.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), std::to_string(i)));
    EXPECT_EQ(eval("w:pending()"), "256");
    EXPECT_EQ(eval("w:dropped()"), "44");
    EXPECT_EQ(eval("(select(2, w:next()))"), "44");
}

TEST_F(Watchers, SubtreeReportsWhereAndCreatedChildren) {
    // The second argument true extends the watch to everything below /t/d. Places are then
    // reported relative to /t/d, as in a/state.
    ASSERT_TRUE(run("w = watcher('/t/d', true)"));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/d/a/state"), "busy"));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/b"), "x", nullptr));
    ASSERT_TRUE(run("k, v, where = w:next(0)"));
    EXPECT_EQ(eval("k .. ' ' .. v .. ' ' .. where"), "written busy a/state");
    ASSERT_TRUE(run("k, v, where = w:next(0)"));
    EXPECT_EQ(eval("k .. ' ' .. v"), "created b");
}

TEST_F(Watchers, FilterSelectsPathsAndLeavesValuesOut) {
    // The '*' stands for one whole component, so a/state matches and other does not. With values =
    // false the value arrives as an empty string and not as nil, or the concatenation below would
    // raise an error.
    ASSERT_TRUE(run("w = watcher('/t/d', {paths = {'*/state'}, values = false})"));
    // This change comes first on purpose: if the filter let it through, it would be the first
    // event read.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/d/other"), "x", nullptr));
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/d/a/state"), "busy"));
    ASSERT_TRUE(run("k, v, where = w:next(0)"));
    EXPECT_EQ(eval("k .. ' [' .. v .. '] ' .. where"), "written [] a/state");
    EXPECT_EQ(eval("w:try_next()"), "nil\ttimeout");
}

// A bad filter makes watcher return nil and a message instead of raising an error, so these cases
// need no pcall.
TEST_F(Watchers, BadFiltersSayWhy) {
    struct Case {
        const char* filter;
        const char* message;
    };
    const Case cases[] = {
        {"{paths = {'/a'}}", "watcher: paths must be relative; use an empty string for the root"},
        {"{paths = {'a//b'}}", "watcher: paths must be relative; use an empty string for the root"},
        {"{paths = {'a/'}}", "watcher: paths must be relative; use an empty string for the root"},
        {"{paths = {'./a'}}", "watcher: use literal path components or a whole component '*'"},
        {"{paths = {'..'}}", "watcher: use literal path components or a whole component '*'"},
        {"{paths = {'a*'}}", "watcher: use literal path components or a whole component '*'"},
        {"{paths = {}}", "watcher: paths must be a nonempty list"},
        {"{paths = {1}}", "watcher: paths entries must be strings"},
        {"{events = {'poked'}}", "watcher: unknown event 'poked'"},
        {"{events = 'written'}", "watcher: events must be a nonempty list"},
        {"{values = 1}", "watcher: values must be true or false"},
        {"{metadata = true}", "watcher: metadata must be an extra metadata key"},
        {"{depth = 2}", "watcher: unknown option 'depth'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(std::string("watcher('/t/d', ") + c.filter + ")"), std::string("nil\t") + c.message) << c.filter;
}

TEST_F(Watchers, TimeoutsAreCheckedAndWaited) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("watcher('/t/v'):next(0.05)"), "nil\ttimeout");
    // The wait is 50 ms and the check leaves 5 ms of slack. Creating the watcher falls inside the
    // measured time and can only lengthen it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // The values are negative, not a number, infinite, and finite but out of range. These raise an
    // error, so pcall yields false first and select(2, ...) picks the message. The timeout is
    // argument 2 because the watcher itself is argument 1.
    for (const char* bad : {"-1", "0/0", "math.huge", "3e9"})
        EXPECT_EQ(eval(std::string("select(2, pcall(watcher('/t/v').next, watcher('/t/v'), ") + bad + "))"),
                  "bad argument #2 to '?' (timeout must be a finite nonnegative duration within the clock range)")
            << bad;
}

TEST_F(Watchers, ClosedWatcherSaysSo) {
    // The second close must do no harm.
    ASSERT_TRUE(run("w = watcher('/t/v') w:close() w:close()"));
    expect_results({
        {"w:next()", "nil\tthis watcher is closed"},
        {"w:pending()", "nil\tthis watcher is closed"},
        {"tostring(w)", "watcher"},
        {"subscribers('/t/v')", "0"},
    });
    // Lua closes a <close> variable when its block ends, so the subscription goes away without
    // waiting for garbage collection.
    ASSERT_TRUE(run("do local w <close> = watcher('/t/v') end"));
    EXPECT_EQ(eval("subscribers('/t/v')"), "0");
}

TEST_F(Watchers, EventsTheSessionMayNotReadAreDropped) {
    ASSERT_TRUE(run("w = watcher('/t/v')"));
    // The right to read is taken away after the watcher was armed, so the check cannot be made
    // only at arming. The script sees a plain timeout and gets no sign of the dropped event.
    protect("/t/v", infra::AccessOp::read);
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "secret"));
    EXPECT_EQ(eval("w:try_next()"), "nil\ttimeout");
}

TEST_F(Watchers, SleepUntilChangeSeesOnlyLaterChanges) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/t/v"), "before"));
    // The delay gives the main thread time to start waiting. A write that came before the wait
    // began would be missed, as "before" is.
    std::jthread writer([] {
        std::this_thread::sleep_for(30ms);
        (void)infra::unchecked::write(infra::path("/t/v"), "after");
    });
    EXPECT_EQ(eval("(select(2, sleep_until_change('/t/v', 5)))"), "after");
    EXPECT_EQ(eval("sleep_until_change('/t/v', 0)"), "nil\ttimeout");
}

TEST_F(Watchers, InterruptEndsALongWaitPromptlyAndOnce) {
    std::jthread interrupter([this] {
        std::this_thread::sleep_for(50ms);
        // The flag is raised from another thread while the script is blocked in its wait.
        context.run->raised.store(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("sleep_until_change('/t/v', 60)"), "nil\tinterrupted");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 50ms + 200ms);
    // The interrupted wait also clears the flag. Otherwise the short wait below would report
    // interrupted again instead of running to its timeout.
    EXPECT_FALSE(context.run->raised.load());
    EXPECT_EQ(eval("sleep_until_change('/t/v', 0.03)"), "nil\ttimeout");
}

TEST_F(Watchers, ArmingWhileStoppingRaises) {
    // With the flag already up, watcher raises an error and does not return nil with a reason,
    // hence the pcall.
    context.run->raised.store(true);
    EXPECT_EQ(eval("select(2, pcall(watcher, '/t/v'))"), "interrupted");
}

}  // namespace
}  // namespace console::lua::testing
