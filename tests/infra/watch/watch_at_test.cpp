/*
 * Checks watches, queues and waits that are set up by address instead of by node. The address is
 * resolved when the watch is armed, and from then on the watch belongs to the node found. A
 * missing address gives an empty watch or an empty queue, not an error. wait_for combines such an
 * address with a predicate, a limit in milliseconds and a cancel predicate.
 */
#include "infra/watch/watch_at.hpp"
#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace infra {
namespace {

using namespace std::chrono_literals;
using testing::TreeTest;

class WatchAt : public TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::ensure_root_dir("w", true));
        ASSERT_TRUE(unchecked::mkvalue(path("/w/v"), "0", nullptr));
    }
};

TEST_F(WatchAt, AddWatchStaysOnTheNodeFound) {
    int calls = 0;
    Watch none = add_watch(path("/w/missing"), [&](const Event&) { ++calls; });
    EXPECT_TRUE(none.empty());
    Watch watch = add_watch(path("/w/v"), [&](const Event& e) {
        // Counting written events alone keeps events of other kinds out of the expected total.
        if (e.kind == event_kind::written) ++calls;
    });
    ASSERT_TRUE(unchecked::write(path("/w/v"), "1"));
    EXPECT_EQ(calls, 1);
    // Puts another node at the same address. The watch stays with the old node, so the next write
    // is not counted.
    ASSERT_TRUE(unchecked::adopt(path("/w/v"), std::make_shared<MemValue>("new"), nullptr));
    ASSERT_TRUE(unchecked::write(path("/w/v"), "2"));  // the address names another node now
    EXPECT_EQ(calls, 1);
}

TEST_F(WatchAt, SubtreeWatchesAndQueuesByAddress) {
    EXPECT_TRUE(watch_node(path("/w/missing"), [](const Event&) {}).empty());
    EXPECT_TRUE(make_watch(
                    path("/w/missing"), [](const Event&) {}, WatchFilter{})
                    .empty());
    WatchQueue missing = watch_queue(path("/w/missing"), 4);
    EXPECT_EQ(missing.pending(), 0u);

    // Made before the queues are armed, so the first event that below pops is the creation of
    // inner and not that of d.
    ASSERT_TRUE(unchecked::mkdir(path("/w/d"), nullptr));
    WatchQueue below = watch_queue(path("/w"), 8);
    WatchQueue only = node_watch_queue(path("/w"), 8);
    bool hooked = false;
    WatchTree filtered = make_watch(
        path("/w"), [](const Event&) {}, WatchFilter{}, [&] { hooked = true; });
    // The hook has already run when make_watch returns, before any change to the tree.
    EXPECT_TRUE(hooked);
    ASSERT_TRUE(unchecked::mkvalue(path("/w/d/inner"), "x", nullptr));
    auto seen = below.try_pop();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, event_kind::created);
    // A creation is reported by the directory that received the child: path leads from /w to that
    // directory and name is the child, so /w/d/inner arrives as "d" and "inner".
    EXPECT_EQ(seen->path, "d");
    EXPECT_EQ(seen->name, "inner");
    EXPECT_EQ(only.pending(), 0u);  // the node alone saw nothing: the change was below it
}

TEST_F(WatchAt, WaitForReturnsAtOnceTimesOutOrWakesOnAChange) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for(
        path("/w/v"), [] { return true; }, 5000, {}, false));
    // Without a predicate, and with nothing written, the wait can only time out and return false.
    EXPECT_FALSE(wait_for(path("/w/v"), {}, 30, {}, false));
    EXPECT_FALSE(wait_for(
        path("/w/v"), [] { return false; }, 0, {}, false));
    // The cancel predicate is true from the start and ends the wait long before the 5 s limit.
    EXPECT_FALSE(wait_for(
        path("/w/v"), [] { return false; }, 5000, [] { return true; }, false));
    // Two of the four calls have a limit of 5 s, so staying under 2 s shows that neither waited it
    // out. The 30 ms call is the one that really waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    std::thread writer([] {
        std::this_thread::sleep_for(20ms);
        (void)unchecked::write(path("/w/v"), "ready");
    });
    start = std::chrono::steady_clock::now();
    // The predicate reads the value afresh, so the wait succeeds even if the write lands before it
    // begins.
    bool held = wait_for(
        path("/w/v"), [] { return unchecked::read_or_empty(path("/w/v")) == "ready"; }, 5000, {}, false);
    writer.join();
    EXPECT_TRUE(held);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(WatchAt, WaitOnAMissingAddressStillSeesThePredicate) {
    std::atomic<bool> flag{false};
    // The flag goes up after about 20 ms, well inside the 200 ms limit, so the last look at the
    // predicate finds it true.
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    // Nothing ever wakes the wait: the predicate is seen when it times out.
    EXPECT_TRUE(wait_for(
        path("/w/missing"), [&] { return flag.load(); }, 200, {}, true));
    setter.join();
}

}  // namespace
}  // namespace infra
