/*
 * Tests who may do what to a node or a host path, and which events a context is shown. Most cases
 * put an Access rule or a Lease on a node, ask check_access as a context of some privilege and
 * address, and compare the text from error_of, which is "<success>" when the operation is allowed.
 * The event cases pass hand-made events through the filter that event_access returns, changing the
 * rules between calls. Rule and lease changes are tried first step by step on one thread, then
 * with other threads checking meanwhile. The host path cases run on links in a temporary folder.
 */
#include "infra/exec/access.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "context_at.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/holds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::context_at;
using testing::error_of;
using testing::TreeTest;

// An agent-like policy: refuses one operation with its own text.
class RefuseOne : public SessionAccess {
public:
    explicit RefuseOne(AccessOp op) : op_(op) {}
    // The node is not looked at: the answer depends on the operation alone, so a refusal with this
    // text can only have come from the policy.
    infra::Result<void> check(const Node&, AccessOp op) override {
        if (op == op_) return infra::fail("take control first");
        return {};
    }

private:
    AccessOp op_;
};

// Written out by hand, so a new operation must be added here too, or the loops over this list will
// not try it.
constexpr AccessOp all_ops[] = {AccessOp::read,   AccessOp::write, AccessOp::exec, AccessOp::remove,
                                AccessOp::create, AccessOp::list,  AccessOp::show};

// A level passes when it is at least the one the rule names for that operation: poweruser may exec
// but not write, which needs root. Operations the rule does not name stay open, so a user may
// still read.
TEST(AccessCheck, PrivilegeDecidesAgainstTheNodesRule) {
    auto node = std::make_shared<MemValue>("1");
    for (Privilege level : {Privilege::user, Privilege::poweruser, Privilege::root})
        for (AccessOp op : all_ops) EXPECT_TRUE(check_access(context_at(level), *node, op));  // no rule: all open

    Access rule;
    rule.set(AccessOp::exec, Privilege::poweruser);
    rule.set(AccessOp::write, Privilege::root);
    rule.set(AccessOp::show, Privilege::root);
    node->set_access(rule);
    struct Case {
        Privilege level;
        AccessOp op;
        const char* refusal;  // null: allowed
    };
    const Case cases[] = {
        {Privilege::user, AccessOp::exec, "you may not run this — it needs poweruser"},
        {Privilege::poweruser, AccessOp::exec, nullptr},
        {Privilege::root, AccessOp::exec, nullptr},
        {Privilege::poweruser, AccessOp::write, "you may not write this — it needs root"},
        {Privilege::user, AccessOp::show, "you may not see this — it needs root"},
        {Privilege::user, AccessOp::read, nullptr},
        {Privilege::root, AccessOp::show, nullptr},
    };
    for (const auto& c : cases) {
        auto result = check_access(context_at(c.level), *node, c.op);
        // error_of turns an allowed result into "<success>", which lets allowed and refused rows
        // share one comparison.
        EXPECT_EQ(error_of(result), c.refusal ? c.refusal : "<success>")
            << privilege_name(c.level) << " " << access_op_word(c.op);
    }
    // can_see follows the show entry of the rule, set to root above, so poweruser is one level
    // short.
    EXPECT_FALSE(can_see(context_at(Privilege::poweruser), *node));
    EXPECT_TRUE(can_see(context_at(Privilege::root), *node));

    ExecContext no_cell;  // a context without a level acts as a user
    EXPECT_EQ(error_of(check_access(no_cell, *node, AccessOp::exec)), "you may not run this — it needs poweruser");
}

// The context is root and the node has no rule, so nothing but the check on the operation's number
// can refuse here. The number 7 must stay outside the enum for this test to mean anything.
TEST(AccessCheck, AnOperationOutsideTheKnownSetIsRefused) {
    auto node = std::make_shared<MemValue>("1");
    EXPECT_EQ(error_of(check_access(context_at(Privilege::root), *node, static_cast<AccessOp>(7))),
              "operation 7 is not one an access check knows — nothing was done");
}

TEST(AccessCheck, SessionPolicyIsAskedFirstAndHasTheLastWord) {
    auto node = std::make_shared<MemValue>("1");
    Access rule;
    rule.set(AccessOp::write, Privilege::root);
    node->set_access(rule);
    context_at agent(Privilege::user);
    agent.access = std::make_shared<RefuseOne>(AccessOp::write);
    // The rule alone would answer that root is needed. Hearing the policy's text instead shows
    // that the policy is asked before the rule.
    EXPECT_EQ(error_of(check_access(agent, *node, AccessOp::write)), "take control first");
    // This node has no rule and would let anyone write, yet the policy's refusal stands.
    EXPECT_EQ(error_of(check_access(agent, *std::make_shared<MemValue>(), AccessOp::write)), "take control first");
    EXPECT_TRUE(check_access(agent, *node, AccessOp::read));
}

class AccessHolds : public TreeTest {};

// A hold stops the four operations that change or run a node and leaves read, list and show open.
// It binds by session and not by privilege: root at /tty/2 is refused, while a plain user at
// /tty/1 passes.
TEST_F(AccessHolds, AnotherSessionsLiveHoldStopsOnlyChangesAndRuns) {
    ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/v"), "1", nullptr));
    ASSERT_TRUE(unchecked::mkdir(path("/mnt/mem/d"), nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/d/child"), "1", nullptr));
    auto v = resolve(path("/mnt/mem/v")).value().node;
    auto child = resolve(path("/mnt/mem/d/child")).value().node;
    // One hold covers both paths. Its reason and its owner's address come back in the refusal, as
    // in "you may not write this now — calibrating (/tty/1 has it)".
    Held held(take_hold({path("/mnt/mem/v"), path("/mnt/mem/d")}, "/tty/1", "calibrating").value());

    context_at other(Privilege::root, "/tty/2");
    for (AccessOp op : all_ops) {
        auto result = check_access(other, *v, op);
        bool mutating = op == AccessOp::write || op == AccessOp::exec || op == AccessOp::remove ||
                        op == AccessOp::create;
        EXPECT_EQ(error_of(result),
                  mutating ? fmt::format("you may not {} this now — calibrating (/tty/1 has it)", access_op_word(op))
                           : "<success>");
    }
    EXPECT_TRUE(check_access(other, *child, AccessOp::write));  // the hold covers the directory, not its children

    EXPECT_TRUE(check_access(context_at(Privilege::user, "/tty/1"), *v, AccessOp::write));
    context_at helper(Privilege::user, "/tty/3");
    // The helper has another address than the holder, so it may write only because the hold is
    // recorded in its context.
    remember_hold(held, helper);
    EXPECT_TRUE(check_access(helper, *v, AccessOp::write));

    // The lease is fetched before the release and put back after it, which leaves the node with a
    // lease whose hold is over. Such a leftover must not block anyone.
    auto lease = v->lease();
    held.release();
    swap_lease(*v, lease);  // the ended hold's record hangs on, void
    EXPECT_TRUE(check_access(other, *v, AccessOp::write));
}

class EventAccess : public TreeTest {
protected:
    // Builds the chain w, sub, v and keeps the nodes themselves, since the tests need their ids
    // for events and change their rules midway.
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/mnt/mem/w/sub"), nullptr, true));
        ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/w/sub/v"), "1", nullptr));
        w = resolve(path("/mnt/mem/w")).value().node;
        sub = resolve(path("/mnt/mem/w/sub")).value().node;
        v = resolve(path("/mnt/mem/w/sub/v")).value().node;
    }
    // set_access replaces the whole rule, so the present one is read, changed in one entry and put
    // back; levels set earlier for other operations stay.
    static void require(const std::shared_ptr<Node>& node, AccessOp op, Privilege level) {
        Access rule = node->access();
        rule.set(op, level);
        node->set_access(rule);
    }

    std::shared_ptr<Node> w, sub, v;
};

// One filter is made at the start and used throughout. Each change of a rule shows in its next
// answer, so it judges by the rules in force at the call and not by those at its making.
TEST_F(EventAccess, DeliversOnlyWhatEveryStepOnTheWayLetsTheContextSee) {
    context_at user(Privilege::user);
    auto filter = event_access(user, path("/mnt/mem/w"), w->id());

    // No path means the event is about the watched node itself. In the events below, path runs
    // from w to the node that id names.
    Event own{.kind = event_kind::written, .data = "x", .id = w->id()};
    Event grandchild{.kind = event_kind::written, .data = "2", .path = "sub/v", .id = v->id()};
    // For a created or deleted child, path and id name the directory it happened in, while name
    // and child_id name the child.
    Event created{.kind = event_kind::created, .name = "v", .path = "sub", .id = sub->id(), .child_id = v->id()};
    Event deleted{
        .kind = event_kind::deleted, .name = "v", .data = "1", .path = "sub", .id = sub->id(), .child_id = v->id()};
    // Stops the test if the event was withheld, as the next line looks inside the result.
    ASSERT_TRUE(filter(own));
    EXPECT_EQ(filter(own)->data, "x");
    ASSERT_TRUE(filter(grandchild));
    EXPECT_EQ(filter(grandchild)->path, "sub/v");
    EXPECT_TRUE(filter(created));

    Event stale = grandchild;
    stale.id = w->id();  // the address now names another node than the event's
    EXPECT_FALSE(filter(stale));
    EXPECT_FALSE(event_access(user, path("/mnt/mem/w"), v->id())(own));  // armed on another node
    // Nothing stands at this address, so there is no node to judge by and the event is withheld.
    EXPECT_FALSE(event_access(user, path("/mnt/mem/gone"), w->id())(own));

    require(v, AccessOp::read, Privilege::root);
    EXPECT_FALSE(filter(grandchild));
    EXPECT_FALSE(filter(created));  // a child the context may not read
    // sub is still open to the user and only v is closed. The user therefore learns that something
    // was deleted in sub, but the name, the last value and the id of the child are blanked.
    auto stripped = filter(deleted);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(stripped->kind, event_kind::deleted);
    EXPECT_EQ(stripped->name, "");
    EXPECT_EQ(stripped->data, "");
    EXPECT_EQ(stripped->child_id, 0u);

    // With sub itself hidden, even the stripped event is withheld.
    require(sub, AccessOp::show, Privilege::poweruser);
    EXPECT_FALSE(filter(deleted));
    // Closing the listing of w does not withhold events about w itself.
    require(w, AccessOp::list, Privilege::poweruser);
    EXPECT_TRUE(filter(own));
}

TEST_F(EventAccess, JudgesEachEventByTheLevelOfItsMomentAndThePolicy) {
    context_at session(Privilege::root);
    auto filter = event_access(session, path("/mnt/mem/w"), w->id());
    require(w, AccessOp::read, Privilege::poweruser);
    Event own{.kind = event_kind::written, .id = w->id()};
    EXPECT_TRUE(filter(own));
    // The level is read from the context's shared cell at each event, so a session that drops to
    // user loses events from a filter it made as root.
    session.privilege->store(Privilege::user);
    EXPECT_FALSE(filter(own));

    context_at agent(Privilege::root);
    // At root level the rule on w is met, so the refusal here comes from the policy on read alone.
    agent.access = std::make_shared<RefuseOne>(AccessOp::read);
    EXPECT_FALSE(event_access(agent, path("/mnt/mem/w"), w->id())(own));
}

// One state of a node's rule or lease, and what a user at /tty/1 hears when writing it.
struct RuleOrLeaseStep {
    const char* step;
    // Changes either the rule or the lease and leaves the other as it was. The expected refusal
    // therefore depends on the steps that ran before this one.
    std::function<void(Node&)> change;
    const char* refusal;  // null: allowed
};

Access rule_writing_at(Privilege level) {
    Access rule;
    rule.set(AccessOp::write, level);
    return rule;
}

// Leases of holds that stay in force for the test's life, and one whose hold has ended.
struct AccessTestLeases {
    // Keeps the three leases below in force for as long as this object lives.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::shared_ptr<Lease> other = std::make_shared<Lease>(Lease{"/tty/2", "calibrating", token});
    std::shared_ptr<Lease> third = std::make_shared<Lease>(Lease{"/tty/3", "sweeping", token});
    std::shared_ptr<Lease> own = std::make_shared<Lease>(Lease{"/tty/1", "tuning", token});
    // Its token is made on the spot and kept by nothing else here, unlike the shared one above,
    // which is what makes this the lease of an ended hold.
    std::shared_ptr<Lease> ended = std::make_shared<Lease>(Lease{"/tty/2", "done", std::make_shared<int>(0)});
};

// Gives the same "<success>" that error_of uses, so a null refusal can be compared as text.
std::string access_test_answer(const char* refusal) { return refusal ? refusal : "<success>"; }

// Every step acts on the same node, so their order matters. With the rule at root and a lease from
// /tty/2, the lease's text is heard, so a lease is judged before the rule. The session's own lease
// lets the rule speak again, and clearing the rule as well leaves the node open.
TEST(AccessCheck, EachRuleAndLeaseChangeDecidesTheNextCheck) {
    AccessTestLeases leases;
    const RuleOrLeaseStep steps[] = {
        {"nothing set", [](Node&) {}, nullptr},
        {"rule set", [](Node& n) { n.set_access(rule_writing_at(Privilege::poweruser)); },
         "you may not write this — it needs poweruser"},
        {"rule replaced", [](Node& n) { n.set_access(rule_writing_at(Privilege::root)); },
         "you may not write this — it needs root"},
        {"lease set", [&](Node& n) { n.set_lease(leases.other); },
         "you may not write this now — calibrating (/tty/2 has it)"},
        {"lease replaced", [&](Node& n) { n.set_lease(leases.third); },
         "you may not write this now — sweeping (/tty/3 has it)"},
        {"lease replaced by the session's own", [&](Node& n) { n.set_lease(leases.own); },
         "you may not write this — it needs root"},
        {"lease cleared", [](Node& n) { n.set_lease(nullptr); }, "you may not write this — it needs root"},
        {"rule cleared", [](Node& n) { n.set_access(Access{}); }, nullptr},
        {"lease set after a clear", [&](Node& n) { n.set_lease(leases.other); },
         "you may not write this now — calibrating (/tty/2 has it)"},
        {"the same lease again", [&](Node& n) { n.set_lease(leases.other); },
         "you may not write this now — calibrating (/tty/2 has it)"},
        {"lease of an ended hold", [&](Node& n) { n.set_lease(leases.ended); }, nullptr},
        {"lease cleared again", [](Node& n) { n.set_lease(nullptr); }, nullptr},
        {"cleared twice", [](Node& n) { n.set_lease(nullptr); }, nullptr},
    };
    auto node = std::make_shared<MemValue>("1");
    const context_at user(Privilege::user);
    for (const auto& step : steps) {
        step.change(*node);
        EXPECT_EQ(error_of(check_access(user, *node, AccessOp::write)), access_test_answer(step.refusal)) << step.step;
    }
    EXPECT_EQ(node->lease(), nullptr);
    node->set_lease(leases.third);
    // The very same lease object must come back, not an equal copy, since the comparison is
    // between pointers.
    EXPECT_EQ(node->lease(), leases.third);
}

// While one thread walks a node through `cycle` again and again, checking threads never
// hear an answer older than the last state they know was made, nor one newer than the
// state being made; once the walk ends, each hears the last state's answer.
void check_while_changing(const std::vector<RuleOrLeaseStep>& cycle) {
    // A multiple of both cycle lengths in use, 3 and 6, so the walk ends on cycle[0], the state in
    // which writing is allowed.
    constexpr int changes = 3000;
    constexpr int checkers = 2;
    auto node = std::make_shared<MemValue>("1");
    // The first state is put in place before any thread starts, so that made = 0 is already true
    // when the first check reads it.
    cycle[0].change(*node);
    std::atomic<int> made{0};  // the last state made: cycle[made % size]
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    std::atomic<int> wrong{0};
    std::atomic<int> wrong_at_end{0};
    // Bounds both loops, so a stuck run ends in a failed assertion and does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto answer_of = [&](int state) { return access_test_answer(cycle[state % cycle.size()].refusal); };

    std::vector<std::thread> threads;
    for (int t = 0; t < checkers; ++t) {
        threads.emplace_back([&] {
            const context_at user(Privilege::user);
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                // made is read on both sides of the check, in this order, to fence in the states
                // the check can have met.
                const int before = made.load();
                const std::string heard = error_of(check_access(user, *node, AccessOp::write));
                const int after = made.load();
                bool possible = false;
                // A state is put on the node before it is counted, so the check may already hear
                // after + 1. With before = after = 4 in a cycle of three, states 4 and 5 are
                // accepted, which are cycle[1] and cycle[2]; the answer of cycle[0] would be
                // wrong.
                for (int state = before; state <= after + 1 && !possible; ++state) possible = heard == answer_of(state);
                if (!possible) wrong.fetch_add(1);
                checks.fetch_add(1);
            }
            // Once done is set the node no longer changes, so exactly one answer is right and no
            // window is needed.
            if (error_of(check_access(user, *node, AccessOp::write)) != answer_of(made.load()))
                wrong_at_end.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        for (int k = 1; k <= changes && std::chrono::steady_clock::now() < deadline; ++k) {
            // The change must come before the store. Counted first, a state would be claimed as
            // made while a check could still rightly hear the one before it.
            cycle[k % cycle.size()].change(*node);
            made.store(k);
        }
        done.store(true);
    });
    // The threads use this function's locals by reference, so they have to end before the counters
    // are judged and the locals go away.
    for (auto& t : threads) t.join();

    // After a timeout the counts below would say little, so the test stops here with the reason.
    ASSERT_EQ(made.load(), changes) << "the changes did not end within 20 s";
    EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
    EXPECT_EQ(wrong_at_end.load(), 0);
    EXPECT_EQ(error_of(check_access(context_at(Privilege::user), *node, AccessOp::write)), answer_of(changes));
}

// Only the rule changes in this cycle. Each state has its own answer, so an answer left over from
// another state can be told by its text.
TEST(AccessCheck, ARuleSetReplacedAndClearedWhileOthersCheckIsHeardInOrder) {
    check_while_changing({
        {"no rule", [](Node& n) { n.set_access(Access{}); }, nullptr},
        {"rule set", [](Node& n) { n.set_access(rule_writing_at(Privilege::poweruser)); },
         "you may not write this — it needs poweruser"},
        {"rule replaced", [](Node& n) { n.set_access(rule_writing_at(Privilege::root)); },
         "you may not write this — it needs root"},
    });
}

// No rule is set, so every refusal comes from a lease. The two foreign leases differ in reason and
// owner, which tells them apart in the answer, and the session's own lease must be heard as
// allowed, like no lease at all.
TEST(AccessCheck, ALeaseSetReplacedAndClearedWhileOthersCheckIsHeardInOrder) {
    AccessTestLeases leases;
    check_while_changing({
        {"no lease", [](Node& n) { n.set_lease(nullptr); }, nullptr},
        {"lease set", [&](Node& n) { n.set_lease(leases.other); },
         "you may not write this now — calibrating (/tty/2 has it)"},
        {"lease replaced", [&](Node& n) { n.set_lease(leases.third); },
         "you may not write this now — sweeping (/tty/3 has it)"},
        {"lease cleared", [](Node& n) { n.set_lease(nullptr); }, nullptr},
        {"lease set again", [&](Node& n) { n.set_lease(leases.third); },
         "you may not write this now — sweeping (/tty/3 has it)"},
        {"the session's own lease", [&](Node& n) { n.set_lease(leases.own); }, nullptr},
    });
}

}  // namespace
}  // namespace infra

namespace infra {
namespace {

namespace fs = std::filesystem;

// A temporary host folder for the host path cases, removed with everything in it.
struct HostFolder {
    // mkdtemp writes the folder's name over the X's, so the pattern has to be a writable array. If
    // it fails, the path falls back to one that should not exist, and the clean-up has nothing to
    // remove.
    HostFolder() {
        char pattern[] = "/tmp/access-host-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        at = made ? fs::path(made) : fs::path("/nonexistent");
    }
    ~HostFolder() {
        std::error_code ec;
        // The form with an error code reports a failure without throwing, which a destructor must
        // not do. Links are removed themselves and not followed.
        fs::remove_all(at, ec);
    }
    fs::path at;
};

TEST(HostPaths, EveryLinkOnTheWayIsFollowedAndDotDotTakenAfterIt) {
    HostFolder host;
    const fs::path& h = host.at;
    fs::create_directories(h / "real/deep");
    fs::create_directory_symlink(h / "real/deep", h / "to-deep");
    // A relative target counts from the folder the link stands in, so this leads to real beside
    // it.
    fs::create_directory_symlink("real", h / "relative");
    fs::create_symlink(h / "missing/file", h / "dangling");
    fs::create_symlink("loop-b", h / "loop-a");
    fs::create_symlink("loop-a", h / "loop-b");
    // The temporary folder may itself be reached through a link, so the expected paths are built
    // on its resolved form and not on h.
    const fs::path resolved_host = resolved_host_path(h);
    struct Case {
        fs::path written;
        fs::path leads_to;
    };
    const Case cases[] = {
        {h / "real/deep/x", resolved_host / "real/deep/x"},
        {h / "to-deep/x", resolved_host / "real/deep/x"},
        // ".." after a link goes up from where the link leads.
        {h / "to-deep/../y", resolved_host / "real/y"},
        {h / "relative/deep", resolved_host / "real/deep"},
        {h / "./real//deep/", resolved_host / "real/deep"},
        // Parts that do not exist stay as written; a dangling link still leads somewhere.
        {h / "dangling", resolved_host / "missing/file"},
        {h / "no/such/../place", resolved_host / "no/place"},
        {"/proc/self/status", fs::path("/proc") / std::to_string(::getpid()) / "status"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved_host_path(c.written), c.leads_to) << c.written;
    // A loop ends after forty links instead of going round.
    EXPECT_TRUE(path_within(resolved_host_path(h / "loop-a"), resolved_host)) << resolved_host_path(h / "loop-a");
}

// The second path is the folder, and it counts as within itself. /a/bc begins with the text /a/b
// but has a different second part, so it lies outside.
TEST(HostPaths, WithinComparesWholeParts) {
    EXPECT_TRUE(path_within("/a/b", "/a/b"));
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_FALSE(path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
}

// Roads to the host that pass no node meet the rules of the node that would stand there.
TEST(HostPaths, AHostPathIsJudgedAsItsNodeWouldBe) {
    HostFolder host;
    // Names a folder as the program's own, which covers paths below it too. Nothing is created
    // there: the checks go by the path alone.
    set_program_files({host.at / "own"});
    context_at user(Privilege::user);
    context_at root(Privilege::root);
    const fs::path own = host.at / "own/settings";
    EXPECT_EQ(error_of(check_host_path(user, own, AccessOp::read)),
              own.string() + ": the program's own files need root");
    EXPECT_TRUE(check_host_path(root, own, AccessOp::read));
    // Outside the program's own files a plain user may even write, until the session's policy set
    // next refuses it.
    EXPECT_TRUE(check_host_path(user, host.at / "other", AccessOp::write));
    user.access = std::make_shared<RefuseOne>(AccessOp::write);
    EXPECT_EQ(error_of(check_host_path(user, host.at / "other", AccessOp::write)), "take control first");
    // The list is kept outside this test, so it is emptied again for the tests that run after it.
    set_program_files({});
}

}  // namespace
}  // namespace infra
