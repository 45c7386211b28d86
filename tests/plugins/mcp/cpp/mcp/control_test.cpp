/*
 * Checks how an MCP session takes control of the runtime through a fake local host, and how it
 * hands control back. Control ends in two steps: stopping closes the gate to new entries, and the
 * release follows once the admitted entries have left and the session's tasks have ended. The
 * release may finish after stop() has returned, so the tests poll for it. The later tests destroy
 * the control from outside, from inside its own gate and from one of its own tasks, where waiting
 * for the release would be waiting for itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "infra/exec/holds.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/control.hpp"
#include "tests/infra/fake_runs.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace {

using mcp::testing::ends_in_time;
using mcp::testing::eventually;

// A test that sets refusal or on_release on the host must do so before acquire(), because the host
// reads both while granting.
class RuntimeControl : public mcp::testing::ServiceTree {
protected:
    // A failed acquisition is reported here but gives a null pointer, so callers still need
    // ASSERT_TRUE before using it. The on_release passed here belongs to the control and is
    // separate from the host's hook.
    std::unique_ptr<mcp::Control> acquire(std::function<void()> on_release = {}) {
        auto control = mcp::Control::acquire(*session, access, service, std::move(on_release));
        EXPECT_TRUE(control) << infra::testing::error_of(control);
        return control ? std::move(*control) : nullptr;
    }
    // Gives null when nobody holds the lease, which is how the tests see that control is back with
    // the console.
    static std::shared_ptr<infra::Lease> control_lease() {
        return infra::lease_of(*infra::resolve(infra::path("/tty/control"))->node);
    }
    bool own(const char* address) {
        // The list holds node ids, not paths, so the address must resolve at the time of the call.
        auto ids = access->own_nodes();
        return std::find(ids->begin(), ids->end(), id_of(address)) != ids->end();
    }
};

TEST_F(RuntimeControl, AcquisitionMakesTheSessionTheController) {
    auto control = acquire();
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->holds());
    EXPECT_FALSE(control->released());
    EXPECT_TRUE(access->controlling.load());
    EXPECT_EQ(host->holder, "/tty/agent-1");
    EXPECT_EQ(host->reason, "MCP client controls this ZAQ runtime");
    ASSERT_TRUE(control_lease());
    EXPECT_EQ(control_lease()->holder, "/tty/agent-1");
    EXPECT_EQ(session->context().task_scope, control->state()->tasks);
    // The list covers the service and its settings, and also the directories above the service,
    // such as /services and /services/live.
    for (const char* address : {"/services/live/1", "/services/live/1/kind", "/services", "/services/live",
                                "/services/bin/drop", "/services/registered/mcp/bin/create", "/settings/mcp",
                                "/settings/mcp/transcript", "/settings/mcp/transcript/detail", "/tty/control"})
        EXPECT_TRUE(own(address)) << address;
    // A node outside the list can still be written while the session has control; the same write
    // is refused after the release, as a later test checks.
    EXPECT_FALSE(own("/other/value"));
    EXPECT_TRUE(infra::check_access(session->context(), *infra::resolve(infra::path("/other/value"))->node,
                                    infra::AccessOp::write));
}

TEST_F(RuntimeControl, AServiceWithoutItsKindIsNotReady) {
    ASSERT_TRUE(infra::unchecked::remove(infra::path("/services/live/1/kind")));
    // The resolver's own message is taken after the removal, so the expected text follows its
    // wording.
    const std::string resolver = infra::resolve(infra::path("/services/live/1/kind")).error();
    auto control = mcp::Control::acquire(*session, access, service, {});
    EXPECT_EQ(infra::testing::error_of(control), "MCP service is not ready for control: " + resolver);
    EXPECT_FALSE(access->controlling.load());
    EXPECT_FALSE(control_lease());
    EXPECT_TRUE(own("/services/live/1")) << "what resolved stays listed";
}

TEST_F(RuntimeControl, TheHostsRefusalIsPassedOnUnchanged) {
    host->refusal = "the console is running a line — try again when it is done";
    auto control = mcp::Control::acquire(*session, access, service, {});
    EXPECT_EQ(infra::testing::error_of(control), host->refusal);
    EXPECT_FALSE(access->controlling.load());
    // A refused acquisition must leave no task scope behind on the session.
    EXPECT_EQ(session->context().task_scope, nullptr);
}

// Stop closes the gate at once; control goes back only when the last admitted operation left.
TEST_F(RuntimeControl, AnOperationInsideKeepsControlUntilItLeaves) {
    std::atomic<bool> inside{true};
    std::atomic<bool> released_while_inside{false};
    std::atomic<int> on_release_calls{0};
    auto control = acquire([&] {
        // Samples the flag at the moment of release, so a release that came too early is caught
        // even if the test looks later.
        released_while_inside.store(inside.load());
        on_release_calls.fetch_add(1);
    });
    ASSERT_TRUE(control);
    {
        mcp::Control::Entry entry = control->enter();
        ASSERT_TRUE(entry.entered());
        {
            // The nested entry leaves first; the outer one must still hold control after that.
            mcp::Control::Entry nested = control->enter();
            EXPECT_TRUE(nested.entered());
        }
        control->stop();
        // A second stop must change nothing: on_release is expected to run once.
        control->stop();
        EXPECT_FALSE(control->holds());
        EXPECT_FALSE(control->enter().entered());
        EXPECT_FALSE(control->released());
        EXPECT_TRUE(control_lease()) << "the console gets control back only after the operation left";
        // Cleared before the entry's destructor runs at the closing brace, since that exit is what
        // lets the release go ahead.
        inside.store(false);
    }
    ASSERT_TRUE(eventually([&] { return control->released(); })) << "control was never handed back";
    EXPECT_FALSE(released_while_inside.load());
    EXPECT_EQ(on_release_calls.load(), 1);
    EXPECT_FALSE(access->controlling.load());
    EXPECT_FALSE(control_lease());
    EXPECT_EQ(infra::testing::error_of(infra::check_access(
                  session->context(), *infra::resolve(infra::path("/other/value"))->node, infra::AccessOp::write)),
              "MCP observer cannot mutate the runtime; acquire control first");
}

TEST_F(RuntimeControl, TheSessionsTasksAreCancelledAndJoinedBeforeControlReturns) {
    std::shared_ptr<infra::testing::FakeRun> run;
    std::atomic<bool> finished_at_release{false};
    std::atomic<bool> finished_at_on_release{true};
    // The host runs this hook just before it gives its own guard back. It captures run by
    // reference because the run is created only after control is acquired.
    host->on_release = [&] { finished_at_release.store(run->finished()); };
    auto control = acquire([&] { finished_at_on_release.store(run->finished() && run->cancelled()); });
    ASSERT_TRUE(control);
    // Nothing in this test releases the held run, so it can end only through the cancel that
    // stopping sends to the scope.
    run = std::make_shared<infra::testing::FakeRun>("1", [](infra::testing::FakeRun& self) { self.hold(); });
    session->context().task_scope->add(run);
    run->start();
    control->stop();
    ASSERT_TRUE(eventually([&] { return control->released(); })) << "control was never handed back";
    EXPECT_TRUE(run->cancelled());
    // The flag starts as false, so this also fails if the hook did not run.
    EXPECT_TRUE(finished_at_release.load()) << "control went back before the task ended";
    control.reset();
}

TEST_F(RuntimeControl, TheLocalTakeBackStopsControlAndLaterCallsDoNothing) {
    auto control = acquire();
    ASSERT_TRUE(control);
    host->call_take_back();
    EXPECT_FALSE(control->holds());
    ASSERT_TRUE(eventually([&] { return control->released(); })) << "control was never handed back";
    EXPECT_FALSE(control_lease());
    control.reset();
    // The host still keeps the callback after the control is destroyed, so calling it must be
    // harmless.
    host->call_take_back();  // the State is gone: nothing to stop
    EXPECT_FALSE(access->controlling.load());
}

TEST_F(RuntimeControl, ALeaseTakenBackEndsControl) {
    auto control = acquire();
    ASSERT_TRUE(control);
    // No stop() is called here: losing the lease alone must close the gate and lead to the
    // release.
    ASSERT_TRUE(infra::take_back_leases(infra::path("/tty/control")));
    EXPECT_FALSE(control->enter().entered());
    EXPECT_FALSE(control->holds());
    ASSERT_TRUE(eventually([&] { return control->released(); })) << "control was never handed back";
    EXPECT_FALSE(access->controlling.load());
}

TEST_F(RuntimeControl, DestroyingTheControlWaitsForTheWholeRelease) {
    std::atomic<bool> released_hook{false};
    host->on_release = [&] { released_hook.store(true); };
    auto control = acquire();
    ASSERT_TRUE(control);
    // The checks after this do not poll, because the destructor has to return only when the
    // release is complete.
    ASSERT_TRUE(ends_in_time([&] { control.reset(); })) << "~Control did not return";
    EXPECT_TRUE(released_hook.load());
    EXPECT_FALSE(access->controlling.load());
    EXPECT_FALSE(control_lease());
}

// Joining there would wait for itself: the release finishes once the thread is out.
TEST_F(RuntimeControl, DestroyingItFromInsideItsGateDoesNotWaitForItself) {
    auto control = acquire();
    ASSERT_TRUE(control);
    std::atomic<bool> gone_inside{false};
    ASSERT_TRUE(ends_in_time([&] {
        // The entry outlives the control it came from, so the release waits for the end of this
        // lambda.
        mcp::Control::Entry entry = control->enter();
        control.reset();
        // Read while the entry is still inside, when the session must still count as controlling.
        gone_inside.store(access->controlling.load());
    })) << "~Control waited for its own entry";
    EXPECT_TRUE(gone_inside.load()) << "control cannot end while the entry is inside";
    ASSERT_TRUE(eventually([&] { return !access->controlling.load() && !control_lease(); }))
        << "the release did not finish after the entry left";
}

TEST_F(RuntimeControl, DestroyingItFromOneOfItsTasksDoesNotWaitForItself) {
    std::shared_ptr<mcp::Control> control = acquire();
    ASSERT_TRUE(control);
    std::atomic<bool> destroyed{false};
    // The release joins the tasks of the scope, and this task is one of them; a destructor that
    // waited here would not return.
    auto run = std::make_shared<infra::testing::FakeRun>("1", [&](infra::testing::FakeRun& self) {
        self.hold();
        control.reset();
        destroyed.store(true);
    });
    session->context().task_scope->add(run);
    run->start();
    // The task is added to the scope and started before it is let go, so the reset runs on a task
    // the scope knows.
    run->release();
    ASSERT_TRUE(eventually([&] { return destroyed.load(); })) << "~Control in a task of its scope did not return";
    ASSERT_TRUE(eventually([&] { return !access->controlling.load() && !control_lease(); }))
        << "the release did not finish after the task ended";
}

TEST_F(RuntimeControl, AFreshAcquisitionAfterAReleaseGetsANewScope) {
    auto first = acquire();
    ASSERT_TRUE(first);
    // Kept past the reset of the first control so the second scope can be compared with it.
    auto first_scope = first->state()->tasks;
    first->stop();
    ASSERT_TRUE(eventually([&] { return first->released(); }));
    first.reset();
    auto second = acquire();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->holds());
    EXPECT_NE(second->state()->tasks, first_scope);
    EXPECT_EQ(session->context().task_scope, second->state()->tasks);
    EXPECT_EQ(session->context().holds.size(), 1u) << "the expired lease of the first control was dropped";
}

}  // namespace
