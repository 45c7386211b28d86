/*
 * Checks single node watches and waits that are given an address. A watch is tied to the node that
 * the address named when it was armed, and a missing address gives an empty watch. wait_for
 * returns true when its predicate holds, and false when the limit or the cancel predicate ends the
 * wait first.
 */
#include "infra/create.hpp"
#include "infra/ops.hpp"
#include "infra/root.hpp"
#include "infra/watch_at.hpp"
#include "tree_fixture.hpp"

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
        ASSERT_TRUE(ensure_root_dir("w", true));
        ASSERT_TRUE(mkvalue(path("/w/v"), "0", nullptr));
    }
};

TEST_F(WatchAt, AddWatchStaysOnTheNodeFound) {
    int calls = 0;
    Watch none = add_watch(path("/w/missing"), [&](const Event&) { ++calls; });
    EXPECT_TRUE(none.empty());
    Watch watch = add_watch(path("/w/v"), [&](const Event& e) {
        if (e.kind == event_kind::written) ++calls;
    });
    ASSERT_TRUE(write(path("/w/v"), "1"));
    EXPECT_EQ(calls, 1);
    // The old node keeps the watch while the address moves on to the new one, so the count stays
    // at 1.
    ASSERT_TRUE(adopt(path("/w/v"), std::make_shared<MemValue>("new"), nullptr));
    ASSERT_TRUE(write(path("/w/v"), "2"));  // the address names another node now
    EXPECT_EQ(calls, 1);
}

TEST_F(WatchAt, WaitForReturnsAtOnceTimesOutOrWakesOnAChange) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for(path("/w/v"), [] { return true; }, 5000, {}, false));
    EXPECT_FALSE(wait_for(path("/w/v"), {}, 30, {}, false));
    EXPECT_FALSE(wait_for(path("/w/v"), [] { return false; }, 0, {}, false));
    EXPECT_FALSE(wait_for(path("/w/v"), [] { return false; }, 5000, [] { return true; }, false));
    // The calls with a 5 s limit are settled by a predicate that is true at once, either the
    // awaited one or the cancel one. Just the 30 ms call runs to its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    std::thread writer([] {
        std::this_thread::sleep_for(20ms);
        (void)write(path("/w/v"), "ready");
    });
    start = std::chrono::steady_clock::now();
    // Reading the value inside the predicate makes the order harmless: a write that comes before
    // the wait is found on the first look.
    bool held = wait_for(path("/w/v"), [] { return read_or_empty(path("/w/v")) == "ready"; }, 5000, {}, false);
    writer.join();
    EXPECT_TRUE(held);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(WatchAt, WaitOnAMissingAddressStillSeesThePredicate) {
    // Atomic because the setter thread changes it while the waiting thread reads it.
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    EXPECT_TRUE(wait_for(path("/w/missing"), [&] { return flag.load(); }, 2000, {}, true));
    setter.join();
}

}  // namespace
}  // namespace infra
