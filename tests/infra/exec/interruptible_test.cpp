/*
 * Tests InterruptScope, which publishes a ctrl/interrupt entry under a run's path for as long as
 * the run lasts. The fixture sets up a session whose interrupt switch and execution context share
 * one flag, so a write to the run's entry can be observed through the flag, the session's node and
 * the run's node alike. Construction throws when the entry cannot be published, and release takes
 * the entry down while leaving the folder around it.
 */
#include "infra/exec/interruptible.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using testing::error_of;

// The session's own interrupt switch, as a session publishes it.
class SessionInterrupt : public Node {
public:
    // The flag is shared with the execution context, so reading this node shows the state of the
    // run itself and not a copy of it.
    explicit SessionInterrupt(std::shared_ptr<InterruptFlag> flag) : flag_(std::move(flag)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return std::string(flag_->is_raised() ? "1" : "0"); }

private:
    std::shared_ptr<InterruptFlag> flag_;
};

class Interruptible : public testing::TreeTest {
protected:
    void SetUp() override {
        context.run = std::make_shared<InterruptFlag>();
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/s/ctrl"), nullptr, true));
        ASSERT_TRUE(
            unchecked::insert(path("/tty/s/ctrl/interrupt"), std::make_shared<SessionInterrupt>(context.run), nullptr));
        ASSERT_TRUE(unchecked::mkdirp(path("/dev/pump"), nullptr, true));
        // The context names the session by address only; the switch has to be in the tree at that
        // place before a scope is made.
        context.session = "/tty/s";
    }

    // Gives the text of the exception thrown by the constructor, or a marker no real message
    // equals if a scope was made. Such a scope ends inside the try block, so it leaves no entry
    // behind for later checks.
    static std::string failure(ExecContext& context, const char* run) {
        try {
            InterruptScope scope(context, path(run));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<made>";
    }

    ExecContext context;
};

TEST_F(Interruptible, WritingOneRaisesTheSessionsInterrupt) {
    InterruptScope scope(context, path("/dev/pump"));
    EXPECT_EQ(unchecked::read(path("/dev/pump/ctrl/interrupt")).value(), "0");
    auto node = resolve(path("/dev/pump/ctrl/interrupt"));
    int events = 0;
    Watch watch = node->node->add_watch(
        [&](const Event& e) {
            EXPECT_EQ(e.data, "1");
            ++events;
        },
        WatchFilter{});
    // Text other than the accepted 1 is refused before it has any effect: the flag stays down, and
    // the watcher's total of one event below shows that nothing was announced either.
    EXPECT_EQ(error_of(unchecked::write(path("/dev/pump/ctrl/interrupt"), "yes")), "write 1 to request interruption");
    EXPECT_FALSE(context.run->is_raised());
    ASSERT_TRUE(unchecked::write(path("/dev/pump/ctrl/interrupt"), "1"));
    EXPECT_TRUE(context.run->is_raised());
    EXPECT_EQ(context.run->count.load(), 1U);
    EXPECT_EQ(events, 1);
    // The write went to the run's entry, yet the session's switch reads 1 too, because both
    // reflect the same flag.
    EXPECT_EQ(unchecked::read(path("/tty/s/ctrl/interrupt")).value(), "1");
    EXPECT_EQ(unchecked::read(path("/dev/pump/ctrl/interrupt")).value(), "1");
}

TEST_F(Interruptible, AfterTheScopeTheEntryIsGoneAndAKeptNodeRefuses) {
    std::shared_ptr<Node> kept;
    {
        InterruptScope scope(context, path("/dev/pump"));
        // Holding the node itself keeps it alive after its entry is gone, as a reader that
        // resolved the address earlier would.
        kept = resolve(path("/dev/pump/ctrl/interrupt"))->node;
        scope.release();
        // With the destructor at the end of the block the scope is ended three times, so ending it
        // has to be harmless when repeated.
        scope.release();
    }
    EXPECT_FALSE(exists(path("/dev/pump/ctrl/interrupt")));
    EXPECT_TRUE(exists(path("/dev/pump/ctrl")));  // the scope made it; it stays
    EXPECT_EQ(error_of(kept->read()), "this run has finished");
    EXPECT_EQ(error_of(kept->write("1")), "this run has finished");
    EXPECT_FALSE(context.run->is_raised());
}

TEST_F(Interruptible, ANewcomerAtTheAddressStaysAfterRelease) {
    InterruptScope scope(context, path("/dev/pump"));
    auto ctrl = resolve(path("/dev/pump/ctrl"));
    // Another node now stands under the same name. Release has to check that the entry is still
    // its own, since removing by name alone would take the newcomer down.
    ASSERT_TRUE(ctrl->node->adopt("interrupt", std::make_shared<MemValue>("other")));
    scope.release();
    EXPECT_EQ(unchecked::read(path("/dev/pump/ctrl/interrupt")).value(), "other");
}

TEST_F(Interruptible, RefusedScopesSayWhy) {
    ExecContext no_session;
    no_session.run = std::make_shared<InterruptFlag>();
    EXPECT_EQ(failure(no_session, "/dev/pump"), "an interruptible run needs a live session");

    ASSERT_TRUE(unchecked::mkdirp(path("/dev/sealed/ctrl"), nullptr, true));
    Meta sealed;
    sealed.readonly = true;
    ASSERT_TRUE(unchecked::set_meta(path("/dev/sealed/ctrl"), sealed));
    EXPECT_EQ(failure(context, "/dev/sealed"), "the run controls are read-only");
    EXPECT_FALSE(exists(path("/dev/sealed/ctrl/interrupt")));

    // A run path that does not exist yields the resolver's own message, passed on unchanged.
    EXPECT_EQ(failure(context, "/dev/none"), error_of(resolve(path("/dev/none"))));

    ASSERT_TRUE(unchecked::mkdirp(path("/dev/guarded"), nullptr, true));
    Access rule;
    rule.set(AccessOp::create, Privilege::root);
    resolve(path("/dev/guarded"))->node->set_access(rule);
    // Lowered only now, so that the refusals above come from their own causes and not from missing
    // privilege.
    context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    EXPECT_EQ(failure(context, "/dev/guarded"),
              error_of(check_access(context, *resolve(path("/dev/guarded"))->node, AccessOp::create)));
    // The refusal comes before the ctrl folder is made, so a failed scope leaves no trace in the
    // tree.
    EXPECT_FALSE(exists(path("/dev/guarded/ctrl")));
}

TEST_F(Interruptible, ASecondScopeOnTheSamePathIsRefused) {
    InterruptScope first(context, path("/dev/pump"));
    EXPECT_EQ(failure(context, "/dev/pump"),
              "/dev/pump/ctrl/interrupt: already exists — adopt_over replaces on purpose");
    // The refused scope took nothing down.
    ASSERT_TRUE(unchecked::write(path("/dev/pump/ctrl/interrupt"), "1"));
    EXPECT_TRUE(context.run->is_raised());
}

}  // namespace
}  // namespace infra
