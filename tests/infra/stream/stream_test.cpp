/*
 * Covers a stream node in its two modes. A plain stream is a bounded ring that accepts writes
 * without waiting and lets old records go; a controlled one is set up by configure_flow,
 * open_confirmed and start_flow in that order, and then a writer waits until a reader's
 * confirmation makes room. The first tests check events, descriptions, sizing and what remains
 * after the node is destroyed, all on one thread. The later ones put writer and reader, or writer
 * and interrupting event, on separate threads, and check results, order and the final flow state.
 */
#include "infra/stream/stream.hpp"
#include "infra/tree/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using infra::StreamNode;
using infra::StreamRead;

namespace {

// Holds its own copy of the event's text, so a test can compare it after the callback has
// returned.
struct Seen {
    std::int32_t kind;
    std::string data;
    std::uint64_t id;
};

struct StreamEvents : ::testing::Test {
    std::shared_ptr<StreamNode> stream = std::make_shared<StreamNode>(4);
    // Needs no lock: the tests write from their own thread and check this right after the call, so
    // events have to be delivered before the write returns.
    std::vector<Seen> seen;
    // Declared last because its initialiser uses stream and its callback fills seen. Members are
    // destroyed in reverse order, so the watch goes before both.
    infra::Watch watch = stream->add_watch(
        [this](const infra::Event& e) {
            seen.push_back({e.kind, std::string(e.data), e.id});
        },
        infra::WatchFilter{});

    // Reduces the events to their kinds, for tests that compare only which events came and in what
    // order.
    std::vector<std::int32_t> kinds() const {
        std::vector<std::int32_t> out;
        for (auto& s : seen) out.push_back(s.kind);
        return out;
    }
};

TEST_F(StreamEvents, WritesRaiseWrittenWithTheRecordAndReadersRaiseOpened) {
    ASSERT_TRUE(stream->write("abc"));
    ASSERT_TRUE(stream->append("de"));
    auto reader = stream->open(false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, infra::event_kind::written);
    EXPECT_EQ(seen[0].data, "abc");
    EXPECT_EQ(seen[0].id, stream->id());
    EXPECT_EQ(seen[1].data, "de");
    EXPECT_EQ(seen[2].kind, infra::event_kind::opened);
    // The reader was opened after both writes and still starts with the oldest retained record.
    EXPECT_EQ(reader->read().bytes, "abc");
    ASSERT_TRUE(stream->finish_stream());
    EXPECT_EQ(seen.size(), 3u);  // finishing raises nothing
    auto refused = stream->write("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream write refused: ended, failed or controlled capacity unavailable");
    // The refused write raised no event either.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StreamEvents, ReplaceRaisesClearedThenWrittenAndResetRaisesCleared) {
    ASSERT_TRUE(stream->write("a"));
    ASSERT_TRUE(stream->replace_record("b"));
    ASSERT_TRUE(stream->reset_stream());
    stream->resize(8);
    // In order: the write raises written, the replacement raises cleared and then written, the
    // reset raises cleared, and the resize raises cleared again. The record at index 2 is
    // therefore the replacement's "b".
    EXPECT_EQ(kinds(), (std::vector<std::int32_t>{infra::event_kind::written, infra::event_kind::cleared,
                                                  infra::event_kind::written, infra::event_kind::cleared,
                                                  infra::event_kind::cleared}));
    EXPECT_EQ(seen[2].data, "b");
}

TEST_F(StreamEvents, ControlledWritesRaiseWrittenOnlyWhenAccepted) {
    // The limit of one record means the first write fills the stream until its record is
    // confirmed, which this test does not do.
    ASSERT_TRUE(stream->configure_flow({1, 10}));
    auto reader = stream->open_confirmed();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(stream->start_flow());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->write_wait("one", {}, now + 1s), infra::WriteResult::Written);
    // The deadline has already passed and there is no room, so the answer is WouldBlock at once,
    // without a wait.
    EXPECT_EQ(stream->write_wait("two", {}, now), infra::WriteResult::WouldBlock);
    // The plain write has no deadline to wait for and is refused on a full controlled stream,
    // where an uncontrolled one would drop its oldest record.
    EXPECT_FALSE(stream->write("three"));
    EXPECT_EQ(kinds(), (std::vector<std::int32_t>{infra::event_kind::opened, infra::event_kind::written}));
    auto empty = stream->reset_stream();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "controlled stream reset; create a new run");
}

TEST(Stream, IsReadThroughAReaderNotAsAValue) {
    auto stream = std::make_shared<StreamNode>(2);
    EXPECT_EQ(stream->kind(), infra::NodeKind::stream);
    auto r = stream->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a stream is read through a reader, not as a value");
    // Unlike read(), this succeeds on an empty stream and reports the absence through its status,
    // along with the stream's id.
    auto latest = stream->read_latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->status, StreamRead::none);
    EXPECT_EQ(latest->stream, stream->id());
}

TEST(Stream, DescriptionMergesTheBuiltInEntriesWithStoredMetadata) {
    auto stream = std::make_shared<StreamNode>(3);
    infra::Meta stored;
    stored.caption = "Input pipe";
    stored.extra["data.contract"] = "frames";
    stream->set_meta(stored);
    // Writes records of 1 to 5 bytes into three slots. The last three remain, so the retained
    // bytes are 3 + 4 + 5 = 12, while the written count still says 5.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->write(std::string(i + 1, 'x')));
    auto m = stream->meta();
    EXPECT_EQ(m.caption, "Input pipe");
    EXPECT_EQ(m.hint, "a bounded ring, read through a cursor per reader");
    EXPECT_TRUE(m.readonly);
    EXPECT_EQ(m.extra["data.contract"], "frames");
    EXPECT_EQ(m.extra["io.retained"], "3");
    EXPECT_EQ(m.extra["io.written"], "5");
    EXPECT_EQ(m.extra["io.bytes"], "12");
    // No flow was configured, so the entry is absent. count() looks without adding the key, as the
    // index operator would.
    EXPECT_EQ(m.extra.count("flow.mode"), 0u);
    EXPECT_EQ(stream->retained_bytes(), 12u);
    EXPECT_TRUE(stream->healthy());
}

TEST(Stream, CapacityFromABudgetAndARecordSize) {
    struct Case {
        std::uint64_t budget, record, slots;
    };
    // 4096 / 64 gives 64 slots. A record size of 0 gives one slot instead of a division by zero,
    // and a budget smaller than one record, 10 / 64 or 0 / 16, is raised from none to one.
    for (auto c : {Case{4096, 64, 64}, Case{100, 0, 1}, Case{10, 64, 1}, Case{0, 16, 1}}) {
        auto stream = infra::make_stream_with_limits(c.budget, c.record);
        EXPECT_EQ(stream->meta().extra["io.records"], std::to_string(c.slots)) << c.budget << "/" << c.record;
    }
    // One-byte records would ask for 2^40 slots, which is refused with an exception instead of
    // being cut down to a limit.
    EXPECT_THROW(infra::make_stream_with_limits(std::uint64_t{1} << 40, 1), std::length_error);
}

TEST(Stream, HoldersOfTheRingSeeItGoneOnceTheNodeIsDestroyed) {
    auto stream = std::make_shared<StreamNode>(4);
    // A second owner of the same node, so both pointers have to be reset below before the node is
    // destroyed.
    std::shared_ptr<infra::Node> as_node = stream;
    auto writer = infra::stream_writer(as_node);
    ASSERT_NE(writer, nullptr);
    auto reader = stream->open(false);
    int events = 0;
    auto watch = stream->add_watch([&](const infra::Event&) { ++events; }, infra::WatchFilter{});
    ASSERT_TRUE(infra::stream_write(*writer, "live"));
    EXPECT_EQ(events, 1);
    EXPECT_EQ(reader->read().bytes, "live");
    // A node that is not a stream gives a null writer.
    EXPECT_EQ(infra::stream_writer(std::make_shared<infra::MemValue>("x")), nullptr);
    watch = infra::Watch{};
    as_node.reset();
    stream.reset();
    // The reader and the writer outlive the node and can still be used: reads report gone, and
    // writes are refused with an error instead of throwing.
    EXPECT_FALSE(reader->alive());
    EXPECT_EQ(reader->read().status, StreamRead::gone);
    auto refused = infra::stream_write(*writer, "late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream write refused: ended, failed or controlled capacity unavailable");
}

TEST(Stream, ResetOrThrowCarriesTheText) {
    auto stream = std::make_shared<StreamNode>(2);
    // Finishing first is what makes the reset fail. The helper turns the error text into an
    // exception, and FAIL() is reached only if it did not throw.
    ASSERT_TRUE(stream->finish_stream());
    try {
        infra::reset_stream_or_throw(*stream);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the stream has ended; create a new stream");
    }
}

// A controlled stream of two slots with one required reader, started and full, the
// first record read and not yet confirmed.
struct FullControlledStream {
    std::shared_ptr<StreamNode> stream = std::make_shared<StreamNode>(2);
    std::unique_ptr<infra::StreamReader> reader;
    // Keeps the acknowledgement of the first record, so a test decides when a slot becomes free.
    StreamRead held;

    // A void function of its own, because the ASSERT macros return from the function they are in.
    // The caller has to check for a fatal failure itself.
    void fill() {
        ASSERT_TRUE(stream->configure_flow({2, 1024}));
        auto opened = stream->open_confirmed();
        ASSERT_TRUE(opened);
        reader = std::move(*opened);
        ASSERT_TRUE(stream->start_flow());
        // Both slots are free, so these writes should not need the second they are given.
        const auto soon = std::chrono::steady_clock::now() + 1s;
        ASSERT_EQ(stream->write_wait("a", {}, soon), infra::WriteResult::Written);
        ASSERT_EQ(stream->write_wait("b", {}, soon), infra::WriteResult::Written);
        held = reader->read();
        ASSERT_EQ(held.status, StreamRead::record);
    }
};

// A writer that finds the stream full tries again for a moment before it sleeps; whatever
// ends its wait, during the tries or in the sleep, decides its result as it always did.
TEST(ControlledStream, AWaitingWriteEndsAsWhatHappensDuringItsWaitDecides) {
    using infra::WriteResult;
    struct Case {
        const char* what;
        // Deadline and event are both measured from one start time, so their order does not depend
        // on how long the thread takes to start.
        std::chrono::microseconds deadline;  // from the write
        std::chrono::microseconds after;     // when the event comes, from the write
        std::function<void(FullControlledStream&, std::stop_source&)> event;
        WriteResult expected;
    };
    // Confirming "a" frees one of the two slots, which is the room the waiting "c" needs.
    const auto confirm = [](FullControlledStream& f, std::stop_source&) {
        ASSERT_TRUE(f.held.acknowledgement->accept());
    };
    const auto stop = [](FullControlledStream&, std::stop_source& source) { source.request_stop(); };
    const auto abort = [](FullControlledStream& f, std::stop_source&) { f.stream->abort_flow("sink broke"); };
    const auto nothing = [](FullControlledStream&, std::stop_source&) {};
    // A deadline of 0 has passed before the write begins and gives WouldBlock, while 100 ms is
    // waited out and gives TimedOut. The other rows allow 10 s, so the event at 5 or 2000
    // microseconds is what ends the wait.
    const Case cases[] = {
        {"deadline passed", 0us, 0us, nothing, WriteResult::WouldBlock},
        {"deadline reached", 100'000us, 0us, nothing, WriteResult::TimedOut},
        {"confirmed at once", 10'000'000us, 5us, confirm, WriteResult::Written},
        {"confirmed later", 10'000'000us, 2000us, confirm, WriteResult::Written},
        {"stopped at once", 10'000'000us, 5us, stop, WriteResult::Cancelled},
        {"stopped later", 10'000'000us, 2000us, stop, WriteResult::Cancelled},
        {"aborted later", 10'000'000us, 2000us, abort, WriteResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FullControlledStream f;
        f.fill();
        if (::testing::Test::HasFatalFailure()) return;
        std::stop_source source;
        const auto start = std::chrono::steady_clock::now();
        // Declared after the stream and the stop source, so it is joined before either is
        // destroyed, even when the write returns before the event has come.
        std::jthread event([&] {
            std::this_thread::sleep_until(start + c.after);
            c.event(f, source);
        });
        EXPECT_EQ(f.stream->write_wait("c", source.get_token(), start + c.deadline), c.expected);
    }
}

// Records through a two-slot controlled stream from a writer that waits for room to a reader
// that confirms each one: none lost, none twice, in order, whoever runs ahead.
TEST(ControlledStream, RecordsPassAFullStreamInOrderWhicheverEndRunsAhead) {
    constexpr int records = 20000;
    for (const bool slow_reader : {false, true}) {
        auto stream = std::make_shared<StreamNode>(2);
        ASSERT_TRUE(stream->configure_flow({2, 1024}));
        auto opened = stream->open_confirmed();
        ASSERT_TRUE(opened);
        std::unique_ptr<infra::StreamReader> reader = std::move(*opened);
        ASSERT_TRUE(stream->start_flow());
        std::vector<std::string> got;
        // The vector belongs to this thread until the join below, after which the test reads it
        // without a lock.
        std::thread consumer([&] {
            for (;;) {
                // With a limit of 10 s, a writer that stalls shows up as a status other than
                // finished.
                StreamRead r = reader->read(10s, {});
                if (r.status != StreamRead::record) {
                    EXPECT_EQ(r.status, StreamRead::finished);
                    return;
                }
                got.push_back(std::move(r.bytes));
                // Every 64th record the reader dawdles, so the writer sleeps as well as retries.
                if (slow_reader && got.size() % 64 == 0) std::this_thread::sleep_for(100us);
                // Confirmed after the pause, so the slot stays taken meanwhile and the writer
                // finds the stream full.
                ASSERT_TRUE(r.acknowledgement->accept());
            }
        });
        for (int i = 0; i < records; ++i)
            ASSERT_EQ(stream->write_wait(std::to_string(i), {}, std::chrono::steady_clock::now() + 10s),
                      infra::WriteResult::Written);
        // Lets the reader drain what is left and then see finished, which ends its loop and allows
        // the join.
        ASSERT_TRUE(stream->finish_stream());
        consumer.join();
        ASSERT_EQ(got.size(), std::size_t{records});
        for (int i = 0; i < records; ++i) ASSERT_EQ(got[i], std::to_string(i));
        const auto flow = stream->flow_state();
        ASSERT_TRUE(flow);
        EXPECT_TRUE(flow->drained);
        EXPECT_EQ(flow->pending, 0u);
    }
}

// A sixteen-record stream, as a stage's output, between a writer and a reader that each now
// and then pause long enough for the other to go to sleep: a wake-up lost on either side
// leaves one of them asleep with room or records there, and the bounded waits fail.
TEST(ControlledStream, ASixteenRecordStreamHandsEveryRecordOverThroughManyRounds) {
    constexpr int rounds = 8;
    constexpr int records = 1000;
    enum class Reads { one_at_a_time, in_batches };
    struct Case {
        const char* what;
        Reads reads;
        int writer_pauses_every;  // records; 0 for never
        int reader_pauses_every;
    };
    const Case cases[] = {
        {"records, neither pauses", Reads::one_at_a_time, 0, 0},
        {"records, the writer pauses", Reads::one_at_a_time, 13, 0},
        {"records, the reader pauses", Reads::one_at_a_time, 0, 11},
        {"batches, neither pauses", Reads::in_batches, 0, 0},
        {"batches, the writer pauses", Reads::in_batches, 13, 0},
        {"batches, the reader pauses", Reads::in_batches, 0, 11},
    };
    // Zero is tested first, which also avoids a remainder by zero. With 13, the pauses come after
    // records 13, 26, 39 and so on.
    const auto pause_at = [](int every, std::size_t n) { return every != 0 && n % every == 0; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < rounds; ++round) {
            // Each round starts with a fresh stream, so the opening moments of the exchange are
            // tried eight times for each case.
            auto stream = std::make_shared<StreamNode>(16);
            ASSERT_TRUE(stream->configure_flow({16, 1 << 20}));
            auto opened = stream->open_confirmed();
            ASSERT_TRUE(opened);
            std::unique_ptr<infra::StreamReader> reader = std::move(*opened);
            ASSERT_TRUE(stream->start_flow());
            std::vector<std::string> got;
            // Written by the reader thread and looked at only after the join, where it is reported
            // together with the round number.
            std::string ended;  // how the reader ended, when not at the stream's end
            std::thread consumer([&] {
                std::vector<StreamRead> batch;
                for (;;) {
                    std::shared_ptr<infra::StreamAck> ack;
                    if (c.reads == Reads::one_at_a_time) {
                        // A single read is wrapped as a batch of one, so both ways share the
                        // checks below. Its acknowledgement comes from the record, whereas
                        // read_batch returns one for the whole batch.
                        batch.assign(1, reader->read(10s, {}));
                        ack = batch.front().acknowledgement;
                    } else {
                        ack = reader->read_batch(batch, 10s, {});
                    }
                    // Tests for an empty batch first, as front() needs an element. Either form
                    // means that the wait ran out with nothing to read.
                    if (batch.empty() || batch.front().status == StreamRead::none) {
                        ended = "the reader waited 10 s with the writer still at work";
                        return;
                    }
                    for (auto& r : batch) {
                        if (r.status == StreamRead::finished) return;
                        if (r.status != StreamRead::record) {
                            ended = "the reader was told " + std::to_string(static_cast<int>(r.status));
                            return;
                        }
                        got.push_back(std::move(r.bytes));
                        if (pause_at(c.reader_pauses_every, got.size())) std::this_thread::sleep_for(300us);
                    }
                    // One confirmation covers the whole batch and is given only after its records
                    // have been taken over and any pause is done, so their slots stay occupied
                    // until then.
                    if (!ack || !ack->accept()) {
                        ended = "the reader could not confirm what it read";
                        return;
                    }
                }
            });
            std::string refused;
            // Stops at the first record that was not written and keeps the reason, which names the
            // record and the result.
            for (int i = 0; i < records && refused.empty(); ++i) {
                const auto r = stream->write_wait(std::to_string(i), {}, std::chrono::steady_clock::now() + 10s);
                if (r != infra::WriteResult::Written)
                    refused = "record " + std::to_string(i) + ": " + std::string(infra::write_result_name(r));
                // Adds one to count records written instead of indexes; otherwise the first pause
                // would come right after record 0.
                if (pause_at(c.writer_pauses_every, static_cast<std::size_t>(i) + 1))
                    std::this_thread::sleep_for(100us);
            }
            // A writer that gave up lets the reader go rather than leave it waiting.
            if (refused.empty())
                ASSERT_TRUE(stream->finish_stream());
            else
                stream->abort_flow(refused);
            consumer.join();
            // Checked before the reader's message, because a writer that gave up aborts the flow,
            // and the reader would then report an ending that is only the consequence.
            ASSERT_EQ(refused, "") << "round " << round;
            ASSERT_EQ(ended, "") << "round " << round;
            ASSERT_EQ(got.size(), std::size_t{records}) << "round " << round;
            for (int i = 0; i < records; ++i) ASSERT_EQ(got[i], std::to_string(i)) << "round " << round;
            const auto flow = stream->flow_state();
            ASSERT_TRUE(flow);
            EXPECT_TRUE(flow->drained) << "round " << round;
        }
    }
}

}  // namespace
