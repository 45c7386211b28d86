/*
 * Exercises a consumer that owns one thread and runs two kinds of work on it: queued controls and
 * a handler for records read from an input. Many cases park that thread in a blocking control or
 * handler, arrange the queue or stream while nothing can move, then set a promise and check the
 * outcome. The fixtures attach a reader and handler inside call(), because both setters throw on
 * other threads, and collect what the handler sees under a mutex shared with the test thread.
 * Later fixtures use controlled streams, first confirming record by record, then in batches, where
 * a control, a stop or an exception can cut a batch short.
 */
#include "infra/stream/stream_consumer.hpp"
#include "infra/stream/stream.hpp"

#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using infra::StreamConsumer;
using infra::StreamRead;

namespace {

// Returns the exception's text, or an empty string when f returns normally, so one comparison
// checks both that f threw and what it said. Exceptions not derived from std::exception pass
// through.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Whether the thread is asleep in a wait, read from its scheduler state.
bool thread_sleeps(pid_t tid) {
    // The path takes the kernel's thread id, as gettid() gives it, not a std::thread::id. If the
    // thread has gone, the open fails, the line stays empty and the answer is false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses and may itself hold spaces or a closing one, so the
    // search runs from the end. In "12 (a) b) S 1" the last parenthesis is the one after b, and
    // the state letter lies two places on.
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// A held control waits this long at most, so a test that never lets it go fails instead of hanging.
void wait_for_release(const std::shared_future<void>& gate) {
    if (gate.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the held control was never let go";
}

// Polls pred on the calling thread, once per millisecond. The predicate is tested before the
// clock, so it runs at least once even with a zero limit, and success after the final sleep still
// counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds the consumer's thread in a control until the returned promise is set (or dropped);
// empty when the thread never got there.
std::optional<std::promise<void>> hold(StreamConsumer& consumer) {
    std::promise<void> release;
    // Shared ownership, because on a timeout this function returns while the control may still be
    // queued and set the flag later.
    auto running = std::make_shared<std::atomic<bool>>(false);
    // A shared future can be copied, which keeps the lambda copyable. The control only waits on it
    // and does not call get(), so a dropped promise wakes it without throwing broken_promise.
    // Tests keep the promise in a local declared after the consumer, so an early return drops it
    // before the consumer is destroyed.
    consumer.post([running, gate = release.get_future().share()] {
        *running = true;
        wait_for_release(gate);
    });
    // Returning nothing destroys release, which also lets a control that starts late run straight
    // through.
    if (!eventually([&] { return running->load(); })) return std::nullopt;
    return release;
}
TEST(ControlQueueCapacity, AcceptsOnlyWholeNumbersFromOneTo65536) {
    EXPECT_EQ(infra::parse_control_queue_capacity(std::nullopt), 256u);
    EXPECT_EQ(infra::parse_control_queue_capacity("65536"), 65536u);
    // Blanks around the number are accepted, while trailing letters, as in "12x" below, are not.
    EXPECT_EQ(infra::parse_control_queue_capacity(" 12 "), 12u);
    EXPECT_EQ(infra::parse_control_queue_capacity("1"), 1u);
    // 0 and 65537 lie one step beyond the accepted ends. "1e9" and "2.5" are numbers to a
    // floating-point parser, as are "nan" and "inf", so they check that such texts are refused
    // too.
    for (const char* bad : {"0", "65537", "2.5", "", "many", "-3", "1e9", "12x", "nan", "inf"})
        EXPECT_EQ(what_of([&] { infra::parse_control_queue_capacity(bad); }),
                  "stages/control-queue-capacity must be an integer between 1 and 65536")
            << bad;
}

TEST(ControlQueueCapacity, ComesFromTheSettingWhenTheConsumerIsMade) {
    EXPECT_EQ(infra::control_queue_capacity(), 256u);  // no tree: the default
    // With a tree in place but nothing written yet, the setting still yields 256.
    infra::Root root;
    const infra::path setting("/settings/stages/control-queue-capacity");
    EXPECT_EQ(infra::control_queue_capacity(), 256u);
    ASSERT_TRUE(infra::unchecked::write(setting, "3"));
    EXPECT_EQ(infra::control_queue_capacity(), 3u);
    const char* const bad_texts[] = {"0", "65537", "2.5", "", "lots"};
    // The setting refuses them; a text that still reaches the consumer is refused there.
    for (const char* bad : bad_texts) EXPECT_FALSE(infra::unchecked::write(setting, bad)) << bad;
    // The helper puts the text in place where the ordinary write above was refused. The default
    // constructor is what reads the setting, so the exception has to come from making the
    // consumer, before any control is posted.
    for (const char* bad : bad_texts) {
        infra::testing::write_setting("stages/control-queue-capacity", bad);
        EXPECT_EQ(what_of([] { StreamConsumer consumer; }),
                  "stages/control-queue-capacity must be an integer between 1 and 65536")
            << bad;
    }
    // Replaces the last bad text left by the loop. The largest accepted capacity must also give a
    // consumer that works, which the call checks.
    ASSERT_TRUE(infra::unchecked::write(setting, "65536"));
    StreamConsumer consumer;
    EXPECT_EQ(consumer.call([] { return 7; }), 7);
}

TEST(StreamConsumer, FullQueueRefusesWithoutWaitingWhileOneControlRuns) {
    StreamConsumer consumer(1);
    auto release = hold(consumer);
    ASSERT_TRUE(release) << "the consumer never ran the holding control";
    std::atomic<int> ran{0};
    // The holding control is already running and no longer counts against the capacity of one.
    // This post takes the single place, and the next one throws at once instead of waiting for
    // room.
    consumer.post([&] { ++ran; });
    EXPECT_EQ(what_of([&] { consumer.post([&] { ++ran; }); }),
              "stream consumer control queue is full; wait for admitted controls to finish");
    release->set_value();
    ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
    // The call passes through the same queue, so a refused control that had been queued after all
    // would have run before it and made the count 2.
    EXPECT_EQ(consumer.call([] { return 5; }), 5);
    EXPECT_EQ(ran.load(), 1);
}

TEST(StreamConsumer, KeyedControlReplacesItsQueuedTwinInPlace) {
    StreamConsumer consumer(8);
    auto release = hold(consumer);
    ASSERT_TRUE(release) << "the consumer never ran the holding control";
    std::vector<std::string> order;  // touched only on the consumer thread
    // The addresses serve as keys, and the integers' values are not used.
    int key_a = 0, key_b = 0;
    consumer.post_latest(&key_a, [&] { order.push_back("a1"); });
    consumer.post([&] { order.push_back("plain1"); });
    consumer.post_latest(&key_b, [&] { order.push_back("b1"); });
    // Takes over the place of a1, which is still queued because the thread is held. The queue goes
    // from a1, plain1, b1 to a2, plain1, b1, so a2 runs first although it was posted last of
    // these.
    consumer.post_latest(&key_a, [&] { order.push_back("a2"); });
    // A null key matches no queued control here, so this one goes to the end like a plain post.
    consumer.post_latest(nullptr, [&] { order.push_back("plain2"); });
    release->set_value();
    // The copy is made on the consumer thread behind the queued controls, so the vector needs no
    // lock and is complete when it arrives.
    auto seen = consumer.call([&] { return order; });
    EXPECT_EQ(seen, (std::vector<std::string>{"a2", "plain1", "b1", "plain2"}));
}

TEST(StreamConsumer, RefusesEmptyWorkAndWorkAfterStopButRunsWhatWasAdmitted) {
    StreamConsumer consumer(8);
    // The refusal comes on the posting thread, before anything is queued.
    EXPECT_EQ(what_of([&] { consumer.post(nullptr); }), "stream consumer needs a control operation");
    auto release = hold(consumer);
    ASSERT_TRUE(release) << "the consumer never ran the holding control";
    std::atomic<bool> admitted_ran{false};
    consumer.post([&] { admitted_ran = true; });
    // The thread is still held, so the admitted control is certainly waiting when the stop
    // arrives. Stopping closes the queue to new work but does not empty it.
    consumer.request_stop();
    EXPECT_EQ(what_of([&] { consumer.post([] {}); }), "stream consumer is stopped");
    release->set_value();
    EXPECT_TRUE(eventually([&] { return admitted_ran.load(); }));
}

TEST(StreamConsumer, StopAndJoinReturnsOnceAdmittedControlsRanButOnlyStopsFromItsOwnThread) {
    StreamConsumer consumer(8);
    auto release = hold(consumer);
    ASSERT_TRUE(release) << "the consumer never ran the holding control";
    std::atomic<bool> admitted_ran{false};
    consumer.post([&] { admitted_ran = true; });
    // Joining blocks until the held control ends, so it needs a thread of its own while the test
    // sets the promise. Reading the flag right after the join records whether the control had run
    // by then, not merely whether it ran in the end.
    auto joined = std::async(std::launch::async, [&] {
        consumer.stop_and_join();
        return admitted_ran.load();
    });
    // This may happen before or after stop_and_join() begins, and the result must be the same
    // either way.
    release->set_value();
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "stop_and_join never returned";
    EXPECT_TRUE(joined.get()) << "returned before the admitted control ran";
    EXPECT_EQ(what_of([&] { consumer.post([] {}); }), "stream consumer is stopped");

    // Waiting for itself would never end.
    StreamConsumer own(8);
    std::atomic<bool> returned{false};
    // On its own thread stop_and_join() marks the consumer stopped and returns, so the control can
    // go on to set the flag.
    own.post([&] {
        own.stop_and_join();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return returned.load(); })) << "stop_and_join waited for its own thread";
    EXPECT_EQ(what_of([&] { own.post([] {}); }), "stream consumer is stopped");
}

TEST(StreamConsumer, ThrowingControlStopsTheConsumerAndDiscardsWhatWasQueued) {
    StreamConsumer consumer(8);
    // The gate is built by hand because hold() posts a control that ends normally, and this one
    // has to throw after its release.
    std::promise<void> release;
    std::atomic<bool> running{false};
    auto gate = release.get_future().share();
    consumer.post([&, gate] {
        running = true;
        wait_for_release(gate);
        throw std::runtime_error("control broke");
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    std::atomic<bool> behind_ran{false};
    // Queued while the first control still blocks, so it is known to be waiting at the moment of
    // the failure.
    consumer.post([&] { behind_ran = true; });
    // A call waiting behind the failure gets an error instead of hanging.
    std::atomic<pid_t> caller{0};
    // Publishes the caller's kernel thread id before it blocks, which lets the test look up its
    // scheduler state. The zero check below skips the lookup until the id is known.
    auto waiting = std::async(std::launch::async, [&] {
        caller = ::gettid();
        return what_of([&] { consumer.call([] { return 1; }); });
    });
    // The caller sleeps once its call is queued behind the failing control.
    EXPECT_TRUE(eventually([&] { return caller != 0 && thread_sleeps(caller); }));
    release.set_value();
    // The waiting call gets a text of its own, while later posts get the message of the original
    // exception.
    EXPECT_EQ(waiting.get(), "stream consumer failed before running the call; make a new consumer");
    EXPECT_EQ(what_of([&] { consumer.post([] {}); }), "control broke");
    EXPECT_FALSE(behind_ran.load());
}

TEST(StreamConsumer, CallReturnsResultsAndExceptionsWithoutStoppingTheConsumer) {
    StreamConsumer consumer(8);
    EXPECT_EQ(consumer.call([] { return std::string("done"); }), "done");
    // An exception inside call() travels to the caller and leaves the consumer running, unlike one
    // thrown by a posted control. The next call depends on that.
    EXPECT_EQ(what_of([&] { consumer.call([]() -> int { throw std::runtime_error("inside call"); }); }), "inside call");
    EXPECT_EQ(consumer.call([&] { return std::this_thread::get_id() == consumer.thread_id(); }), true);
    // From its own thread a call would wait for itself.
    std::string refused = consumer.call([&] { return what_of([&] { consumer.call([] { return 0; }); }); });
    EXPECT_EQ(refused, "a stream consumer cannot wait for itself; post the work instead");
}

// The handler captures the fixture and appends to reads on the consumer thread, so the mutex
// guards that vector. Each consumer is a local of its test body and is destroyed before these
// members.
struct WithInput : ::testing::Test {
    std::shared_ptr<infra::Ring> ring = std::make_shared<infra::Ring>(1024, 3);
    std::mutex mutex;
    std::vector<StreamRead> reads;

    void attach(StreamConsumer& consumer, bool at_end = false) {
        // Held by shared pointer so that the lambda can carry a copy. This local one ends with
        // attach(), which leaves the consumer's hold to decide when reader_count() falls to zero.
        std::shared_ptr<infra::StreamReader> reader = ring->open(at_end);
        // Both setters run in one control, so the consumer thread cannot read a record between
        // them and find no handler.
        consumer.call([&, reader] {
            consumer.set_input(reader);
            consumer.set_handler([this](StreamRead r) {
                std::lock_guard lock(mutex);
                reads.push_back(std::move(r));
            });
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reads.size();
    }
};

TEST_F(WithInput, InputAndHandlerBelongToTheConsumerThread) {
    StreamConsumer consumer(8);
    // The test thread is not the consumer's thread, so both setters throw; attach() goes through
    // call() for this reason.
    EXPECT_THROW(consumer.set_input(ring->open(false)), std::logic_error);
    EXPECT_THROW(consumer.set_handler([](StreamRead) {}), std::logic_error);
}

TEST_F(WithInput, ControlPostedWhileWaitingForARecordRunsPromptly) {
    StreamConsumer consumer(8);
    attach(consumer, true);
    const pid_t worker = consumer.call([] { return ::gettid(); });
    // Asleep with no control queued, the worker is inside its waiting read.
    ASSERT_TRUE(eventually([&] { return thread_sleeps(worker); }));
    std::atomic<bool> ran{false};
    const auto start = std::chrono::steady_clock::now();
    // No record is pushed in this test, so the post itself has to end the waiting read. A control
    // that had to wait for input would not run within the polling limit.
    consumer.post([&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(WithInput, EveryRecordReachesTheHandlerInOrderAndTheEndDropsTheInput) {
    StreamConsumer consumer(256);
    attach(consumer);
    constexpr int records = 500;
    std::atomic<int> controls{0};
    for (int i = 0; i < records; ++i) {
        ASSERT_TRUE(ring->push_record(std::to_string(i)));
        // Posts at 0, 50 and so on up to 450, which makes 10 controls, the 500 / 50 expected at
        // the end.
        if (i % 50 == 0) consumer.post([&] { ++controls; });
    }
    ASSERT_TRUE(ring->finish());
    // 500 records and one closing read with the status finished.
    ASSERT_TRUE(eventually([&] { return count() == records + 1u; }));
    std::lock_guard lock(mutex);
    for (int i = 0; i < records; ++i) {
        ASSERT_EQ(reads[i].status, StreamRead::record);
        EXPECT_EQ(reads[i].bytes, std::to_string(i));
        EXPECT_EQ(reads[i].dropped, 0u);
    }
    EXPECT_EQ(reads.back().status, StreamRead::finished);
    EXPECT_EQ(controls.load(), records / 50);
    EXPECT_EQ(ring->reader_count(), 0u);  // the consumer let go of its input
}

TEST_F(WithInput, GoneInputIsReportedOnceAndReleased) {
    StreamConsumer consumer(8);
    attach(consumer, true);
    // Closing the ring without finishing it makes the handler see gone, where the previous test
    // saw finished.
    ring->close();
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_EQ(reads[0].status, StreamRead::gone);
    EXPECT_EQ(ring->reader_count(), 0u);
    EXPECT_EQ(consumer.call([] { return 1; }), 1);  // idle, still steerable
}

TEST_F(WithInput, ThrowingHandlerStopsTheConsumer) {
    StreamConsumer consumer(8);
    std::shared_ptr<infra::StreamReader> reader = ring->open(false);
    consumer.call([&] {
        consumer.set_input(reader);
        consumer.set_handler([](StreamRead) { throw std::runtime_error("handler broke"); });
    });
    // Drops the test's own reference, so the reader disappears as soon as the consumer lets go of
    // it.
    reader.reset();
    ring->push_record("x");
    // Probes with empty controls. Until the handler has thrown, a post is accepted and the text is
    // empty, or the queue is full and the text differs; once the consumer has failed, the post
    // throws the handler's message.
    ASSERT_TRUE(eventually([&] { return what_of([&] { consumer.post([] {}); }) == "handler broke"; }));
    EXPECT_EQ(ring->reader_count(), 0u);
}

TEST_F(WithInput, DestroyingTheConsumerFromItsOwnHandlerDoesNotWait) {
    auto consumer = std::make_unique<StreamConsumer>(8);
    std::shared_ptr<infra::StreamReader> reader = ring->open(false);
    std::atomic<bool> destroyed{false};
    // The handler empties the unique pointer, so the setup goes through a plain one.
    auto* raw = consumer.get();
    raw->call([&] {
        raw->set_input(reader);
        raw->set_handler([&](StreamRead) {
            // The destructor runs here on the consumer's own thread, inside the handler it called.
            // Joining at this point would mean waiting for itself.
            consumer.reset();
            destroyed = true;
        });
    });
    reader.reset();
    ring->push_record("x");
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    // Polled separately because the input may be released only after the handler has returned.
    ASSERT_TRUE(eventually([&] { return ring->reader_count() == 0; }));
}

// A consumer reading a controlled stream whose handler confirms each record, as a stage does,
// and whose idle call notes how many records it had when it ran.
struct WithControlledInput : ::testing::Test {
    std::mutex mutex;
    std::vector<std::string> got;
    std::vector<std::size_t> idle_at;  // records handled at each idle call
    bool finished = false;

    // Sets the flow limits, opens the confirming reader and starts the flow, in that order, before
    // handing the reader to the consumer. The caller must keep the returned node, since its
    // readers are told the stream is gone once it is destroyed.
    std::shared_ptr<infra::StreamNode> make(std::uint64_t slots, StreamConsumer& consumer) {
        auto stream = std::make_shared<infra::StreamNode>(slots);
        EXPECT_TRUE(stream->configure_flow({slots, 1u << 20}));
        auto opened = stream->open_confirmed();
        EXPECT_TRUE(opened);
        std::shared_ptr<infra::StreamReader> reader = std::move(*opened);
        EXPECT_TRUE(stream->start_flow());
        consumer.call([&, reader] {
            consumer.set_input(reader);
            consumer.set_handler([this](StreamRead r) {
                std::lock_guard lock(mutex);
                if (r.status == StreamRead::finished) finished = true;
                // Other statuses stop here, so the acknowledgement is only touched for a record.
                if (r.status != StreamRead::record) return;
                got.push_back(std::move(r.bytes));
                if (!r.acknowledgement->accept()) ADD_FAILURE() << "confirmation refused";
            });
            // Takes the same lock as the handler and notes how many records had been handled at
            // that moment.
            consumer.set_idle([this] {
                std::lock_guard lock(mutex);
                idle_at.push_back(got.size());
            });
        });
        return stream;
    }
    bool done() {
        std::lock_guard lock(mutex);
        return finished;
    }
};

TEST_F(WithControlledInput, IdleWaitsUntilTheRecordsAlreadyWaitingAreAllHandled) {
    StreamConsumer consumer(8);
    constexpr std::size_t records = 300;
    // Built without make(), because the records have to be in the stream before the consumer gets
    // its reader. With 300 slots for 300 records, the plain write never needs to wait.
    auto stream = std::make_shared<infra::StreamNode>(records);
    ASSERT_TRUE(stream->configure_flow({records, 1u << 20}));
    std::shared_ptr<infra::StreamReader> reader = std::move(*stream->open_confirmed());
    ASSERT_TRUE(stream->start_flow());
    for (std::size_t i = 0; i < records; ++i) ASSERT_TRUE(stream->write(std::to_string(i)));
    consumer.call([&] {
        consumer.set_input(reader);
        consumer.set_handler([this](StreamRead r) {
            std::lock_guard lock(mutex);
            if (r.status != StreamRead::record) return;
            got.push_back(std::move(r.bytes));
            if (!r.acknowledgement->accept()) ADD_FAILURE() << "confirmation refused";
        });
        consumer.set_idle([this] {
            std::lock_guard lock(mutex);
            idle_at.push_back(got.size());
        });
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !idle_at.empty();
    }));
    std::lock_guard lock(mutex);
    // An idle call between two waiting records would have noted a smaller number first.
    EXPECT_EQ(idle_at.front(), records);
    ASSERT_EQ(got.size(), records);
    for (std::size_t i = 0; i < records; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

// A writer waiting for room against a consumer that confirms as it goes: every record once,
// in order, the end seen, and the batch let go each time the input ran dry.
TEST_F(WithControlledInput, RecordsFromAWaitingWriterAreAllHandledOnceInOrder) {
    // With one slot the writer needs each confirmation before its next record; with 16 it can run
    // ahead and then block.
    for (const std::uint64_t slots : {std::uint64_t{1}, std::uint64_t{16}}) {
        SCOPED_TRACE(slots);
        {
            // The lock is confined to this block, since the handler needs it as soon as the
            // consumer starts reading.
            std::lock_guard lock(mutex);
            got.clear();
            idle_at.clear();
            finished = false;
        }
        StreamConsumer consumer(8);
        auto stream = make(slots, consumer);
        constexpr int records = 20000;
        for (int i = 0; i < records; ++i) {
            if (i % 5000 == 0) consumer.post([] {});  // a control between records changes nothing
            ASSERT_EQ(stream->write_wait(std::to_string(i), {}, std::chrono::steady_clock::now() + 10s),
                      infra::WriteResult::Written);
        }
        ASSERT_TRUE(stream->finish_stream());
        ASSERT_TRUE(eventually([&] { return done(); }));
        std::lock_guard lock(mutex);
        ASSERT_EQ(got.size(), std::size_t{records});
        for (int i = 0; i < records; ++i) ASSERT_EQ(got[i], std::to_string(i));
        // Records are only added during a pass, so the counts seen by successive idle calls may
        // repeat but not fall.
        for (std::size_t i = 1; i < idle_at.size(); ++i) EXPECT_LE(idle_at[i - 1], idle_at[i]);
        EXPECT_TRUE(stream->flow_state()->drained);
    }
}

TEST_F(WithControlledInput, StopEndsAConsumerWatchingAnEmptyInput) {
    auto consumer = std::make_unique<StreamConsumer>(8);
    auto stream = make(4, *consumer);
    ASSERT_EQ(stream->write_wait("x", {}, std::chrono::steady_clock::now() + 10s), infra::WriteResult::Written);
    // Once the record is handled and an idle call has run, the consumer has nothing left to read
    // and is watching an empty input when the stop comes.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return got.size() == 1 && !idle_at.empty();
    }));
    std::atomic<bool> joined{false};
    // Stopping on a separate thread lets the test put a limit on the join.
    std::thread stopper([&] {
        consumer->stop_and_join();
        joined = true;
    });
    const bool in_time = eventually([&] { return joined.load(); });
    // Comes before the assertion, because leaving the test with a thread still joinable would end
    // the whole process.
    stopper.join();
    ASSERT_TRUE(in_time) << "the consumer never stopped";
    EXPECT_EQ(stream->reader_count(), 0u);
}

}  // namespace

namespace {

// A consumer reading a controlled stream in batches: the handler logs every record (and the
// controls the test posts log themselves), confirms what the last of each batch carries,
// and may hold the consumer's thread on one record until the test lets it go.
struct WithBatchedInput : ::testing::Test {
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<bool> carried;  // whether each record carried the batch's confirmation
    bool finished = false;
    // This and throw_at are read by the handler without the lock, so a test sets them before
    // make() hands the handler over through call().
    std::string hold_at;  // the record the handler waits on
    std::promise<void> release;
    std::atomic<bool> holding{false};
    std::string throw_at;

    std::shared_ptr<infra::StreamNode> make(std::uint64_t slots, StreamConsumer& consumer,
                                            const std::vector<std::string>& before = {}) {
        auto stream = std::make_shared<infra::StreamNode>(slots);
        EXPECT_TRUE(stream->configure_flow({slots, 1u << 20}));
        std::shared_ptr<infra::StreamReader> reader = std::move(*stream->open_confirmed());
        EXPECT_TRUE(stream->start_flow());
        // These are written before the consumer has the reader, so its first batch can find them
        // all waiting. They must fit in the slots, as nobody is confirming yet.
        for (const auto& r : before)
            EXPECT_EQ(stream->write_wait(r, {}, std::chrono::steady_clock::now() + 10s), infra::WriteResult::Written);
        // A promise can be set only once, so each stream gets a new one, and the handler keeps the
        // matching future by value.
        release = std::promise<void>();
        auto gate = release.get_future().share();
        consumer.call([&, reader, gate] {
            consumer.set_input(reader, infra::InputReads::Batched);
            consumer.set_handler([this, gate](StreamRead r) {
                if (r.status == StreamRead::finished) {
                    std::lock_guard lock(mutex);
                    finished = true;
                }
                if (r.status != StreamRead::record) return;
                {
                    // Released before the wait below; otherwise logged() would block the test
                    // thread for as long as the record is held.
                    std::lock_guard lock(mutex);
                    log.push_back(r.bytes);
                    carried.push_back(r.acknowledgement != nullptr);
                }
                if (r.bytes == hold_at) {
                    holding = true;
                    wait_for_release(gate);
                }
                // Throws after logging but before confirming, so the record shows in the log while
                // its batch stays unconfirmed.
                if (r.bytes == throw_at) throw std::runtime_error("handler broke");
                // In batched reading an acknowledgement comes with the last record of a batch and
                // is null on the others.
                if (r.acknowledgement && !r.acknowledgement->accept()) ADD_FAILURE() << "confirmation refused";
            });
        });
        return stream;
    }
    // Controls write to the same log as the records, so their order relative to each other can be
    // compared directly.
    void post_logged(StreamConsumer& consumer, std::string text) {
        consumer.post([this, text] {
            std::lock_guard lock(mutex);
            log.push_back(text);
        });
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return log;
    }
};

TEST_F(WithBatchedInput, EveryRecordIsHandledOnceInOrderAndTheLastOfEachBatchCarriesItsConfirmation) {
    for (const std::uint64_t slots : {1, 2, 16}) {
        SCOPED_TRACE(slots);
        {
            std::lock_guard lock(mutex);
            log.clear();
            carried.clear();
            finished = false;
        }
        StreamConsumer consumer(8);
        auto stream = make(slots, consumer);
        constexpr int records = 20000;
        for (int i = 0; i < records; ++i)
            ASSERT_EQ(stream->write_wait(std::to_string(i), {}, std::chrono::steady_clock::now() + 10s),
                      infra::WriteResult::Written);
        ASSERT_TRUE(stream->finish_stream());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return finished;
        })) << "the end never reached the handler";
        std::lock_guard lock(mutex);
        ASSERT_EQ(log.size(), std::size_t{records});
        for (int i = 0; i < records; ++i) ASSERT_EQ(log[i], std::to_string(i));
        EXPECT_TRUE(carried.back());
        // A batch holds at most half the slots (one at least), so at most that many go unconfirmed in a row.
        const std::size_t most = std::max<std::uint64_t>(1, slots / 2);
        // Counts the records since the last confirmation. With 16 slots the bound is 8: seven
        // records without one and then an eighth with it pass, but an eighth without it fails.
        // With 1 or 2 slots the bound is 1, so each record has to carry its own.
        std::size_t run = 0;
        for (const bool c : carried) {
            run = c ? 0 : run + 1;
            ASSERT_LT(run, most);
        }
        EXPECT_TRUE(stream->flow_state()->drained);
        EXPECT_EQ(stream->flow_state()->error, "");
    }
}

TEST_F(WithBatchedInput, AControlPostedMidBatchRunsBeforeTheNextRecordAndTheRestIsReadAgain) {
    StreamConsumer consumer(8);
    hold_at = "a";
    auto stream = make(8, consumer, {"a", "b", "c", "d"});
    ASSERT_TRUE(eventually([&] { return holding.load(); })) << "the first record never reached the handler";
    // The handler is still inside "a", and b, c and d are waiting behind it. The control has to
    // get in before them.
    post_logged(consumer, "control");
    release.set_value();
    ASSERT_TRUE(eventually([&] { return logged().size() == 5; }));
    EXPECT_EQ(logged(), (std::vector<std::string>{"a", "control", "b", "c", "d"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(carried, (std::vector<bool>{false, false, false, true}));  // a, then b..d read again
    // Nothing is left pending, so "a" counts as confirmed as well, although the handler received
    // no acknowledgement with it.
    EXPECT_EQ(stream->flow_state()->pending, 0u);
    EXPECT_EQ(stream->flow_state()->error, "");
}

TEST_F(WithBatchedInput, StopMidBatchConfirmsWhatWasHandledAndTheRunFailsAsWhenItsReaderLeaves) {
    auto consumer = std::make_unique<StreamConsumer>(8);
    hold_at = "b";
    auto stream = make(8, *consumer, {"a", "b", "c", "d"});
    ASSERT_TRUE(eventually([&] { return holding.load(); })) << "the second record never reached the handler";
    // Requested while "b" is being handled, and the gate opens only afterwards, so the consumer
    // finds the stop before it can go on to "c".
    consumer->request_stop();
    release.set_value();
    // Once the thread is joined, the log and the flow state no longer change.
    consumer->stop_and_join();
    EXPECT_EQ(logged(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stream->flow_state()->pending, 2u);  // a and b confirmed, c and d never handled
    EXPECT_EQ(stream->flow_state()->error, "required reader disconnected before EOF");
    EXPECT_EQ(stream->reader_count(), 0u);
}

TEST_F(WithBatchedInput, HandlerThatThrowsMidBatchAbandonsTheBatchAndStopsTheConsumer) {
    StreamConsumer consumer(8);
    throw_at = "b";
    auto stream = make(8, consumer, {"a", "b", "c", "d"});
    // Watched without posting controls, which would cut the batch short.
    ASSERT_TRUE(eventually([&] { return stream->reader_count() == 0; })) << "the consumer kept its input";
    EXPECT_EQ(what_of([&] { consumer.post([] {}); }), "handler broke");
    EXPECT_EQ(logged(), (std::vector<std::string>{"a", "b"}));
    // All four stay pending, even "a", which was handled without trouble. A stop at the same
    // record leaves only two, because it confirms the handled part of the batch.
    EXPECT_EQ(stream->flow_state()->pending, 4u);
    EXPECT_EQ(stream->flow_state()->error, "required record abandoned");
    EXPECT_EQ(stream->reader_count(), 0u);
}

}  // namespace
