/*
 * Checks how references to nodes hold back the withdrawal of the owner that published them.
 * Resolving an address pins the owners met on the way; destroying an Owner while pins remain
 * leaves its nodes in place, and releasing the last pin takes them out of the tree. The tests look
 * at this through pin counts, the withdrawn flag and whether addresses still exist. They keep the
 * shared OwnerState separately, because it has to be read after the Owner is gone.
 */
#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class OwnerPins : public TreeTest {
protected:
    // This directory is the common parent for what the tests publish and is created apart from
    // their owners, so it stays when they are withdrawn.
    void SetUp() override { ASSERT_TRUE(unchecked::ensure_root_dir("inst", true)); }
};

TEST_F(OwnerPins, AHeldReferenceDelaysTheWithdrawalToItsRelease) {
    auto owner = std::make_unique<Owner>("device");
    ASSERT_TRUE(unchecked::mkdir(path("/inst/dev"), owner.get()));
    ASSERT_TRUE(unchecked::mkvalue(path("/inst/dev/field"), "42", owner.get()));
    auto first = resolve(path("/inst/dev/field"));
    auto second = resolve(path("/inst/dev"));
    ASSERT_TRUE(first && second);
    // Closing the owner must return while the pins are still held. The references are released
    // further down on this same thread, so waiting for them here would hang.
    owner.reset();
    EXPECT_EQ(unchecked::read(path("/inst/dev/field")).value(), "42");  // still resolvable while pinned
    first->reset();
    // Both references pin the same owner, so releasing the first is not enough; the directory goes
    // with the second.
    EXPECT_TRUE(exists(path("/inst/dev")));
    second->reset();
    EXPECT_FALSE(exists(path("/inst/dev")));
}

// A walk that fails past a link lets go of the owners it pinned on the way, or they could
// never be withdrawn.
TEST_F(OwnerPins, AResolutionThatFailsThroughALinkLeavesNothingPinned) {
    auto owner = std::make_unique<Owner>("device");
    ASSERT_TRUE(unchecked::mkdir(path("/inst/dev"), owner.get()));
    // Two ways to fail after the walk has entered the owned directory: a link whose target does
    // not exist, and a link that leads to itself.
    ASSERT_TRUE(unchecked::symlink(path("/inst/nothing"), path("/inst/dev/gone"), owner.get()));
    ASSERT_TRUE(unchecked::symlink(path("/inst/dev/loop"), path("/inst/dev/loop"), owner.get()));
    const struct {
        const char* address;
        const char* error;
    } cases[] = {
        {"/inst/dev/gone", "no such node: '/inst' has no 'nothing'"},
        {"/inst/dev/gone/leaf", "no such node: '/inst' has no 'nothing'"},
        {"/inst/dev/loop/leaf", "too many links to follow at '/inst/dev/loop/leaf'"},
    };
    // Taken while the owner still exists, so that the pins and the withdrawn flag can be read
    // after it is closed.
    auto state = owner->state();
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(resolve(path(c.address))), c.error) << c.address;
        EXPECT_EQ(state->pins(), 0u) << c.address;
    }
    // With nothing pinned, the withdrawal happens right here. A pin left behind by one of the
    // failed walks would keep the directory in the tree.
    owner.reset();
    EXPECT_TRUE(state->withdrawn());
    EXPECT_FALSE(exists(path("/inst/dev")));
}

TEST_F(OwnerPins, ConcurrentResolutionsNeverSeeAHalfWithdrawnOwner) {
    constexpr int readers = 4;
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_unique<Owner>("racer");
        ASSERT_TRUE(unchecked::mkdir(path("/inst/r"), owner.get()));
        ASSERT_TRUE(unchecked::mkvalue(path("/inst/r/v"), "live", owner.get()));
        // Holds the readers back until all have been started, so their lookups overlap with the
        // closing of the owner.
        std::atomic<bool> go{false};
        std::atomic<int> good{0};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                // Each pass drops its reference on leaving the loop body, so a reader pins and
                // releases again and again while the owner is being closed.
                for (int i = 0; i < 200; ++i) {
                    auto found = resolve(path("/inst/r/v"));
                    if (!found) continue;  // withdrawn already: refused, never dangling
                    // While held, the owner cannot take the node away.
                    if (found->node->read().value_or("") == "live" && exists(path("/inst/r")))
                        ++good;
                    else
                        ++bad;
                }
            });
        }
        go = true;
        std::this_thread::yield();
        auto state = owner->state();
        owner.reset();
        for (auto& t : threads) t.join();
        // Checked after the joins, when no reader holds a reference any more. Whichever thread let
        // go last, the owner must by now be unpinned and withdrawn.
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(state->pins(), 0u);
        EXPECT_TRUE(state->withdrawn());
        EXPECT_FALSE(exists(path("/inst/r")));
        EXPECT_GE(good.load(), 0);
    }
}

// /inst/<name>/d1/.../d<depth>, each directory published by an owner of its own.
struct PinTestOwnerChain {
    std::vector<std::unique_ptr<Owner>> owners;
    std::vector<std::shared_ptr<OwnerState>> states;
    path deepest;

    // The starting directory has no owner, so it outlives the chain. For the name "old" and depth
    // 3 this builds /inst/old/d1/d2/d3 and leaves deepest at the last one. The checks are EXPECT
    // because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    PinTestOwnerChain(const std::string& name, int depth) : deepest("/inst/" + name) {
        EXPECT_TRUE(unchecked::mkdir(deepest, nullptr));
        for (int i = 1; i <= depth; ++i) {
            owners.push_back(std::make_unique<Owner>(name + std::to_string(i)));
            // Stored beside the owners so that counts can still be read after a test has cleared
            // them.
            states.push_back(owners.back()->state());
            deepest = deepest / ("d" + std::to_string(i));
            EXPECT_TRUE(unchecked::mkdir(deepest, owners.back().get()));
        }
    }
    // Counts are listed from the outermost directory to the deepest, matching the order of
    // creation.
    std::vector<std::uint64_t> pins() const {
        std::vector<std::uint64_t> counts;
        for (const auto& state : states) counts.push_back(state->pins());
        return counts;
    }
};

TEST_F(OwnerPins, AReferenceThroughManyOwnersHoldsEachUntilItsLastHolderLetsGo) {
    for (int depth : {1, 2, 3, 5}) {
        SCOPED_TRACE(depth);
        const std::string name = "chain" + std::to_string(depth);
        PinTestOwnerChain chain(name, depth);
        // Parentheses choose the constructor that takes a count and a value: at depth 3, one is
        // {1, 1, 1}. Braces would make a two-element list instead.
        const std::vector<std::uint64_t> none(depth, 0), one(depth, 1), two(depth, 2);

        auto found = resolve(chain.deepest);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pins.size(), static_cast<std::size_t>(depth));
        EXPECT_EQ(chain.pins(), one);
        auto entry = resolve_entry(chain.deepest, false);  // the parent's pins and the node's, each owner once
        ASSERT_TRUE(entry);
        // At depth 3 the parent contributes d1 and d2 and the node d1, d2 and d3, yet three pins
        // are held and not five. With the first reference still alive, each owner counts two.
        EXPECT_EQ(entry->pins.size(), static_cast<std::size_t>(depth));
        EXPECT_EQ(chain.pins(), two);
        entry->reset();
        EXPECT_TRUE(entry->pins.empty());
        EXPECT_EQ(chain.pins(), one);

        // Moving hands the pins over without adding or dropping any. The source must end up empty,
        // or its destructor would release the same pins a second time.
        NodeRef moved(std::move(*found));
        EXPECT_TRUE(found->pins.empty());
        EXPECT_FALSE(found->node);
        NodeRef kept;
        kept = std::move(moved);
        EXPECT_TRUE(moved.pins.empty());
        EXPECT_EQ(chain.pins(), one);

        chain.owners.clear();  // closing waits for the reference
        EXPECT_TRUE(exists(chain.deepest));
        EXPECT_EQ(kept.pins.size(), static_cast<std::size_t>(depth));
        // The last holder lets go, so every owner in the chain withdraws. Checking d1 is enough
        // for the addresses, since the other directories lie beneath it.
        kept.reset();
        EXPECT_EQ(chain.pins(), none);
        EXPECT_FALSE(exists(path("/inst/" + name + "/d1")));
        for (const auto& state : chain.states) EXPECT_TRUE(state->withdrawn());
    }
}

TEST_F(OwnerPins, AReferenceAssignedOverAnotherEndsTheOldPinsFirst) {
    PinTestOwnerChain old_chain("old", 3);
    PinTestOwnerChain new_chain("new", 1);
    NodeRef held = resolve(old_chain.deepest).value();
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(old_chain.pins(), (std::vector<std::uint64_t>{1, 1, 1}));
    old_chain.owners.clear();
    EXPECT_TRUE(exists(old_chain.deepest));

    // The new address is resolved before the assignment starts, and the assignment then releases
    // the three old pins. Their owners are already closed, so this release is what removes the old
    // chain. Overwriting the pin list without releasing it would leave those directories in the
    // tree.
    held = resolve(new_chain.deepest).value();
    EXPECT_EQ(old_chain.pins(), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_FALSE(exists(path("/inst/old/d1")));
    EXPECT_EQ(new_chain.pins(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(held.pins.size(), 1u);
}

}  // namespace
}  // namespace infra
