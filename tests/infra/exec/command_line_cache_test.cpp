// A line run twice with a change between the runs reaches what the tree holds after
// the change, however the command was found the first time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

// Takes the node out of its directory whatever the directory lets users do.
bool take_out(const char* address) {
    const path at(address);
    // Retracting goes through the parent directory, and an address whose parent does not resolve
    // gives false instead of a crash.
    auto parent = resolve(at.parent());
    return parent && parent.value()->retract(at.name());
}

// A directory whose only child is whatever it is pointed at now; nothing in the tree
// changes when it is repointed.
class SwitchDir : public Node {
public:
    NodeKind kind() const override { return NodeKind::directory; }
    Result<std::shared_ptr<Node>> lookup(std::string_view name) override {
        // Other names fail with an empty message, so only "tool" can be reached through this
        // directory.
        if (name != "tool") return std::unexpected(std::string());
        // The test repoints current under the same mutex. The returned pointer is copied before
        // the lock is released.
        std::lock_guard lock(mutex);
        return current;
    }

    std::mutex mutex;
    std::shared_ptr<Node> current;
};

// Fixture whose verbs record who they are, so a test can tell which of several commands with one
// name was reached. Its members are public because the case lambdas use them through a
// CommandCache&, and a derived test class could not reach protected members that way.
class CommandCache : public TreeTest {
public:
    // Also called by hand for each table row after the root has been rebuilt, so it must set up
    // again whatever a row may have changed, including the context's directory, privilege and
    // session.
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/scripts/bin"), nullptr, true));
        // Two sessions, each with its own busy node, let a verb report in which session it was
        // counted as running.
        for (const char* session : {"/tty/t", "/tty/u"}) {
            ASSERT_TRUE(unchecked::mkdirp(path(session), nullptr, true));
            ASSERT_TRUE(unchecked::insert(path(session) / "busy", make_busy_node(), nullptr));
        }
        ASSERT_TRUE(unchecked::mkdirp(path("/dev"), nullptr, true));
        ASSERT_TRUE(unchecked::mkdirp(path("/spare"), nullptr, true));
        ASSERT_TRUE(unchecked::mkdirp(path("/lk/a"), nullptr, true));
        ASSERT_TRUE(unchecked::mkdirp(path("/lk/b"), nullptr, true));
        // The setting may or may not exist in the tree already, so it is written or created. /bin
        // comes before /scripts/bin, which makes "probe" mean the one in /bin, while "late" is
        // found only in the second directory. /dev and /spare are not searched.
        if (exists(path("/settings/console/path")))
            ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/bin:/scripts/bin"));
        else
            ASSERT_TRUE(unchecked::mkvalue(path("/settings/console/path"), "/bin:/scripts/bin", nullptr));
        // The label differs for each verb, so the recorded text alone identifies the directory it
        // came from.
        add("/bin/probe", "bin");
        add("/scripts/bin/probe", "scripts");
        add("/scripts/bin/late", "late-scripts");
        add("/dev/probe", "dev");
        add("/spare/probe", "spare");
        add("/lk/a/tool", "a");
        add("/lk/b/tool", "b");
        ASSERT_TRUE(unchecked::insert(path("/lk/link"), std::make_shared<LinkNode>("/lk/a"), nullptr));
        // This verb belongs to the owner, so dropping the owner withdraws it and uncovers the one
        // of the same name in /scripts/bin.
        owner = std::make_unique<Owner>("cache-test");
        ASSERT_TRUE(owner->publish(*resolve(path("/bin")).value().node, "owned", verb("owned")));
        add("/scripts/bin/owned", "owned-scripts");
        switched->current = verb("switch-a");
        ASSERT_TRUE(unchecked::insert(path("/switch"), switched, nullptr));
        *context.cwd = "/dev";
        context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
        context.session = "/tty/t";
    }

    // Records its name and the sessions whose busy node reads "1" while it runs.
    std::shared_ptr<VerbNode> verb(std::string name) {
        return std::make_shared<VerbNode>(
            "", [this, name](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                // For probe from /bin, run in session /tty/t, the record is "bin@t". The suffix is
                // missing if no busy node reads "1" during the run, so the expected texts check
                // the busy marking as well as the lookup.
                std::string seen = name;
                for (const char* session : {"t", "u"})
                    if (unchecked::read(path("/tty/") / session / "busy").value_or("?") == "1")
                        seen += std::string("@") + session;
                ran.push_back(seen);
                return 0;
            });
    }
    void add(const char* address, std::string name) {
        ASSERT_TRUE(unchecked::insert(path(address), verb(std::move(name)), nullptr));
    }

    // Keeps the node alive past its removal, as anyone holding it would: a stale lookup
    // then still finds a live node. Returns its identity.
    std::uint64_t hold(const char* address) {
        // With false the entry itself is returned, so for /lk/link this holds the link and not the
        // directory it points to. Callers hand the id to replace() as the identity of the node
        // being replaced; 0 stands for nothing found.
        auto found = resolve_entry(path(address), false);
        if (!found) return 0;
        held.push_back(found->node);
        return found->node->id();
    }

    // Folds the outcome into one string to compare: the error text, the record of the one verb
    // that ran, or a count when none or several ran. Clearing ran first keeps earlier runs out of
    // that count.
    std::string run(std::string_view line) {
        ran.clear();
        auto status = run_line(context, line);
        if (!status) return "error: " + status.error();
        return ran.size() == 1 ? ran.front() : "ran " + std::to_string(ran.size()) + " commands";
    }

    ExecContext context;
    std::vector<std::string> ran;
    std::vector<std::shared_ptr<Node>> held;
    std::unique_ptr<Owner> owner;
    std::shared_ptr<SwitchDir> switched = std::make_shared<SwitchDir>();
};

TEST_F(CommandCache, EachChangeBetweenTwoRunsOfALineIsSeenByTheSecond) {
    struct Case {
        const char* change;
        const char* line;
        const char* first;
        const char* second;
        std::function<void(CommandCache&)> apply;
    };
    // Each row gives the line, what two runs before the change must reach, and what the run after
    // it must reach. In several rows the verb found first is still alive and well, so checking
    // that alone is not enough: when /bin/late appears, the old late in /scripts/bin is untouched,
    // yet the earlier directory must now win.
    const std::vector<Case> cases{
        {"the verb is removed", "probe", "bin@t", "scripts@t",
         [](CommandCache& t) {
             t.hold("/bin/probe");
             ASSERT_TRUE(take_out("/bin/probe"));
         }},
        {"the verb is replaced", "probe", "bin@t", "other@t",
         [](CommandCache& t) {
             ASSERT_TRUE(unchecked::replace(path("/bin/probe"), t.hold("/bin/probe"), t.verb("other"), nullptr));
         }},
        {"another verb is moved in under its name", "probe", "bin@t", "spare@t",
         [](CommandCache& t) {
             // The node itself is moved, so it keeps its label and the second run records
             // "spare@t". For a moment it hangs in both directories, until the last step takes it
             // out of /spare.
             auto moving = resolve(path("/spare/probe")).value().node;
             t.hold("/bin/probe");
             ASSERT_TRUE(take_out("/bin/probe"));
             ASSERT_TRUE(unchecked::adopt(path("/bin/probe"), moving, nullptr));
             ASSERT_TRUE(take_out("/spare/probe"));
         }},
        {"the verb's owner withdraws it", "owned", "owned@t", "owned-scripts@t",
         [](CommandCache& t) {
             t.hold("/bin/owned");
             // Destroying the owner is the change under test. The verb stays alive through hold(),
             // so only its absence from the directory can send the search on to /scripts/bin.
             t.owner.reset();
         }},
        {"an earlier entry gets the name", "late", "late-scripts@t", "late-bin@t",
         [](CommandCache& t) { t.add("/bin/late", "late-bin"); }},
        {"console/path changes", "probe", "bin@t", "scripts@t",
         [](CommandCache&) { ASSERT_TRUE(unchecked::write(path("/settings/console/path"), "/scripts/bin:/bin")); }},
        {"console/path is replaced by another node", "probe", "bin@t", "dev@t",
         [](CommandCache& t) {
             // The old value node is kept alive and still reads "/bin:/scripts/bin". A lookup tied
             // to that node rather than to its address would go on finding the verb in /bin.
             ASSERT_TRUE(unchecked::replace(path("/settings/console/path"), t.hold("/settings/console/path"),
                                            std::make_shared<MemValue>("/dev"), nullptr));
         }},
        {"something is mounted over /bin", "probe", "bin@t", "mounted@t",
         [](CommandCache& t) {
             // The original probe is still in the directory underneath; the mount merely hides it.
             // Nothing was removed from or replaced in the old /bin.
             auto over = std::make_shared<MemDir>();
             ASSERT_TRUE(over->insert("probe", t.verb("mounted")));
             mount(path("/bin"), over);
         }},
        {"a link on the way is repointed", "/lk/link/tool", "a@t", "b@t",
         [](CommandCache&) { ASSERT_TRUE(resolve_entry(path("/lk/link"), false).value()->write("/lk/b")); }},
        {"a link on the way is replaced", "/lk/link/tool", "a@t", "b@t",
         [](CommandCache& t) {
             ASSERT_TRUE(unchecked::replace(path("/lk/link"), t.hold("/lk/link"), std::make_shared<LinkNode>("/lk/b"),
                                            nullptr));
         }},
        {"the current directory changes", "./probe", "dev@t", "scripts@t",
         [](CommandCache& t) { *t.context.cwd = "/scripts/bin"; }},
        {"the session changes", "probe", "bin@t", "bin@u", [](CommandCache& t) { t.context.session = "/tty/u"; }},
        {"the session's busy node is replaced", "probe", "bin@t", "bin@t",
         [](CommandCache& t) {
             // The expected record is the same before and after, but the "@t" is read by path from
             // the new node. It appears only if the run marks the replacement busy and not the
             // node held from before.
             ASSERT_TRUE(unchecked::replace(path("/tty/t/busy"), t.hold("/tty/t/busy"), make_busy_node(), nullptr));
         }},
        {"a directory of another family hands out another child", "/switch/tool", "switch-a@t", "switch-b@t",
         [](CommandCache& t) {
             std::lock_guard lock(t.switched->mutex);
             t.switched->current = t.verb("switch-b");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Each case starts from a tree of its own.
        TearDown();
        // The owner has published into the tree, so it goes first, while that tree still exists.
        owner.reset();
        // Without this separate reset, the new Root would be constructed while the old one was
        // still alive, since the assignment evaluates its right side first.
        root.reset();
        root = std::make_unique<Root>();
        ran.clear();
        // The previous directory object was inserted into the tree just dropped and may have been
        // repointed, so the next row gets a new one.
        switched = std::make_shared<SwitchDir>();
        context.session = {};
        SetUp();

        ASSERT_EQ(run(c.line), c.first);
        ASSERT_EQ(run(c.line), c.first);  // the second run is the one a kept lookup serves
        c.apply(*this);
        EXPECT_EQ(run(c.line), c.second);
    }
}

// The context outlives the tree, and the old verb is kept alive, so a lookup remembered from
// before could still be run. The new tree must first report the command as unknown and then, once
// a probe is added, find that one; the failed lookup must not stick either.
TEST_F(CommandCache, AFreshTreeNeverRunsWhatTheOldOneFound) {
    ASSERT_EQ(run("probe"), "bin@t");
    hold("/bin/probe");
    owner.reset();
    root.reset();
    root = std::make_unique<Root>();
    // Only the session and its busy node are rebuilt. No console path is written here, so the last
    // run relies on /bin being searched in a fresh tree.
    ASSERT_TRUE(unchecked::mkdirp(path("/tty/t"), nullptr, true));
    ASSERT_TRUE(unchecked::insert(path("/tty/t/busy"), make_busy_node(), nullptr));
    EXPECT_EQ(error_of(run_line(context, "probe")), "Unknown command: 'probe' — type `help`");
    add("/bin/probe", "new");
    EXPECT_EQ(run("probe"), "new@t");
}

// The command is run twice first so that a kept lookup exists, then the rights change around it.
// Finding a command quickly must not skip the question of whether this caller may run it.
TEST_F(CommandCache, AKeptCommandIsStillCheckedOnEveryRun) {
    context.privilege->store(Privilege::poweruser);
    ASSERT_EQ(run("probe"), "bin@t");
    ASSERT_EQ(run("probe"), "bin@t");

    Access guarded;
    // Exec now needs poweruser. The caller still has that level, so the next run succeeds.
    guarded.set(AccessOp::exec, Privilege::poweruser);
    ASSERT_TRUE(unchecked::set_access(path("/bin/probe"), guarded));
    EXPECT_EQ(run("probe"), "bin@t");
    // Lowering the caller's privilege changes nothing in the tree, so no tree change can prompt a
    // new check. Both the searched name and the full path must be refused.
    context.privilege->store(Privilege::user);
    EXPECT_EQ(run("probe"), "error: you may not run this — it needs poweruser");
    EXPECT_EQ(run("/bin/probe"), "error: you may not run this — it needs poweruser");

    // The refusal of a value named as a command is made on the run that meets it.
    ASSERT_TRUE(unchecked::insert(path("/dev/plain"), std::make_shared<MemValue>("x"), nullptr));
    EXPECT_EQ(run("./plain"), "error: './plain' is not a command");
    EXPECT_EQ(run("./plain"), "error: './plain' is not a command");
}

// Four runners execute the same command while a fifth thread keeps replacing it. Each verb returns
// its own status, 1, 2 or 3, and counts its calls, so a run that reaches nothing, something else
// or two verbs shows up in the failures or in the totals.
TEST_F(CommandCache, LinesFromFourThreadsRunWhileAnotherSwapsTheVerb) {
    constexpr int runners = 4;
    constexpr int swaps = 400;
    std::atomic<int> ran_first{0};
    std::atomic<int> ran_second{0};
    auto counting = [](std::atomic<int>& count, int status) {
        // The verb refers to a local counter of the test, so no run may outlast the test body; the
        // joins below guarantee that.
        return std::make_shared<VerbNode>(
            "", [&count, status](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                // Relaxed order is enough: the totals are read after the threads have been joined.
                count.fetch_add(1, std::memory_order_relaxed);
                return status;
            });
    };
    std::shared_ptr<Node> first = counting(ran_first, 1);
    std::shared_ptr<Node> second = counting(ran_second, 2);
    std::atomic<int> ran_third{0};
    std::shared_ptr<Node> third = counting(ran_third, 3);
    // The fixture's probe must be gone before any thread starts. It returns 0, which would count
    // as a failure, and it appends to the unguarded ran vector.
    auto old = resolve(path("/bin/probe")).value()->id();
    ASSERT_TRUE(unchecked::replace(path("/bin/probe"), old, first, nullptr));

    // Bounds both the runners' loop and the swapping loop, so slow progress ends in a failed
    // assertion instead of an endless run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> swapped_all{false};
    std::atomic<int> failures{0};
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < runners; ++i) {
        threads.emplace_back([&, i] {
            // Each thread has its own context, but all name the same session, so they contend for
            // one busy node.
            ExecContext own;
            own.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
            own.session = "/tty/t";
            while (!swapped_all.load() && std::chrono::steady_clock::now() < deadline) {
                // Even runners find the verb through the search path and odd ones by its full
                // address, so both ways of lookup meet the swaps.
                auto status = run_line(own, i % 2 == 0 ? "probe" : "/bin/probe");
                if (!status || *status < 1 || *status > 3) failures.fetch_add(1);
                runs.fetch_add(1);
            }
            // Every swap has landed: this thread's next run must reach the verb put in last,
            // which no run has met before.
            auto last = run_line(own, i % 2 == 0 ? "probe" : "/bin/probe");
            if (!last || *last != 3) failures.fetch_add(1);
            runs.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        // The first verb is already in place, so k = 1 puts in the second, k = 2 the first again,
        // and so on: each round really changes the entry. After k = 400 the first is back, ready
        // to be replaced by the third.
        for (int k = 1; k <= swaps && std::chrono::steady_clock::now() < deadline; ++k) {
            // The identity is read anew before each replacement. This thread is the only one that
            // changes the entry, so the id cannot go stale in between and a refusal is a real
            // failure.
            auto current = resolve(path("/bin/probe")).value()->id();
            if (!unchecked::replace(path("/bin/probe"), current, k % 2 == 0 ? first : second, nullptr))
                failures.fetch_add(1);
        }
        auto current = resolve(path("/bin/probe")).value()->id();
        if (!unchecked::replace(path("/bin/probe"), current, third, nullptr)) failures.fetch_add(1);
        // Set only after the third verb is in place. A runner that leaves its loop because of this
        // flag must therefore get status 3 from its last run.
        swapped_all.store(true);
    });
    for (auto& t : threads) t.join();

    // Checked before the counters: past the deadline a runner may have made its last run before
    // the third verb was in, and its failure would say nothing.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the runs did not end within 20 s";
    EXPECT_EQ(failures.load(), 0);
    // Each run must have executed exactly one verb, so the three counters add up to the number of
    // runs.
    EXPECT_EQ(ran_first.load() + ran_second.load() + ran_third.load(), runs.load());
    // Each of the four runners ends with one run of the third verb, and quicker ones may reach it
    // earlier as well.
    EXPECT_GE(ran_third.load(), runners);
    // After overlapping runs in one session the busy node must be back at zero, with no run left
    // counted.
    EXPECT_EQ(unchecked::read(path("/tty/t/busy")).value(), "0");
}

}  // namespace
}  // namespace infra
