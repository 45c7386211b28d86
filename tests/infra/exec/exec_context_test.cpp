/*
 * Checks what an ExecContext does with output, results and watches around a command. error and
 * answer print to the context's output and also record into the result installed with
 * swap_running_result. A context derived from another takes over its watches, shares its cwd and
 * privilege, and hands the watches and an exit request back when destroyed, even during an
 * exception. The last test covers a Held::State giving up its lease on destruction.
 */
#include "infra/exec/exec_context.hpp"

#include <gtest/gtest.h>

#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/value.hpp"

namespace {

TEST(ExecContext, ErrorAndAnswerPrintAndRecordIntoTheRunningResult) {
    auto sink = std::make_shared<infra::MemValue>();
    infra::ExecContext context;
    context.out = std::make_shared<infra::Out>(sink);

    // No result is installed yet, so this only prints. The text is wrapped in the terminal codes
    // for bright red and reset, and the return value 1 serves as the failing status.
    EXPECT_EQ(context.error("outside any run"), 1);
    EXPECT_EQ(sink->read().value(), "\x1b[91moutside any run\x1b[0m\n");

    infra::InvokeResult result;
    // The previous result is kept and put back below, so that later code does not record into this
    // local one.
    auto* previous = infra::swap_running_result(&result);
    EXPECT_EQ(context.answer(infra::path("/dev/live/0")), 0);
    // Each print replaces the sink's value, so the earlier error text is gone.
    EXPECT_EQ(sink->read().value(), "/dev/live/0\n");
    // A second answer replaces the first in the result, which is why /dev/live/1 is expected at
    // the end. The error is kept beside it in a field of its own.
    EXPECT_EQ(context.answer(infra::path("/dev/live/1")), 0);
    EXPECT_EQ(context.error("it broke"), 1);
    infra::swap_running_result(previous);
    EXPECT_EQ(result.answer->str(), "/dev/live/1");
    EXPECT_EQ(result.error, "it broke");
    EXPECT_EQ(infra::running_result(), previous);

    infra::ExecContext silent;  // no output at all: nothing to write, nothing fails
    EXPECT_EQ(silent.error("lost"), 1);
}

// Makes a watch whose cancel callback sets the flag, which lets a test tell a queue that was moved
// from one that was dropped.
infra::WatchQueue cancel_recording_queue(const std::shared_ptr<infra::Node>& node, bool& cancelled) {
    auto state = std::make_shared<infra::WatchQueue::State>(4);
    return infra::WatchQueue(state, node->add_watch(infra::WatchQueue::sink(state), [&] { cancelled = true; }, {}));
}

TEST(ExecContext, DerivedContextSharesTheSourceAndHandsBackWatchesAndExit) {
    auto first = std::make_shared<infra::MemValue>();
    auto second = std::make_shared<infra::MemValue>();
    infra::ExecContext source;
    source.out = std::make_shared<infra::Out>(first);
    source.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    *source.cwd = "/dev";
    source.front_label = "infra";
    source.front_id = "0";
    source.task_scope = std::make_shared<infra::tasks::Scope>();
    source.frontend.read_line = [](std::string_view) { return std::optional<std::string>("typed"); };
    auto watched = std::make_shared<infra::MemValue>();
    bool old_cancelled = false;
    bool new_cancelled = false;
    source.watches.emplace("old", cancel_recording_queue(watched, old_cancelled));

    {
        infra::ExecContext derived(source, std::make_shared<infra::Out>(second));
        derived.out->line("captured");
        EXPECT_EQ(second->read().value(), "captured\n");
        EXPECT_EQ(first->read().value(), "");
        EXPECT_EQ(derived.front_id, "0");
        EXPECT_EQ(derived.task_scope, source.task_scope);
        EXPECT_EQ(derived.frontend.read_line("?").value(), "typed");
        // The level is shared, not copied: a change made through the source shows in the derived
        // context at once.
        source.privilege->store(infra::Privilege::root);
        EXPECT_EQ(derived.privilege->load(), infra::Privilege::root);
        *derived.cwd = "/bin";  // `cd` in a captured run moves the session
        // The watches are moved, so just one context holds them at a time.
        EXPECT_TRUE(source.watches.empty());
        ASSERT_EQ(derived.watches.size(), 1u);
        derived.watches.emplace("new", cancel_recording_queue(watched, new_cancelled));
        derived.exit_requested = true;
    }
    EXPECT_EQ(*source.cwd, "/bin");
    EXPECT_TRUE(source.exit_requested);
    // Both come back: the one that was lent out and the one added during the derived run.
    ASSERT_EQ(source.watches.size(), 2u);
    EXPECT_FALSE(old_cancelled);
    EXPECT_FALSE(new_cancelled);
    // Clearing them fires both callbacks, which proves that the flags were false above because the
    // watches were still alive.
    source.watches.clear();
    EXPECT_TRUE(old_cancelled);
    EXPECT_TRUE(new_cancelled);
}

TEST(ExecContext, DerivedContextGivesWatchesBackWhenTheCapturedRunThrows) {
    infra::ExecContext source;
    auto watched = std::make_shared<infra::MemValue>();
    bool cancelled = false;
    source.watches.emplace("w", cancel_recording_queue(watched, cancelled));
    try {
        // Unwinding destroys this context before the handler runs, so the hand-back has to happen
        // in its destructor.
        infra::ExecContext derived(source, std::make_shared<infra::Out>(std::make_shared<infra::MemValue>()));
        throw std::runtime_error("the captured command failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(source.watches.count("w"), 1u);
    EXPECT_FALSE(cancelled);
}

TEST(Held, DestroyingTheStateReleasesItsLease) {
    auto node = std::make_shared<infra::MemValue>();
    // A weak pointer does not keep the token alive, so its expiry shows that neither the state,
    // the lease nor the node still holds it.
    std::weak_ptr<int> token;
    {
        auto state = std::make_shared<infra::Held::State>();
        state->token = std::make_shared<int>(0);
        token = state->token;
        state->lease = std::make_shared<infra::Lease>(infra::Lease{"/tty/1", "a script", state->token});
        state->entries.push_back({node, infra::path("/v")});
        // The node gets the same lease the state holds; the entry pushed above tells the state
        // which node to release.
        node->set_lease(state->lease);
    }
    EXPECT_EQ(node->lease(), nullptr);
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(node->metadata_revision(), 1u);
}

}  // namespace
