/*
 * Checks that nodes published through an owner leave their directories again when it closes.
 * Publishing hangs a node under a name and records that placement in the owner's shared state;
 * closing the state or destroying the owner takes the recorded placements back, and pins put this
 * off until the last one ends. Retraction compares the node as well as the name, so whatever else
 * hangs there by then stays. The later cases cover the steps below publishing, errors thrown
 * during withdrawal, and pins ending on other threads.
 */
#include "infra/tree/owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "../tree_fixture.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::Owner;

using infra::testing::error_of;

// Compares the node itself, not just the name: a failed lookup and a different node under the same
// name both give false.
bool hangs(infra::Node& dir, std::string_view name, const std::shared_ptr<infra::Node>& node) {
    auto found = dir.lookup(name);
    return found && *found == node;
}

struct Tree {
    std::shared_ptr<infra::MemDir> root = std::make_shared<infra::MemDir>();
};

TEST(Owner, ClosingWithoutPinsWithdrawsNewestFirst) {
    Tree t;
    std::vector<std::string> deleted;
    // Watches the root only. "out" hangs one level down in "session", so its deletion must not
    // show up in this list; the second watch, on that directory, is the one that sees it.
    auto w = t.root->add_watch(
        [&](const infra::Event& e) {
            if (e.kind == infra::event_kind::deleted) deleted.emplace_back(e.name);
        },
        {});
    auto owner = std::make_unique<Owner>("tty/test");
    auto dir = owner->publish_dir(*t.root, "session").value();
    auto out = owner->publish_value(*dir, "out", "").value();
    auto top = owner->publish_value(*t.root, "flag", "1").value();
    std::vector<std::string> inner;
    auto wi = dir->add_watch([&](const infra::Event& e) { inner.emplace_back(e.name); }, {});
    // Entries are counted per placement, whichever directory they are in: "session" and "flag" in
    // the root plus "out" inside "session" make 3.
    EXPECT_EQ(owner->state()->live_count(), 3u);
    // A copy of the shared state taken before the reset, so that the outcome can still be read
    // once the owner is gone.
    auto state = owner->state();
    owner.reset();
    EXPECT_EQ(deleted, (std::vector<std::string>{"flag", "session"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"out"}));  // the child went before its directory
    EXPECT_TRUE(state->withdrawn());
    EXPECT_EQ(state->live_count(), 0u);
}

TEST(Owner, APinnedOwnerWithdrawsWhenTheLastPinEnds) {
    Tree t;
    Owner owner("pinned");
    auto a = owner.publish_value(*t.root, "a", "").value();
    auto b = owner.publish_value(*t.root, "b", "").value();
    auto first = infra::OwnerState::try_pin(owner.state()).value();
    auto second = infra::OwnerState::try_pin(owner.state()).value();
    // With two pins held, closing takes nothing out yet. Both nodes still hang after it, and "b"
    // still does when only the first pin has ended.
    owner.state()->close();
    EXPECT_TRUE(hangs(*t.root, "a", a));
    first.release();
    EXPECT_TRUE(hangs(*t.root, "b", b));
    EXPECT_TRUE(owner.state()->try_pin(owner.state()));  // a closing owner still grants pins...
    owner.state()->unpin();
    second.release();
    EXPECT_FALSE(hangs(*t.root, "a", a));
    EXPECT_FALSE(hangs(*t.root, "b", b));
    EXPECT_FALSE(infra::OwnerState::try_pin(owner.state()));  // ...a withdrawn one does not
}

TEST(Owner, WithdrawalLeavesRemovedAndReplacedNodesAlone) {
    Tree t;
    auto owner = std::make_unique<Owner>("o");
    auto moved = owner->publish_value(*t.root, "moved", "").value();
    // Each of the three names loses its entry in its own way: "moved" is removed and hung again by
    // hand, "replaced" gets another node, and "destroyed" is just removed. Withdrawal has to pass
    // over them all.
    auto replaced = owner->publish_value(*t.root, "replaced", "").value();
    (void)owner->publish_value(*t.root, "destroyed", "").value();
    ASSERT_TRUE(t.root->remove("moved"));
    ASSERT_TRUE(t.root->adopt("moved", moved));  // back under the name, but no longer its entry
    auto successor = std::make_shared<infra::MemValue>();
    // Adopting under a taken name puts the new node in place of the old one. The owner's entry was
    // for the old node, so the successor must outlive the owner.
    ASSERT_TRUE(t.root->adopt("replaced", successor));
    ASSERT_TRUE(t.root->remove("destroyed"));
    owner.reset();
    EXPECT_TRUE(hangs(*t.root, "moved", moved));
    EXPECT_TRUE(hangs(*t.root, "replaced", successor));
}

TEST(Owner, PublishingIntoAWithdrawnOwnerRetractsAtOnce) {
    Tree t;
    Owner owner("late");
    // Nothing is pinned or recorded here, so the close withdraws the owner on the spot and the
    // publish below meets one that is already finished.
    owner.state()->close();
    auto v = owner.publish_value(*t.root, "v", "x");
    ASSERT_TRUE(v);  // the node is returned, but it does not stay
    EXPECT_EQ(error_of(t.root->lookup("v")), "");
}

TEST(Owner, RefusedAdoptionIsReportedAndRecordsNothing) {
    Tree t;
    Owner owner("refused");
    auto value = std::make_shared<infra::MemValue>();  // a value cannot hold children
    // The directory's refusal comes back as the error text of the publish, and no entry is left
    // behind that a later withdrawal would try to retract.
    auto r = owner.publish(*value, "child", std::make_shared<infra::MemValue>());
    EXPECT_EQ(error_of(r), "nothing can be hung here");
    EXPECT_EQ(owner.state()->live_count(), 0u);
    EXPECT_EQ(error_of(owner.publish(*t.root, "x", nullptr)), "nothing to adopt");
}

TEST(Owner, SecondCloseAndMovedFromOwnersDoNothing) {
    Tree t;
    Owner owner("twice");
    auto v = owner.publish_value(*t.root, "v", "").value();
    // The first close uses up the entry for "v". The second finds nothing recorded, so the same
    // node, hung again under the same name, is not taken out.
    owner.state()->close();
    ASSERT_TRUE(t.root->adopt("v", v));  // hung again by hand: no longer recorded
    owner.state()->close();
    EXPECT_TRUE(hangs(*t.root, "v", v));

    Owner source("source");
    auto kept = source.publish_value(*t.root, "kept", "").value();
    // The entries move from source to taker to gone. Source and taker are still in scope at the
    // check below, so it is the end of the inner block, destroying gone, that takes "kept" out.
    Owner taker(std::move(source));
    { Owner gone = std::move(taker); }
    EXPECT_FALSE(hangs(*t.root, "kept", kept));
}

TEST(Owner, ANodePublishedUnderASecondOwnerBelongsToIt) {
    Tree t;
    auto first = std::make_unique<Owner>("first");
    Owner second("second");
    auto v = first->publish_value(*t.root, "v", "").value();
    // One node now has two placements, "v" recorded by the first owner and "w" by the second. The
    // node's own owner reference follows the latest publish, while each owner keeps the entry for
    // the placement it made.
    ASSERT_TRUE(second.publish(*t.root, "w", v));  // hung a second time, elsewhere
    EXPECT_EQ(v->owner(), second.state());
    first.reset();  // the first owner's entry is still live and retracts its own placement
    EXPECT_EQ(error_of(t.root->lookup("v")), "");
    EXPECT_TRUE(hangs(*t.root, "w", v));
}

TEST(Owner, PublishStreamBoundsTheCapacity) {
    Tree t;
    Owner owner("streams");
    auto s = infra::publish_stream(owner, *t.root, "s", 8);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->kind(), infra::NodeKind::stream);
    // A capacity of 2 to the power of 60 must come back as an error with a text, not as an
    // exception, and must leave nothing hanging under the name.
    auto huge = infra::publish_stream(owner, *t.root, "huge", std::uint64_t{1} << 60);
    EXPECT_FALSE(huge);
    EXPECT_FALSE(huge.error().empty());
    EXPECT_EQ(error_of(t.root->lookup("huge")), "");
}

// A guard takes its node out of the directory when it goes out of scope, unless commit was called.
// It does so only if the name still holds the very node it was given.
TEST(PublishGuard, RetractsOnlyTheGuardedNodeUnlessCommitted) {
    Tree t;
    auto v = t.root->create_value("v", "").value();
    { infra::PublishGuard guard(*t.root, "v", v); }
    EXPECT_EQ(error_of(t.root->lookup("v")), "");

    auto w = t.root->create_value("w", "").value();
    {
        // The guard pairs "w" with the node v, which never hung there. The comparison fails when
        // the scope ends, and w stays.
        infra::PublishGuard guard(*t.root, "w", v);  // a different node hangs there now
    }
    EXPECT_TRUE(hangs(*t.root, "w", w));
    {
        infra::PublishGuard guard(*t.root, "w", w);
        guard.commit();
    }
    EXPECT_TRUE(hangs(*t.root, "w", w));
}

TEST(AddressLevelSteps, RecordThenRecheck) {
    Tree t;
    Owner owner("steps");
    auto v = std::make_shared<infra::MemValue>();
    // Recording comes before the insert, so the node already knows its owner and its slot, 0 for
    // the first entry, by the time a lookup can find it.
    infra::record_owned(*t.root, "v", v, &owner);
    EXPECT_EQ(v->owner(), owner.state());
    EXPECT_EQ(v->owner_slot(), 0);
    ASSERT_TRUE(t.root->insert("v", v));
    // The owner is still open at this point, so the recheck leaves the node where it is.
    infra::recheck_owned(*t.root, "v", &owner, v);
    EXPECT_TRUE(hangs(*t.root, "v", v));
    infra::record_owned(*t.root, "x", v, nullptr);  // no owner: nothing recorded
    EXPECT_EQ(owner.state()->live_count(), 1u);
    owner.state()->close();
    EXPECT_EQ(error_of(t.root->lookup("v")), "");
}

// A directory whose retraction throws, to see withdrawal errors travel.
class BrokenDir : public infra::MemDir {
public:
    // Fails for one name only and passes the others to the real retraction, so one withdrawal has
    // both a failing and a working entry.
    bool retract(std::string_view name, const std::shared_ptr<infra::Node>& expected) override {
        if (name == "bad") throw std::runtime_error("retraction failed");
        return MemDir::retract(name, expected);
    }
};

TEST(Owner, WithdrawalErrorsDoNotStopItAndReachCloseAndWait) {
    auto dir = std::make_shared<BrokenDir>();
    Owner owner("broken");
    auto good = owner.publish_value(*dir, "good", "").value();
    (void)owner.publish_value(*dir, "bad", "").value();
    // Withdrawal runs newest first, so "bad" throws before "good" is reached. That "good" is gone
    // afterwards shows the error was held until the rest had been done.
    EXPECT_THROW(owner.state()->close(), std::runtime_error);
    EXPECT_FALSE(hangs(*dir, "good", good));
    EXPECT_THROW(owner.state()->close_and_wait(), std::runtime_error);  // the remembered first error
}

TEST(Owner, CloseAndWaitReturnsOnceAnotherThreadEndsItsPin) {
    Tree t;
    Owner owner("waited");
    auto v = owner.publish_value(*t.root, "v", "").value();
    auto pin = infra::OwnerState::try_pin(owner.state()).value();
    // Set before the pin is released. If close_and_wait returned while the pin was still held, the
    // check after it could read false.
    std::atomic<bool> released{false};
    std::thread holder([&] {
        // Gives the main thread time to be waiting already when the pin ends. The checks hold in
        // either order, so the delay only makes the interesting one likely.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released.store(true);
        pin.release();  // the withdrawal runs here, on this thread
    });
    owner.state()->close_and_wait();
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(hangs(*t.root, "v", v));
    // The thread uses the pin and the flag by reference, so it has to finish before they go out of
    // scope.
    holder.join();
}

// Four threads pin and release while the main thread destroys the owner. A try either gets a pin,
// during which the nodes must stay, or is refused because the withdrawal has happened.
TEST(Owner, PinsAndCloseRacingFromManyThreads) {
    for (int round = 0; round < 20; ++round) {
        Tree t;
        auto owner = std::make_unique<Owner>("race");
        std::vector<std::shared_ptr<infra::MemValue>> nodes;
        for (int i = 0; i < 16; ++i)
            nodes.push_back(owner->publish_value(*t.root, "n" + std::to_string(i), "").value());
        // The threads work on this shared state and never on the owner, which the main thread
        // destroys under them.
        auto state = owner->state();
        std::atomic<int> granted{0}, refused{0}, seen_while_pinned_missing{0};
        // Five arrivals: the four workers and the main thread, so the reset starts together with
        // the pinning.
        std::latch start(5);
        std::vector<std::thread> pool;
        for (int th = 0; th < 4; ++th)
            pool.emplace_back([&, th] {
                start.arrive_and_wait();
                for (int i = 0; i < 200; ++i) {
                    auto pin = infra::OwnerState::try_pin(state);
                    if (!pin) {
                        refused.fetch_add(1);
                        continue;
                    }
                    // Threads start at different nodes and go round all 16: thread 3 at step 14
                    // looks at node 17 % 16 = 1.
                    granted.fetch_add(1);
                    // While pinned, a node that was hung before the close cannot vanish.
                    if (!hangs(*t.root, "n" + std::to_string((th + i) % 16), nodes[(th + i) % 16]) &&
                        !state->withdrawn())
                        seen_while_pinned_missing.fetch_add(1);
                    pin->release();
                }
            });
        start.arrive_and_wait();
        // If pins are held at this moment, the withdrawal falls to whichever thread ends the last
        // one. The final state can therefore be checked only after the joins.
        owner.reset();
        for (auto& th : pool) th.join();
        // 4 threads with 200 tries each: every try counts once, as granted or as refused.
        EXPECT_EQ(granted.load() + refused.load(), 800);
        EXPECT_EQ(seen_while_pinned_missing.load(), 0);
        EXPECT_TRUE(state->withdrawn());
        EXPECT_EQ(state->pins(), 0u);
        EXPECT_TRUE(t.root->list().value().empty());
    }
}

}  // namespace
