/*
 * Exercises whole sessions inside the fixture's tree. Opening one publishes its nodes under /tty,
 * and these share state with the session's execution context, so a test can write by path and
 * check the context, or the other way round. Settings supply the starting values and keep reaching
 * live sessions, a child session starts from its parent's context, and destroying a session
 * withdraws its nodes. Tests that swap the thread's current session or register a script engine
 * restore that shared state themselves.
 */
#include "infra/exec/session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/script_engine.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class Sessions : public TreeTest {
protected:
    // Returned by pointer so that a test can end the session at a moment of its choosing. The
    // capacity limits how many records the output keeps; "test" and "1" reappear in the context as
    // front_label and front_id.
    static std::unique_ptr<Session> open(std::string name, std::uint64_t capacity = 16) {
        return std::make_unique<Session>(Session::Config{std::move(name), capacity, "test", "1"});
    }
};

TEST_F(Sessions, PublishesItsTreeWithWordsAndDescriptions) {
    auto session = open("t1");
    EXPECT_EQ(session->address(), "/tty/t1");
    EXPECT_EQ(session->context().session, "/tty/t1");
    EXPECT_EQ(session->context().front_label, "test");
    struct Entry {
        const char* at;
        NodeKind kind;
        const char* reads;  // null: not a value
    };
    // Paths are relative to the session's address, and the values are those of a fresh session
    // under default settings. The progress values read as empty text, not as 0, while nothing is
    // in progress.
    const Entry entries[] = {
        {"busy", NodeKind::value, "0"},
        {"out", NodeKind::stream, nullptr},
        {"ctrl", NodeKind::directory, nullptr},
        {"ctrl/interrupt", NodeKind::value, "0"},
        {"ctrl/privilege", NodeKind::value, "user"},
        {"ctrl/dialog", NodeKind::value, "ui"},
        {"ctrl/ui", NodeKind::value, "cursor"},
        {"asking", NodeKind::value, "plain"},
        {"progress", NodeKind::directory, nullptr},
        {"progress/what", NodeKind::value, ""},
        {"progress/done", NodeKind::value, ""},
        {"progress/total", NodeKind::value, ""},
        {"progress/percent", NodeKind::value, ""},
    };
    for (const auto& e : entries) {
        path at = path("/tty/t1") / e.at;
        auto found = resolve(at);
        ASSERT_TRUE(found) << e.at;
        EXPECT_EQ(found->node->kind(), e.kind) << e.at;
        EXPECT_EQ(found->node->access(), Access{}) << e.at;
        if (e.reads) {
            EXPECT_EQ(unchecked::read(at).value(), e.reads) << e.at;
        }
    }
    // This lists direct children only, so a new node at the top of a session needs adding here as
    // well as to the table above.
    EXPECT_EQ(unchecked::list_names(path("/tty/t1")),
              (std::vector<std::string>{"asking", "busy", "ctrl", "out", "progress"}));
    // busy can be read by anyone who finds it, but it reports the session's state and refuses to
    // be set.
    EXPECT_EQ(error_of(unchecked::write(path("/tty/t1/busy"), "1")), "not writable");
    Meta busy = unchecked::stat(path("/tty/t1/busy"));
    EXPECT_EQ(busy.caption, "Session busy");
    EXPECT_EQ(busy.hint, "Executing, answering or cleaning up");
    EXPECT_TRUE(busy.readonly);
    Meta out = unchecked::stat(path("/tty/t1/out"));
    EXPECT_EQ(out.caption, "What this console said");
    EXPECT_EQ(out.format, "lines");
    const std::pair<const char*, const char*> progress[] = {
        {"done", "So far"}, {"total", "Altogether"}, {"percent", "How far"}};
    for (const auto& [name, caption] : progress)
        EXPECT_EQ(unchecked::stat(path("/tty/t1/progress") / name).caption, caption) << name;
    EXPECT_EQ(unchecked::stat(path("/tty/t1/progress/percent")).unit, "%");
    EXPECT_EQ(unchecked::stat(path("/tty/t1/progress/done")).unit, "B");

    session->context().out->line("hello");  // the context writes into the session's output
    auto said = session->state()->output->read_latest();
    ASSERT_TRUE(said);
    ASSERT_EQ(said->status, StreamRead::record);
    // Only the first five bytes are compared, so whatever line() puts after the text does not
    // matter.
    EXPECT_EQ(said->bytes.substr(0, 5), "hello");
    // The published node is the very object the session writes to, not a copy, so readers in the
    // tree see the output directly.
    EXPECT_EQ(resolve(path("/tty/t1/out"))->node, session->state()->output);
    // The write goes in by path and comes out in the context's run flag, which is how an interrupt
    // from elsewhere reaches the work in this session.
    ASSERT_TRUE(unchecked::write(path("/tty/t1/ctrl/interrupt"), "1"));
    EXPECT_TRUE(session->context().run->raised.load());
}

TEST_F(Sessions, NamesAreOneSegmentAndChosenWhenEmpty) {
    auto first = open("");
    auto second = open("");
    // An empty name is replaced by "session-" and the id of the session's output stream. Two
    // streams have different ids, so two unnamed sessions do not collide.
    EXPECT_EQ(first->address(), fmt::format("/tty/session-{}", first->state()->output->id()));
    EXPECT_NE(first->address(), second->address());
    EXPECT_TRUE(exists(path(first->address()) / "ctrl/privilege"));

    // "a/b" would reach two levels down, while "." and ".." are single pieces that mean a place
    // other than a child of /tty.
    for (const char* bad : {"a/b", ".", ".."}) {
        try {
            open(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "session name must be one segment under /tty") << bad;
        }
    }
    // The refusal of "a/b" must come before anything is published, or an empty /tty/a would stay
    // behind.
    EXPECT_FALSE(exists(path("/tty/a")));
}

TEST_F(Sessions, ASecondSessionOfALiveNameFailsAndLeavesTheFirst) {
    auto first = open("same");
    // "cli" differs from the default "ui", so if the failed second session had replaced or reset
    // the first one's nodes, the read below would show it.
    ASSERT_TRUE(unchecked::write(path("/tty/same/ctrl/dialog"), "cli"));
    EXPECT_THROW(open("same"), std::runtime_error);
    EXPECT_EQ(unchecked::read(path("/tty/same/ctrl/dialog")).value(), "cli");
    EXPECT_EQ(resolve(path("/tty/same/out")).value().node, first->state()->output);
}

TEST_F(Sessions, PresentationFollowsTheSettingsInEveryLiveSession) {
    // Written before any session exists: these become the values that sessions opened later start
    // with.
    ASSERT_TRUE(unchecked::write(path("/settings/console/dialog"), "cli"));
    ASSERT_TRUE(unchecked::write(path("/settings/console/ui"), "plain"));
    auto a = open("a");
    EXPECT_EQ(unchecked::read(path("/tty/a/ctrl/dialog")).value(), "cli");
    EXPECT_EQ(unchecked::read(path("/tty/a/ctrl/ui")).value(), "plain");
    auto b = open("b");
    ASSERT_TRUE(unchecked::write(path("/tty/b/ctrl/dialog"), "ui"));  // the user's own choice ...
    ASSERT_TRUE(unchecked::write(path("/tty/a/ctrl/dialog"), "ui"));
    // The setting has held "cli" since the start of this test, so this write does not change its
    // value. Sessions must follow each accepted write and not just each change, or both would stay
    // at "ui".
    ASSERT_TRUE(unchecked::write(path("/settings/console/dialog"), "cli"));  // ... gives way to the setting
    EXPECT_EQ(unchecked::read(path("/tty/a/ctrl/dialog")).value(), "cli");
    EXPECT_EQ(unchecked::read(path("/tty/b/ctrl/dialog")).value(), "cli");
    // A refused write to the setting must not reach the sessions, which keep the "cli" they had.
    EXPECT_FALSE(unchecked::write(path("/settings/console/dialog"), "window"));  // a word the setting refuses
    EXPECT_EQ(unchecked::read(path("/tty/a/ctrl/dialog")).value(), "cli");
    EXPECT_EQ(a->context().presentation.dialog->load(), Dialog::cli);
}

TEST_F(Sessions, StartLevelComesFromTheSetting) {
    // Without this write the level would be "user", as the table in the first test shows, so
    // reading "poweruser" proves the setting was used.
    ASSERT_TRUE(unchecked::write(path("/settings/privilege/start"), "poweruser"));
    auto session = open("p");
    EXPECT_EQ(unchecked::read(path("/tty/p/ctrl/privilege")).value(), "poweruser");
    EXPECT_EQ(session->context().privilege->load(), Privilege::poweruser);
}

TEST_F(Sessions, AChildContinuesItsParentsState) {
    auto parent = open("parent");
    ExecContext& from = parent->context();
    // The level and the presentation words are moved away from their defaults of user, ui and
    // cursor, so a child that merely started fresh would fail the checks below.
    from.privilege->store(Privilege::root);
    *from.cwd = "/dev";
    from.presentation.dialog->store(Dialog::cli);
    from.presentation.draw->store(Draw::plain);
    from.interactive = true;
    from.task_scope = std::make_shared<tasks::Scope>();
    // The context does not keep the lease alive: holds are locked before use, so this local
    // pointer must last until the child's hold has been compared.
    auto lease = std::make_shared<Lease>();
    from.holds.push_back(lease);

    auto child = make_child_session(from, "child");
    EXPECT_EQ(unchecked::read(path("/tty/child/ctrl/privilege")).value(), "root");
    EXPECT_EQ(unchecked::read(path("/tty/child/ctrl/dialog")).value(), "cli");
    EXPECT_EQ(unchecked::read(path("/tty/child/ctrl/ui")).value(), "plain");
    ExecContext& context = child->context();
    EXPECT_EQ(*context.cwd, "/dev");
    EXPECT_NE(context.cwd, from.cwd);  // its own directory from now on
    EXPECT_EQ(context.session, "/tty/child");
    EXPECT_EQ(context.front_label, "test");
    EXPECT_EQ(context.front_id, "1");
    // The task scope is the same object in both contexts, unlike the working directory, whose text
    // is copied into an object of the child's own.
    EXPECT_EQ(context.task_scope, from.task_scope);
    ASSERT_EQ(context.holds.size(), 1u);
    EXPECT_EQ(context.holds[0].lock(), lease);
    EXPECT_TRUE(context.interactive);
    // Changing the parent after the child was made separates a copied level from a shared one.
    from.privilege->store(Privilege::user);
    EXPECT_EQ(context.privilege->load(), Privilege::root);  // copied, not shared
}

TEST_F(Sessions, AnotherSessionsLevelChangesOnlyFromRoot) {
    auto target = open("target");
    auto worker = open("worker");
    target->context().privilege->store(Privilege::poweruser);
    {
        // From here the thread writes as the worker. The checks in this block are EXPECT because a
        // failed ASSERT would leave the test at once, skip the restore and let later tests run as
        // the worker.
        std::string_view previous = swap_current_session(worker->address());
        // The worker is still at user, so it may not touch the target even to lower it from
        // poweruser.
        EXPECT_EQ(error_of(unchecked::write(path("/tty/target/ctrl/privilege"), "user")),
                  "another session's level can only be changed at root — use `su` in that session");
        // The writer's level is looked up at each write. Once the worker is at root, the same
        // thread may even raise the target.
        worker->context().privilege->store(Privilege::root);
        EXPECT_TRUE(unchecked::write(path("/tty/target/ctrl/privilege"), "root"));
        restore_current_session(previous);
    }
    EXPECT_EQ(unchecked::read(path("/tty/target/ctrl/privilege")).value(), "root");
    EXPECT_EQ(session_privilege("/tty/target"), Privilege::root);
    // An address without a live session gives no level at all, which callers must tell apart from
    // the lowest level.
    EXPECT_FALSE(session_privilege("/tty/none"));
}

// An agent's session carries an access policy and may not su: its advice names the level
// agents work at and what a person can change, where a person's names su.
TEST_F(Sessions, RaiseAdviceTellsAPersonToSuAndAnAgentWhatAPersonCanSet) {
    // Allows everything. For the advice it is the presence of a policy in the context that marks
    // the session as an agent's, not what the policy decides.
    struct Policy final : SessionAccess {
        Result<void> check(const Node&, AccessOp) override { return {}; }
    };
    auto person = open("person");
    auto agent = open("agent");
    agent->context().access = std::make_shared<Policy>();
    struct Case {
        const char* what;
        std::string session;
        std::string advice;
    };
    // The agent's advice names the level its session is at now, user, and not the poweruser that
    // was asked for. An address with no session gets the same advice as a person.
    const Case cases[] = {
        {"a person", person->address(), "su poweruser"},
        {"an agent", agent->address(), "agents here work at user; a person at root can set /settings/mcp/privilege"},
        {"no session", "/tty/none", "su poweruser"},
    };
    for (const Case& c : cases) EXPECT_EQ(raise_advice(c.session, Privilege::poweruser), c.advice) << c.what;
    // With the agent moved to poweruser and root asked for, the advice must follow the session's
    // present level.
    agent->context().privilege->store(Privilege::poweruser);
    EXPECT_EQ(raise_advice(agent->address(), Privilege::root),
              "agents here work at poweruser; a person at root can set /settings/mcp/privilege");
    std::string_view previous = swap_current_session(agent->address());
    // The form without an address takes the session this thread acts for, so it must agree with
    // the explicit form.
    EXPECT_EQ(raise_advice(Privilege::root), raise_advice(agent->address(), Privilege::root))
        << "this thread's session";
    restore_current_session(previous);
}

// An interpreter that remembers which context it is attached to.
class Attached : public Script {
public:
    // Counts constructions in a variable the test owns, which shows whether an interpreter was
    // made again.
    explicit Attached(int* made) { ++*made; }
    ScriptCheck check(std::string_view) override { return {}; }
    infra::Result<int> run(std::string_view, const std::vector<std::string>&, int) override { return 0; }
    void attach(ExecContext* context) override { attached = context; }
    int global_kind(std::string_view) override { return 0; }
    ExecContext* attached = nullptr;
};

TEST_F(Sessions, TheInterpreterIsMadeOnceAndOnlyWithAnEngine) {
    auto session = open("scripted");
    // Clears any engine registered earlier, so the refusal does not depend on which tests ran
    // before.
    register_script_engine({});
    EXPECT_EQ(error_of(session->ensure_script()), "this build cannot create a script interpreter");
    // The failed attempt leaves the context without a script, so a later call can still succeed
    // once an engine is registered.
    EXPECT_EQ(session->context().script, nullptr);

    int made = 0;
    register_script_engine([&made] { return std::make_unique<Attached>(&made); });
    ASSERT_TRUE(session->ensure_script());
    Script* first = session->context().script;
    ASSERT_NE(first, nullptr);
    // The cast holds because the factory registered above makes nothing but Attached. The
    // interpreter has to be tied to the session's own context, not to a copy.
    EXPECT_EQ(static_cast<Attached*>(first)->attached, &session->context());
    // The second call finds the interpreter in place and keeps it: same pointer, and made stays at
    // 1.
    ASSERT_TRUE(session->ensure_script());
    EXPECT_EQ(session->context().script, first);
    EXPECT_EQ(made, 1);
    // The factory holds a reference to the local made, so it must be gone before this test
    // returns.
    register_script_engine({});
}

TEST_F(Sessions, OutputKeepsItsLastRecordsWithinSixteenMebibytes) {
    // Room for 2000 records, so with 20 large ones the byte limit is reached long before the
    // record count matters.
    auto session = open("big", 2000);
    auto& out = *session->state()->output;
    const std::string listing(1 << 20, 'l');
    // Each record is 1 MiB plus one or two digits. Sixteen of them pass 16 MiB by those few
    // digits, so 15 remain: numbers 5 to 19, holding 15 MiB and 5 + 2 * 10 = 25 bytes.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(out.write(listing + std::to_string(i)));
    const auto meta = out.meta();
    const std::uint64_t held = std::stoull(meta.extra.at("io.bytes"));
    EXPECT_LE(held, std::uint64_t{16} << 20);
    EXPECT_GT(held, std::uint64_t{15} << 20);
    EXPECT_EQ(meta.extra.at("io.retained"), "15");
    // Reserved memory may pass the 16 MiB by 16 bytes for each of the 2000 records: 32000 bytes in
    // all.
    EXPECT_LE(std::stoull(meta.extra.at("io.reserved-bytes")), (std::uint64_t{16} << 20) + 2000 * 16);
    auto reader = out.open(false);
    auto first = reader->read();
    // Sequences start at 0 and are not renumbered when old records drop out, so the oldest one
    // kept, the sixth written, still has sequence 5.
    EXPECT_EQ(first.sequence, 5u);
    EXPECT_EQ(first.bytes, listing + "5");
    EXPECT_EQ(out.read_latest()->bytes, listing + "19");
    // Short records are bounded by the record count as before.
    for (int i = 0; i < 2100; ++i) ASSERT_TRUE(out.write("line"));
    // 2100 records of four bytes come nowhere near the byte limit. The count decides now: the
    // large records and the first 100 short ones have been pushed out.
    EXPECT_EQ(out.meta().extra.at("io.retained"), "2000");
}

TEST_F(Sessions, TeardownWithdrawsTheTree) {
    auto session = open("gone");
    // This pointer keeps the node alive after the session is destroyed and its path no longer
    // resolves.
    auto dialog = resolve(path("/tty/gone/ctrl/dialog")).value().node;
    session.reset();
    EXPECT_FALSE(exists(path("/tty/gone")));
    EXPECT_FALSE(session_privilege("/tty/gone"));
    EXPECT_EQ(dialog->read().value(), "ui");  // a node someone kept still reads its last state
    // The kept node last read "ui", so a link to the settings that outlived the session would show
    // up as "cli".
    ASSERT_TRUE(unchecked::write(path("/settings/console/dialog"), "cli"));
    EXPECT_EQ(dialog->read().value(), "ui");  // nothing follows the settings any more
}

}  // namespace
}  // namespace infra
