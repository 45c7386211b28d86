/*
 * Exercises the functions that make, hang, link, describe and remove nodes by path, mostly through
 * the unchecked calls and, for removal, also through remove_checked with a user's privilege. Each
 * test starts from one editable directory, /a, and builds what it needs from there. Refused calls
 * are compared by their exact error text, so rewording a message breaks these tests. Where a test
 * needs a particular link text or a node with a closing owner, it resolves the parent and edits
 * the directory node itself.
 */
#include "infra/tree/create.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class Create : public TreeTest {
protected:
    // Passing true makes /a editable, which the tests need to create and remove entries in it. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(unchecked::ensure_root_dir("a", true)); }
};

// The last argument decides whether missing levels are made. With false the call stops at the
// first absent level, so /a/x/y fails at /a/x; with true every missing level is built.
TEST_F(Create, MkdirpMakesMissingLevelsAndRefusesNonDirectories) {
    EXPECT_TRUE(unchecked::mkdirp(path("/"), nullptr, true));
    EXPECT_EQ(error_of(unchecked::mkdirp(path("/a/x/y"), nullptr, false)), "/a/x: no such directory");
    ASSERT_TRUE(unchecked::mkdirp(path("/new/x/y"), nullptr, true));
    EXPECT_TRUE(is_dir(path("/new/x/y")));
    // Top-level directories made on the way are the tree's own structure.
    EXPECT_EQ(error_of(unchecked::rm(path("/new/x"))), "this is part of the namespace's own structure");
    // Asking again for directories that exist succeeds, so callers can use mkdirp to ensure a path
    // without testing for it first.
    EXPECT_TRUE(unchecked::mkdirp(path("/new/x"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/v"), "1", nullptr));
    EXPECT_EQ(error_of(unchecked::mkdirp(path("/a/v"), nullptr, true)), "/a/v: exists and is not a directory");
    // Nothing called missing exists under /a, so this link leads nowhere. It still occupies its
    // name, and mkdirp neither replaces it nor makes its target.
    ASSERT_TRUE(resolve(path("/a"))->node->make_link("dangling", "missing"));
    EXPECT_EQ(error_of(unchecked::mkdirp(path("/a/dangling"), nullptr, true)),
              "/a/dangling: exists and is not a directory");
    ASSERT_TRUE(resolve(path("/a"))->node->make_link("to-dir", "/new"));
    EXPECT_TRUE(unchecked::mkdirp(path("/a/to-dir"), nullptr, true));
}

// Creation looks at the entry itself and does not follow it: one link leads to a value, the other
// to nothing, and both names count as taken.
TEST_F(Create, CreateAtRefusesWhatIsThereLinksIncluded) {
    ASSERT_TRUE(unchecked::mkvalue(path("/a/v"), "1", nullptr));
    ASSERT_TRUE(resolve(path("/a"))->node->make_link("l", "v"));
    ASSERT_TRUE(resolve(path("/a"))->node->make_link("gone", "nothing"));
    EXPECT_EQ(error_of(unchecked::mkdir(path("/a/l"), nullptr)), "/a/l: exists");
    EXPECT_EQ(error_of(unchecked::mkdir(path("/a/gone"), nullptr)), "/a/gone: exists");
    EXPECT_EQ(error_of(unchecked::mkdir(path("/"), nullptr)), "the root already exists");
    EXPECT_EQ(error_of(unchecked::mkvalue(path("/"), "x", nullptr)), "the root already exists");
    EXPECT_EQ(error_of(unchecked::mkvalue(path("/a/v"), "2", nullptr)),
              "already exists — adopt_over replaces on purpose");
}

TEST_F(Create, InsertAndAdoptHangFinishedNodes) {
    EXPECT_EQ(error_of(unchecked::insert(path("/a/n"), nullptr, nullptr)), "nothing to adopt");
    EXPECT_EQ(error_of(unchecked::insert(path("/"), std::make_shared<MemValue>(), nullptr)),
              "nothing can be hung at the root");
    Owner first("first");
    auto one = std::make_shared<MemValue>("one");
    // The owner passed here tracks the node in a slot. The adopt below must release that slot, or
    // the owner would go on counting a node that is no longer hung.
    ASSERT_TRUE(unchecked::insert(path("/a/n"), one, &first));
    EXPECT_EQ(error_of(unchecked::insert(path("/a/n"), std::make_shared<MemValue>("two"), nullptr)),
              "/a/n: already exists — adopt_over replaces on purpose");
    ASSERT_TRUE(unchecked::adopt(path("/a/n"), std::make_shared<MemValue>("three"), nullptr));
    EXPECT_EQ(unchecked::read(path("/a/n")).value(), "three");
    EXPECT_EQ(first.state()->live_count(), 0u);  // the directory forgot the replaced node's entry
    EXPECT_EQ(one->owner_slot(), -1);
}

// The link lies in /a/x and its target is /a/b/c, so the stored text climbs one level to /a and
// goes down again: ../b/c. link_target joins the two back into the absolute path.
TEST_F(Create, SymlinksStoreTargetsRelativeToTheirCanonicalParent) {
    ASSERT_TRUE(unchecked::mkdirp(path("/a/b/c"), nullptr, true));
    ASSERT_TRUE(unchecked::mkdirp(path("/a/x"), nullptr, true));
    ASSERT_TRUE(unchecked::symlink(path("/a/b/c"), path("/a/x/l"), nullptr));
    EXPECT_EQ(read_symlink(path("/a/x/l")).value().str(), "../b/c");
    EXPECT_EQ(link_target(path("/a/x/l")).value().str(), "/a/b/c");
    // is_link judges the entry and is_dir what it leads to, so both hold for the same path.
    EXPECT_TRUE(is_link(path("/a/x/l")));
    EXPECT_TRUE(is_dir(path("/a/x/l")));
    EXPECT_EQ(symlink_status(path("/a/x/l")).kind, infra::NodeKind::link);
    EXPECT_EQ(error_of(read_symlink(path("/a/b"))), "/a/b is not a link");
    EXPECT_EQ(error_of(read_symlink(path("/"))), "the root is not a link");
    EXPECT_EQ(error_of(read_symlink(path("/a/none"))), "no such node: /a/none");
    Owner owner("links");
    ASSERT_TRUE(unchecked::symlink(path("c"), path("/a/b/l2"), &owner));
    EXPECT_EQ(read_symlink(path("/a/b/l2")).value().str(), "c");
    EXPECT_EQ(owner.state()->live_count(), 1u);
}

TEST_F(Create, StatFillsIdentityAndNeverShowsReservedKeys) {
    // stat has no error to return: a missing node shows as an empty record with id 0, and the
    // caller has to test for that.
    Meta empty = unchecked::stat(path("/a/missing"));
    EXPECT_EQ(empty.id, 0u);
    EXPECT_TRUE(empty.empty());
    ASSERT_TRUE(unchecked::mkvalue(path("/a/v"), "1", nullptr));
    Meta note;
    note.caption = "a value";
    // The key id is reserved, so stat leaves it out of extra and a note cannot pose as the node's
    // identity. Other keys, such as unit.scale, pass through.
    note.extra["id"] = "forged";
    note.extra["unit.scale"] = "2";
    ASSERT_TRUE(unchecked::set_meta(path("/a/v"), note));
    ASSERT_TRUE(unchecked::write(path("/a/v"), "2"));
    Meta info = unchecked::stat(path("/a/v"));
    EXPECT_EQ(info.caption, "a value");
    EXPECT_EQ(info.id, resolve(path("/a/v"))->node->id());
    // The two counters move separately: the single write raised revision to 1 and the single
    // set_meta raised metadata_revision to 1.
    EXPECT_EQ(info.revision, 1u);
    EXPECT_EQ(info.metadata_revision, 1u);
    EXPECT_FALSE(info.extra.contains("id"));
    EXPECT_EQ(info.extra.at("unit.scale"), "2");
    EXPECT_EQ(error_of(unchecked::set_meta(path("/a/missing"), Meta{})), "no such node: '/a' has no 'missing'");
}

// The last argument of remove_checked is the id the caller expects to find; 0 leaves the identity
// unchecked. The flag before it allows a whole subtree to go.
TEST_F(Create, RemoveCheckedRefusesReplacedAndClosingNodes) {
    ExecContext context;
    context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    ASSERT_TRUE(unchecked::mkvalue(path("/a/v"), "1", nullptr));
    std::uint64_t seen = unchecked::stat(path("/a/v")).id;
    ASSERT_TRUE(unchecked::adopt(path("/a/v"), std::make_shared<MemValue>("2"), nullptr));
    EXPECT_EQ(error_of(remove_checked(context, path("/a/v"), false, seen)), "the node was replaced; refusing cleanup");
    EXPECT_EQ(error_of(remove_checked(context, path("/"), false, 0)), "the root cannot be removed");
    EXPECT_EQ(error_of(remove_checked(context, path("/a/none"), false, 0)), "/a/none: no such node");
    ASSERT_TRUE(unchecked::mkdir(path("/a/e"), nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/e/inner"), "x", nullptr));
    EXPECT_EQ(error_of(remove_checked(context, path("/a/e"), false, 0)),
              "cannot remove '/a/e': it is not empty — use -r to remove the whole subtree");
    EXPECT_TRUE(remove_checked(context, path("/a/e"), true, 0));
    Access guarded;
    guarded.set(AccessOp::remove, Privilege::root);
    ASSERT_TRUE(unchecked::set_access(path("/a/v"), guarded));
    EXPECT_EQ(error_of(remove_checked(context, path("/a/v"), false, 0)), "you may not remove this — it needs root");

    // This reference keeps the node alive after its owner's scope ends, and the alias under /other
    // keeps it reachable by path, so the refusals for a closing owner can be seen.
    auto kept = std::make_shared<MemValue>("held");
    {
        Owner owner("closing");
        ASSERT_TRUE(unchecked::insert(path("/a/held"), kept, &owner));
        auto holder = std::make_shared<MemDir>();
        ASSERT_TRUE(holder->insert("alias", kept));
        mount(path("/other"), holder);
    }
    EXPECT_EQ(error_of(resolve(path("/other/alias"))), "the node owner is closing — resolve a live instance");
    ASSERT_TRUE(resolve(path("/a"))->node->adopt("late", kept));
    EXPECT_EQ(error_of(resolve_entry(path("/a/late"), false)), "the child owner is closing");
    EXPECT_EQ(error_of(remove_checked(context, path("/a/late"), false, 0)), "/a/late: its owner is closing");
}

TEST_F(Create, EnsureRootDirAndMkdirBound) {
    EXPECT_EQ(error_of(unchecked::ensure_root_dir("", true)), ": a root is one name, without a slash");
    EXPECT_EQ(error_of(unchecked::ensure_root_dir("a/b", true)), "a/b: a root is one name, without a slash");
    EXPECT_TRUE(unchecked::ensure_root_dir("a", false));  // the existing editable one is kept
    EXPECT_TRUE(unchecked::mkvalue(path("/a/still-editable"), "1", nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/value"), "1", nullptr));
    EXPECT_TRUE(unchecked::ensure_root_dir("runtime", true));
    auto top = resolve(path("/"))->node;
    ASSERT_TRUE(top->insert("plain", std::make_shared<MemValue>("v")));
    EXPECT_EQ(error_of(unchecked::ensure_root_dir("plain", true)), "/plain: could not be made");

    ASSERT_TRUE(unchecked::mkdir(path("/a/base"), nullptr));
    // Binding ties the path to the directory resolved here, and paths extended from it with /
    // carry that binding along.
    auto held = resolve(path("/a/base"));
    path bound = bind(path("/a/base"), *held);
    ASSERT_TRUE(unchecked::mkdir_bound(bound / "x/y", nullptr));
    EXPECT_TRUE(is_dir(path("/a/base/x/y")));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/base/v"), "1", nullptr));
    EXPECT_EQ(error_of(unchecked::mkdir_bound(bound / "v/w", nullptr)), "/a/base/v is not a directory");
    // This path carries the binding of /a/base but names a place beside it, so it is refused by
    // its text even though the binding is valid.
    const path outside = path("/a/elsewhere").with_binding(bound.binding());
    EXPECT_EQ(error_of(unchecked::mkdir_bound(outside, nullptr)), "the path leaves its bound directory");
    EXPECT_EQ(error_of(unchecked::mkdirp(bound.parent(), nullptr, true)), "cannot create above a bound directory");
}

}  // namespace
}  // namespace infra
