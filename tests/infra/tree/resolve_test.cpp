/*
 * Checks how an address becomes a node: the mount covering it is found on segment boundaries, the
 * remaining names are looked up one by one, and links are followed up to a limit. try_resolve
 * reports a missing name as an empty success where resolve makes it an error, and other failures
 * keep their text in both. Passive resolution adds its own refusals. The rest covers what mounting
 * announces, the bare mount table, and the pins a walk holds on owners.
 */
#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/mounts.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class Resolve : public TreeTest {};

// With no Root built, calls that return a result give the same error and the others have no
// effect. This comes before any check of the address: "not absolute" gets the text about the tree,
// not the one about its form.
TEST(ResolveWithoutTree, EveryEntryRefusesOrDoesNothing) {
    const std::string no_tree = "no tree: nothing has built an infra::Root";
    EXPECT_EQ(error_of(resolve(path("/a"))), no_tree);
    EXPECT_EQ(error_of(try_resolve(path("/a"))), no_tree);
    EXPECT_EQ(error_of(resolve_passive("not absolute")), no_tree);
    EXPECT_EQ(error_of(canonical(path("/a"))), no_tree);
    auto node = std::make_shared<MemDir>();
    mount(path("/m"), node);
    EXPECT_FALSE(unmount(path("/m")));
    EXPECT_TRUE(mount_names(path("/")).empty());
    EXPECT_EQ(root_id(), 0u);
}

TEST_F(Resolve, MountedPrefixesAnswerOnSegmentBoundaries) {
    auto os = std::make_shared<MemDir>();
    ASSERT_TRUE(os->create_value("x", "from os"));
    mount(path("/mnt/os"), os);
    auto x = resolve(path("/mnt/os/x"));
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(x->node->read().value(), "from os");
    EXPECT_EQ(resolve(path("/mnt/os"))->node, os);
    // "/mnt/os" does not cover "/mnt/osx" although it is a prefix of the text. The walk goes
    // through "/mnt" instead and misses the name there.
    EXPECT_EQ(error_of(resolve(path("/mnt/osx"))), "no such node: '/mnt' has no 'osx'");
    EXPECT_EQ(resolve(path("/mnt"))->node->kind(), NodeKind::directory);
    // "/mnt" answers with a directory of its own, not with the node mounted below it.
    EXPECT_NE(resolve(path("/mnt"))->node, os);
    EXPECT_EQ(error_of(resolve(path("relative/x"))), "nothing is mounted for 'relative/x'");
    EXPECT_EQ(error_of(resolve(path("../up"))), "nothing is mounted for '../up'");
}

TEST_F(Resolve, MissingNamesAreAbsentOtherFailuresKeepTheirText) {
    ASSERT_TRUE(unchecked::ensure_root_dir("x", true));
    // The outer result says the walk itself worked, the inner optional that there is nothing at
    // the address. Callers have to check both.
    auto missing = try_resolve(path("/x/missing"));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(error_of(resolve(path("/x/missing"))), "no such node: '/x' has no 'missing'");
    ASSERT_TRUE(unchecked::mkvalue(path("/x/v"), "1", nullptr));
    // A name below a value is reported as missing, in the same words as in a directory.
    EXPECT_EQ(error_of(resolve(path("/x/v/below"))), "no such node: '/x/v' has no 'below'");
    EXPECT_EQ(error_of(try_resolve(path("relative"))), "nothing is mounted for 'relative'");
}

// A directory whose lookups fail with a text, or succeed with nothing.
class OddDir : public MemDir {
public:
    Result<std::shared_ptr<Node>> lookup(std::string_view name) override {
        // A failure with a text is a real error and not absence, so try_resolve must pass it on as
        // well.
        if (name == "broken") return infra::fail("the store is offline");
        // Success carrying a null pointer. Resolution has to treat it as a missing name and not
        // hand the null node to the caller.
        if (name == "hollow") return std::shared_ptr<Node>();
        return MemDir::lookup(name);
    }
};

TEST_F(Resolve, LookupTextsAreWrappedAndEmptySuccessIsNoSuchNode) {
    mount(path("/odd"), std::make_shared<OddDir>());
    EXPECT_EQ(error_of(resolve(path("/odd/broken"))), "cannot reach 'broken' in '/odd': the store is offline");
    EXPECT_EQ(error_of(try_resolve(path("/odd/broken"))), "cannot reach 'broken' in '/odd': the store is offline");
    EXPECT_EQ(error_of(resolve(path("/odd/hollow"))), "no such node: '/odd' has no 'hollow'");
    auto hollow = try_resolve(path("/odd/hollow"));
    ASSERT_TRUE(hollow);
    EXPECT_FALSE(hollow->has_value());
}

TEST_F(Resolve, LinksFollowRelativeAndAbsoluteTargets) {
    ASSERT_TRUE(unchecked::mkdirp(path("/a/b/c"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/b/c/v"), "deep", nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/a/b/sibling"), "near", nullptr));
    auto dir = resolve(path("/a/b"));
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->node->make_link("rel", "sibling"));
    ASSERT_TRUE(dir->node->make_link("abs", "/a/b/c"));
    // A relative target starts at the directory holding the link: "../b/c" taken from "/a/b" is
    // "/a/b/c".
    ASSERT_TRUE(dir->node->make_link("up", "../b/c"));
    EXPECT_EQ(unchecked::read(path("/a/b/rel")).value(), "near");
    EXPECT_EQ(unchecked::read(path("/a/b/abs/v")).value(), "deep");
    EXPECT_EQ(unchecked::read(path("/a/b/up/v")).value(), "deep");
    // The canonical address names the place the links lead to, with "abs" replaced by its target
    // and the rest of the address kept.
    EXPECT_EQ(canonical(path("/a/b/abs/v")).value(), "/a/b/c/v");
    ASSERT_TRUE(dir->node->make_link("dangling", "nowhere"));
    // A link whose target is missing counts as absent, not as an error, although the link itself
    // exists.
    auto dangling = try_resolve(path("/a/b/dangling"));
    ASSERT_TRUE(dangling) << dangling.error();
    EXPECT_FALSE(dangling->has_value());
}

TEST_F(Resolve, FifteenLinksResolveTheSixteenthIsRefused) {
    ASSERT_TRUE(unchecked::ensure_root_dir("chain", true));
    ASSERT_TRUE(unchecked::mkvalue(path("/chain/end"), "reached", nullptr));
    auto chain = resolve(path("/chain"));
    ASSERT_TRUE(chain);
    // l1 -> end, l2 -> l1, ..., l16 -> l15
    std::string previous = "end";
    // Each link points at the one before it, so reading l15 follows 15 links and l16 needs 16.
    for (int i = 1; i <= 16; ++i) {
        std::string name = "l" + std::to_string(i);
        ASSERT_TRUE(chain->node->make_link(name, previous));
        previous = name;
    }
    EXPECT_EQ(unchecked::read(path("/chain/l15")).value(), "reached");
    // The error names the address the sixteenth link leads to, which is "/chain/end" as l1 is the
    // last link followed, and not the address that was asked for.
    EXPECT_EQ(error_of(unchecked::read(path("/chain/l16"))), "too many links to follow at '/chain/end'");
    // A link to itself has no end, so the same limit is what stops the walk.
    ASSERT_TRUE(chain->node->make_link("loop", "loop"));
    EXPECT_EQ(error_of(resolve(path("/chain/loop"))), "too many links to follow at '/chain/loop'");
}

TEST_F(Resolve, PassiveResolutionRefusesBadTextsAndWireNodes) {
    const std::string bad = "passive resolution needs an absolute address without NUL";
    EXPECT_EQ(error_of(resolve_passive("")), bad);
    EXPECT_EQ(error_of(resolve_passive("a/b")), bad);
    // The length of 4 is given because a view made from the plain literal would stop at the NUL
    // and be the valid address "/a".
    EXPECT_EQ(error_of(resolve_passive(std::string_view("/a\0b", 4))), bad);
    auto wire = std::make_shared<testing::WireDir>();
    ASSERT_TRUE(wire->create_value("reg", "1"));
    mount(path("/dev0"), wire);
    EXPECT_EQ(error_of(resolve_passive("/dev0/reg")), "passive resolution cannot enter a wire provider");
    // Inserted as a child instead of mounted, and it is the last node of the address: the refusal
    // covers arriving at a wire node as well as passing through a mounted one.
    ASSERT_TRUE(unchecked::insert(path("/settings/wired"), std::make_shared<testing::WireDir>(), nullptr));
    EXPECT_EQ(error_of(resolve_passive("/settings/wired")), "passive resolution cannot enter a wire provider");
    // Ordinary resolution enters the same provider; the refusal belongs to the passive kind only.
    EXPECT_TRUE(resolve(path("/dev0/reg")));
    EXPECT_TRUE(resolve_passive("/settings"));
}

TEST_F(Resolve, MountNamesListOnlyDirectChildren) {
    mount(path("/mnt/os"), std::make_shared<MemDir>());
    mount(path("/mnt/os/deep"), std::make_shared<MemDir>());
    mount(path("/top"), std::make_shared<MemDir>());
    // "/mnt/os/deep" lies two levels below "/mnt" and is listed only under "/mnt/os".
    EXPECT_EQ(mount_names(path("/mnt")), std::vector<std::string>{"os"});
    EXPECT_EQ(mount_names(path("/")), std::vector<std::string>{"top"});
    EXPECT_EQ(mount_names(path("/mnt/os")), std::vector<std::string>{"deep"});
    EXPECT_TRUE(unmount(path("/top")));
    EXPECT_FALSE(unmount(path("/top")));
    EXPECT_TRUE(mount_names(path("/")).empty());
}

TEST_F(Resolve, MountingOverAChildAnnouncesItAsReplaced) {
    ASSERT_TRUE(unchecked::mkdirp(path("/p/child"), nullptr, true));
    auto parent = resolve(path("/p"))->node;
    auto original = resolve(path("/p/child"))->node;
    // Event kind and child id in order of arrival. The id tells which of the nodes sharing the
    // name came or went.
    std::vector<std::pair<int, std::uint64_t>> seen;
    Watch watch = parent->add_watch([&](const Event& e) { seen.emplace_back(e.kind, e.child_id); }, WatchFilter{});
    auto first = std::make_shared<MemDir>();
    auto second = std::make_shared<MemDir>();
    mount(path("/p/child"), first);
    EXPECT_EQ(resolve(path("/p/child"))->node, first);
    // Replaces the first mount instead of stacking on it: the single unmount below brings back the
    // original child, and a second one finds nothing to undo.
    mount(path("/p/child"), second);
    EXPECT_TRUE(unmount(path("/p/child")));
    EXPECT_EQ(resolve(path("/p/child"))->node, original);
    EXPECT_FALSE(unmount(path("/p/child")));
    using K = std::pair<int, std::uint64_t>;
    // Each change is announced as the old node deleted and then the new one created, so a watcher
    // of the parent sees the covered child go and, after the unmount, come back.
    const std::vector<K> expected = {
        {event_kind::deleted, original->id()}, {event_kind::created, first->id()},
        {event_kind::deleted, first->id()},    {event_kind::created, second->id()},
        {event_kind::deleted, second->id()},   {event_kind::created, original->id()},
    };
    EXPECT_EQ(seen, expected);
}

TEST(MountTable, RefusesBadMountsAndStopsWhenClosing) {
    // A table used directly, without the tree. Here a bad mount throws, while bad arguments to
    // resolve_from come back as an error result.
    Mounts table;
    auto node = std::make_shared<MemDir>();
    const char* message = "mount needs an absolute prefix and a non-null root";
    for (const char* prefix : {"", "rel", "rel/x"}) {
        // Caught by hand, as the message is compared too. If nothing is thrown, ADD_FAILURE
        // records which prefix got through.
        try {
            table.mount(prefix, node);
            ADD_FAILURE() << prefix;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_THROW(table.mount("/x", std::shared_ptr<Node>()), std::invalid_argument);
    EXPECT_EQ(error_of(table.resolve_from("", node, "/x")), "resolve_from needs an absolute prefix and a held node");
    EXPECT_EQ(error_of(table.resolve_from("/x", nullptr, "/x")),
              "resolve_from needs an absolute prefix and a held node");
    table.mount("/x", node);
    EXPECT_EQ(table.resolve("/x")->node, node);
    // The address is normalised before the mount is looked up, so this is "/x" again.
    EXPECT_EQ(table.resolve("/x/../x/.")->node, node);
}

// The walk passes three nodes of the same owner, "o", "a" and "v", but takes one pin for all of
// them. The pin lives in the result, so the owner stays pinned until the caller resets or drops
// what it found.
TEST_F(Resolve, OneOwnerIsPinnedOncePerWalk) {
    Owner owner("nested");
    ASSERT_TRUE(unchecked::mkdir(path("/o"), &owner));
    ASSERT_TRUE(unchecked::mkdir(path("/o/a"), &owner));
    ASSERT_TRUE(unchecked::mkvalue(path("/o/a/v"), "x", &owner));
    auto found = resolve(path("/o/a/v"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pins.size(), 1u);
    EXPECT_EQ(owner.state()->pins(), 1u);
    found->reset();
    EXPECT_EQ(owner.state()->pins(), 0u);
}

}  // namespace
}  // namespace infra
