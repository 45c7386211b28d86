/*
 * Exercises holds, which attach a lease to tree nodes on behalf of a named holder. take_hold turns
 * a list of addresses into the state that a Held handle then owns; releasing or destroying the
 * handle frees the nodes, while take_back_leases frees them from outside by walking a subtree. The
 * tests follow the lease seen on a node and the node's metadata revision, which rises by one when
 * a hold is attached and by one more when it is released.
 */
#include "infra/exec/holds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;
using testing::WireDir;

class Holds : public TreeTest {
protected:
    void SetUp() override {
        for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem") / name, "0", nullptr));
    }
    static std::shared_ptr<Node> node(const char* address) { return resolve(path(address)).value().node; }
    // A refused hold is recorded as a test failure and gives back an empty handle, since a fatal
    // assertion cannot be used in a function that returns a value.
    static Held hold(std::vector<path> addresses, const std::string& holder, const std::string& what = "a script") {
        auto taken = take_hold(addresses, holder, what);
        EXPECT_TRUE(taken) << error_of(taken);
        return Held(taken ? std::move(*taken) : nullptr);
    }
};

TEST_F(Holds, RefusalsComeBeforeAnythingIsAttached) {
    EXPECT_EQ(error_of(take_hold({path("/mnt/mem/a")}, "", "x")),
              "a lease needs a holder — this session has no console of its own");
    // Addresses that lead nowhere are an error only when none of the list exists; the next test
    // passes one missing address among good ones and still gets its hold.
    EXPECT_EQ(error_of(take_hold({path("/mnt/mem/none"), path("/mnt/gone/x")}, "/tty/1", "x")),
              "there is nothing to hold — none of those addresses is here");
    EXPECT_EQ(node("/mnt/mem/a")->lease(), nullptr);
}

TEST_F(Holds, HoldsWhatExistsOnceEachUnderItsFirstAddress) {
    ASSERT_TRUE(unchecked::symlink(path("/mnt/mem/a"), path("/mnt/mem/to-a"), nullptr));
    // The link and its target lead to the same node, so three addresses give one entry: to-a comes
    // first and names it, none is skipped, and a is a duplicate.
    Held held = hold({path("/mnt/mem/to-a"), path("/mnt/mem/none"), path("/mnt/mem/a")}, "/tty/1");
    ASSERT_EQ(held.state()->entries.size(), 1u);
    EXPECT_EQ(held.state()->entries[0].address.str(), "/mnt/mem/to-a");
    EXPECT_EQ(held.holder(), "/tty/1");
    EXPECT_EQ(held.held_count(), 1u);
    auto lease = lease_of(*node("/mnt/mem/a"));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->holder, "/tty/1");
    EXPECT_EQ(lease->what, "a script");
    EXPECT_EQ(node("/mnt/mem/a")->metadata_revision(), 1u);  // watchers heard of it
}

TEST_F(Holds, AHeldNodeRefusesEveryNewHoldAndTouchesNoOtherNode) {
    Held first = hold({path("/mnt/mem/b")}, "/tty/1", "calibrating");
    // The taken node sits in the middle of the list, so a version that attached leases as it went
    // would leave one on a. The current holder is refused just like a stranger: a hold cannot be
    // taken twice.
    for (const char* holder : {"/tty/1", "/tty/2"})
        EXPECT_EQ(error_of(take_hold({path("/mnt/mem/a"), path("/mnt/mem/b"), path("/mnt/mem/c")}, holder, "x")),
                  "/mnt/mem/b is held: calibrating (/tty/1)");
    EXPECT_EQ(node("/mnt/mem/a")->lease(), nullptr);
    EXPECT_EQ(node("/mnt/mem/c")->lease(), nullptr);
    EXPECT_EQ(node("/mnt/mem/a")->metadata_revision(), 0u);

    first.release();
    Held second = hold({path("/mnt/mem/b")}, "/tty/2");  // over the void lease
    EXPECT_EQ(lease_of(*node("/mnt/mem/b"))->holder, "/tty/2");
}

TEST_F(Holds, EndingAHoldFreesItsNodesOnce) {
    auto a = node("/mnt/mem/a");
    {
        Held held = hold({path("/mnt/mem/a")}, "/tty/1");
        EXPECT_EQ(a->metadata_revision(), 1u);
        // Moving hands over the duty to free the node. The emptied handle must report no holder
        // and no nodes, and its destruction must not free anything, or the revision below would go
        // past 2.
        Held moved = std::move(held);
        EXPECT_EQ(held.held_count(), 0u);
        EXPECT_EQ(held.holder(), "");
        EXPECT_EQ(moved.held_count(), 1u);
    }
    EXPECT_EQ(lease_of(*a), nullptr);
    EXPECT_EQ(a->lease(), nullptr);
    // One step for the hold and one for its end, which came from the destructor of the moved-to
    // handle.
    EXPECT_EQ(a->metadata_revision(), 2u);

    Held again = hold({path("/mnt/mem/a")}, "/tty/1");
    again.release();
    again.release();  // nothing left to detach, nothing announced
    // From 2, the new hold makes 3 and the first release makes 4; the second release adds nothing.
    EXPECT_EQ(a->metadata_revision(), 4u);
    EXPECT_EQ(again.held_count(), 0u);
}

TEST_F(Holds, RememberedHoldsArePrunedOnceTheyEnd) {
    ExecContext context;
    Held ended = hold({path("/mnt/mem/a")}, "/tty/1");
    remember_hold(ended, context);
    ended.release();
    Held live = hold({path("/mnt/mem/b")}, "/tty/1");
    remember_hold(live, context);
    // Two holds were remembered, but the ended one was dropped when the live one was added. The
    // context keeps weak references, so remembering a hold does not keep its lease alive.
    ASSERT_EQ(context.holds.size(), 1u);
    EXPECT_EQ(context.holds[0].lock(), lease_of(*node("/mnt/mem/b")));
    remember_hold(Held(), context);  // an empty handle adds nothing
    EXPECT_EQ(context.holds.size(), 1u);
}

TEST_F(Holds, TakingBackFreesEveryLeaseBelowButEntersNoWire) {
    EXPECT_EQ(take_back_leases(path("/mnt/mem")).value(), 0u);
    EXPECT_EQ(take_back_leases(path("/mnt/mem/none")).value(), 0u);

    ASSERT_TRUE(unchecked::mkdir(path("/mnt/mem/d"), nullptr));
    ASSERT_TRUE(unchecked::insert(path("/mnt/mem/d/wire"), std::make_shared<WireDir>(), nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/d/wire/inside"), "0", nullptr));
    ASSERT_TRUE(unchecked::mkvalue(path("/mnt/mem/d/v"), "0", nullptr));
    // This link points back at its own parent, so a walk that followed links would never come to
    // an end.
    ASSERT_TRUE(unchecked::symlink(path("/mnt/mem/d"), path("/mnt/mem/d/loop"), nullptr));
    Held three = hold({path("/mnt/mem/a"), path("/mnt/mem/b"), path("/mnt/mem/c")}, "/tty/1");
    Held inner = hold({path("/mnt/mem/d/wire"), path("/mnt/mem/d/v")}, "/tty/2");
    Held beyond = hold({path("/mnt/mem/d/wire/inside")}, "/tty/2");

    // The two are the wire folder itself and v. A wire can be freed as a node, but its contents
    // are not visited, so the hold on inside survives.
    EXPECT_EQ(take_back_leases(path("/mnt/mem/d")).value(), 2u);
    EXPECT_EQ(inner.held_count(), 0u);
    EXPECT_EQ(beyond.held_count(), 1u);  // below the wire nothing was walked
    // Only a, b and c are left to count, because the leases under d were already taken back.
    EXPECT_EQ(take_back_leases(path("/mnt/mem")).value(), 3u);
    EXPECT_EQ(three.held_count(), 0u);
    EXPECT_EQ(beyond.held_count(), 1u);
    // The handle still knows who held the nodes after losing them; only its count drops to zero.
    EXPECT_EQ(three.holder(), "/tty/1");
    auto a = node("/mnt/mem/a");
    std::uint64_t revision = a->metadata_revision();
    three.release();  // taken back already: nothing to detach
    EXPECT_EQ(a->metadata_revision(), revision);
}

TEST_F(Holds, RacingHoldsOnOverlappingNodesHaveOneWinner) {
    constexpr int rounds = 100;
    std::atomic<int> winners{0};
    for (int round = 0; round < rounds; ++round) {
        // The handles live until the end of the round. A racer that starts late therefore still
        // meets the winner's lease, and the next round begins with every node free.
        Held kept[2];
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs; each thread then writes only its own slot of kept.
            racers[i] = std::thread([&, i] {
                std::vector<path> nodes = i == 0 ? std::vector<path>{"/mnt/mem/a", "/mnt/mem/b"}
                                                 : std::vector<path>{"/mnt/mem/b", "/mnt/mem/c"};
                auto taken = take_hold(nodes, i == 0 ? "/tty/1" : "/tty/2", "race");
                if (taken) {
                    ++winners;
                    kept[i] = Held(std::move(*taken));
                }
            });
        }
        for (auto& t : racers) t.join();
        // Both lists contain b, so just one can win, and it holds two nodes. A sum of 4 would mean
        // two winners, 0 none, and 1 or 3 a hold that was only partly attached.
        EXPECT_EQ(kept[0].held_count() + kept[1].held_count(), 2u);
    }
    EXPECT_EQ(winners.load(), rounds);
}

}  // namespace
}  // namespace infra
