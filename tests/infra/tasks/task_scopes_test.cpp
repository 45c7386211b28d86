/*
 * Exercises the life of a scope: a run started through a context is listed in the context's scope
 * and in its parent, and closing either of them refuses new starts and cancels the runs already
 * listed. The fixture chains inner to outer and hands inner to the context, so one spawn passes
 * through both. The fake starter takes the interpreter's place and lets a test hold a start at a
 * gate, act during it or choose the body. Bodies and hooks must be set before the spawn that uses
 * them.
 */
#include "infra/tasks/task_scopes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "../fake_runs.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/root.hpp"

namespace {

using infra::tasks::Scope;
using infra::testing::FakeRun;
using infra::testing::FakeStarter;
using infra::testing::ScriptRun;

constexpr const char* closing_text = "this operation is closing: no new tasks may start";

using infra::testing::error_of;

struct Scopes : ::testing::Test {
    infra::Root root;
    FakeStarter starter;
    std::shared_ptr<Scope> outer = std::make_shared<Scope>();
    std::shared_ptr<Scope> inner = std::make_shared<Scope>();
    infra::ExecContext context;

    void SetUp() override {
        inner->parent = outer;
        context.task_scope = inner;
    }

    // A refusal is recorded as a test failure and comes back as null, so callers assert on the
    // pointer before using it.
    std::shared_ptr<infra::tasks::Run> start() {
        auto run = infra::tasks::spawn_run("body", "label", {.parent = &context});
        EXPECT_TRUE(run) << run.error();
        return run ? *run : nullptr;
    }
};

TEST_F(Scopes, EmptyScopeIsFinishedAndShutsDownAtOnce) {
    auto scope = std::make_shared<Scope>();
    EXPECT_TRUE(scope->all_finished());
    EXPECT_TRUE(scope->live_runs().empty());
    EXPECT_TRUE(scope->shutdown());
}

TEST_F(Scopes, RunsRegisterAllTheWayUpAndOuterStopCancelsThem) {
    auto first = start();
    auto second = start();
    ASSERT_TRUE(first && second);
    // Runs are listed in the order in which they were started.
    EXPECT_EQ(inner->live_runs(), (std::vector<std::shared_ptr<infra::tasks::Run>>{first, second}));
    EXPECT_EQ(outer->live_runs(), inner->live_runs());
    EXPECT_FALSE(outer->all_finished());

    outer->request_stop();
    for (auto& run : starter.runs()) EXPECT_TRUE(run->cancelled());
    EXPECT_TRUE(first->join());
    EXPECT_TRUE(second->join());
    EXPECT_TRUE(inner->all_finished());
    // The inner scope itself is still open: only its parent closed.
    EXPECT_EQ(inner->counter.load(), 0);
}

TEST_F(Scopes, DerivedContextStartsInTheSameScope) {
    // The spawn is given just the derived context, so the run can reach inner only if the scope
    // was taken over from the context it derives from.
    infra::ExecContext derived(context, nullptr);
    auto run = infra::tasks::spawn_run("body", "label", {.parent = &derived});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(inner->live_runs().size(), 1u);
    inner->request_stop();
    EXPECT_TRUE(starter.runs().at(0)->cancelled());
}

TEST_F(Scopes, StartRefusedWhenAnyScopeOfTheChainIsClosing) {
    // Points at the fixture's members rather than at the scopes in them, so the stop below hits
    // the scope made in this round. Fresh scopes are needed because the previous round left one
    // closed.
    for (auto* closing : {&outer, &inner}) {
        outer = std::make_shared<Scope>();
        inner = std::make_shared<Scope>();
        inner->parent = outer;
        context.task_scope = inner;
        (*closing)->request_stop();
        EXPECT_EQ(error_of(infra::tasks::spawn_run("body", "label", {.parent = &context})), closing_text);
        EXPECT_EQ(starter.count(), 0u);
        // Every entry was left again.
        EXPECT_EQ(outer->counter.load() & ~infra::scope_closing_mark, 0);
        // The closing mark shares the counter with the number of starts inside, so it is masked
        // out first. An entry left behind by a refused start would keep a later shutdown waiting.
        EXPECT_EQ(inner->counter.load() & ~infra::scope_closing_mark, 0);
    }
}

TEST_F(Scopes, RunAddedToAClosingScopeIsCancelled) {
    auto run = std::make_shared<FakeRun>("late", [](FakeRun& r) { r.hold(); });
    outer->request_stop();
    run->start();
    // Inner was not stopped itself, so the cancellation has to come from its closing parent.
    inner->add(run);
    EXPECT_TRUE(run->cancelled());
    EXPECT_TRUE(run->join());
    auto open = std::make_shared<FakeRun>("open", nullptr);
    auto scope = std::make_shared<Scope>();
    scope->add(open);
    EXPECT_FALSE(open->cancelled());
}

TEST_F(Scopes, ShutdownWaitsForAStartInFlightAndJoinsWhatItStarted) {
    starter.close_gate();
    std::shared_ptr<infra::tasks::Run> started;
    std::thread starting([&] { started = start(); });
    // The start must already be inside the scopes before the stop begins; otherwise it could be
    // refused and there would be nothing to wait for.
    starter.wait_in_gate();

    std::atomic<bool> done{false};
    std::thread stopping([&] {
        EXPECT_TRUE(outer->shutdown());
        done = true;
    });
    // The stop has closed the scopes but cannot finish before the start does.
    while (outer->counter.load() >= 0) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    starter.open_gate();
    starting.join();
    stopping.join();
    // Written by the starting thread without a lock, so it is read only after that thread has been
    // joined.
    ASSERT_TRUE(started);
    EXPECT_TRUE(starter.runs().at(0)->cancelled());
    EXPECT_TRUE(started->finished());
}

TEST_F(Scopes, ShutdownFromInsideTheScopeAnswersFalseButCancels) {
    // Stays -1 if the body never gets to call shutdown, which keeps that apart from the expected
    // answer 0.
    std::atomic<int> from_run{-1};
    std::promise<void> registered;
    auto registered_future = registered.get_future().share();
    starter.body = [&](ScriptRun& run) {
        // Holds the body back until the spawn has returned, so this half tests a call from a run
        // and not one made during a start.
        registered_future.wait();
        from_run = outer->shutdown() ? 1 : 0;
        run.hold();
    };
    auto run = start();
    registered.set_value();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->join());
    EXPECT_EQ(from_run.load(), 0);
    EXPECT_TRUE(starter.runs().at(0)->cancelled());

    // From inside a start that entered the scope.
    auto scope = std::make_shared<Scope>();
    context.task_scope = scope;
    std::atomic<int> from_start{-1};
    starter.body = nullptr;
    // The hook runs within the spawn below, whose own entry would never leave if shutdown waited
    // for it here.
    starter.during_start = [&] { from_start = scope->shutdown() ? 1 : 0; };
    auto refused = infra::tasks::spawn_run("body", "label", {.parent = &context});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(from_start.load(), 0);
    EXPECT_TRUE(starter.runs().at(1)->cancelled());  // it registered in a closing scope
    EXPECT_TRUE((*refused)->join());
}

TEST_F(Scopes, ReleasedRunsLeaveTheList) {
    starter.body = nullptr;
    auto run = start();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->join());
    EXPECT_TRUE(inner->all_finished());
    EXPECT_EQ(inner->live_runs().size(), 1u);
    // A finished run stays listed while it is still referenced, so both this pointer and the
    // starter's copy go before the reaping.
    run.reset();
    starter.forget_runs();
    EXPECT_EQ(infra::tasks::reap_finished(), 1u);
    EXPECT_TRUE(inner->live_runs().empty());
    EXPECT_TRUE(outer->live_runs().empty());
}

TEST(SpawnRun, RefusesEmptySourceAndWorksWithoutAScope) {
    infra::Root root;
    infra::ExecContext context;
    EXPECT_EQ(error_of(infra::tasks::spawn_run("", "label", {.parent = &context})), "there is nothing to run");
    // Has to come before the fake starter is created, since that is what supplies an interpreter.
    EXPECT_EQ(error_of(infra::tasks::spawn_run("x", "label", {})), "this build has no interpreter to give a task");
    FakeStarter starter;
    starter.body = nullptr;
    auto run = infra::tasks::spawn_run("x", "label", {.args = {"a"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE((*run)->join());
    EXPECT_EQ(starter.asked().at(0).args, std::vector<std::string>{"a"});
}

}  // namespace
