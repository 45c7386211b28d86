/*
 * Checks what building a Root puts into the tree, how Roots stack, how commands run, and how a
 * path bound to a held directory resolves. Paths are looked up in one process-wide live tree, so
 * building a Root changes what the same address finds, and destroying it brings an earlier tree
 * back. The fixtures take their Root from TreeTest; the RootOrder tests build their own, because
 * they must end with no live tree at all. The command tests share two globals with the verb they
 * run, and their fixture resets these before each test.
 */
#include "infra/tree/root.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/system_session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class RootTest : public TreeTest {};

TEST_F(RootTest, BootstrapBuildsTheBaseTree) {
    for (const char* dir : {"/mnt", "/mnt/mem", "/tty", "/tasks", "/scripts", "/settings", "/runtime", "/plugins",
                            "/tty/system", "/log", "/bin"})
        EXPECT_TRUE(is_dir(path(dir))) << dir;
    EXPECT_TRUE(is_stream(path("/tty/system/out")));
    Meta out = unchecked::stat(path("/tty/system/out"));
    EXPECT_EQ(out.caption, "What ran with no session");
    EXPECT_EQ(out.format, "lines");
    EXPECT_TRUE(is_stream(path("/log/all")));
    EXPECT_EQ(unchecked::read(path("/tty/control")).value(), "");
    // Reading the node works but writing is refused even through `unchecked`, so the refusal does
    // not depend on the caller's rights.
    EXPECT_EQ(error_of(unchecked::write(path("/tty/control"), "x")),
              "/tty/control follows its lease — take it with infra::hold");
    EXPECT_EQ(unchecked::stat(path("/tty/control")).caption, "Who has human input");

    // Compared as a whole vector, so a new entry, a missing one or a change in the sorted order
    // fails here.
    const std::vector<std::string> runtime = {"build",           "frontend",       "id", "platform-version", "product",
                                              "product-version", "started-unix-ms"};
    EXPECT_EQ(unchecked::list_names(path("/runtime")), runtime);
    for (const auto& name : runtime) EXPECT_TRUE(unchecked::stat(path("/runtime") / name).readonly) << name;
    EXPECT_EQ(unchecked::read(path("/runtime/frontend")).value(), "headless");
    std::string id = unchecked::read(path("/runtime/id")).value();
    EXPECT_EQ(id.size(), 32u);
    // isxdigit also accepts A to F, so the isupper test is what pins the id to lowercase.
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // The bound lies in 2020 when counted in milliseconds. A clock value given in seconds, about a
    // thousand times smaller, would fail.
    EXPECT_GT(std::stoll(unchecked::read(path("/runtime/started-unix-ms")).value()), 1'600'000'000'000LL);
    // The directories and values made at bootstrap are fixed structure: a plain caller with no
    // owner cannot add to /runtime.
    EXPECT_EQ(error_of(unchecked::mkvalue(path("/runtime/extra"), "x", nullptr)),
              "this is part of the namespace's own structure");
}

TEST_F(RootTest, ASecondRootHidesTheFirstUntilItGoes) {
    std::uint64_t first_id = root_id();
    SystemSession* first_session = system_session();
    std::string first_run = unchecked::read(path("/runtime/id")).value();
    // A mark that exists in the first tree alone. It must vanish while the second Root lives and
    // be readable again afterwards, which shows the first tree was hidden and not rebuilt.
    ASSERT_TRUE(unchecked::mkvalue(path("/scripts/mark"), "first", nullptr));
    {
        Root second;
        EXPECT_NE(root_id(), first_id);
        EXPECT_NE(system_session(), first_session);
        EXPECT_NE(unchecked::read(path("/runtime/id")).value(), first_run);
        EXPECT_FALSE(exists(path("/scripts/mark")));
        EXPECT_TRUE(is_dir(path("/tty/system")));
    }
    EXPECT_EQ(root_id(), first_id);
    EXPECT_EQ(system_session(), first_session);
    EXPECT_EQ(unchecked::read(path("/scripts/mark")).value(), "first");
}

// Roots may die in any order, and the live tree must then be the newest one still standing. With
// a, b and c built in turn, destroying b changes nothing, and destroying c must skip the dead b
// and fall back to a. Then d covers a, a dies beneath it, and destroying d leaves nothing to fall
// back to.
TEST(RootOrder, DestroyingOutOfOrderNeverLeavesAFreedTreeLive) {
    auto a = std::make_unique<Root>();
    // Raw pointers kept for comparing addresses; the Roots still own the trees.
    Tree* tree_a = a->tree.get();
    SystemSession* session_a = system_session();
    auto b = std::make_unique<Root>();
    auto c = std::make_unique<Root>();
    Tree* tree_c = c->tree.get();
    b.reset();  // the middle one first
    EXPECT_EQ(live_tree.load(), tree_c);
    EXPECT_TRUE(is_dir(path("/tty/system")));
    c.reset();
    EXPECT_EQ(live_tree.load(), tree_a);
    EXPECT_EQ(system_session(), session_a);
    EXPECT_TRUE(is_dir(path("/runtime")));

    auto d = std::make_unique<Root>();
    a.reset();  // the first one while a later one is live
    EXPECT_TRUE(is_dir(path("/runtime")));
    d.reset();
    EXPECT_EQ(live_tree.load(), nullptr);
    EXPECT_EQ(system_session(), nullptr);
    EXPECT_EQ(error_of(resolve(path("/"))), "no tree: nothing has built an infra::Root");
}

// The weak pointer shows whether anything still owns the stream node after teardown. A session
// that kept its output past the tree would hold the node, and the pointer would not expire.
TEST(RootOrder, TeardownWithdrawsTheSystemSessionBeforeTheTreeGoes) {
    std::weak_ptr<Node> out;
    {
        Root root;
        out = resolve(path("/tty/system/out"))->node;
        ASSERT_FALSE(out.expired());
    }
    EXPECT_TRUE(out.expired());
    // An id of 0 stands for no live tree.
    EXPECT_EQ(root_id(), 0u);
}

std::vector<std::string> last_words;
// The status that record_words returns next; a test sets it to make the verb report failure.
int last_status = 0;

// The body shared by both test verbs. It is handed over as a plain function and can capture
// nothing, so it leaves the words it got in a global. The output line is written when the context
// has an output, and skipped otherwise.
infra::Result<int> record_words(ExecContext& context, const std::vector<std::string>& words) {
    last_words = words;
    if (context.out) context.out->line("ran");
    return last_status;
}

class RunNode : public TreeTest {
protected:
    // Builds /cmd with one of each thing a caller may try to run: an open verb, a verb that needs
    // poweruser, a link and a plain value. The directory has to exist before anything can be
    // inserted below it.
    void SetUp() override {
        last_words.clear();
        last_status = 0;
        ASSERT_TRUE(unchecked::ensure_root_dir("cmd", true));
        auto verb = std::make_shared<VerbNode>("— test verb", &record_words);
        ASSERT_TRUE(unchecked::insert(path("/cmd/verb"), verb, nullptr));
        auto guarded = std::make_shared<VerbNode>("— needs poweruser", &record_words);
        Access access;
        access.set(AccessOp::exec, Privilege::poweruser);
        guarded->set_access(access);
        ASSERT_TRUE(unchecked::insert(path("/cmd/guarded"), guarded, nullptr));
        auto cmd = resolve(path("/cmd"));
        // The target is relative and leads to the verb beside the link, /cmd/verb.
        ASSERT_TRUE(cmd->node->make_link("alias", "verb"));
        ASSERT_TRUE(unchecked::mkvalue(path("/cmd/value"), "print(1)", nullptr));
    }
};

TEST_F(RunNode, RefusesWhatIsNoCommand) {
    EXPECT_EQ(error_of(run_node(path("/cmd"), {})), "/cmd: not a command — it is a directory");
    EXPECT_EQ(error_of(run_node(path("/cmd/value"), {})),
              "/cmd/value: not a command — it is a value. `run /cmd/value` runs one as a script.");
    // A stream gets the same wording as a value, including the hint about running it as a script.
    EXPECT_EQ(error_of(run_node(path("/tty/system/out"), {})),
              "/tty/system/out: not a command — it is a value. `run /tty/system/out` runs one as a script.");
    EXPECT_EQ(error_of(run_node(path("/cmd/none"), {})), "no such node: '/cmd' has no 'none'");
    // run_node follows links, so it does not end on one here. The message for a link is checked by
    // calling the function directly.
    LinkNode link("x");
    EXPECT_EQ(not_a_command_message(path("/l"), link), "/l: not a command");
}

TEST_F(RunNode, RunsThroughLinksInTheSystemSession) {
    auto status = run_node(path("/cmd/./alias"), {"one", "two"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    // The first word is the address as asked for, with the `.` step removed but the link kept:
    // /cmd/alias, not /cmd/verb.
    EXPECT_EQ(last_words, (std::vector<std::string>{"/cmd/alias", "one", "two"}));
    auto written = unchecked::read_latest(path("/tty/system/out"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->bytes, "ran\n");
    // The system session runs with root rights: even the guarded verb runs.
    EXPECT_TRUE(run_node(path("/cmd/guarded"), {}));
}

TEST_F(RunNode, InvokeVerbAtChecksAccessAndReports) {
    ExecContext context;
    context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    // Invoking the root directory succeeds without running anything, whereas /cmd further down is
    // refused as a directory.
    EXPECT_TRUE(invoke_verb_at(context, path("/"), "anything"));
    EXPECT_TRUE(last_words.empty());

    // The argument text is split like a command line: quotes join `b c` into one word and are
    // themselves dropped.
    ASSERT_TRUE(invoke_verb_at(context, path("/cmd/verb"), "a 'b c'"));
    EXPECT_EQ(last_words, (std::vector<std::string>{"/cmd/verb", "a", "b c"}));

    EXPECT_EQ(error_of(invoke_verb_at(context, path("/cmd/guarded"), "")), "you may not run this — it needs poweruser");
    EXPECT_EQ(error_of(invoke_verb_at(context, path("/cmd"), "")), "/cmd: not a command — it is a directory");
    // This caller gets no number back, so a nonzero status has to come out as an error that names
    // it.
    last_status = 3;
    EXPECT_EQ(error_of(invoke_verb_at(context, path("/cmd/verb"), "")), "the verb returned status 3");
    // The unclosed quote fails before the status matters, although last_status is still 3. Finding
    // the prefix at position 0 means the message starts with it; the rest is left open.
    EXPECT_EQ(error_of(invoke_verb_at(context, path("/cmd/verb"), "'open")).rfind("verb invocation failed: ", 0), 0u);
}

class Bound : public TreeTest {};

TEST_F(Bound, StaysInsideItsDirectory) {
    ASSERT_TRUE(unchecked::mkdirp(path("/a/b/c"), nullptr, true));
    ASSERT_TRUE(unchecked::mkdirp(path("/a/c"), nullptr, true));
    auto held = resolve(path("/a/b"));
    ASSERT_TRUE(held);
    path bound = bind(path("/a/b"), *held);
    EXPECT_TRUE(resolve(bound));
    EXPECT_TRUE(resolve(bound / "c"));
    EXPECT_EQ(error_of(resolve(path("/a/c").with_binding(bound.binding()))), "the path leaves its bound directory");
    // /a/bc begins with the same characters as /a/b but is not inside it, so containment goes by
    // whole path steps. The node does not exist either, yet the error is about leaving the
    // directory, so that check comes first.
    EXPECT_EQ(error_of(resolve(path("/a/bc").with_binding(bound.binding()))), "the path leaves its bound directory");
    // Binding a path that is already bound to the same node gives back an equal binding.
    EXPECT_EQ(bind(bound, *held).binding(), bound.binding());
    auto root_held = resolve(path("/"));
    // A binding to the root directory contains every absolute path, so /a/c passes here though it
    // failed under /a/b.
    const path everywhere = path("/a/c").with_binding(bind(path("/"), *root_held).binding());
    EXPECT_TRUE(resolve(everywhere));
}

TEST_F(Bound, FollowsTheNodeNotTheAddress) {
    ASSERT_TRUE(unchecked::ensure_root_dir("a", true));
    ASSERT_TRUE(unchecked::mkdirp(path("/a/b"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/b/v"), "old", nullptr));
    auto held = resolve(path("/a/b"));
    path bound = bind(path("/a/b"), *held) / "v";
    // After the NodeRef is reset, this pointer is what keeps the removed node alive.
    std::shared_ptr<Node> keep = held->node;
    held->reset();
    ASSERT_TRUE(unchecked::remove(path("/a/b")));
    ASSERT_TRUE(unchecked::mkdirp(path("/a/b"), nullptr, true));
    EXPECT_EQ(unchecked::read(bound).value(), "old");  // still inside the removed node
    // The binding does not own its directory. With the last owner gone it fails, and does not slip
    // over to the new directory that now stands at /a/b.
    keep.reset();
    EXPECT_EQ(error_of(resolve(bound)), "the bound directory is gone");
}

TEST_F(Bound, LinksAreBoundLinkFreeAndTreesDoNotMix) {
    ASSERT_TRUE(unchecked::ensure_root_dir("a", true));
    ASSERT_TRUE(unchecked::mkdirp(path("/a/real"), nullptr, true));
    ASSERT_TRUE(resolve(path("/a"))->node->make_link("via", "real"));
    auto held = resolve(path("/a/via"));
    path bound = bind(path("/a/via"), *held);
    // The link is resolved while binding, so repointing /a/via later cannot move the bound path.
    EXPECT_EQ(bound.str(), "/a/real");
    path no_binding("/a");
    EXPECT_EQ(error_of(resolve_bound(no_binding)), "this path has no directory binding");
    // The first Root goes before the other is built, so the binding now meets a live tree it was
    // not made in. That is reported apart from a directory that is gone.
    root.reset();
    Root other;
    EXPECT_EQ(error_of(resolve(bound)), "the bound directory belongs to another tree");
}

// Bad arguments, such as a relative path or an empty reference, throw invalid_argument. An address
// that does not match the tree throws runtime_error. The first is a logic_error, so the handlers
// below would not catch it by mistake.
TEST_F(Bound, BindRefusesWhatItCannotName) {
    auto held = resolve(path("/scripts"));
    EXPECT_THROW(bind(path("relative"), *held), std::invalid_argument);
    EXPECT_THROW(bind(path("/scripts"), NodeRef()), std::invalid_argument);
    try {
        // /settings exists, but the held node is /scripts, so address and node disagree.
        bind(path("/settings"), *held);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the address no longer names the held node");
    }
    try {
        bind(path("/missing"), *held);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such node: '/' has no 'missing'");
    }
}

TEST_F(RootTest, ANodeRefOfAWithdrawnOwnerIsEmpty) {
    auto value = std::make_shared<MemValue>("x");
    {
        Owner owner("short");
        ASSERT_TRUE(unchecked::insert(path("/scripts/short"), value, &owner));
        // Declared after the owner and so destroyed before it: no reference is held when the owner
        // withdraws the node.
        NodeRef live(value);
        EXPECT_TRUE(live);
    }
    EXPECT_FALSE(exists(path("/scripts/short")));
    // The test's own pointer still keeps the value alive, but its owner is gone, so a new
    // reference comes out empty and pins nothing.
    NodeRef late(value);
    EXPECT_FALSE(late);
    EXPECT_TRUE(late.pins.empty());
}

}  // namespace
}  // namespace infra
