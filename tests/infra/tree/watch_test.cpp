/*
 * Tests how a node hands its events to watches: which events a filter lets through, in what order
 * callbacks run, and what cancelling does from outside or inside a callback. A watch lasts as long
 * as its handle, so the tests keep handles in locals even when they never read them. Callbacks run
 * on the writing thread before the write returns, which is why results are checked right after it
 * without waiting. The last tests drive the Watchers list directly, without a node, to reach its
 * adding, delivering and compacting.
 */
#include "infra/tree/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::Event;
using infra::WatchFilter;
namespace kind = infra::event_kind;

// Sends an event straight to the watches, so a plain value can report kinds that its own
// operations would not cause.
void raise(infra::Node& node, std::int32_t k, std::string_view data = {}) {
    Event e;
    e.kind = k;
    e.data = data;
    node.notify(e);
}

TEST(WatchFilter, KindsSelectBitsModulo32) {
    // An empty list of kinds accepts all of them. Kind 33 selects bit 33 mod 32 = 1, so it acts
    // like kind 1.
    const std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> cases[] = {
        {{}, {0, 1, 2, 3, 4, 5}},
        {{1}, {1}},
        {{33}, {1}},
        {{0, 2}, {0, 2}},
    };
    for (const auto& [kinds, want] : cases) {
        auto node = std::make_shared<infra::MemValue>();
        std::vector<std::int32_t> seen;
        auto w = node->add_watch([&](const Event& e) { seen.push_back(e.kind); }, WatchFilter{.kinds = kinds});
        for (std::int32_t k = 0; k < 6; ++k) raise(*node, k);
        EXPECT_EQ(seen, want);
    }
}

TEST(WatchFilter, NamesThatExcludeTheNodeRegisterNothing) {
    auto node = std::make_shared<infra::MemValue>();
    int calls = 0;
    bool cancelled = false;
    // A filter that can never match this node is settled at registration: the handle comes back
    // empty and nothing is stored.
    auto none = node->add_watch([&](const Event&) { ++calls; }, [&] { cancelled = true; }, WatchFilter{.names = {"a"}});
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.active());
    // The empty name stands for the node itself, so this watch is registered and accounts for the
    // single call counted below.
    auto some = node->add_watch([&](const Event&) { ++calls; }, WatchFilter{.names = {"", "a"}});
    EXPECT_TRUE(some.active());
    (void)node->write("x");
    EXPECT_EQ(calls, 1);
    // Nothing was registered, so there was nothing to cancel and the action must not run.
    EXPECT_FALSE(cancelled);
}

TEST(WatchFilter, WithoutDataEmptiesTheBytesOnlyForThatWatch) {
    auto node = std::make_shared<infra::MemValue>();
    // Starts as "unset" so that an empty text afterwards proves the callback ran and was given no
    // bytes.
    std::string plain = "unset", full;
    auto a = node->add_watch([&](const Event& e) { plain = e.data; }, WatchFilter{.with_data = false});
    auto b = node->add_watch([&](const Event& e) { full = e.data; }, WatchFilter{});
    (void)node->write("bytes");
    EXPECT_EQ(plain, "");
    EXPECT_EQ(full, "bytes");
    // Passing true counts just the watches that want the bytes; passing false counts both.
    EXPECT_EQ(node->watchers().interested(kind::written, true), 1u);
    EXPECT_EQ(node->watchers().interested(kind::written, false), 2u);
}

TEST(WatchFilter, KeyIsLookedUpWhenTheEventIsDelivered) {
    auto node = std::make_shared<infra::MemValue>();
    std::vector<std::int32_t> seen;
    auto w = node->add_watch([&](const Event& e) { seen.push_back(e.kind); }, WatchFilter{.key = "io.flag"});
    // "id" cannot be matched as a key, so any call to this watch is a failure.
    auto never = node->add_watch([&](const Event&) { ADD_FAILURE() << "reserved key matched"; },
                                 WatchFilter{.key = "id"});
    (void)node->write("before");
    infra::Meta m;
    m.extra["io.flag"] = "1";
    node->set_meta(m);  // delivered: the key is present by the time the event goes out
    (void)node->write("during");
    node->set_meta(infra::Meta{});  // not delivered: the key is gone already
    (void)node->write("after");
    // Of the five changes, two pass: the metadata change that added the key and the write made
    // while it was there.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{kind::metadata, kind::written}));
}

TEST(WatchDelivery, RegistrationOrderAndExactlyOnce) {
    auto node = std::make_shared<infra::MemValue>();
    std::vector<int> order;
    std::vector<infra::Watch> watches;
    // The number is captured by value because the callbacks run after the loop variable is gone.
    for (int i = 0; i < 5; ++i) watches.push_back(node->add_watch([&, i](const Event&) { order.push_back(i); }, {}));
    (void)node->write("x");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(node->watchers().subscribers(), 5u);
}

TEST(WatchDelivery, ConcurrentWritersDeliverEveryChangeExactlyOnce) {
    auto node = std::make_shared<infra::MemValue>();
    constexpr int threads = 4, writes = 2000;
    // The callbacks run on four writer threads and may overlap, so the totals must be atomic.
    std::atomic<std::uint64_t> calls{0}, revision_sum{0};
    auto w = node->add_watch(
        [&](const Event& e) {
            calls.fetch_add(1);
            revision_sum.fetch_add(*e.revision);
        },
        {});
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < writes; ++i) (void)node->write("v");
        });
    for (auto& t : pool) t.join();
    constexpr std::uint64_t n = threads * writes;
    EXPECT_EQ(calls.load(), n);
    // The count alone would miss one revision lost and another reported twice. With n = 8000 the
    // sum must be 8000 * 8001 / 2 = 32004000.
    EXPECT_EQ(revision_sum.load(), n * (n + 1) / 2);  // every revision 1..n reported once
    EXPECT_EQ(node->revision(), n);
}

TEST(WatchCancel, SelfCancelFinishesTheCallAndRefusesToWaitForItself) {
    auto node = std::make_shared<infra::MemValue>();
    // Declared before the callback, which reaches its own handle by reference; the handle is
    // assigned before the first write can trigger a call.
    infra::Watch w;
    int calls = 0;
    bool waited = true;
    w = node->add_watch(
        [&](const Event&) {
            ++calls;
            w.cancel();
            // Waiting here would mean waiting for the call that is doing the waiting, so it
            // returns false at once instead of hanging.
            waited = w.cancel_and_wait();
        },
        {});
    (void)node->write("1");
    (void)node->write("2");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(waited);
    EXPECT_FALSE(w.active());
    // From outside, with no call running, the wait succeeds even though the watch was cancelled
    // long before.
    EXPECT_TRUE(w.cancel_and_wait());
}

TEST(WatchCancel, CancelAndWaitFromAnotherThreadWaitsForTheRunningCall) {
    auto node = std::make_shared<infra::MemValue>();
    std::latch inside(1);
    std::atomic<bool> release{false}, finished{false};
    auto w = node->add_watch(
        [&](const Event&) {
            inside.count_down();
            while (!release.load()) std::this_thread::yield();
            finished.store(true);
        },
        {});
    std::thread writer([&] { (void)node->write("x"); });
    // Holds the test until the callback is running. Otherwise the cancel could come first and find
    // nothing to wait for.
    inside.wait();
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        // This may return only after the callback has ended, so finished must already be set on
        // the next line.
        EXPECT_TRUE(w.cancel_and_wait());
        EXPECT_TRUE(finished.load());
        returned.store(true);
    });
    // Gives a wait that returns too early time to show itself. A slow machine cannot fail the
    // check, because the callback is held until release is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    // Must come before the joins: the writer is stuck in the callback and the canceller behind it.
    release.store(true);
    canceller.join();
    writer.join();
    EXPECT_TRUE(returned.load());
}

TEST(WatchCancel, CancelRunsTheActionOnceAndStopsDelivery) {
    auto node = std::make_shared<infra::MemValue>();
    int actions = 0, calls = 0;
    auto w = node->add_watch([&](const Event&) { ++calls; }, [&] { ++actions; }, {});
    w.cancel();
    w.cancel();
    (void)node->write("x");
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(calls, 0);
    {
        // No cancel is called in this block; leaving it is what ends the watch.
        auto scoped = node->add_watch([&](const Event&) {}, [&] { ++actions; }, {});
    }
    EXPECT_EQ(actions, 2);  // the handle's destructor cancels
}

TEST(WatchCancel, CancelledWatchOnIdleNodeReleasesItsClosure) {
    auto node = std::make_shared<infra::MemValue>();
    auto captured = std::make_shared<int>(7);
    auto w = node->add_watch([captured](const Event&) {}, {});
    // The use count shows whether the closure still exists: one reference is the local, the other
    // is the captured copy.
    EXPECT_EQ(captured.use_count(), 2);
    w.cancel();
    EXPECT_EQ(captured.use_count(), 1);

    // Cancelled from inside its own call: released once that call has returned.
    infra::Watch self;
    self = node->add_watch([captured, &self](const Event&) { self.cancel(); }, {});
    EXPECT_EQ(captured.use_count(), 2);
    (void)node->write("x");
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(WatchCancel, NodeDestructionLeavesHandlesInactiveWithoutRunningActions) {
    bool action = false;
    // Lives outside the block so that the handle outlasts the node, which it must not keep alive.
    infra::Watch w;
    {
        auto node = std::make_shared<infra::MemValue>();
        w = node->add_watch([](const Event&) {}, [&] { action = true; }, {});
        EXPECT_TRUE(w.active());
    }
    EXPECT_FALSE(w.active());
    w.cancel();
    EXPECT_TRUE(w.cancel_and_wait());
    // The action belongs to cancelling; the end of the node does not run it, and neither does a
    // cancel afterwards.
    EXPECT_FALSE(action);
}

TEST(WatchDelivery, WatchRegisteredInsideACallbackSeesOnlyLaterEvents) {
    auto node = std::make_shared<infra::MemValue>();
    std::vector<std::string> late;
    infra::Watch inner;
    auto outer = node->add_watch(
        [&](const Event&) {
            // The check for an empty handle makes this happen once. The new watch is added during
            // the delivery of "first" and is not part of that delivery, so it records just
            // "second".
            if (inner.empty()) inner = node->add_watch([&](const Event& e) { late.emplace_back(e.data); }, {});
        },
        {});
    (void)node->write("first");
    (void)node->write("second");
    EXPECT_EQ(late, (std::vector<std::string>{"second"}));
}

TEST(WatchDelivery, ThrowingCallbackStopsThisEventOnly) {
    auto node = std::make_shared<infra::MemValue>();
    int later = 0;
    bool boom = true;
    // Registered ahead of the other watch, so its exception ends the delivery before that one is
    // reached.
    auto a = node->add_watch(
        [&](const Event&) {
            if (boom) throw std::runtime_error("boom");
        },
        {});
    auto b = node->add_watch([&](const Event&) { ++later; }, {});
    // The exception travels out through write to the caller.
    EXPECT_THROW((void)node->write("1"), std::runtime_error);
    EXPECT_EQ(node->read().value(), "1");  // the change itself is complete
    EXPECT_EQ(later, 0);
    boom = false;
    (void)node->write("2");
    EXPECT_EQ(later, 1);
    // Depth was restored: a cancelled entry is compacted away again.
    a.cancel();
    (void)node->write("3");
    EXPECT_EQ(node->watchers().subscribers(), 1u);
}

TEST(WatchDelivery, DroppingTheLastOwnerInsideACallbackKeepsTheNodeUntilDeliveryEnds) {
    auto dir = std::make_shared<infra::MemDir>();
    std::weak_ptr<infra::Node> weak;
    bool alive_in_second = false;
    {
        auto value = std::make_shared<infra::MemValue>();
        weak = value;
        // The block drops the local pointer afterwards, leaving the directory as the owner.
        ASSERT_TRUE(dir->adopt("v", value));
    }
    auto node = weak.lock();
    // Retracting removes the last owner while the node is still delivering; the second callback
    // must nevertheless find it alive.
    auto first = node->add_watch([&](const Event&) { dir->retract("v"); }, {});
    auto second = node->add_watch([&](const Event&) { alive_in_second = !weak.expired(); }, {});
    // A shared pointer used for the write would itself keep the node alive and the test would
    // prove nothing.
    infra::Node* raw = node.get();
    node.reset();  // only the directory holds it now
    raw->write("x").value();
    EXPECT_TRUE(alive_in_second);
    // The delivery held the node just for its own duration, so it is gone once write returns.
    EXPECT_TRUE(weak.expired());
}

TEST(WatchEvents, CopyOwnsItsTextsAndNamesAreFixed) {
    std::string name = "child", data = "bytes";
    Event e{.kind = kind::created, .name = name, .data = data, .path = "a/b", .id = 3, .child_id = 4, .revision = 9};
    infra::EventCopy copy(e);
    // The new text has the same length as the old one, so a copy that merely pointed at the source
    // would now read "xxxxx".
    name.assign("xxxxx");
    Event v = copy.view();
    EXPECT_EQ(v.name, "child");
    EXPECT_EQ(v.data, "bytes");
    EXPECT_EQ(v.path, "a/b");
    EXPECT_EQ(v.child_id, 4u);
    EXPECT_EQ(v.revision, 9u);
    // The position in this array is the kind's number. Anything outside 0 to 5 gives "?",
    // including negative values.
    const char* names[] = {"created", "written", "deleted", "opened", "cleared", "metadata", "?"};
    for (int k = 0; k < 7; ++k) EXPECT_STREQ(infra::event_kind_name(k), names[k]);
    EXPECT_STREQ(infra::event_kind_name(-1), "?");
}

TEST(Watchers, WorkStandaloneAndCompactCancelledEntries) {
    infra::Watchers list;
    int calls = 0;
    auto a = list.add([&](const Event&) { ++calls; }, nullptr, WatchFilter{.kinds = {kind::cleared}});
    auto b = list.add([&](const Event&) { ++calls; }, nullptr, WatchFilter{.kinds = {kind::opened}});
    EXPECT_TRUE(list.wants(kind::cleared));
    EXPECT_FALSE(list.wants(kind::written));
    EXPECT_FALSE(list.wants(40));
    list.deliver(Event{.kind = kind::cleared});
    EXPECT_EQ(calls, 1);
    a.cancel();
    // Compacting hands the dropped entries to the caller, so they live until this vector goes and
    // are not destroyed inside the list.
    std::vector<std::shared_ptr<infra::Watch::Entry>> removed;
    list.compact(removed);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(list.wants(kind::cleared));
    EXPECT_EQ(list.interested(kind::opened, false), 1u);
}

// A list that wants every kind wants nothing else: no kind past 31 or below 0, whichever
// kind's bit its count names modulo 32 or 64, as the test of a change nobody watches takes
// the count.
TEST(Watchers, KindsOutsideTheMaskAreNeverWanted) {
    infra::Watchers list;
    auto all = list.add([](const Event&) {}, nullptr, WatchFilter{});
    for (std::int32_t k = 0; k < 6; ++k) EXPECT_TRUE(list.wants(k)) << k;
    // Many of these fall on a wanted bit when reduced: 33 mod 32 = 1, 69 mod 64 = 5 and -63 mod 64
    // = 1. A bit test without a range check would accept them. 6 and 31 fit in the mask but name
    // no kind.
    const std::int32_t outside[] = {6,
                                    31,
                                    32,
                                    33,
                                    37,
                                    63,
                                    64,
                                    65,
                                    69,
                                    96,
                                    101,
                                    128,
                                    -1,
                                    -32,
                                    -63,
                                    -64,
                                    1 << 30,
                                    (1 << 30) + 1,
                                    std::numeric_limits<std::int32_t>::max(),
                                    std::numeric_limits<std::int32_t>::min()};
    for (const std::int32_t k : outside) {
        EXPECT_FALSE(list.wants(k)) << k;
        // The cast turns the negative kinds into very large numbers, which must count no watches
        // either.
        EXPECT_EQ(list.interested(static_cast<unsigned>(k), false), 0u) << k;
    }
}

// An add drops what was cancelled before it, and only then: the entries it keeps
// stay in registration order.
TEST(Watchers, AnAddAfterACancelDropsTheCancelledEntries) {
    infra::Watchers list;
    std::vector<int> order;
    auto a = list.add([&](const Event&) { order.push_back(1); }, nullptr, WatchFilter{.kinds = {kind::cleared}});
    auto b = list.add([&](const Event&) { order.push_back(2); }, nullptr, WatchFilter{.kinds = {kind::opened}});
    auto c = list.add([&](const Event&) { order.push_back(3); }, nullptr, WatchFilter{.kinds = {kind::opened}});
    a.cancel();
    EXPECT_TRUE(list.wants(kind::cleared));  // not yet compacted
    auto d = list.add([&](const Event&) { order.push_back(4); }, nullptr, WatchFilter{.kinds = {kind::opened}});
    EXPECT_FALSE(list.wants(kind::cleared));
    std::vector<std::shared_ptr<infra::Watch::Entry>> removed;
    // Finds nothing, because the add above has already dropped the cancelled entry.
    list.compact(removed);
    EXPECT_TRUE(removed.empty());
    b.cancel();
    c.cancel();
    auto e = list.add([&](const Event&) { order.push_back(5); }, nullptr, WatchFilter{.kinds = {kind::opened}});
    list.deliver(Event{.kind = kind::opened});
    // The two entries cancelled just before the last add are gone, and the older survivor still
    // comes before the new one.
    EXPECT_EQ(order, (std::vector<int>{4, 5}));
    EXPECT_EQ(list.subscribers(), 2u);
}

}  // namespace
