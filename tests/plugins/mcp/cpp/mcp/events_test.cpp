/*
 * Checks the event log through which publishers hand node changes to a polling reader. A
 * publication to a subscribed URI gets the next sequence number, and a reader passes the last
 * sequence it has to `wait` to obtain what came after. The log keeps a bounded tail, so a reader
 * that fell off it, or is ahead of it, gets a resync event per subscribed URI instead. The later
 * tests cover blocking, waking, closing, the single stream claim and concurrent publishers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/mcp/cpp/mcp/events.hpp"

namespace {

using namespace std::chrono_literals;

// Each call makes a separate record, so two calls with equal text differ as pointers; tests use
// this to tell matching by text from matching by identity.
std::shared_ptr<const std::string> uri(const char* text) { return std::make_shared<const std::string>(text); }

std::vector<std::uint64_t> sequences(const mcp::Events::Batch& batch) {
    std::vector<std::uint64_t> out;
    for (const auto& event : batch.events) out.push_back(event.sequence);
    return out;
}

// A subscribed log with its URI texts kept as the protocol's records keep them.
struct Subscribed {
    mcp::Events events;
    std::shared_ptr<const std::string> a = uri("zaq://node/a");
    std::shared_ptr<const std::string> b = uri("zaq://node/b");
    Subscribed() {
        // Subscribed in reverse on purpose: a resync listing a before b then shows URI order, not
        // subscription order.
        events.subscribe(b);
        events.subscribe(a);
    }
    void publish(int count) {
        for (int i = 0; i < count; ++i) events.publish(a, 100 + static_cast<std::uint64_t>(i), false);
    }
};

TEST(Events, RecordsOnlySubscribedUris) {
    Subscribed log;
    log.events.publish(uri("zaq://node/other"), 1, false);
    EXPECT_EQ(log.events.last_sequence(), 0u);
    log.events.publish(uri("zaq://node/a"), 7, true);  // same text, another record
    log.events.unsubscribe("zaq://node/b");
    log.events.publish(log.b, 8, false);
    log.events.unsubscribe("zaq://node/never");
    auto batch = log.events.wait(0, 0);
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].sequence, 1u);
    EXPECT_EQ(*batch.events[0].uri, "zaq://node/a");
    EXPECT_EQ(batch.events[0].node_id, 7u);
    EXPECT_TRUE(batch.events[0].invalidated);
    EXPECT_FALSE(batch.events[0].resync_required);
    EXPECT_EQ(batch.last, 1u);
    EXPECT_FALSE(batch.resync);
    EXPECT_FALSE(batch.closed);
}

TEST(Events, KeepsTheNewest256AndResyncsAReaderThatMissedSome) {
    Subscribed log;
    log.publish(257);
    EXPECT_EQ(log.events.last_sequence(), 257u);

    // Reader 1 is the oldest that misses nothing, since 2 to 257 are kept. This must run before
    // the wait from 0, whose resync appends events and moves the last sequence to 259.
    auto kept = log.events.wait(1, 0);
    EXPECT_FALSE(kept.resync);
    ASSERT_EQ(kept.events.size(), 256u);
    EXPECT_EQ(kept.events.front().sequence, 2u);
    EXPECT_EQ(kept.events.back().sequence, 257u);
    EXPECT_EQ(log.events.wait(200, 0).events.size(), 57u);

    // Event 1 is gone, so a reader at 0 has a hole. The resync takes fresh sequences, 257 + 1 and
    // 257 + 2, one for each of the two subscriptions.
    auto behind = log.events.wait(0, 0);
    EXPECT_TRUE(behind.resync);
    EXPECT_EQ(sequences(behind), (std::vector<std::uint64_t>{258, 259}));
    EXPECT_EQ(behind.last, 259u);
    for (const auto& event : behind.events) {
        EXPECT_EQ(event.node_id, 0u);
        EXPECT_TRUE(event.invalidated);
        EXPECT_TRUE(event.resync_required);
    }
    EXPECT_EQ(*behind.events[0].uri, "zaq://node/a") << "in URI order";
    EXPECT_EQ(*behind.events[1].uri, "zaq://node/b");

    // The resync events stay, so a reader replaying from before them sees them again.
    auto replay = log.events.wait(257, 0);
    EXPECT_FALSE(replay.resync);
    EXPECT_EQ(sequences(replay), (std::vector<std::uint64_t>{258, 259}));
}

TEST(Events, AReaderAheadOfTheLogStartsOver) {
    Subscribed log;
    log.publish(3);
    // The log ends at 3, so position 10 cannot have come from it; the reader is resynced with 4
    // and 5 rather than left waiting for 11.
    auto batch = log.events.wait(10, 1);
    EXPECT_TRUE(batch.resync);
    EXPECT_EQ(sequences(batch), (std::vector<std::uint64_t>{4, 5}));
}

TEST(Events, ResubscribingKeepsOneEntryHoldingTheNewerRecord) {
    mcp::Events events;
    auto first = uri("zaq://node/a");
    auto second = uri("zaq://node/a");
    std::weak_ptr<const std::string> old = first;
    events.subscribe(first);
    events.subscribe(second);
    first.reset();
    EXPECT_TRUE(old.expired()) << "the replaced record is let go";
    events.publish(second, 1, false);
    events.publish(second, 2, false);
    // With the two before, 302 publications push the earliest out of the 256 kept, which forces
    // the resync that shows how many entries the URI has.
    for (int i = 0; i < 300; ++i) events.publish(second, 3, false);
    auto batch = events.wait(0, 0);
    ASSERT_TRUE(batch.resync);
    ASSERT_EQ(batch.events.size(), 1u);
    // Compares the pointers, not the texts, so it proves the entry holds the second record.
    EXPECT_EQ(batch.events[0].uri, second);
}

TEST(Events, AWaitWithNothingNewEndsAtItsTimeOut) {
    Subscribed log;
    log.publish(2);
    const auto start = std::chrono::steady_clock::now();
    auto batch = log.events.wait(2, 20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(batch.events.empty());
    EXPECT_EQ(batch.last, 2u);
    EXPECT_FALSE(batch.resync);
    EXPECT_FALSE(batch.closed);
}

TEST(Events, APublicationWakesAWaitingReader) {
    Subscribed log;
    auto reader = std::async(std::launch::async, [&] { return log.events.wait(0, 30000); });
    // The reader may not be waiting yet; the publication is seen either way.
    log.events.publish(log.a, 5, false);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "the reader was not woken";
    EXPECT_EQ(sequences(reader.get()), (std::vector<std::uint64_t>{1}));
}

TEST(Events, CloseEndsWaitsAndStopsRecording) {
    Subscribed log;
    log.publish(1);
    // The reader already has event 1, so only the close or the 30 s time-out can end this wait.
    auto reader = std::async(std::launch::async, [&] { return log.events.wait(1, 30000); });
    log.events.close();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "close did not wake the reader";
    auto woken = reader.get();
    EXPECT_TRUE(woken.closed);
    EXPECT_TRUE(woken.events.empty());

    log.events.publish(log.a, 9, false);
    EXPECT_EQ(log.events.last_sequence(), 1u);
    const auto start = std::chrono::steady_clock::now();
    // A closed log still hands out what it kept, without blocking; the 20 s bound below tells that
    // from a wait running its full 30 s.
    auto at_once = log.events.wait(0, 30000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(at_once.closed);
    EXPECT_EQ(sequences(at_once), (std::vector<std::uint64_t>{1}));
}

TEST(Events, OneStreamAtATimeAndNoneOnceClosed) {
    mcp::Events events;
    EXPECT_TRUE(events.claim_stream());
    EXPECT_FALSE(events.claim_stream());
    events.release_stream();
    EXPECT_TRUE(events.claim_stream());
    events.close();
    // Releasing the claim after the close must not make the stream claimable again.
    events.release_stream();
    EXPECT_FALSE(events.claim_stream());
}

// Publishers on many threads against one reader: every sequence is handed out once, and
// the reader sees each event or a resync, never a gap.
TEST(Events, ConcurrentPublishersLoseNothingTheReaderIsNotToldAbout) {
    Subscribed log;
    constexpr int publishers = 4;
    constexpr int each = 2000;
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        std::uint64_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto batch = log.events.wait(have, 50);
            for (const auto& event : batch.events) {
                // A resync may jump, for example from 0 to 258, so only ordinary batches must
                // continue at `have + 1`.
                if (!batch.resync && event.sequence != have + 1)
                    return std::string("gap after ") + std::to_string(have);
                have = event.sequence;
            }
            // `done` is read before the last sequence: once it is true no publisher can add more,
            // so equality means the reader has caught up.
            if (done.load() && have == log.events.last_sequence()) return std::string();
        }
        return std::string("the reader did not catch up");
    });
    {
        // The jthreads join at the end of this block, so `done` is set only after the last
        // publication.
        std::vector<std::jthread> threads;
        for (int t = 0; t < publishers; ++t) threads.emplace_back([&] { log.publish(each); });
    }
    done.store(true);
    ASSERT_EQ(reader.wait_for(40s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "");
    // At least 4 * 2000 = 8000, not exactly, because resync events use up sequence numbers too.
    EXPECT_GE(log.events.last_sequence(), static_cast<std::uint64_t>(publishers * each));
}

}  // namespace
