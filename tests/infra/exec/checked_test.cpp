/*
 * Runs the checked operations against nodes that need root, comparing the exact refusal a user
 * gets with root's success. The fixture builds and inspects the tree through the unchecked calls,
 * which pass no context, so what a test sees refused comes from the checked layer, the node or a
 * bound address. Further tests cover holds by another session, listings, command invocation,
 * addresses bound to a checked directory, entries that go with their owner, control characters in
 * names, and watches whose access is withdrawn. Each test starts from the tree that SetUp builds,
 * but the cases inside one test share it and depend on their order.
 */
#include "infra/exec/checked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tree_fixture.hpp"
#include "context_at.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::context_at;
using testing::error_of;

// Every node of the fixture needs root for every operation, so a user is refused each
// time and root passes; the directory /mnt/mem/open is open, for the parents of
// operations that check the node itself.
class CheckedTest : public testing::TreeTest {
protected:
    // The nodes are made first and restricted afterwards, each by its own rule: the loop names the
    // directory and its four children one by one, so the refusals don't rest on a child taking its
    // parent's rule.
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp("/mnt/mem/closed/dir", nullptr, true));
        ASSERT_TRUE(unchecked::mkvalue("/mnt/mem/closed/value", "text", nullptr));
        ASSERT_TRUE(unchecked::make_stream_at("/mnt/mem/closed/stream", 8, nullptr));
        auto verb = std::make_shared<VerbNode>(
            "— counts", [this](ExecContext&, const std::vector<std::string>&) -> Result<int> { return ++runs; });
        ASSERT_TRUE(unchecked::insert("/mnt/mem/closed/verb", verb, nullptr));
        for (const char* at : {"/mnt/mem/closed", "/mnt/mem/closed/dir", "/mnt/mem/closed/value",
                               "/mnt/mem/closed/stream", "/mnt/mem/closed/verb"})
            ASSERT_TRUE(unchecked::set_access(at, root_only()));
    }
    // Sets the seven operations one by one. An operation left out would keep the default of
    // Access, which lets a user read, as the watch test shows with Access{}.
    static Access root_only() {
        Access rule;
        for (AccessOp op : {AccessOp::read, AccessOp::write, AccessOp::exec, AccessOp::remove, AccessOp::create,
                            AccessOp::list, AccessOp::show})
            rule.set(op, Privilege::root);
        return rule;
    }
    // Raised by the verb before it returns, so the first run gives 1. A refused call must leave it
    // alone.
    int runs = 0;
};

TEST_F(CheckedTest, EveryOperationRefusesAUserAndLetsRootThrough) {
    struct Case {
        const char* name;
        const char* refusal;
        // Takes the context as an argument, so the same call can be made first as a user and then
        // as root.
        std::function<std::string(ExecContext&)> run;
    };
    const std::string at = "/mnt/mem/closed";
    // Order matters, since root's runs change the shared value: "text" becomes "new", then "new+"
    // by append, "new++" by the creating append and "x" by the creating write. The creating forms
    // appear twice because the right they need depends on the target: write for an entry that
    // exists, create for one that doesn't, asked of the parent directory. A new case that writes
    // to the value changes the final "x" checked below.
    const Case cases[] = {
        {"resolve", "you may not read this — it needs root",
         [&](ExecContext& c) { return error_of(checked::resolve(c, path(at + "/value"), AccessOp::read)); }},
        {"resolve_entry", "you may not read this — it needs root",
         [&](ExecContext& c) {
             return error_of(checked::resolve_entry(c, path(at + "/value"), AccessOp::read, false));
         }},
        {"read", "you may not read this — it needs root",
         [&](ExecContext& c) { return error_of(checked::read(c, path(at + "/value"))); }},
        {"write", "you may not write this — it needs root",
         [&](ExecContext& c) { return error_of(checked::write(c, path(at + "/value"), "new")); }},
        {"append", "you may not write this — it needs root",
         [&](ExecContext& c) { return error_of(checked::append(c, path(at + "/value"), "+")); }},
        {"append creating an existing value", "you may not write this — it needs root",
         [&](ExecContext& c) { return error_of(checked::append_creating(c, path(at + "/value"), "+")); }},
        {"append creating a new value", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::append_creating(c, path(at + "/log"), "+")); }},
        {"write creating an existing value", "you may not write this — it needs root",
         [&](ExecContext& c) { return error_of(checked::write_creating(c, path(at + "/value"), "x")); }},
        {"write creating a new value", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::write_creating(c, path(at + "/fresh"), "x")); }},
        {"list", "you may not list this — it needs root",
         [&](ExecContext& c) { return error_of(checked::list(c, path(at))); }},
        {"stat", "you may not read this — it needs root",
         [&](ExecContext& c) { return error_of(checked::stat(c, path(at + "/value"))); }},
        {"set_meta", "you may not write this — it needs root",
         [&](ExecContext& c) {
             Meta about;
             about.caption = "c";
             return error_of(checked::set_meta(c, path(at + "/value"), about));
         }},
        {"creation address", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::creation_address(c, path(at + "/made"))); }},
        {"mkdir", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::mkdir(c, path(at + "/new-dir"))); }},
        {"mkvalue", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::mkvalue(c, path(at + "/new-value"), "v")); }},
        {"symlink", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::symlink(c, path("/mnt/mem"), path(at + "/link"))); }},
        {"mkstream", "you may not create this — it needs root",
         [&](ExecContext& c) { return error_of(checked::mkstream(c, path(at + "/new-stream"), 4096, 64)); }},
        {"mount", "you may not create this — it needs root",
         [&](ExecContext& c) {
             return error_of(checked::mount(c, path(at + "/mounted"), std::make_shared<MemDir>()));
         }},
        {"invoke", "you may not run this — it needs root",
         [&](ExecContext& c) { return error_of(checked::invoke(c, path(at + "/verb"), {at + "/verb"})); }},
        {"watch", "you may not read this — it needs root",
         [&](ExecContext& c) { return error_of(checked::watch(c, path(at + "/value"), [](const Event&) {})); }},
        {"open", "you may not read this — it needs root",
         [&](ExecContext& c) { return error_of(checked::open(c, path(at + "/stream"), false)); }},
        {"remove", "you may not remove this — it needs root",
         [&](ExecContext& c) { return error_of(checked::remove(c, path(at + "/dir"), true)); }},
    };
    // The user goes first in each case. Had a refused call still made its entry or removed the
    // directory, root's call after it would meet a changed tree.
    for (const auto& c : cases) {
        context_at user(Privilege::user);
        EXPECT_EQ(c.run(user), c.refusal) << c.name << " at user";
        context_at root(Privilege::root);
        // "<success>" is the text error_of gives for a result without an error, so one string
        // comparison serves both outcomes.
        EXPECT_EQ(c.run(root), "<success>") << c.name << " at root";
    }
    // What the refusals left alone, and what root's runs did.
    EXPECT_EQ(unchecked::read_or_empty("/mnt/mem/closed/value"), "x");  // written, appended to, then replaced
    EXPECT_EQ(unchecked::read_or_empty("/mnt/mem/closed/fresh"), "x");
    EXPECT_EQ(unchecked::read_or_empty("/mnt/mem/closed/log"), "+");
    EXPECT_TRUE(is_dir("/mnt/mem/closed/new-dir"));
    EXPECT_TRUE(is_stream("/mnt/mem/closed/new-stream"));
    EXPECT_FALSE(exists("/mnt/mem/closed/dir"));
    // One run from two calls: the user's was stopped before the verb's function was entered.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(unchecked::stat("/mnt/mem/closed/value").caption, "c");
}

TEST_F(CheckedTest, AnotherSessionsHoldRefusesEvenRoot) {
    // Kept in a local so that the hold lasts through both writes below. Its session and reason
    // come back in the refusal, as "calibrating (/tty/9 has it)".
    auto held = take_hold({path("/mnt/mem/closed/value")}, "/tty/9", "calibrating");
    ASSERT_TRUE(held);
    // Root passes the node's access rule, so the session is what makes the difference: /tty/1 is
    // refused, while /tty/9, also root, may write.
    context_at root(Privilege::root, "/tty/1");
    EXPECT_EQ(error_of(checked::write(root, path("/mnt/mem/closed/value"), "x")),
              "you may not write this now — calibrating (/tty/9 has it)");
    EXPECT_EQ(unchecked::read_or_empty("/mnt/mem/closed/value"), "text");
    context_at holder(Privilege::root, "/tty/9");
    EXPECT_EQ(error_of(checked::write(holder, path("/mnt/mem/closed/value"), "x")), "<success>");
}

TEST_F(CheckedTest, ListingLeavesOutWhatTheSessionMayNotSee) {
    ASSERT_TRUE(unchecked::mkdirp("/mnt/mem/open", nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue("/mnt/mem/open/shown", "1", nullptr));
    ASSERT_TRUE(unchecked::mkvalue("/mnt/mem/open/hidden", "2", nullptr));
    // Restricts show and nothing else, so the entry vanishes from a user's listing without the
    // listing itself failing.
    Access unseen;
    unseen.set(AccessOp::show, Privilege::root);
    ASSERT_TRUE(unchecked::set_access("/mnt/mem/open/hidden", unseen));
    // A failed listing gives an empty vector, which then fails the comparison instead of reading a
    // result that holds no entries.
    auto names = [](const Result<std::vector<ChildEntry>>& entries) {
        std::vector<std::string> out;
        if (entries)
            for (const auto& entry : *entries) out.push_back(entry.name);
        return out;
    };
    EXPECT_EQ(names(checked::list(context_at(Privilege::user), path("/mnt/mem/open"))),
              (std::vector<std::string>{"shown"}));
    // The comparison includes order: "hidden" comes first although it was made second.
    EXPECT_EQ(names(checked::list(context_at(Privilege::root), path("/mnt/mem/open"))),
              (std::vector<std::string>{"hidden", "shown"}));
}

TEST_F(CheckedTest, InvokeRefusesWhatIsNotACommandAndRunsAfterTheCheck) {
    context_at root(Privilege::root);
    // The access check passes for root, so this refusal is about the kind of node. It names the
    // path and what was found there.
    EXPECT_EQ(
        error_of(checked::invoke(root, path("/mnt/mem/closed/value"), {"/mnt/mem/closed/value"})),
        "/mnt/mem/closed/value: not a command — it is a value. `run /mnt/mem/closed/value` runs one as a script.");
    auto found = resolve(path("/mnt/mem/closed/dir"));
    ASSERT_TRUE(found);
    // This form takes an entry already resolved, and the caller's own text replaces the standard
    // refusal. The entry is moved in, so found must not be used afterwards.
    EXPECT_EQ(error_of(checked::invoke(root, std::move(*found), {"dir"}, "'dir' is not a command")),
              "'dir' is not a command");
    auto ran = checked::invoke(root, path("/mnt/mem/closed/verb"), {"verb"});
    EXPECT_EQ(ran.value_or(-1), 1);
}

TEST_F(CheckedTest, ACreationAddressNamesTheEntryInTheDirectoryThatWasChecked) {
    context_at root(Privilege::root);
    // The root has no parent directory in which an entry could be made, so it gets an error of its
    // own.
    EXPECT_EQ(error_of(checked::creation_address(root, path("/"))), "the root already exists");
    // A missing parent gives the same error as resolving that parent directly, compared here
    // without fixing its wording.
    EXPECT_EQ(error_of(checked::creation_address(root, path("/mnt/mem/none/x"))),
              error_of(resolve(path("/mnt/mem/none"))));
    auto at = checked::creation_address(root, path("/mnt/mem/closed/dir/made"));
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->str(), "/mnt/mem/closed/dir/made");
    // The text equals that of a plain path, so the binding is what ties the address to the
    // directory that was checked.
    ASSERT_TRUE(at->binding());
    // The directory is replaced after the check: the bound address refuses rather than
    // making the entry in the newcomer.
    ASSERT_TRUE(unchecked::rm("/mnt/mem/closed/dir"));
    ASSERT_TRUE(unchecked::mkdirp("/mnt/mem/closed/dir", nullptr, true));
    // The path text leads to a directory again and this call makes no access check, so the refusal
    // comes from the binding. A plain path with the same text would not be tied to the old
    // directory.
    EXPECT_FALSE(unchecked::mkvalue(*at, "v", nullptr));
    EXPECT_FALSE(exists("/mnt/mem/closed/dir/made"));
}

TEST_F(CheckedTest, TheOwnerFormsMakeTheOwnersEntriesWhereTheyChecked) {
    // An optional, so that the owner can be destroyed in the middle of the test and its entries
    // looked for afterwards.
    auto owner = std::make_optional<Owner>("script");
    const std::string at = "/mnt/mem/closed/dir";
    struct Case {
        const char* name;
        std::function<Result<path>(ExecContext&)> make;
        NodeKind kind;
    };
    const Case cases[] = {
        {"mkdir", [&](ExecContext& c) { return checked::mkdir(c, path(at + "/d"), &*owner); }, NodeKind::directory},
        {"mkvalue", [&](ExecContext& c) { return checked::mkvalue(c, path(at + "/v"), "made", &*owner); },
         NodeKind::value},
        {"symlink", [&](ExecContext& c) { return checked::symlink(c, path("/mnt/mem"), path(at + "/l"), &*owner); },
         NodeKind::link},
        {"mkstream",
         [&](ExecContext& c) -> Result<path> {
             // Passes a refusal on as the lambda's own error, so the user's attempt is compared in
             // the same way as for the other three.
             INFRA_TRY(checked::mkstream(c, path(at + "/s"), 4096, 64, &*owner));
             return path(at + "/s");  // the stream form gives the node
         },
         NodeKind::stream},
    };
    for (const auto& c : cases) {
        context_at user(Privilege::user);
        EXPECT_EQ(error_of(c.make(user)), "you may not create this — it needs root") << c.name;
        context_at root(Privilege::root);
        auto made = c.make(root);
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        // Looks at the entry itself without following it: the link to the directory /mnt/mem must
        // report as a link.
        EXPECT_EQ(symlink_status(*made).kind, c.kind) << c.name;
        // The stream case is left out because its lambda builds the path from text, so there is no
        // binding to expect.
        if (c.kind != NodeKind::stream) {
            EXPECT_TRUE(made->binding()) << c.name << " gave an address not bound to the directory it checked";
        }
    }
    EXPECT_EQ(unchecked::read_or_empty(path(at + "/v")), "made");
    // Four entries from eight calls: the user's four refusals registered nothing with the owner.
    EXPECT_EQ(owner->state()->live_count(), 4u);
    // The owner's entries go with it; a null owner's entry stays.
    ASSERT_TRUE(checked::mkvalue(context_at(Privilege::root), path(at + "/kept"), "k", nullptr));
    owner.reset();
    // The parent directory is still there, as the "kept" check after this shows, so these entries
    // went because of their owner and not along with the directory.
    for (const char* name : {"/d", "/v", "/l", "/s"}) EXPECT_FALSE(exists(path(at + name))) << name;
    EXPECT_EQ(unchecked::read_or_empty(path(at + "/kept")), "k");
}

// A directory of its own class, which would take any name it is given.
class TakesAnyName final : public MemDir {
public:
    // Ignores the name and succeeds whatever it is, so a refusal under this directory cannot come
    // from the directory.
    Result<std::shared_ptr<Node>> create_value(std::string_view, std::string_view) override {
        return std::make_shared<MemValue>("taken");
    }
};

TEST_F(CheckedTest, EveryWayOfMakingANameRefusesControlCharactersWhateverTheDirectory) {
    ASSERT_TRUE(unchecked::mkdirp("/mnt/mem/open", nullptr, true));
    ASSERT_TRUE(unchecked::insert("/mnt/mem/any", std::make_shared<TakesAnyName>(), nullptr));
    const std::string refusal = "a name cannot hold control characters";
    // One directory is of the ordinary kind and one accepts any name; the wording must be the same
    // in both.
    for (const char* at : {"/mnt/mem/open", "/mnt/mem/any"}) {
        const std::string name = std::string(at) + "/a\nprivilege";
        // Root gets the same refusal as a user, so this rule about names is not one that privilege
        // lifts.
        for (auto level : {Privilege::user, Privilege::root}) {
            context_at context(level);
            EXPECT_EQ(error_of(checked::mkvalue(context, path(name), "x")), refusal) << name;
            EXPECT_EQ(error_of(checked::mkdir(context, path(name))), refusal) << name;
            EXPECT_EQ(error_of(checked::symlink(context, path("/mnt/mem/open"), path(name))), refusal) << name;
            EXPECT_EQ(error_of(checked::write_creating(context, path(name), "x")), refusal) << name;
            EXPECT_EQ(error_of(checked::creation_address(context, path(name))), refusal) << name;
        }
        // Looked up once after ten attempts, five operations at each of two levels: none may leave
        // an entry behind.
        EXPECT_FALSE(exists(path(name)));
    }
}

TEST_F(CheckedTest, AWatchStopsPassingEventsOnceTheSessionMayNoLongerRead) {
    // Replaces the fixture's rule with the default one, since arming the watch needs read access
    // and the session is a user's.
    ASSERT_TRUE(unchecked::set_access("/mnt/mem/closed/value", Access{}));
    context_at user(Privilege::user);
    std::vector<std::string> seen;
    // The filter keeps events of other kinds out of seen, so the list holds the data of writes
    // alone.
    auto armed = checked::watch(
        user, path("/mnt/mem/closed/value"), [&](const Event& e) { seen.emplace_back(e.data); },
        WatchFilter{.kinds = {event_kind::written}});
    ASSERT_TRUE(armed) << armed.error();
    ASSERT_TRUE(unchecked::write("/mnt/mem/closed/value", "first"));
    // Withdraws read while the watch stays armed. Access therefore has to be looked at for each
    // event, not just when the watch is made.
    ASSERT_TRUE(unchecked::set_access("/mnt/mem/closed/value", root_only()));
    // This write goes through, as it passes no access check. The missing "second" in seen is thus
    // an event held back, not a write that failed.
    ASSERT_TRUE(unchecked::write("/mnt/mem/closed/value", "second"));
    EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace infra
