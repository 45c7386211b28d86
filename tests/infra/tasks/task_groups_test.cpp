/*
 * Tests a task group: the set of script runs that one instance owns, published as the verbs run
 * and stop-runs beside a runs directory. The fixture publishes a group on /inst/a with a
 * FakeStarter in place of real script tasks, so a test can see what was asked for and decide when
 * a run ends. Runs are started through group->run() or through the published verb nodes, which
 * reach the same group. Many tests concern timing: a role being started twice, a stop during a
 * start, and a stop called from inside a run. Stopping has two steps, request_stop() to cancel and
 * shutdown() to wait as well.
 */
#include "infra/tasks/task_groups.hpp"
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "../fake_runs.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace {

using infra::testing::FakeStarter;
using infra::testing::ScriptRun;
using Words = std::vector<std::string>;

// Once a stop is requested the group refuses new runs for good; the tests never see it accept one
// again.
constexpr const char* stopping_text = "the instance is stopping: create another instance to start work";
constexpr const char* gone_text = "the instance no longer exists";
// The answer to a run that asks its own group to stop: waiting there would mean waiting for
// itself.
constexpr const char* own_thread_text = "stop requested: wait from outside this instance's task or startup callback";

using infra::testing::error_of;

// Members are destroyed in reverse order, so the group goes first and joins its runs while the
// starter and the tree still exist.
struct Groups : ::testing::Test {
    infra::Root root;
    FakeStarter starter;
    infra::ExecContext context;
    infra::Owner owner{"instance"};
    // The last owner of the group: resetting it ends the group, and the verbs left in the tree
    // then answer that the instance is gone.
    std::shared_ptr<infra::tasks::Group> group;

    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("inst", true));
        ASSERT_TRUE(infra::unchecked::mkdir("/inst/a", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/inst/script", "print(1)", nullptr));
        auto made = infra::tasks::publish_group("/inst/a", owner);
        ASSERT_TRUE(made) << made.error();
        group = *made;
    }

    infra::Result<infra::path> run(const Words& words) { return group->run(context, words); }

    // Goes through the published node as a command line would, where run() calls the group
    // directly. A verb that can't be resolved returns that error.
    infra::Result<int> verb(const std::string& name, const Words& words) {
        auto node = INFRA_TRY(infra::resolve(infra::path("/inst/a/bin") / name));
        return node.node->invoke(context, words);
    }
};

TEST_F(Groups, PublishesItsVerbsAndRunsDirectory) {
    EXPECT_TRUE(infra::is_dir("/inst/a/runs"));
    EXPECT_TRUE(infra::is_executable("/inst/a/bin/run"));
    EXPECT_TRUE(infra::is_executable("/inst/a/bin/stop-runs"));
    EXPECT_EQ(infra::unchecked::stat("/inst/a/bin/run").extra["verb.usage"],
              "<role> <script> [args...] — start one owned task role");
    EXPECT_EQ(infra::unchecked::stat("/inst/a/bin/stop-runs").extra["verb.usage"],
              "— stop this instance's tasks and wait for their cleanup");
    // The expected text comes from resolving the same path, so the test asks only that the error
    // is passed on unchanged.
    EXPECT_EQ(error_of(infra::tasks::publish_group("/inst/none", owner)), error_of(infra::resolve("/inst/none")));
}

TEST_F(Groups, RunRefusesBadWords) {
    struct Case {
        Words words;
        std::string message;
    };
    // The first word is the verb's own name. A role becomes the name of an entry under runs, so
    // separators, dot names and the empty name are refused before the starter is called.
    const std::vector<Case> cases = {
        {{"run"}, "use run <role> <script> [script arguments...]"},
        {{"run", "r"}, "use run <role> <script> [script arguments...]"},
        {{"run", "", "/inst/script"}, "a task role must be one path component"},
        {{"run", ".", "/inst/script"}, "a task role must be one path component"},
        {{"run", "..", "/inst/script"}, "a task role must be one path component"},
        {{"run", "a/b", "/inst/script"}, "a task role must be one path component"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(run(c.words)), c.message) << c.words.size();
    EXPECT_EQ(starter.count(), 0u);
}

TEST_F(Groups, RoleStartsOnceWhileRunningAndAgainAfterItFinished) {
    *context.cwd = "/inst";
    // The script is given relative to the working directory /inst. The starter gets the full path,
    // while the first argument stays as it was typed.
    auto first = run({"run", "r", "script", "x", "y"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->str(), "/inst/a/runs/r");
    ASSERT_EQ(starter.count(), 1u);
    const auto asked = starter.asked().at(0);
    EXPECT_EQ(asked.source, "print(1)");
    EXPECT_EQ(asked.script, "/inst/script");
    EXPECT_EQ(asked.args, (Words{"script", "x", "y"}));
    EXPECT_EQ(asked.into, "/inst/a/runs/r");

    // The role is still running, so the caller gets the same path back and the starter's count
    // stays at 1.
    auto again = run({"run", "r", "/inst/script"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->str(), "/inst/a/runs/r");
    EXPECT_EQ(starter.count(), 1u);

    auto other = run({"run", "s", "/inst/script"});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->str(), "/inst/a/runs/s");
    EXPECT_EQ(starter.count(), 2u);

    // Ends the first run by hand and waits until it reports finished; until then another call for
    // role r would just return the existing path.
    auto finished = starter.runs().at(0);
    finished->release();
    while (!finished->finished()) std::this_thread::yield();
    auto fresh = run({"run", "r", "/inst/script"});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->str(), "/inst/a/runs/r");
    EXPECT_EQ(starter.count(), 3u);
    // The handle held by the test still works after its role has gone to a newer run.
    EXPECT_TRUE(finished->join());
}

// A policy that lasts while a hold does, and the one its outliving work keeps.
struct HeldAccess final : infra::SessionAccess {
    // Null unless a test sets it; here the held policy points at a second one, which the run must
    // end up with.
    std::shared_ptr<infra::SessionAccess> lasting;
    infra::Result<void> check(const infra::Node&, infra::AccessOp) override { return {}; }
    std::shared_ptr<infra::SessionAccess> outliving() const override { return lasting; }
};

// The instance owns its runs: they do not join the caller's task scope (an agent's job, which
// would wait for them and stop them when cancelled) and keep the caller's limits less the hold.
TEST_F(Groups, ARunBelongsToTheInstanceNotToTheActivityThatStartedIt) {
    auto job = std::make_shared<infra::tasks::Scope>();
    auto held = std::make_shared<HeldAccess>();
    held->lasting = std::make_shared<HeldAccess>();
    context.task_scope = job;
    context.access = held;
    auto started = run({"run", "r", "/inst/script"});
    ASSERT_TRUE(started) << started.error();
    auto script = starter.runs().at(0);
    (void)script->id();  // attached: its context is made
    // Starting a run must not add it to the caller's scope, so the job counts as finished although
    // the script is still running.
    EXPECT_TRUE(job->live_runs().empty()) << "the run joined the job's scope";
    EXPECT_TRUE(job->all_finished());
    job->request_stop();
    EXPECT_FALSE(script->cancelled()) << "stopping the job stopped the instance's run";
    EXPECT_EQ(script->context->access, held->lasting);
    EXPECT_EQ(script->context->task_scope, nullptr);
    // The call may not leave the caller's context changed: the scope and the policy must both be
    // back afterwards.
    EXPECT_EQ(context.task_scope, job) << "the caller's scope is given back";
    EXPECT_EQ(context.access, held);
    script->release();
    EXPECT_TRUE(script->join());
}

TEST_F(Groups, SecondCallerWhileARoleIsBeingStartedIsTold) {
    // The closed gate stops the first caller inside the starter, when the role is claimed but
    // there is no run to return yet.
    starter.close_gate();
    infra::Result<infra::path> first;
    std::thread caller([&] {
        infra::ExecContext other;
        first = group->run(other, {"run", "r", "/inst/script"});
    });
    starter.wait_in_gate();
    // Neither a second start nor the path is possible at this point, so the caller is told to
    // wait.
    EXPECT_EQ(error_of(run({"run", "r", "/inst/script"})), "this task role is being started: wait for its run record");
    starter.open_gate();
    // The join must come before first is read, because the other thread writes it.
    caller.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(starter.count(), 1u);
}

TEST_F(Groups, FailedStartLeavesTheRoleFree) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/inst/guarded", "x", nullptr));
    infra::Access guarded;
    guarded.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/inst/guarded", guarded));
    // Three ways to fail with the same role: a missing script, one that needs root to read, and a
    // directory. Each must give up its claim, or the start of r at the end would be refused.
    EXPECT_EQ(error_of(run({"run", "r", "/inst/missing"})), error_of(infra::resolve("/inst/missing")));
    EXPECT_EQ(error_of(run({"run", "r", "/inst/guarded"})), "you may not read this — it needs root");
    EXPECT_EQ(error_of(run({"run", "r", "/inst/a"})), error_of(infra::unchecked::read("/inst/a")));
    EXPECT_EQ(starter.count(), 0u);
    EXPECT_TRUE(run({"run", "r", "/inst/script"}));
    EXPECT_EQ(starter.count(), 1u);
}

TEST_F(Groups, EchoGoesToTheCallingSessionOnlyForExactlyOne) {
    ASSERT_TRUE(infra::unchecked::mkdir("/inst/console", nullptr));
    ASSERT_TRUE(infra::unchecked::make_stream_at("/inst/console/out", 64, nullptr));
    context.session = "/inst/console";
    // Each run writes one message and returns, so join() is enough to know that the output has
    // been written.
    starter.body = [](ScriptRun& self) { self.context->out->write("said"); };
    struct Case {
        const char* flag;  // null: no ctrl/echo
        bool echoed;
    };
    ASSERT_TRUE(infra::unchecked::mkdir("/inst/a/ctrl", nullptr));
    // The flag must be exactly "1"; with a newline after it, it does not count. The echoing case
    // has to stay last, because the console keeps its latest message and a later case would find
    // it there.
    const std::vector<Case> cases = {{nullptr, false}, {"1\n", false}, {"0", false}, {"1", true}};
    int role = 0;
    auto echoed = [] {
        auto latest = infra::unchecked::read_latest("/inst/console/out");
        return latest && latest->status == 1 && latest->bytes == "said";
    };
    for (const auto& c : cases) {
        if (c.flag) {
            (void)infra::unchecked::mkvalue("/inst/a/ctrl/echo", "", nullptr);
            // Creating the entry succeeds just once and its result is dropped; this write sets the
            // flag for each case.
            ASSERT_TRUE(infra::unchecked::write("/inst/a/ctrl/echo", c.flag));
        }
        // Each case takes a new role, r0 to r3, so each one is sure to start a run of its own.
        ASSERT_TRUE(run({"run", "r" + std::to_string(role++), "/inst/script"}));
        starter.runs().back()->join();
        EXPECT_EQ(echoed(), c.echoed) << (c.flag ? c.flag : "none");
    }
}

TEST_F(Groups, VerbsRunAndStopThenOutliveTheGroup) {
    auto status = verb("run", {"run", "r", "/inst/script"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(error_of(verb("run", {"run"})), "use run <role> <script> [script arguments...]");
    auto run_handle = starter.runs().at(0);
    // stop-runs returns after the cleanup, so the run is already both cancelled and finished on
    // the next lines.
    EXPECT_EQ(verb("stop-runs", {"stop-runs"}).value_or(-1), 0);
    EXPECT_TRUE(run_handle->cancelled());
    EXPECT_TRUE(run_handle->finished());
    EXPECT_EQ(error_of(run({"run", "r2", "/inst/script"})), stopping_text);

    group.reset();
    // The verb nodes outlive the group in the tree, so they must cope with its absence and answer
    // with an error.
    EXPECT_EQ(error_of(verb("run", {"run", "r", "/inst/script"})), gone_text);
    EXPECT_EQ(error_of(verb("stop-runs", {"stop-runs"})), gone_text);
}

TEST_F(Groups, DroppingTheGroupStopsAndJoinsItsRuns) {
    ASSERT_TRUE(run({"run", "a", "/inst/script"}));
    ASSERT_TRUE(run({"run", "b", "/inst/script"}));
    // These handles keep the runs available for checking after the group is gone.
    auto runs = starter.runs();
    // Cancels and closes the group to new runs but does not wait; the joining is left to the reset
    // below.
    group->request_stop();
    for (auto& r : runs) EXPECT_TRUE(r->cancelled());
    EXPECT_EQ(error_of(run({"run", "c", "/inst/script"})), stopping_text);
    group.reset();
    for (auto& r : runs) EXPECT_TRUE(r->finished());
}

TEST_F(Groups, StopFromInsideOwnRunAnswersFalseButCancelsAll) {
    // Started before the body is replaced, so this run keeps the starter's default behaviour and
    // is there to be cancelled by the other one.
    ASSERT_TRUE(run({"run", "other", "/inst/script"}));
    std::promise<std::string> from_run;
    std::promise<void> registered;
    auto registered_future = registered.get_future().share();
    starter.body = [&](ScriptRun& self) {
        // Holds the script back until run() has returned, so that the group already knows this run
        // when it asks for the stop.
        registered_future.wait();
        infra::ExecContext inside;
        // If the verb can't be resolved this error is sent instead, so the promise is kept either
        // way and the test does not hang.
        infra::Result<int> result = infra::fail("no verb");
        if (auto node = infra::resolve("/inst/a/bin/stop-runs")) result = node->node->invoke(inside, {"stop-runs"});
        from_run.set_value(error_of(result));
        self.hold();
    };
    ASSERT_TRUE(run({"run", "stopper", "/inst/script"}));
    registered.set_value();
    EXPECT_EQ(from_run.get_future().get(), own_thread_text);
    for (auto& r : starter.runs()) EXPECT_TRUE(r->cancelled());
    // From outside the run the wait is possible and succeeds. It also ends the body before the
    // promises it refers to leave scope.
    EXPECT_TRUE(group->shutdown());
    for (auto& r : starter.runs()) EXPECT_TRUE(r->finished());
}

TEST_F(Groups, RunVerbStartedDuringAStopIsCancelled) {
    starter.close_gate();
    std::thread caller([&] {
        infra::ExecContext other;
        EXPECT_TRUE(group->run(other, {"run", "r", "/inst/script"}));
    });
    starter.wait_in_gate();
    // The stop arrives while the start is still inside the starter, so there is no run to cancel
    // yet; the group has to catch it when the start completes.
    group->request_stop();
    // shutdown() has to wait for the pending start, so it gets its own thread and leaves this one
    // free to open the gate.
    std::thread stopper([&] { EXPECT_TRUE(group->shutdown()); });
    starter.open_gate();
    caller.join();
    stopper.join();
    ASSERT_EQ(starter.count(), 1u);
    // The caller's run() succeeded, yet its run must not escape the stop: it is cancelled and
    // joined all the same.
    EXPECT_TRUE(starter.runs().at(0)->cancelled());
    EXPECT_TRUE(starter.runs().at(0)->finished());
}

}  // namespace

// A watcher starts a role with a script it checked: that very script runs, however the path to
// it is re-aimed meanwhile, and only through an instance's own run verb reached through no link
// a lower level made.
TEST_F(Groups, ARoleStartedWithACheckedScriptRunsThatScript) {
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::root);
    infra::ExecContext user;
    user.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    ASSERT_TRUE(infra::unchecked::mkdir("/inst/u", nullptr));
    {
        // Nodes made while this scope lasts count as made at user level, which is what the link
        // check looks at later.
        infra::MakerScope maker(user);
        ASSERT_TRUE(infra::unchecked::mkvalue("/inst/u/script", "print('a user's')", nullptr));
        ASSERT_TRUE(infra::unchecked::symlink(infra::path("/inst/a"), infra::path("/inst/u/a"), nullptr));
    }
    {
        infra::MakerScope maker(context);
        // This link is made at root level, so trusted_command() accepts the way through it.
        ASSERT_TRUE(infra::unchecked::symlink(infra::path("/inst/script"), infra::path("/inst/u/aimed"), nullptr));
    }
    auto script = infra::trusted_command(context, "/inst/u/aimed");
    ASSERT_TRUE(script) << script.error();
    {
        infra::MakerScope maker(user);
        // Passing false gives the link itself and not its target, so the write turns the link
        // towards the user's script after the check.
        auto link = infra::resolve_entry(infra::path("/inst/u/aimed"), false);
        ASSERT_TRUE(link && link->node->write("/inst/u/script"));
    }
    auto started = infra::tasks::run_trusted(context, "/inst/a/bin/run", "probe", *script, {"/conn/live/1"});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->str(), "/inst/a/runs/probe");
    ASSERT_EQ(starter.count(), 1u);
    const auto asked = starter.asked().at(0);
    // The text is the one read at the check, not the user's script that the link leads to by now.
    // The path and the first argument keep the name the script was checked under.
    EXPECT_EQ(asked.source, "print(1)");
    EXPECT_EQ(asked.script, "/inst/u/aimed");
    EXPECT_EQ(asked.args, (Words{"/inst/u/aimed", "/conn/live/1"}));

    struct Case {
        const char* what;
        const char* run_verb;
        std::string refused;
    };
    // In the first case the verb is genuine but the way to it passes a user's link; in the other
    // two the path leads to something that is not an instance's run verb.
    const Case cases[] = {
        {"the run verb through a user's link", "/inst/u/a/bin/run",
         "skipped /inst/u/a/bin/run: a link on the way was made at user level — a session at root runs only what "
         "the program or its own level made"},
        {"another verb of the instance", "/inst/a/bin/stop-runs",
         "/inst/a/bin/stop-runs: not an instance's bin/run — name the instance's own"},
        {"a script in the run verb's place", "/inst/script",
         "/inst/script: not an instance's bin/run — name the "
         "instance's own"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(infra::tasks::run_trusted(context, c.run_verb, "other", *script, {})), c.refused) << c.what;
    // Still the one start from above: each refusal came before the starter was reached.
    EXPECT_EQ(starter.count(), 1u);
}
