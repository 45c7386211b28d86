/*
 * Checks in which order startup hooks run, when they run again and how runs lock each other out. A
 * test registers hooks that append names to a shared trace or count in a shared gate, runs a phase
 * and compares the result. What has run is remembered per tree root, while the hooks stay
 * registered for the process, so a hook left by an earlier test runs again under a later root.
 * That is why each hook shares ownership of what it writes to.
 */
#include "infra/plugins/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/tree/root.hpp"

namespace infra {
namespace {

using testing::TreeTest;

// Hooks live for the whole process, so they keep their state alive themselves.
using Trace = std::shared_ptr<std::vector<std::string>>;

Trace make_trace() { return std::make_shared<std::vector<std::string>>(); }

// The lambda copies the shared pointer, so the vector outlives the test body. Lower priorities run
// earlier, and the default 0 is also what a plug-in's hook gets.
void hook(Startup phase, const Trace& trace, std::string name, int priority = 0) {
    register_startup(
        phase, [trace, name] { trace->push_back(name); }, priority);
}

class StartupHooks : public TreeTest {};

TEST_F(StartupHooks, RunByPriorityThenRegistrationOrderOncePerRoot) {
    auto trace = make_trace();
    hook(Startup::boot, trace, "110", 110);
    hook(Startup::boot, trace, "0a", 0);
    // At -100 this would be first in line, so a stored empty callable would be reached before any
    // name is recorded.
    register_startup(Startup::boot, {}, -100);  // ignored
    hook(Startup::boot, trace, "-10", -10);
    hook(Startup::boot, trace, "0b", 0);
    hook(Startup::boot, trace, "-50", -50);
    hook(Startup::frontend, trace, "frontend");
    run_startups(Startup::boot);
    // "0a" and "0b" tie at 0 and keep their registration order, although "-10" was registered
    // between them.
    EXPECT_EQ(*trace, (std::vector<std::string>{"-50", "-10", "0a", "0b", "110"}));
    EXPECT_TRUE(startup_phase_ran(Startup::boot));
    EXPECT_FALSE(startup_phase_ran(Startup::frontend));
    run_startups(Startup::boot);
    EXPECT_EQ(trace->size(), 5u);

    // The record of what ran goes with the old root. Under the new one the same five hooks run
    // once more, 5 + 5 = 10 entries, and the last is again the highest priority.
    root.reset();
    Root fresh;
    EXPECT_FALSE(startup_phase_ran(Startup::boot));
    run_startups(Startup::boot);
    EXPECT_EQ(trace->size(), 10u);
    EXPECT_EQ(trace->back(), "110");
}

TEST_F(StartupHooks, TheProgramsRanksAreDistinctAndRunInTheNamedOrderAroundAPlugInsHooks) {
    struct Named {
        StartupRank rank;
        std::string name;
    };
    const std::vector<Named> boot{
        {StartupRank::kind_roots, "kind_roots"},           {StartupRank::links, "links"},
        {StartupRank::device_layer, "device_layer"},       {StartupRank::product_records, "product_records"},
        {StartupRank::mcp_status, "mcp_status"},           {StartupRank::jqq_file_store, "jqq_file_store"},
        {StartupRank::zip_mounts, "zip_mounts"},           {StartupRank::toolbar_guard, "toolbar_guard"},
        {StartupRank::frontend_ready, "frontend_ready"},   {StartupRank::connection_choices, "connection_choices"},
        {StartupRank::connection_tool, "connection_tool"}, {StartupRank::private_pins, "private_pins"}};
    const std::vector<Named> frontend{{StartupRank::theme_follower, "theme_follower"},
                                      {StartupRank::panels, "panels"},
                                      {StartupRank::tools_made, "tools_made"},
                                      {StartupRank::tools_in_menu, "tools_in_menu"}};
    // insert() reports false for a rank already present, so two names sharing a rank fail here.
    // The order check alone could miss that, since ties fall back to registration order.
    std::set<StartupRank> ranks;
    for (const auto* list : {&boot, &frontend})
        for (const Named& named : *list) EXPECT_TRUE(ranks.insert(named.rank).second) << named.name;

    auto trace = make_trace();
    // Registered backwards, with a plug-in's hooks at the bare rank every plug-in gets.
    hook(Startup::boot, trace, "plug-in");
    hook(Startup::frontend, trace, "plug-in");
    for (const auto* list : {&boot, &frontend})
        for (auto named = list->rbegin(); named != list->rend(); ++named)
            register_startup(
                list == &boot ? Startup::boot : Startup::frontend,
                [trace, name = named->name] { trace->push_back(name); }, named->rank);
    run_startups(Startup::boot);
    run_startups(Startup::frontend);
    // The plug-in hooks were registered first, so they would win any tie at 0. Names listed before
    // "plug-in" therefore need ranks below 0: boot up to "frontend_ready", and the whole frontend
    // list.
    EXPECT_EQ(*trace, (std::vector<std::string>{"kind_roots", "links", "device_layer", "product_records", "mcp_status",
                                                "jqq_file_store", "zip_mounts", "toolbar_guard", "frontend_ready",
                                                "plug-in", "connection_choices", "connection_tool", "private_pins",
                                                "theme_follower", "panels", "tools_made", "tools_in_menu", "plug-in"}));
}

TEST_F(StartupHooks, AHookRegisteredDuringARunWaitsForTheNextRun) {
    auto trace = make_trace();
    register_startup(Startup::boot, [trace] {
        trace->push_back("outer");
        // At -1000 this would precede "outer" if the run looked at the list again, but a run works
        // from the hooks it collected at its start.
        hook(Startup::boot, trace, "late", -1000);
    });
    run_startups(Startup::boot);
    EXPECT_EQ(*trace, std::vector<std::string>{"outer"});
    run_startups(Startup::boot);
    EXPECT_EQ(*trace, (std::vector<std::string>{"outer", "late"}));
}

TEST_F(StartupHooks, AThrowingHookAndThoseAfterItRunAgainNextTime) {
    auto trace = make_trace();
    auto fail = std::make_shared<bool>(true);
    hook(Startup::frontend, trace, "first", -1);
    register_startup(Startup::frontend, [trace, fail] {
        trace->push_back("thrower");
        if (*fail) throw std::runtime_error("not yet");
    });
    hook(Startup::frontend, trace, "after", 1);
    // The exception leaves run_startups, "after" is not reached, and yet the phase counts as run.
    // The next run skips "first", which completed, and resumes with the thrower.
    EXPECT_THROW(run_startups(Startup::frontend), std::runtime_error);
    EXPECT_EQ(*trace, (std::vector<std::string>{"first", "thrower"}));
    EXPECT_TRUE(startup_phase_ran(Startup::frontend));
    *fail = false;
    run_startups(Startup::frontend);
    EXPECT_EQ(*trace, (std::vector<std::string>{"first", "thrower", "thrower", "after"}));
}

TEST_F(StartupHooks, ANestedRunOfThePhaseRunsOnlyWhatTheOuterRunDidNotCollect) {
    auto trace = make_trace();
    register_startup(Startup::boot, [trace] {
        trace->push_back("nesting");
        hook(Startup::boot, trace, "new");
        // The outer run has already collected "nesting" and "sibling", so only "new" is left for
        // this call. It finishes before the outer run goes on, and it must not block on a lock its
        // own thread holds.
        run_startups(Startup::boot);
    });
    hook(Startup::boot, trace, "sibling", 5);
    run_startups(Startup::boot);
    EXPECT_EQ(*trace, (std::vector<std::string>{"nesting", "new", "sibling"}));
}

TEST(StartupWithoutATree, RunsAgainstNoRootThenAgainOnceATreeExists) {
    auto trace = make_trace();
    hook(Startup::frontend, trace, "h");
    // Without a root there is nowhere to note that the hook ran, so it runs again once a root
    // exists.
    run_startups(Startup::frontend);
    EXPECT_EQ(trace->size(), 1u);
    EXPECT_FALSE(startup_phase_ran(Startup::frontend));
    Root root;
    EXPECT_FALSE(startup_phase_ran(Startup::frontend));
    run_startups(Startup::frontend);
    EXPECT_EQ(trace->size(), 2u);
    EXPECT_TRUE(startup_phase_ran(Startup::frontend));
}

TEST_F(StartupHooks, ASecondThreadWaitsForTheRunningOneAndFindsItsHooksDone) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        int runs = 0;
    };
    auto gate = std::make_shared<Gate>();
    register_startup(Startup::frontend, [gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->runs;
        gate->entered = true;
        gate->cv.notify_all();
        // Waiting releases the gate's mutex, which lets the test thread see that the hook was
        // entered.
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    std::thread first([] { run_startups(Startup::frontend); });
    {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->entered; });
    }
    std::atomic<bool> second_done{false};
    std::thread second([&second_done] {
        run_startups(Startup::frontend);
        second_done = true;
    });
    // The second run cannot get past the lifecycle mutex while the hook runs.
    EXPECT_FALSE(lifecycle_mutex().try_lock());
    // The second run may not even have started yet; either way it cannot have finished while the
    // first hook is held.
    EXPECT_FALSE(second_done.load());
    {
        // Setting the flag under the mutex keeps the hook from missing it between its check and
        // its sleep.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    first.join();
    second.join();
    EXPECT_TRUE(second_done.load());
    EXPECT_EQ(gate->runs, 1);
}

}  // namespace
}  // namespace infra
