/*
 * Checks a queue of tree events whose mapping can refuse an event twice, once on delivery and
 * again on reading. A write to a value under /q runs the delivery mapping inside the write, and
 * what passes is queued. wait_event then pops events until its own mapping passes one, the limit
 * in milliseconds runs out, the cancel predicate returns true or its bound on events per call is
 * reached. The tests arm the queue before they write, so that there is something to pop.
 */
#include "infra/watch/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../tree_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::optional<Event> keep_all(const Event& e) { return e; }
std::optional<Event> keep_none(const Event&) { return std::nullopt; }

class EventQueue : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::ensure_root_dir("q", true));
        ASSERT_TRUE(unchecked::mkvalue(path("/q/v"), "0", nullptr));
    }
    // A failed ASSERT_TRUE returns from this helper alone, so the calling test carries on after
    // it.
    static void set(const char* text) { ASSERT_TRUE(unchecked::write(path("/q/v"), text)); }
};

TEST_F(EventQueue, AnAddressThatDoesNotResolveNeverYields) {
    WatchQueue queue = watch_queue_as(path("/q/absent"), false, keep_all, WatchFilter{});
    auto started = clock_type::now();
    // keep_all would pass whatever came, so the empty result means that nothing arrived. The wait
    // has to last its full 30 ms instead of giving up at once on the missing node.
    EXPECT_FALSE(wait_event(queue, keep_all, 30, {}));
    EXPECT_GE(clock_type::now() - started, 25ms);  // the limit is counted in whole milliseconds
}

TEST_F(EventQueue, ZeroLimitTakesWhatIsQueuedUntilOnePasses) {
    WatchQueue queue = watch_queue_as(path("/q/v"), false, keep_all, WatchFilter{});
    for (const char* text : {"one", "two", "three"}) set(text);
    auto third = [](const Event& e) -> std::optional<Event> {
        if (e.data == "three") return e;
        return std::nullopt;
    };
    // A limit of 0 never sleeps but still works through the queue: "one" and "two" are popped and
    // refused, "three" is returned and nothing is left.
    auto got = wait_event(queue, third, 0, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "three");
    EXPECT_EQ(got->kind, event_kind::written);
    EXPECT_EQ(queue.pending(), 0U);
    EXPECT_FALSE(wait_event(queue, keep_all, 0, {}));
}

TEST_F(EventQueue, TheMappingFiltersOnDeliveryAndAgainOnReading) {
    int delivered = 0;
    auto on_delivery = [&](const Event& e) -> std::optional<Event> {
        // Counted before the test on the data, so refused events count too: three deliveries, of
        // which two are queued. A plain int is enough because the mapping runs inside the writes
        // on this thread.
        ++delivered;
        if (e.data == "secret") return std::nullopt;
        return e;
    };
    WatchQueue queue = watch_queue_as(path("/q/v"), false, on_delivery, WatchFilter{});
    for (const char* text : {"secret", "plain", "later"}) set(text);
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(queue.pending(), 2U);
    // The reader's rights changed after delivery: "plain" no longer passes.
    auto now_only_later = [](const Event& e) -> std::optional<Event> {
        if (e.data == "later") return e;
        return std::nullopt;
    };
    // "plain" passed on delivery but is popped and refused here, so the call goes on to "later".
    auto got = wait_event(queue, now_only_later, 0, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "later");
}

TEST_F(EventQueue, ASubtreeQueueSeesDescendantsWithTheirAddress) {
    WatchQueue queue = watch_queue_as(path("/q"), true, keep_all, WatchFilter{});
    ASSERT_TRUE(unchecked::mkdirp(path("/q/d"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/q/d/leaf"), "x", nullptr));
    ASSERT_TRUE(unchecked::write(path("/q/d/leaf"), "y"));
    std::optional<EventCopy> written;
    // The queue also holds events for the creation of d and leaf. Draining it with limit 0 and
    // keeping the written event leaves those aside.
    while (auto e = wait_event(queue, keep_all, 0, {}))
        if (e->kind == event_kind::written) written = e;
    ASSERT_TRUE(written);
    // The path is relative to the watched directory, so /q/d/leaf seen from /q is "d/leaf".
    EXPECT_EQ(written->path, "d/leaf");
    EXPECT_EQ(written->data, "y");
}

TEST_F(EventQueue, AThrowingCheckArmsNothing) {
    auto node = resolve(path("/q/v"))->node;
    auto before = node->watchers().subscribers();
    auto refuse = [] { throw std::runtime_error("interrupted"); };
    for (bool subtree : {false, true}) {
        // The exception means no queue is returned, so nobody could close a registration left
        // behind. The subscriber count has to be back at its earlier value for both the single
        // node and the subtree form.
        EXPECT_THROW((void)watch_queue_as(path("/q/v"), subtree, keep_all, WatchFilter{}, refuse), std::runtime_error);
        EXPECT_EQ(node->watchers().subscribers(), before);
    }
    int checks = 0;
    WatchQueue queue = watch_queue_as(path("/q/v"), false, keep_all, WatchFilter{}, [&] { ++checks; });
    EXPECT_EQ(checks, 1);
    set("armed");
    EXPECT_TRUE(wait_event(queue, keep_all, 0, {}));
}

TEST_F(EventQueue, OneCallLooksAtNoMoreThan256Events) {
    WatchQueue queue = watch_queue_as(path("/q/v"), false, keep_all, WatchFilter{});
    // The 300 writes carry 0 to 299. With room for 256, the first 44 fall out and 44 to 299 stay.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(unchecked::write(path("/q/v"), fmt::format("{}", i)));
    ASSERT_EQ(queue.pending(), 256U);  // the queue dropped the oldest
    auto started = clock_type::now();
    // Every event is refused, so the call gives up after 256 of them and does not wait out its 10
    // s. The 5 s bound below tells the two apart.
    EXPECT_FALSE(wait_event(queue, keep_none, 10'000, {}));
    EXPECT_LT(clock_type::now() - started, 5s);
    EXPECT_EQ(queue.pending(), 0U);
}

TEST_F(EventQueue, AWaitEndsOnCancelAndWakesForAnotherThreadsWrite) {
    WatchQueue queue = watch_queue_as(path("/q/v"), false, keep_all, WatchFilter{});
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        cancel = true;
    });
    auto started = clock_type::now();
    // No write happens during this wait, and setting the flag does not notify the queue, so the
    // wait has to look at the predicate again by itself.
    EXPECT_FALSE(wait_event(queue, keep_all, 10'000, [&] { return cancel.load(); }));
    EXPECT_LT(clock_type::now() - started, 5s);
    canceller.join();

    std::thread writer([] {
        // The pause lets the wait begin first. If the write still wins, its event is already
        // queued and the result is the same.
        std::this_thread::sleep_for(20ms);
        (void)unchecked::write(path("/q/v"), "from afar");
    });
    auto got = wait_event(queue, keep_all, 10'000, {});
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "from afar");
}

}  // namespace
}  // namespace infra
