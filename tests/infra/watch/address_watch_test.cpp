/*
 * Tests watches tied to an address instead of a node: they wait for levels that do not exist yet,
 * follow links, and report the target as created or deleted when the address starts or stops
 * leading to it. The fixture keeps a live Root with "/aw", and its callback stores each event in a
 * shared list under a mutex. Taking the list also empties it, so each check sees just the events
 * since the previous one. Events arrive before the operation that causes them returns, so nothing
 * waits.
 */
#include "infra/watch/address_watch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

using infra::path;
using infra::WatchFilter;
using infra::WatchScope;
namespace kind = infra::event_kind;

namespace {

// Keeps its own copy of the bytes, since events are compared long after the callback has returned.
struct AddressSeen {
    std::int32_t kind;
    std::uint64_t child_id;
    std::string data;
    friend bool operator==(const AddressSeen&, const AddressSeen&) = default;
};

// Lets a failed comparison print the events in readable form.
std::ostream& operator<<(std::ostream& os, const AddressSeen& s) {
    return os << infra::event_kind_name(s.kind) << "(" << s.child_id << "|" << s.data << ")";
}

// Gives 0 when the address leads nowhere.
std::uint64_t id_at(const path& p) {
    auto found = infra::resolve(p);
    return found ? found->node->id() : 0;
}

// The returned pointer keeps the node alive after it has left the tree, which the tests use to
// write to a removed target.
std::shared_ptr<infra::Node> node_at(const path& p) {
    auto found = infra::resolve(p);
    return found ? found->node : nullptr;
}

struct AddressWatch : ::testing::Test {
    infra::Root root;
    std::mutex mutex;
    std::vector<AddressSeen> seen;

    void SetUp() override { ASSERT_TRUE(infra::unchecked::ensure_root_dir("aw", true)); }
    // The callback holds the fixture's this pointer, so a handle must end before the fixture does;
    // the tests keep handles as locals for that reason.
    std::function<void(const infra::Event&)> record() {
        return [this](const infra::Event& e) {
            std::lock_guard lock(mutex);
            seen.push_back({e.kind, e.child_id, std::string(e.data)});
        };
    }
    infra::Watch follow(const path& p, WatchFilter filter = {}, bool subtree = false) {
        return infra::watch(p, record(), WatchScope::address, subtree, std::move(filter));
    }
    std::vector<AddressSeen> take() {
        std::lock_guard lock(mutex);
        // Returns the events and leaves an empty list in one step under the lock, so none can slip
        // in between.
        return std::exchange(seen, {});
    }
};

TEST_F(AddressWatch, FollowsAnAddressAsItsLevelsAreCreated) {
    auto w = follow("/aw/x/y");
    EXPECT_TRUE(w.active());
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/x", nullptr));
    // A level on the way to the target is followed silently; only the target itself is announced.
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/x/y", "", nullptr));
    const auto target = id_at("/aw/x/y");
    EXPECT_EQ(take(), (std::vector<AddressSeen>{{kind::created, target, ""}}));
    ASSERT_TRUE(infra::unchecked::write("/aw/x/y", "hello"));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, kind::written);
    EXPECT_EQ(got[0].data, "hello");
}

TEST_F(AddressWatch, ReportsTheTargetGoingAndComingBack) {
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/x", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/x/y", "", nullptr));
    const auto old_target = id_at("/aw/x/y");
    auto old_node = node_at("/aw/x/y");
    auto w = follow("/aw/x/y");
    EXPECT_TRUE(take().empty());  // a target that exists at the start is not announced
    auto dir = node_at("/aw");
    // Removing the parent takes the target out of reach, so it is reported as deleted under its
    // own id, not the parent's.
    ASSERT_TRUE(dir->remove_if_same("x", node_at("/aw/x"), true));
    EXPECT_EQ(take(), (std::vector<AddressSeen>{{kind::deleted, old_target, ""}}));
    ASSERT_TRUE(old_node->write("stale"));  // the old target no longer reaches us
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/x", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/x/y", "", nullptr));
    EXPECT_EQ(take(), (std::vector<AddressSeen>{{kind::created, id_at("/aw/x/y"), ""}}));
}

TEST_F(AddressWatch, ReplacingTheTargetReportsDeletedBeforeCreated) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/t", "one", nullptr));
    const auto before = id_at("/aw/t");
    auto w = follow("/aw/t");
    auto replacement = std::make_shared<infra::MemValue>("two");
    ASSERT_TRUE(infra::unchecked::replace("/aw/t", before, replacement, nullptr));
    // The two events carry different ids, the old node's and then the new one's. The new text is
    // not sent along with the creation.
    EXPECT_EQ(take(), (std::vector<AddressSeen>{{kind::deleted, before, ""}, {kind::created, replacement->id(), ""}}));
}

TEST_F(AddressWatch, RepointingALinkAlongTheAddressMovesTheWatch) {
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/p1", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/p2", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/p1/v", "", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/p2/v", "", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/aw/p1", "/aw/l", nullptr));
    auto w = follow("/aw/l/v");
    ASSERT_TRUE(infra::unchecked::write("/aw/p1/v", "a"));
    ASSERT_EQ(take().size(), 1u);
    // Looked up in its directory to get the link node itself; writing to it changes where it
    // points.
    auto link = node_at("/aw")->lookup("l");
    ASSERT_TRUE(link);
    ASSERT_TRUE((*link)->write("/aw/p1"));  // the same target: nothing to report
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE((*link)->write("/aw/p2"));
    // "/aw/p1/v" still exists. It counts as deleted because the watched address no longer leads to
    // it.
    EXPECT_EQ(take(), (std::vector<AddressSeen>{{kind::deleted, id_at("/aw/p1/v"), ""},
                                                {kind::created, id_at("/aw/p2/v"), ""}}));
    ASSERT_TRUE(infra::unchecked::write("/aw/p1/v", "old"));
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(infra::unchecked::write("/aw/p2/v", "new"));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "new");
}

TEST_F(AddressWatch, KindFilterDecidesWhichAnnouncementsPass) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/t", "", nullptr));
    // Asks for writes alone, which silences the deletion and creation below. The watch still moves
    // to the new node, as the later write shows.
    auto w = follow("/aw/t", WatchFilter{{}, {kind::written}, "", true});
    ASSERT_TRUE(infra::unchecked::rm("/aw/t"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/t", "", nullptr));
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(infra::unchecked::write("/aw/t", "x"));
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(AddressWatch, BadInputYieldsAnEmptyHandle) {
    // An address must start with a slash and a callback must be given. Node scope also needs the
    // node to exist already, while address scope accepts a missing one and waits for it.
    EXPECT_TRUE(infra::watch("aw/t", record(), WatchScope::address, false, {}).empty());
    EXPECT_TRUE(infra::watch("/aw", nullptr, WatchScope::address, false, {}).empty());
    EXPECT_TRUE(infra::watch("aw", record(), WatchScope::node, true, {}).empty());
    EXPECT_TRUE(infra::watch("/aw/missing", record(), WatchScope::node, false, {}).empty());
    EXPECT_TRUE(infra::watch("/aw/missing", record(), WatchScope::node, true, {}).empty());
    EXPECT_FALSE(infra::watch("/aw/missing", record(), WatchScope::address, false, {}).empty());
}

TEST_F(AddressWatch, DestroyingTheHandleDisarmsEveryStep) {
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/x", nullptr));
    auto aw = node_at("/aw");
    auto x = node_at("/aw/x");
    {
        auto w = follow("/aw/x/y");
        // One watch sits on each existing level: "/aw" for changes to x, and x for the appearance
        // of y.
        EXPECT_EQ(aw->watchers().subscribers(), 1u);
        EXPECT_EQ(x->watchers().subscribers(), 1u);
    }
    EXPECT_EQ(aw->watchers().subscribers(), 0u);
    EXPECT_EQ(x->watchers().subscribers(), 0u);
}

TEST_F(AddressWatch, SubtreeScopesReportChildren) {
    ASSERT_TRUE(infra::unchecked::mkdir("/aw/s", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/s/v", "", nullptr));
    auto now = infra::watch("/aw/s", record(), WatchScope::node, true, {});
    ASSERT_FALSE(now.empty());
    // Both watches cover the same child, one through the node and one through the address, so a
    // single write is reported twice.
    auto followed = follow("/aw/s", {}, true);
    ASSERT_TRUE(infra::unchecked::write("/aw/s/v", "1"));
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "1");
    EXPECT_EQ(got[1].data, "1");
}

TEST_F(AddressWatch, FollowsThirtyNineLinksButNotForty) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/aw/end", "", nullptr));
    auto chain = [](int links, const std::string& prefix) {
        // prefix0 -> prefix1 -> ... -> /aw/end
        for (int i = 0; i < links; ++i) {
            // With 39 links, number 38 points at "/aw/end" and the earlier ones at the next
            // number. Each link is made before its target exists.
            const std::string target = i + 1 == links ? "/aw/end" : "/aw/" + prefix + std::to_string(i + 1);
            EXPECT_TRUE(infra::unchecked::symlink(target, "/aw/" + prefix + std::to_string(i), nullptr));
        }
    };
    chain(39, "a");
    chain(40, "b");
    auto ok = follow("/aw/a0");
    auto too_far = follow("/aw/b0");
    ASSERT_TRUE(infra::unchecked::write("/aw/end", "x"));
    // Both watches lead to the same value, so one event means that the chain of 40 was given up.
    EXPECT_EQ(take().size(), 1u);
}

// Does not use the fixture, because it needs a moment when no Root exists.
TEST(AddressWatchLife, NoLiveTreeArmsNothingAndARebuiltTreeEndsTheWatch) {
    std::vector<std::int32_t> kinds;
    auto callback = [&](const infra::Event& e) { kinds.push_back(e.kind); };
    // Asked for without a live tree, this watch stays silent even when a tree with that very
    // address appears later.
    auto silent = infra::watch("/x/v", callback, WatchScope::address, false, {});
    {
        infra::Root root;
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("x", true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/x/v", "", nullptr));
        ASSERT_TRUE(infra::unchecked::write("/x/v", "1"));
    }
    EXPECT_TRUE(kinds.empty());

    infra::Root first;
    ASSERT_TRUE(infra::unchecked::ensure_root_dir("d", true));
    auto followed = infra::watch("/d/v", callback, WatchScope::address, false, {});
    // Fetched while the first tree is live; afterwards the address would be looked up in the
    // second one.
    auto d = node_at("/d");
    {
        infra::Root second;  // the first tree is no longer live
        // Creates the watched name in the first tree, where it would have been reported before the
        // second Root took over.
        ASSERT_TRUE(d->create_value("v", ""));
    }
    EXPECT_TRUE(kinds.empty());
}

}  // namespace
