/*
 * Tests how declared verbs, settings and shipped files become nodes of a tree, and which parts of
 * the tree are fixed. Declaring puts a pointer to a record on a process-wide list;
 * publish_declarations, or the building of a new Root, walks the lists and makes the nodes, and a
 * bad declaration is skipped and reported. The lists outlive each test's tree, so records are
 * stored through keep, and names differ between tests because earlier declarations turn up in
 * later trees. The Declarations tests at the end look at the lists alone, without a tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

// No test here runs a verb; this only fills the run field.
infra::Result<int> succeed(ExecContext&, const std::vector<std::string>&) { return 0; }

// Records declared at run time must outlive the process's registries.
template <typename T>
const T& keep(T record) {
    // The lock is needed because the concurrent test calls this from several threads. Each record
    // type has its own mutex and its own deque.
    static std::mutex mutex;
    // A deque does not move its elements when it grows at the end, so references handed out
    // earlier stay valid; a vector's would not.
    static std::deque<T> kept;
    std::lock_guard lock(mutex);
    return kept.emplace_back(record);
}
std::string_view keep_text(std::string text) {
    static std::mutex mutex;
    // The views point into these strings. A short string may hold its characters inside the object
    // itself, so the elements must never move, which a deque grown only at its end ensures.
    static std::deque<std::string> kept;
    std::lock_guard lock(mutex);
    return kept.emplace_back(std::move(text));
}

// Returns the message of a failed pass, or a marker that the tests can compare with when nothing
// was thrown. Only std::runtime_error is caught; anything else fails the test.
std::string publish_error() {
    try {
        publish_declarations();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<published>";
}

class Publication : public TreeTest {
protected:
    Tree& tree() { return *root->tree; }
};

TEST_F(Publication, TheRootHasItsFixedSkeleton) {
    struct Case {
        const char* address;
        bool fixed;
    };
    // Every one of these must be a MemDir; the fixed ones must be a FixedDir as well, so the two
    // casts are checked separately.
    for (const auto& c : std::vector<Case>{{"/mnt", true},
                                           {"/mnt/mem", false},
                                           {"/tty", true},
                                           {"/tasks", true},
                                           {"/scripts", false},
                                           {"/settings", false}}) {
        auto found = resolve(path(c.address));
        ASSERT_TRUE(found) << c.address;
        EXPECT_EQ(dynamic_cast<FixedDir*>(found->get()) != nullptr, c.fixed) << c.address;
        EXPECT_NE(dynamic_cast<MemDir*>(found->get()), nullptr) << c.address;
    }
    EXPECT_EQ(unchecked::stat(path("/tty/control")).caption, "Who has human input");
    // The helper must hand back the very node that the address resolves to, not a copy of it.
    EXPECT_EQ(bin_dir(tree()), resolve(path("/bin"))->node);
    auto doc = doc_dir(tree());
    ASSERT_TRUE(doc);
    EXPECT_NE(dynamic_cast<FixedDir*>(doc.get()), nullptr);
}

TEST_F(Publication, TtyControlFollowsTheLeaseInForce) {
    auto control = resolve(path("/tty/control"))->node;
    EXPECT_EQ(unchecked::read(path("/tty/control")).value(), "");
    // The value is derived from the lease, so a direct write is refused with a hint at the way to
    // change it.
    EXPECT_EQ(error_of(unchecked::write(path("/tty/control"), "/tty/1")),
              "/tty/control follows its lease — take it with infra::hold");
    // The token stands for the hold. Dropping this one pointer ends the hold although the lease is
    // still set on the node, so the lease must not keep the token alive itself.
    auto token = std::make_shared<int>(0);
    control->set_lease(std::make_shared<Lease>(Lease{"/tty/agent-1", "human input", token}));
    EXPECT_EQ(unchecked::read(path("/tty/control")).value(), "/tty/agent-1");
    token.reset();  // the hold ended
    EXPECT_EQ(unchecked::read(path("/tty/control")).value(), "");
}

TEST_F(Publication, SettingsCarryTheirDefaultsAndAnExistingNodeStays) {
    declare_setting(keep(Setting{.path = "probe1/timeout",
                                 .default_value = "1000",
                                 .title = "Probe timeout",
                                 .description = "How long a probe waits"}));
    // This node is made before the declaration is published, so it counts as existing and must
    // keep its value "9" instead of the default "3".
    ASSERT_TRUE(unchecked::mkdirp(path("/settings/probe2"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/settings/probe2/retries"), "9", nullptr));
    declare_setting(
        keep(Setting{.path = "probe2/retries", .default_value = "3", .title = "Retries", .choices = "1 3 9"}));
    publish_declarations();
    EXPECT_EQ(unchecked::read(path("/settings/probe1/timeout")).value(), "1000");
    Meta about = unchecked::stat(path("/settings/probe1/timeout"));
    // The title arrives as the caption and the description as the hint.
    EXPECT_EQ(about.caption, "Probe timeout");
    EXPECT_EQ(about.hint, "How long a probe waits");
    EXPECT_EQ(about.section, "settings");
    EXPECT_EQ(about.extra.at("settings.default"), "1000");
    // No choices were declared, so the key is absent and not merely empty.
    EXPECT_FALSE(about.extra.contains("settings.choices"));
    EXPECT_EQ(unchecked::read(path("/settings/probe2/retries")).value(), "9");
    // The node that was already there gets no default in its metadata either: publication leaves
    // it as it was.
    EXPECT_FALSE(unchecked::stat(path("/settings/probe2/retries")).extra.contains("settings.default"));
}

TEST_F(Publication, GuardedSettingsAndShippedFilesChangeOnlyAtRoot) {
    declare_shipped_file(keep(ShippedFile{"scripts/bin/shipped-probe", "print(1)", "— a probe", ""}));
    declare_shipped_file(keep(ShippedFile{"scripts/lib/shipped-probe.lua", "return {}", "", ""}));
    publish_declarations();
    struct Case {
        const char* address;
        AccessOp op;
        bool user_may;
    };
    // Creation is checked against the directory, the other operations against the node itself.
    // Under /settings/privilege a user may neither read start nor add names, whereas
    // /settings/console guards path against changes and leaves dialog and new names open.
    const Case cases[] = {
        {"/settings/privilege/start", AccessOp::read, false},
        {"/settings/privilege/start", AccessOp::write, false},
        {"/settings/privilege", AccessOp::create, false},
        {"/settings/console/path", AccessOp::read, true},
        {"/settings/console/path", AccessOp::write, false},
        {"/settings/console/path", AccessOp::remove, false},
        {"/settings/console/dialog", AccessOp::write, true},
        {"/settings/console", AccessOp::create, true},
        {"/scripts/bin/shipped-probe", AccessOp::read, true},
        {"/scripts/bin/shipped-probe", AccessOp::exec, true},
        {"/scripts/bin/shipped-probe", AccessOp::write, false},
        {"/scripts/lib/shipped-probe.lua", AccessOp::write, false},
        {"/scripts/bin", AccessOp::create, true},  // people may add scripts of their own
    };
    ExecContext user;
    // A context holds its privilege as a shared atomic, so each of the two contexts gets one of
    // its own.
    user.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    ExecContext root_context;
    root_context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::root);
    for (const auto& c : cases) {
        // value() throws when an address is missing, so a case with a mistyped address cannot pass
        // unnoticed.
        auto node = resolve(path(c.address)).value().node;
        EXPECT_EQ(check_access(user, *node, c.op).has_value(), c.user_may) << c.address << " " << access_op_word(c.op);
        // Root must pass every case, including those refused to the user.
        EXPECT_TRUE(check_access(root_context, *node, c.op)) << c.address << " " << access_op_word(c.op);
    }
}

// A shipped file's nodes read the declared bytes in place: a change in one tree stays
// in that tree, and the next tree publishes the file whole again.
TEST_F(Publication, AShippedFileChangedInOneTreeIsPublishedWholeInTheNext) {
    // These names differ from the previous test's, whose declarations are still on the list and
    // are published in this tree too.
    declare_shipped_file(keep(ShippedFile{"scripts/bin/lasting-probe", "print(1)", "— a probe", ""}));
    declare_shipped_file(keep(ShippedFile{"scripts/lib/lasting-probe.lua", "return {}", "", ""}));
    publish_declarations();
    // An append and a whole write are both tried, because either could change the declared bytes
    // if the node did not take a copy first.
    ASSERT_TRUE(unchecked::append(path("/scripts/bin/lasting-probe"), "\nprint(2)"));
    ASSERT_TRUE(unchecked::write(path("/scripts/lib/lasting-probe.lua"), "return 1"));
    EXPECT_EQ(unchecked::read(path("/scripts/bin/lasting-probe")).value(), "print(1)\nprint(2)");
    EXPECT_EQ(unchecked::read(path("/scripts/lib/lasting-probe.lua")).value(), "return 1");
    {
        // While this second tree lives, paths resolve in it; the fixture's tree is kept and not
        // replaced.
        std::unique_ptr<Root> next = bootstrap_root();
        EXPECT_EQ(unchecked::read(path("/scripts/bin/lasting-probe")).value(), "print(1)");
        EXPECT_EQ(unchecked::read(path("/scripts/lib/lasting-probe.lua")).value(), "return {}");
        destroy_root(std::move(next));
    }
    // With the second tree destroyed, paths resolve in the fixture's tree again, where the change
    // must still stand.
    EXPECT_EQ(unchecked::read(path("/scripts/bin/lasting-probe")).value(), "print(1)\nprint(2)");
}

// A command's page is its help where that is the page already (read in place), and is made
// from it otherwise: a last line ended, the synopsis put first, a command off the search
// path named by its address. Either kind of page takes a write as any value does.
TEST_F(Publication, PagesAreTheHelpAsItStandsOrMadeFromIt) {
    struct Case {
        const char* what;
        const char* dir;  // a verb's, or "script" for a shipped script in scripts/bin
        const char* name;
        const char* help;
        const char* page;
    };
    // The page-far help opens with the verb's name, so that name becomes the address
    // /page/bin/page-far; page-other's opens with other text and is left alone. For page-given the
    // synopsis comes from the part before the dash in "[w] — given", which yields "page-given
    // [w]", a blank line and then the help.
    const Case cases[] = {
        {"a verb's page as it stands", "bin", "page-kept", "page-kept <x>\n\nDoes x.\n", "page-kept <x>\n\nDoes x.\n"},
        {"a verb's page with its line ended", "bin", "page-ended", "page-ended\n\nDoes.", "page-ended\n\nDoes.\n"},
        {"a verb off the search path", "page/bin", "page-far", "page-far <y>\n\nFar.\n",
         "/page/bin/page-far <y>\n\nFar.\n"},
        {"a verb off the path, named otherwise", "page/bin", "page-other", "Other.\n", "Other.\n"},
        {"a script that opens with its synopsis", "script", "page-own", "page-own [z]\n\nOwn.\n",
         "page-own [z]\n\nOwn.\n"},
        {"a script given its synopsis", "script", "page-given", "Given.\n", "page-given [w]\n\nGiven.\n"},
    };
    for (const Case& c : cases) {
        if (std::string_view(c.dir) == "script")
            declare_shipped_file(
                keep(ShippedFile{keep_text(std::string("scripts/bin/") + c.name), "print(1)",
                                 c.name == std::string_view("page-given") ? "[w] — given" : "", c.help}));
        else
            declare_verb(keep(Verb{.name = c.name, .run = succeed, .dir = c.dir, .help = c.help}));
    }
    // One pass publishes all six cases, so verbs and scripts are handled together.
    publish_declarations();
    for (const Case& c : cases) {
        const path page = path("/doc") / c.name;
        // The fallback text makes a missing page fail the comparison under the case's description
        // instead of throwing.
        EXPECT_EQ(unchecked::read(page).value_or("<none>"), c.page) << c.what;
        ASSERT_TRUE(unchecked::write(page, "changed\n")) << c.what;
        EXPECT_EQ(unchecked::read(page).value_or("<none>"), "changed\n") << c.what;
    }
}

TEST_F(Publication, AMalformedDeclarationIsSkippedAndNamedWithoutBlockingTheRest) {
    // A plain value stands where the path plainvalue/y needs a directory.
    ASSERT_TRUE(unchecked::insert(path("/plainvalue"), std::make_shared<MemValue>("v"), nullptr));
    declare_shipped_file(keep(ShippedFile{"", "x", "", ""}));
    declare_shipped_file(keep(ShippedFile{"/", "x", "", ""}));
    declare_shipped_file(keep(ShippedFile{"a/./b", "x", "", ""}));
    declare_shipped_file(keep(ShippedFile{"a/b/..", "x", "", ""}));
    declare_shipped_file(keep(ShippedFile{"plainvalue/y", "x", "", ""}));
    // A path of one segment is valid and lands directly under the root, as /x.
    declare_shipped_file(keep(ShippedFile{"x", "top", "", ""}));
    declare_setting(keep(Setting{.default_value = "1"}));
    declare_verb(keep(Verb{.name = "", .run = succeed}));
    declare_verb(keep(Verb{.name = "after-bad", .run = succeed}));

    // The order is that of publication, not of declaration: verbs first, then shipped files, then
    // settings. The bad verb was declared after the bad setting and is still named first.
    const std::vector<std::string> expected{
        "verb '': a registration needs a nonempty child name",
        "shipped file '': a shipped file needs a path",
        "shipped file '/': a shipped file needs a path",
        "shipped file 'a/./b': a registration directory must contain ordinary path segments",
        "shipped file 'a/b/..': a registration needs a nonempty child name",
        "shipped file 'plainvalue/y': plainvalue: registration needs a directory",
        "setting '': a setting needs a relative path",
    };
    // All failures of a pass come in one exception, joined by "; ".
    std::string joined = expected.front();
    for (std::size_t i = 1; i < expected.size(); ++i) joined += "; " + expected[i];
    EXPECT_EQ(publish_error(), joined);
    EXPECT_TRUE(is_executable(path("/bin/after-bad")));
    EXPECT_EQ(unchecked::read(path("/x")).value(), "top");
    auto failures = publication_failures(tree());
    ASSERT_GE(failures.size(), expected.size());
    // Only the tail is compared, because the tree may already have recorded failures from
    // declarations made by earlier tests.
    EXPECT_EQ(std::vector<std::string>(failures.end() - expected.size(), failures.end()), expected);
    const std::size_t recorded = failures.size();

    // Skipped for good: the next pass has nothing to complain about.
    EXPECT_EQ(publish_error(), "<published>");
    EXPECT_EQ(publication_failures(tree()).size(), recorded);

    // A new tree is still built, with every good declaration in it.
    root.reset();
    // Building a tree must not throw over the bad declarations, which are still on the lists; it
    // records them and goes on.
    root = std::make_unique<Root>();
    EXPECT_TRUE(is_executable(path("/bin/after-bad")));
    failures = publication_failures(tree());
    // The new tree tries each declaration afresh, so the bad path a/./b is reported once more, but
    // only once.
    EXPECT_EQ(std::count(failures.begin(), failures.end(), expected[3]), 1);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), expected[5]), 0);  // no /plainvalue in this tree
    auto logged = unchecked::read_latest(path("/log/declarations"));
    ASSERT_TRUE(logged) << logged.error();
    // The failures also go to the log as warnings; the last one is looked up there.
    EXPECT_NE(logged->bytes.find("[warning] " + failures.back()), std::string::npos) << logged->bytes;
}

TEST_F(Publication, ConcurrentDeclarationsAndPublicationsPublishEachOnce) {
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    // Earlier tests' bad declarations may already have been recorded, so the test checks for
    // growth and not for zero.
    const std::size_t failures_before = publication_failures(tree()).size();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string_view name = keep_text("c-" + std::to_string(t) + "-" + std::to_string(i));
                declare_verb(keep(Verb{.name = name, .run = succeed, .dir = "concurrent/bin"}));
                // Publishing after each declaration makes the passes of the threads overlap. An
                // exception here would leave the thread's function and end the whole process.
                publish_declarations();
            }
        });
    for (auto& w : workers) w.join();
    publish_declarations();
    // 8 threads with 25 verbs each give 200 different names, c-0-0 to c-7-24.
    EXPECT_EQ(unchecked::list_names(path("/concurrent/bin")).size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(publication_failures(tree()).size(), failures_before);
}

TEST(Declarations, SnapshotsKeepDeclarationOrderAndDuplicates) {
    const Verb& first = keep(Verb{.name = "order-1", .run = succeed});
    const Verb& second = keep(Verb{.name = "order-2", .run = succeed});
    // The list already holds other declarations, so positions are counted from its present size.
    std::size_t before = declared_verbs().size();
    declare_verb(first);
    declare_verb(second);
    // The same record is declared again on purpose: the list keeps both entries and leaves
    // duplicates to later steps.
    declare_verb(first);
    auto verbs = declared_verbs();
    ASSERT_EQ(verbs.size(), before + 3);
    EXPECT_EQ(verbs[before], &first);
    EXPECT_EQ(verbs[before + 1], &second);
    EXPECT_EQ(verbs[before + 2], &first);
}

TEST(Declarations, ConcurrentSnapshotsSeeAPrefixOfTheFinalOrder) {
    constexpr int count = 2000;
    std::vector<const Setting*> records;
    // All records are made before the reader starts, so the loop under test does nothing but
    // declare.
    for (int i = 0; i < count; ++i) records.push_back(&keep(Setting{.path = keep_text("prefix/" + std::to_string(i))}));
    std::size_t base = declared_settings().size();
    std::atomic<bool> done{false};
    // Only the reader writes this while it runs, and the main thread looks at it after the join,
    // so it needs no lock.
    std::vector<std::vector<const Setting*>> seen;
    std::thread reader([&] {
        while (!done.load()) seen.push_back(declared_settings());
    });
    for (const Setting* s : records) declare_setting(*s);
    // Set after the last declaration; without it the reader would loop forever and the join would
    // never return.
    done = true;
    reader.join();
    auto final_list = declared_settings();
    ASSERT_EQ(final_list.size(), base + count);
    for (const auto& snapshot : seen) {
        ASSERT_LE(snapshot.size(), final_list.size());
        // A snapshot may stop early but must not skip or reorder: entry i has to equal entry i of
        // the final list. Those before base were there already and are not compared.
        for (std::size_t i = base; i < snapshot.size(); ++i) ASSERT_EQ(snapshot[i], final_list[i]);
    }
}

TEST(Declarations, AModuleScopeHoldsItsDeclarationsUntilItCommits) {
    const Verb& kept = keep(Verb{.name = "scoped-kept", .run = succeed});
    const Verb& dropped = keep(Verb{.name = "scoped-dropped", .run = succeed});
    const Verb& other_thread = keep(Verb{.name = "scoped-other-thread", .run = succeed});
    // Compares addresses, not names, so only this very record counts as found.
    auto contains = [](const Verb& v) {
        auto verbs = declared_verbs();
        return std::find(verbs.begin(), verbs.end(), &v) != verbs.end();
    };
    {
        ModuleScope scope("dropped-module");
        declare_verb(dropped);
        EXPECT_FALSE(contains(dropped));
    }
    // Closing the scope without a commit discards the declaration for good; the last check shows
    // that a later scope's commit does not bring it back.
    EXPECT_FALSE(contains(dropped));
    {
        ModuleScope scope("kept-module");
        declare_verb(kept);
        // The scope collects only on its own thread, so this declaration is listed at once, while
        // the one made here still waits.
        std::thread([&] { declare_verb(other_thread); }).join();
        EXPECT_TRUE(contains(other_thread));
        EXPECT_FALSE(contains(kept));
        scope.commit();
        EXPECT_TRUE(contains(kept));
    }
    EXPECT_FALSE(contains(dropped));
}

}  // namespace
}  // namespace infra
