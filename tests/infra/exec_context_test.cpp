/*
 * Tests how an ExecContext prints and records its outcome, what a context derived from another
 * shares or takes over, and how the end of a Held state frees its lease. MemValue objects stand as
 * in-memory sinks and nodes, so the output can be read straight back. Scoped blocks matter in the
 * last two tests, because the effects checked after them come from destructors.
 */
#include "infra/exec_context.hpp"

#include <gtest/gtest.h>

#include "infra/node.hpp"
#include "infra/value.hpp"

namespace {

TEST(ExecContext, ErrorAndAnswerPrintAndRecordIntoTheRunningResult) {
    auto sink = std::make_shared<infra::MemValue>();
    infra::ExecContext context;
    context.out = std::make_shared<infra::Out>(sink);

    // No result has been installed by this test yet, so the message is only printed; the returned
    // 1 serves as the exit status.
    EXPECT_EQ(context.error("outside any run"), 1);
    EXPECT_EQ(sink->read().value(), "\x1b[91moutside any run\x1b[0m\n");

    infra::InvokeResult result;
    // The swap hands back the former pointer. It must be put back before `result` goes out of
    // scope, or the running result would point at a dead local.
    auto* previous = infra::swap_running_result(&result);
    EXPECT_EQ(context.answer(infra::path("/dev/live/0")), 0);
    // Only the answer is read here, without the earlier error text.
    EXPECT_EQ(sink->read().value(), "/dev/live/0\n");
    EXPECT_EQ(context.answer(infra::path("/dev/live/1")), 0);
    EXPECT_EQ(context.error("it broke"), 1);
    infra::swap_running_result(previous);
    // The second answer replaced the first, and the later error left it in place.
    EXPECT_EQ(result.answer->text, "/dev/live/1");
    EXPECT_EQ(result.error, "it broke");
    EXPECT_EQ(infra::running_result(), previous);

    infra::ExecContext silent;  // no output at all: nothing to write, nothing fails
    EXPECT_EQ(silent.error("lost"), 1);
}

TEST(ExecContext, DerivedContextSharesCellsAndTakesTheWatchSet) {
    auto first = std::make_shared<infra::MemValue>();
    auto second = std::make_shared<infra::MemValue>();
    infra::ExecContext source;
    source.out = std::make_shared<infra::Out>(first);
    source.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    source.cwd = "/dev";
    source.front_label = "infra";
    source.front_id = "0";
    bool cancelled = false;
    auto watched = std::make_shared<infra::MemValue>();
    // The second callback runs on cancellation, which lets the test see exactly when the watch
    // ends.
    source.watches["/x"].watch = watched->add_watch([](const infra::Event&) {}, [&] { cancelled = true; }, {});

    {
        infra::ExecContext derived(source, std::make_shared<infra::Out>(second));
        derived.out->line("captured");
        EXPECT_EQ(second->read().value(), "captured\n");
        EXPECT_EQ(first->read().value(), "");
        EXPECT_EQ(derived.cwd, "/dev");
        EXPECT_EQ(derived.front_id, "0");
        // The privilege cell is shared, not copied: raising it in the source shows at once in the
        // derived context.
        source.privilege->store(infra::Privilege::root);
        EXPECT_EQ(derived.privilege->load(), infra::Privilege::root);
        // The watch moved instead of being duplicated, so a single context owns it and its
        // cancellation follows that context's lifetime.
        EXPECT_TRUE(source.watches.empty());
        ASSERT_EQ(derived.watches.size(), 1u);
        EXPECT_FALSE(cancelled);
    }
    EXPECT_TRUE(cancelled);  // destroying the context cancels its watches
}

TEST(Held, DestroyingTheStateReleasesItsLease) {
    auto node = std::make_shared<infra::MemValue>();
    // A weak pointer, so that watching the token does not itself keep it alive.
    std::weak_ptr<int> token;
    {
        auto state = std::make_shared<infra::Held::State>();
        state->token = std::make_shared<int>(0);
        token = state->token;
        state->lease = std::make_shared<infra::Lease>(infra::Lease{"/tty/1", "a script", state->token});
        // The entry records which node carries the lease, next to its path; set_lease below puts
        // the same lease on that node.
        state->entries.push_back({node, infra::path("/v")});
        node->set_lease(state->lease);
    }
    EXPECT_EQ(node->lease(), nullptr);
    // Expired means that no owner of the token is left once the state is gone, although the node
    // itself lives on.
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(node->metadata_revision(), 1u);
}

}  // namespace
