/*
 * Drives the libcomm runtime through its C interface, with scripted fake backends in place of real
 * transports, and checks event order, return codes, handle reuse, writing, requests and shutdown.
 * A test sets up a fake::Script, opens a connection with it and a Recorder, and then waits on the
 * recorder's counts, because the events arrive on the connection's worker thread. Script and
 * recorder are handed over by address and must outlive the connection. An on_event hook has to be
 * set before the open, since the worker calls it without a lock. The fixture starts the runtime
 * before each test, and a test that shuts it down itself starts it again.
 */
#include "fake_backend.hpp"
#include "recorder.hpp"

#include "libcomm/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Polls the condition about once a millisecond and gives up after ten seconds. The condition is
// tested before the deadline, so one that already holds returns true without sleeping.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether the thread is asleep in a wait, read from its scheduler state.
bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // marks its end. In "812 (run) S 1" that is index 8, and the state letter is two further on,
    // at index 10.
    auto name_end = line.rfind(')');
    // If the thread is gone the file can't be read, the line stays empty and the answer is false.
    // 'S' is an interruptible sleep, so a running thread ('R') doesn't count.
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// A call that fills an array of records on a handle, asked for two of them.
template <typename Record>
std::function<int(int)> two_records(int (*query)(int, Record*, int, int*)) {
    // The records and the count are dropped when the call returns; the table of cases compares the
    // return code alone.
    return [query](int h) {
        Record records[2];
        int count = 0;
        return query(h, records, 2, &count);
    };
}

// Gives each test a freshly started runtime and a short way to open a scripted connection.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libcomm_init(), 0); }
    // Runs after the test body's locals are destroyed, so a test has to end its connections while
    // their scripts and recorders still exist. The result is ignored.
    void TearDown() override { libcomm_shutdown(); }

    // Opens a connection on the stream backend unless told otherwise and returns its handle. A
    // failed open is reported by EXPECT and doesn't end the test, so the caller then goes on with
    // whatever the handle holds. The recorder is passed as the user pointer, which also makes it
    // the connection's owner for libcomm_close_owned.
    int open(fake::Script& script, Recorder& recorder, int wait_ms = 1000,
             const libcomm_backend_ops* ops = fake::stream(), int buffer = 256) {
        int handle = 0;
        EXPECT_EQ(
            libcomm_open_backend(&handle, ops, fake::setup, &script, Recorder::callback, buffer, wait_ms, &recorder),
            0);
        return handle;
    }
};

// A handle maps to the slot handle % LIBCOMM_SLOTS, and the counter behind it goes on across
// shutdown and init. That is how an old handle can be told from a newer one in the same slot.
TEST_F(Runtime, HandlesGrowAcrossRestartsAndStaleHandlesDoNothing) {
    fake::Script script;
    Recorder first;
    int old = open(script, first);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(first.wait_for(LIBCOMM_EVENT_OPEN));
    ASSERT_EQ(libcomm_close(old), 0);
    EXPECT_EQ(libcomm_state(old), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_stop(old), 0);

    ASSERT_EQ(libcomm_shutdown(), 0);
    ASSERT_EQ(libcomm_init(), 0);

    // Walk the counter round the table until a new connection sits in the old slot.
    fake::Script ending;
    // Lets each of these connections end by itself, so the walk doesn't depend on the close to
    // finish them.
    ending.end_after_incoming = true;
    int handle = 0;
    Recorder sink;
    // One turn of the table is enough to come back to the old slot, so LIBCOMM_SLOTS bounds the
    // loop if handles should stop advancing.
    for (int i = 0; i < LIBCOMM_SLOTS && handle % LIBCOMM_SLOTS != old % LIBCOMM_SLOTS; ++i) {
        handle = open(ending, sink);
        ASSERT_GT(handle, old);
        libcomm_close(handle);
    }
    ASSERT_EQ(handle % LIBCOMM_SLOTS, old % LIBCOMM_SLOTS);
    libcomm_close(handle);

    fake::Script live;
    Recorder recorder;
    int current = open(live, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    // Handles are given out one by one, so the next open gets the following number and the
    // following slot.
    ASSERT_EQ(current, handle + 1);
    // A handle of the same slot from an earlier turn names nothing.
    int same_slot_stale = current - LIBCOMM_SLOTS;
    // The stale handle is still positive: handle is at least old + LIBCOMM_SLOTS, so current -
    // LIBCOMM_SLOTS is at least old + 1. It therefore gets the answers for a stale handle, while 0
    // and -3 below get -1 even from state and stop.
    EXPECT_EQ(libcomm_state(same_slot_stale), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_stop(same_slot_stale), 0);
    EXPECT_EQ(libcomm_write_default(same_slot_stale, "x", 1, nullptr, 100), -1);
    EXPECT_EQ(libcomm_status(same_slot_stale), -1);
    EXPECT_EQ(libcomm_state(current), LIBCOMM_STATE_OPEN);
    EXPECT_EQ(libcomm_state(0), -1);
    EXPECT_EQ(libcomm_stop(-3), -1);
    libcomm_close(current);
}

TEST_F(Runtime, OpenDataAndCloseArriveInOrder) {
    fake::Script script;
    Recorder recorder;
    int handle = open(script, recorder, 20);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_OPEN);
    script.push("abc");
    script.push("de");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 2));
    // Idle events raise the recorder's count but aren't stored, because keep_idle is false. The
    // wait can see two of them while the list below still holds exactly four events: open, two
    // data, closed.
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_IDLE, 2));  // idle ticks at the wait time
    ASSERT_EQ(libcomm_close(handle), 0);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, LIBCOMM_EVENT_OPEN);
    EXPECT_EQ(events[1].data, "abc");
    EXPECT_EQ(events[2].data, "de");
    EXPECT_EQ(events[3].kind, LIBCOMM_EVENT_CLOSED);
    EXPECT_TRUE(events[3].null_data);  // a stopped connection has no close text
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_NONE);
    EXPECT_TRUE(script.destroyed);
}

TEST_F(Runtime, BackendEndingReportsItsCloseText) {
    fake::Script script;
    script.close_text = "peer went away";
    Recorder recorder;
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    {
        // The connection is already running, so the flag changes under the script's mutex, and the
        // notify wakes a thread that waits on the script's condition.
        std::lock_guard lock(script.mutex);
        script.end_after_incoming = true;
        script.changed.notify_all();
    }
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    libcomm_close(handle);
    EXPECT_EQ(recorder.events().back().data, "peer went away");
    // A connection that has opened ends with a closed event and never with open-failed as well.
    EXPECT_EQ(recorder.count(LIBCOMM_EVENT_OPEN_FAILED), 0);
}

TEST_F(Runtime, ConnectFailureTexts) {
    struct Case {
        int result;
        std::string backend_text;
        std::string expected;
    };
    // Without a text from the backend the library builds one that contains the numeric result, -1
    // or -2 here. A text from the backend replaces it whole.
    const Case cases[] = {
        {LIBCOMM_FAILED, "", "Transport connect failed (result -1); backend supplied no further detail"},
        {LIBCOMM_TIMEOUT, "", "Transport connect failed (result -2); backend supplied no further detail"},
        {LIBCOMM_FAILED, "cable unplugged", "cable unplugged"},
    };
    for (const auto& c : cases) {
        fake::Script script;
        script.connect_result = c.result;
        script.connect_text = c.backend_text;
        Recorder recorder;
        int handle = open(script, recorder);
        ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN_FAILED));
        libcomm_close(handle);
        // A failed connect reports this single event; no closed event follows it, not even after
        // the close.
        EXPECT_EQ(recorder.kinds(), std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
        EXPECT_EQ(recorder.events()[0].data, c.expected);
    }
}

TEST_F(Runtime, StopDuringConnectIsCancelled) {
    fake::Script script;
    // The fake's connect holds until it is aborted, so the connection is sure to be still
    // connecting when the state and the write are checked.
    script.connect_waits_for_abort = true;
    script.connect_result = LIBCOMM_CLOSED;
    Recorder recorder;
    int handle = open(script, recorder);
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_CONNECTING);
    EXPECT_EQ(libcomm_write_default(handle, "x", 1, nullptr, 10), -1);  // still connecting
    ASSERT_EQ(libcomm_close(handle), 0);
    // The kinds are read without a wait, so this also relies on close not returning before the
    // worker has delivered its last event.
    ASSERT_EQ(recorder.kinds(), std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
    // A stop takes precedence over the connect result: the text isn't the "Transport connect
    // failed" one, although the backend reports LIBCOMM_CLOSED.
    EXPECT_EQ(recorder.events()[0].data, "Connection attempt cancelled");
}

TEST_F(Runtime, NonZeroFromOpenEndsAtOnce) {
    fake::Script script;
    // Queued before the open, so data is ready from the start. The missing data event then shows
    // that the callback's result ended the connection before anything was delivered.
    script.push("never delivered");
    Recorder recorder;
    recorder.on_event = [](const Recorded& e) { return e.kind == LIBCOMM_EVENT_OPEN ? 1 : 0; };
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    libcomm_close(handle);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{LIBCOMM_EVENT_OPEN, LIBCOMM_EVENT_CLOSED}));
}

TEST_F(Runtime, EmptyReadsCountOnlyForDatagramBackends) {
    fake::Script stream_script, datagram_script;
    Recorder stream_events, datagram_events;
    int s = open(stream_script, stream_events, 1000, fake::stream());
    int d = open(datagram_script, datagram_events, 1000, fake::datagram());
    ASSERT_TRUE(stream_events.wait_for(LIBCOMM_EVENT_OPEN));
    ASSERT_TRUE(datagram_events.wait_for(LIBCOMM_EVENT_OPEN));
    stream_script.push("");
    // Serves as a marker behind the empty read: once "x" has arrived, the empty one has been
    // passed over, and the count of 1 proves that it made no event.
    stream_script.push("x");
    datagram_script.push("");
    ASSERT_TRUE(stream_events.wait_for(LIBCOMM_EVENT_DATA));
    ASSERT_TRUE(datagram_events.wait_for(LIBCOMM_EVENT_DATA));
    libcomm_close(s);
    libcomm_close(d);
    EXPECT_EQ(stream_events.count(LIBCOMM_EVENT_DATA), 1);
    EXPECT_EQ(stream_events.events()[1].data, "x");
    EXPECT_EQ(datagram_events.events()[1].data, "");
    // An empty datagram comes with a non-null pointer and length 0, which keeps it apart from
    // events that carry no bytes at all.
    EXPECT_FALSE(datagram_events.events()[1].null_data);
}

TEST_F(Runtime, OversizedDatagramIsEventSeven) {
    fake::Script script;
    script.read_result = LIBCOMM_READ_TOO_LARGE;
    Recorder recorder;
    int handle = open(script, recorder, 1000, fake::datagram());
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    script.push("too big");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATAGRAM_TOO_LARGE));
    libcomm_close(handle);
    EXPECT_EQ(recorder.count(LIBCOMM_EVENT_DATA), 0);
    // The event tells only that a datagram was too large; none of its bytes reach the callback.
    EXPECT_TRUE(recorder.events()[1].null_data);
}

// A worker can't wait for its own end, so join and close return -1 when called from its callback.
// The close still asks the connection to stop, which is why the closed event arrives without any
// call from the test thread.
TEST_F(Runtime, CloseAndJoinFromOwnCallbackAreRefusedButStop) {
    fake::Script script;
    Recorder recorder;
    std::atomic<int> close_result{0}, join_result{0}, in_callback{0};
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            in_callback = libcomm_in_callback();
            join_result = libcomm_join(e.handle);
            close_result = libcomm_close(e.handle);
        }
        return 0;
    };
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    // The answer depends on the calling thread: the test thread gets 0 even though a connection
    // with a callback is live.
    EXPECT_EQ(libcomm_in_callback(), 0);
    script.push("go");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    EXPECT_EQ(close_result, -1);
    EXPECT_EQ(join_result, -1);
    EXPECT_NE(in_callback, 0);
    // The refused close didn't release the connection for good; a close from outside the callback
    // finishes the job and returns 0.
    EXPECT_EQ(libcomm_close(handle), 0);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{LIBCOMM_EVENT_OPEN, LIBCOMM_EVENT_DATA, LIBCOMM_EVENT_CLOSED}));
}

TEST_F(Runtime, OpenFromCallbackOfStoppingConnectionFails) {
    fake::Script script, child;
    Recorder recorder, child_events;
    std::atomic<int> live_open{-9}, stopping_open{-9}, child_handle{0};
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            int h = 0;
            live_open = libcomm_open_backend(&h, fake::stream(), fake::setup, &child, Recorder::callback, 64, 1000,
                                             &child_events);
            // Saved before the second open, which is given the same variable for its handle.
            child_handle = h;
            libcomm_stop(e.handle);
            // The same call worked a moment ago. The difference is that this worker's own
            // connection has been stopped in between.
            stopping_open = libcomm_open_backend(&h, fake::stream(), fake::setup, &child, Recorder::callback, 64, 1000,
                                                 &child_events);
        }
        return 0;
    };
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    script.push("go");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    libcomm_close(handle);
    EXPECT_EQ(live_open, 0);
    EXPECT_EQ(stopping_open, -1);
    // The child opened from the callback doesn't depend on its parent: it comes up although the
    // parent has been closed.
    ASSERT_TRUE(child_events.wait_for(LIBCOMM_EVENT_OPEN));
    libcomm_close(child_handle);
}

TEST_F(Runtime, SecondInitIsRefusedAndLeavesTheRuntimeRunning) {
    fake::Script script;
    Recorder recorder;
    int handle = open(script, recorder);
    // The refusal mustn't disturb the running connection, which the checks below still find open
    // under its old handle.
    EXPECT_EQ(libcomm_init(), -1);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_OPEN);
    libcomm_close(handle);
}

// A worker can't wait for itself to end, so shutdown returns -1 from a callback but still stops
// the connections. The next init completes what is left and then starts anew, where an init on a
// running runtime would be refused.
TEST_F(Runtime, ShutdownFromCallbackIsFinishedByTheNextInit) {
    fake::Script script;
    Recorder recorder;
    std::atomic<int> result{0};
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_OPEN) result = libcomm_shutdown();
        return 0;
    };
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_CLOSED));
    EXPECT_EQ(result, -1);
    ASSERT_EQ(libcomm_init(), 0);
    // LIBCOMM_STATE_NONE rather than -1 shows that the runtime is running again, since a stopped
    // one answers -1.
    EXPECT_EQ(libcomm_state(handle), LIBCOMM_STATE_NONE);
    EXPECT_TRUE(script.destroyed);
}

TEST_F(Runtime, WaitOpenOutcomes) {
    fake::Script pending;
    pending.connect_waits_for_abort = true;
    pending.connect_result = LIBCOMM_CLOSED;
    Recorder recorder;
    int handle = open(pending, recorder);
    // A wait of 0 asks once and returns; the wait of 30 below really blocks. Neither changes the
    // pending connection.
    EXPECT_EQ(libcomm_wait_open(handle, 0), LIBCOMM_TIMEOUT);
    EXPECT_EQ(libcomm_wait_open(handle, 30), LIBCOMM_TIMEOUT);
    std::atomic<int> ended{0};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        // Stored before the wait begins, because the test thread needs the kernel's thread id to
        // look up the scheduler state under /proc.
        waiter_tid = ::gettid();
        ended = libcomm_wait_open(handle, 10000);
    });
    // Stop only once the waiter blocks on the pending connection; stopped earlier it
    // would find the slot already released.
    EXPECT_TRUE(eventually([&] { return waiter_tid != 0 && thread_sleeps(waiter_tid); }));
    libcomm_stop(handle);
    waiter.join();
    // The stop wakes the waiter with LIBCOMM_CLOSED long before its ten seconds are over.
    EXPECT_EQ(ended, LIBCOMM_CLOSED);
    libcomm_close(handle);
    EXPECT_EQ(libcomm_wait_open(handle, 0), -1);  // stale

    fake::Script open_script;
    Recorder confirming;
    // Reaching the open state isn't enough for libcomm_wait_open: it returns 0 after
    // libcomm_confirm_open has been called. An open connection that nobody confirms gives
    // LIBCOMM_TIMEOUT, as the test of stale handles below checks.
    confirming.on_event = [](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_OPEN) libcomm_confirm_open(e.handle);
        return 0;
    };
    int confirmed = open(open_script, confirming);
    EXPECT_EQ(libcomm_wait_open(confirmed, 5000), 0);
    libcomm_close(confirmed);
}

// A stream write calls the backend again with the remainder until the whole buffer is taken, the
// time runs out or the backend reports an error.
TEST_F(Runtime, WritePasses) {
    fake::Script script;
    Recorder recorder;
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    int written = -1;

    EXPECT_EQ(libcomm_write_default(handle, "", 0, &written, 100), 0);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(script.write_budgets.empty());  // nothing called for an empty stream write

    EXPECT_EQ(libcomm_write(handle, "abc", 3, 1, &written, 100), -1);  // no write_pipe

    // The backend takes at most three bytes a call and each call is offered what is left: 10, then
    // 7, 4 and 1.
    script.write_max = 3;
    EXPECT_EQ(libcomm_write_default(handle, "0123456789", 10, &written, 1000), 0);
    EXPECT_EQ(written, 10);
    EXPECT_EQ(script.written, "0123456789");
    EXPECT_EQ(script.write_lengths, (std::vector<int>{10, 7, 4, 1}));

    script.write_budgets.clear();
    // The backend now takes nothing, so the write can end only by its time limit. With a limit of
    // 0 it still makes one attempt.
    script.write_max = 0;
    EXPECT_EQ(libcomm_write_default(handle, "abc", 3, &written, 0), LIBCOMM_TIMEOUT);
    EXPECT_EQ(script.write_budgets, std::vector<int>{0});  // one try with budget 0
    EXPECT_EQ(written, 0);

    script.write_max = 1;
    script.write_result = LIBCOMM_CLOSED;
    EXPECT_EQ(libcomm_write_default(handle, "abc", 3, &written, 100), LIBCOMM_CLOSED);
    // Bytes taken before the failure are still reported, so a caller can tell how far the write
    // got.
    EXPECT_EQ(written, 1);

    // A null buffer with a length, a negative length and a negative time limit are each refused
    // with -1.
    EXPECT_EQ(libcomm_write_default(handle, nullptr, 3, &written, 100), -1);
    EXPECT_EQ(libcomm_write_default(handle, "abc", -1, &written, 100), -1);
    EXPECT_EQ(libcomm_write_default(handle, "abc", 3, &written, -1), -1);

    libcomm_stop(handle);
    // Clears the scripted error, so the failure checked below comes from the library's own
    // handling of the stop.
    script.write_result = 0;
    // A stopped connection may still be in state 2 briefly; either way nothing is sent.
    int r = libcomm_write_default(handle, "abc", 3, &written, 100);
    EXPECT_TRUE(r == LIBCOMM_CLOSED || r == LIBCOMM_FAILED);
    libcomm_close(handle);
}

// A datagram write is never split or continued, because a second call would send a second
// datagram. Length 0 therefore reaches the backend too, and a short write of 2 out of 4 bytes
// returns 0 with written set to 2.
TEST_F(Runtime, DatagramWriteMakesOneCallAndSendsEmptyDatagrams) {
    fake::Script script;
    Recorder recorder;
    int handle = open(script, recorder, 1000, fake::datagram());
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    int written = -1;
    EXPECT_EQ(libcomm_write_default(handle, "", 0, &written, 100), 0);
    script.write_max = 2;
    EXPECT_EQ(libcomm_write_default(handle, "abcd", 4, &written, 100), 0);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(script.write_lengths, (std::vector<int>{0, 4}));
    libcomm_close(handle);
}

TEST_F(Runtime, DefaultPipesAndGate) {
    fake::Script script;
    Recorder recorder;
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    libcomm_pipe_record pipes[2];
    int count = 0;
    // With room for one record the count still gives the total of 2. libcomm_pipes returns 0 in
    // that case, while libcomm_pipe_info below reports the shortage with LIBCOMM_CUT.
    EXPECT_EQ(libcomm_pipes(handle, pipes, 1, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(pipes[0].direction, 0);
    libcomm_pipe_info_record info[2];
    EXPECT_EQ(libcomm_pipe_info(handle, info, 1, &count), LIBCOMM_CUT);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(info[0].interface_number, -1);
    EXPECT_EQ(libcomm_pipe_info(handle, info, 2, &count), 0);
    EXPECT_EQ(info[1].direction, 1);
    EXPECT_EQ(libcomm_status(handle), 0);
    // The gate treats its argument as on or off: after 5 the status is 1, not 5.
    EXPECT_EQ(libcomm_set_input_gate(handle, 5), 0);
    EXPECT_EQ(libcomm_status(handle), 1);
    EXPECT_EQ(libcomm_set_input_gate(handle, 0), 0);
    EXPECT_EQ(libcomm_status(handle), 0);
    libcomm_source source;
    EXPECT_EQ(libcomm_source_info(handle, &source), -1);  // a stream backend has no source
    EXPECT_EQ(libcomm_reports_sources(handle), 0);
    EXPECT_EQ(libcomm_tcp_receive_buffer(handle), -1);
    char image[128];
    EXPECT_NE(libcomm_ftdi_eeprom_read(handle, image, sizeof image), 0);
    libcomm_close(handle);
}

// Every call on one handle, with what it answers for a handle that is not positive,
// for a stale handle whose slot a newer connection holds, and while the runtime is
// stopped.
TEST_F(Runtime, HandleCallsAnswerBadStaleAndRefusedHandles) {
    // The EEPROM call answers differently where the FTDI backend isn't available. That affects
    // stale handles and a stopped runtime; a handle that isn't positive gives -1 either way.
    int ftdi_refusal = libcomm_ftdi_backend_get() ? -1 : LIBCOMM_UNAVAILABLE;
    struct Case {
        const char* call;
        std::function<int(int)> run;
        int bad, stale, stopped;
    };
    // Calls that end something (stop, join, close, request_cancel) answer 0 for a stale handle, as
    // there is nothing left to end. With the runtime stopped they return -1.
    const Case cases[] = {
        {"state", [](int h) { return libcomm_state(h); }, -1, LIBCOMM_STATE_NONE, -1},
        {"stop", [](int h) { return libcomm_stop(h); }, -1, 0, -1},
        {"join", [](int h) { return libcomm_join(h); }, -1, 0, -1},
        {"close", [](int h) { return libcomm_close(h); }, -1, 0, -1},
        {"wait_open", [](int h) { return libcomm_wait_open(h, 0); }, -1, -1, -1},
        {"write",
         [](int h) {
             int n = 0;
             return libcomm_write(h, "x", 1, 0, &n, 10);
         },
         -1, -1, -1},
        {"send_to",
         [](int h) {
             libcomm_source to{};
             std::strcpy(to.address, "127.0.0.1");
             to.port = 9;
             int n = 0;
             return libcomm_send_to(h, &to, "x", 1, &n, 10);
         },
         -1, -1, -1},
        {"pipes", two_records<libcomm_pipe_record>(libcomm_pipes), -1, -1, -1},
        {"pipe_info", two_records<libcomm_pipe_info_record>(libcomm_pipe_info), -1, -1, -1},
        {"source_info",
         [](int h) {
             libcomm_source source;
             return libcomm_source_info(h, &source);
         },
         -1, -1, -1},
        {"reports_sources", [](int h) { return libcomm_reports_sources(h); }, -1, -1, -1},
        {"tcp_receive_buffer", [](int h) { return libcomm_tcp_receive_buffer(h); }, -1, -1, -1},
        {"set_input_gate", [](int h) { return libcomm_set_input_gate(h, 1); }, -1, -1, -1},
        {"status", [](int h) { return libcomm_status(h); }, -1, -1, -1},
        {"eeprom_read",
         [](int h) {
             char image[128];
             return libcomm_ftdi_eeprom_read(h, image, sizeof image);
         },
         -1, ftdi_refusal, ftdi_refusal},
        {"request_begin",
         [](int h) {
             // Static because a registered request keeps the buffer's address after the call and
             // is filled by a later delivery, when a local array would be gone.
             static char reply[8];
             return libcomm_request_begin(h, 7, reply, sizeof reply, 0, nullptr, 0, 0, nullptr, 0);
         },
         -1, -1, -1},
        {"deliver", [](int h) { return libcomm_deliver(h, 7, "x", 1); }, -1, -1, -1},
        {"request_wait",
         [](int h) {
             int length = 0;
             return libcomm_request_wait(h, &length, nullptr, nullptr, 0);
         },
         -1, -1, -1},
        {"request_cancel", [](int h) { return libcomm_request_cancel(h); }, -1, 0, -1},
    };

    fake::Script first_script;
    Recorder first;
    int stale = open(first_script, first);
    ASSERT_TRUE(first.wait_for(LIBCOMM_EVENT_OPEN));
    ASSERT_EQ(libcomm_close(stale), 0);
    // Walk the counter round the table so a live connection holds the stale handle's slot.
    std::deque<fake::Script> walk;
    Recorder walker;
    // Stops one short of the stale slot, so that the next open lands on it. With 16 slots and
    // stale = 5, the loop ends at last = 20, and live becomes 21, where 21 % 16 = 5.
    for (int last = stale; (last + 1) % LIBCOMM_SLOTS != stale % LIBCOMM_SLOTS;) {
        // Each connection gets its own script at a fixed address: a deque leaves its elements in
        // place when it grows.
        last = open(walk.emplace_back(), walker);
        ASSERT_GT(last, 0);
        libcomm_close(last);
    }
    fake::Script live_script;
    Recorder recorder;
    int live = open(live_script, recorder);
    ASSERT_EQ(live % LIBCOMM_SLOTS, stale % LIBCOMM_SLOTS);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));

    for (const auto& c : cases) {
        EXPECT_EQ(c.run(0), c.bad) << c.call << " on handle 0";
        EXPECT_EQ(c.run(-3), c.bad) << c.call << " on a negative handle";
        EXPECT_EQ(c.run(stale), c.stale) << c.call << " on a stale handle";
    }
    libcomm_confirm_open(stale);
    // Nothing done through the stale handle reached the connection in its slot.
    EXPECT_EQ(libcomm_wait_open(live, 0), LIBCOMM_TIMEOUT);
    EXPECT_EQ(libcomm_state(live), LIBCOMM_STATE_OPEN);
    EXPECT_EQ(libcomm_status(live), 0);
    EXPECT_TRUE(live_script.written.empty());
    EXPECT_FALSE(live_script.aborted);

    // Makes live a positive handle used on a stopped runtime, which is the third column of the
    // table.
    ASSERT_EQ(libcomm_shutdown(), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(live), c.stopped) << c.call << " while the runtime is stopped";
        EXPECT_EQ(c.run(0), c.bad) << c.call << " on handle 0 while the runtime is stopped";
    }
    libcomm_confirm_open(live);
    // Odd starting values, so that any change to them would show: on a stopped runtime the
    // enumeration returns 0 and leaves both as they were.
    int cursor = 3, handle = -9;
    EXPECT_EQ(libcomm_enumerate(&cursor, &handle, nullptr), 0);
    EXPECT_EQ(cursor, 3);
    EXPECT_EQ(handle, -9);
    ASSERT_EQ(libcomm_init(), 0);
}

// The worker's own queries from its callback skip the I/O lock, which a writer on
// another thread may hold for as long as its write takes.
TEST_F(Runtime, CallbackQueriesItsSlotWhileAWriterHoldsIt) {
    fake::Script script;
    Recorder recorder;
    // Start at -9, which none of the checks expects, so a callback that never ran can't pass for
    // one that got its answers.
    std::atomic<int> source{-9}, receive_buffer{-9};
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            libcomm_source s;
            source = libcomm_source_info(e.handle, &s);
            receive_buffer = libcomm_tcp_receive_buffer(e.handle);
        }
        return 0;
    };
    int handle = open(script, recorder, 1000, fake::datagram());
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    {
        std::lock_guard lock(script.mutex);
        // Makes the next backend write block until the flag is cleared, which keeps the library's
        // I/O lock taken for that long.
        script.write_holds = true;
    }
    std::atomic<int> write_result{-9};
    std::thread writer([&] {
        int n = 0;
        write_result = libcomm_write_default(handle, "x", 1, &n, 100);
    });
    bool held = false;
    {
        std::unique_lock lock(script.mutex);
        // Waits until the writer is inside the backend. Without this the data event could be
        // handled before the lock is taken, and the test would prove nothing.
        held = script.changed.wait_for(lock, 10s, [&] { return script.write_held; });
    }
    script.push("ping");
    // The result is kept for later. An ASSERT here would leave the test with the writer still
    // blocked, and destroying a joinable std::thread terminates the program. The writer is
    // released and joined first.
    bool answered = recorder.wait_for(LIBCOMM_EVENT_DATA, 1, 2000);
    {
        std::lock_guard lock(script.mutex);
        script.write_holds = false;
        script.changed.notify_all();
    }
    writer.join();
    ASSERT_TRUE(held) << "the write never reached the backend";
    ASSERT_TRUE(answered) << "the callback's queries waited for the writer's I/O lock";
    EXPECT_EQ(source, 0);
    EXPECT_EQ(receive_buffer, -1);
    EXPECT_EQ(write_result, 0);
    libcomm_close(handle);
}

TEST_F(Runtime, CloseOwnedStopsOnlyThatOwnersConnections) {
    fake::Script sa, sb, sc;
    Recorder mine, theirs;
    int a = open(sa, mine);
    int b = open(sb, mine);
    int c = open(sc, theirs);
    ASSERT_TRUE(mine.wait_for(LIBCOMM_EVENT_OPEN, 2));
    ASSERT_TRUE(theirs.wait_for(LIBCOMM_EVENT_OPEN));
    // The owner is the user pointer given at open, so this closes a and b, which share one
    // recorder, and returns how many it closed.
    EXPECT_EQ(libcomm_close_owned(&mine), 2);
    EXPECT_EQ(libcomm_state(a), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_state(b), LIBCOMM_STATE_NONE);
    EXPECT_EQ(libcomm_state(c), LIBCOMM_STATE_OPEN);
    EXPECT_EQ(libcomm_close_owned(nullptr), 0);

    int cursor = 0, handle = 0, found = 0;
    void* user = nullptr;
    // The last slot is reported by the call that returns 0.
    for (int more = 1; more;) {
        more = libcomm_enumerate(&cursor, &handle, &user);
        if (handle == c && user == &theirs) ++found;
    }
    EXPECT_EQ(found, 1);
    // The one connection left is c, since a and b went with their owner.
    EXPECT_EQ(libcomm_close_all(), 1);
    EXPECT_EQ(libcomm_state(c), LIBCOMM_STATE_NONE);
}

TEST_F(Runtime, ReceiveRequestRendezvous) {
    fake::Script script;
    Recorder recorder;
    std::atomic<int> begin_on_worker{0};
    // The worker hands every data event to the waiting thread as identifier 7.
    recorder.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_DATA) {
            char buf[4];
            // Refused with -1 while the test thread's own request is pending, which the refusal
            // leaves intact: the delivery on the next line still reaches it.
            begin_on_worker = libcomm_request_begin(e.handle, 1, buf, 4, 0, nullptr, 0, 0, nullptr, 0);
            libcomm_deliver(e.handle, 7, e.data.data(), static_cast<int>(e.data.size()));
        }
        return 0;
    };
    int handle = open(script, recorder);
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));

    char reply[8] = {};
    // Registered before the data is pushed, so the delivery for identifier 7 finds a buffer
    // waiting.
    ASSERT_EQ(libcomm_request_begin(handle, 7, reply, sizeof reply, 0, nullptr, 0, 0, nullptr, 0), 0);
    int l0 = -1, l1 = -1, l2 = -1;
    // A timeout doesn't end the request; the second wait below picks up the same one and gets the
    // reply.
    EXPECT_EQ(libcomm_request_wait(handle, &l0, &l1, &l2, 20), LIBCOMM_TIMEOUT);
    script.push("pong");
    EXPECT_EQ(libcomm_request_wait(handle, &l0, &l1, &l2, 5000), 0);
    EXPECT_EQ(l0, 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    EXPECT_EQ(begin_on_worker, -1);  // a worker registers nothing
    libcomm_request_cancel(handle);

    char small[2];
    ASSERT_EQ(libcomm_request_begin(handle, 7, small, sizeof small, 0, nullptr, 0, 0, nullptr, 0), 0);
    script.push("toolong");
    // Counts are cumulative, so 2 means "pong" and "toolong". An event is counted after its hook
    // has returned, so the delivery is over by now.
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_DATA, 2));
    // The seven bytes of "toolong" don't fit the buffer of two, and the wait reports that as -1
    // instead of handing over a cut reply.
    EXPECT_EQ(libcomm_request_wait(handle, &l0, nullptr, nullptr, 5000), -1);  // overflow
    libcomm_request_cancel(handle);

    ASSERT_EQ(libcomm_request_begin(handle, 7, reply, sizeof reply, 0, nullptr, 0, 0, nullptr, 0), 0);
    libcomm_stop(handle);
    // A stop ends a pending request, so the waiting thread gets LIBCOMM_CLOSED without using up
    // its five seconds.
    EXPECT_EQ(libcomm_request_wait(handle, &l0, nullptr, nullptr, 5000), LIBCOMM_CLOSED);
    libcomm_close(handle);
    EXPECT_EQ(libcomm_request_begin(handle, 7, reply, 8, 0, nullptr, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(libcomm_request_begin(handle, 7, nullptr, 8, 0, nullptr, 0, 0, nullptr, 0), -1);
}

TEST_F(Runtime, CallsRefusedWhileStopped) {
    ASSERT_EQ(libcomm_shutdown(), 0);
    fake::Script script;
    Recorder recorder;
    int handle = 0;
    EXPECT_EQ(
        libcomm_open_backend(&handle, fake::stream(), fake::setup, &script, Recorder::callback, 64, 100, &recorder),
        -1);
    EXPECT_EQ(libcomm_state(1), -1);
    // A second shutdown is refused as well, just as a second init is while the runtime runs.
    EXPECT_EQ(libcomm_shutdown(), -1);
    // Options and formatters work without a runtime.
    EXPECT_EQ(libcomm_get_option("never-set", 42), 42);
    char version[8];
    libcomm_version(version, sizeof version);
    EXPECT_STREQ(version, "3.3.0");
    ASSERT_EQ(libcomm_init(), 0);
}

}  // namespace

namespace {

// Several threads open, feed and close connections at once while another
// closes whole owners: every connection reports exactly one open and one end.
TEST_F(Runtime, ConcurrentOpensAndClosesKeepExactCounts) {
    constexpr int threads = 4, per_thread = 40;
    // Created at full size and never resized, because the open connections hold the addresses of
    // their scripts.
    std::vector<fake::Script> scripts(threads * per_thread);
    std::vector<Recorder> recorders(threads);
    std::atomic<int> opened{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Gives each connection a script of its own: thread 2 with i = 5 uses number 2 *
                // 40 + 5 = 85.
                fake::Script& script = scripts[static_cast<std::size_t>(t * per_thread + i)];
                int handle = 0;
                if (libcomm_open_backend(&handle, fake::stream(), fake::setup, &script, Recorder::callback, 64, 5,
                                         &recorders[t]) != 0)
                    continue;
                ++opened;
                script.push("x");
                // Half of the connections are closed outright and the others merely stopped, which
                // leaves their release to the closing by owner below.
                if (i % 2 == 0)
                    libcomm_close(handle);
                else
                    libcomm_stop(handle);
            }
        });
    }
    // The threads are joined first, so no connection can be opened after its owner's connections
    // have been closed.
    for (auto& w : workers) w.join();
    for (auto& r : recorders) libcomm_close_owned(&r);
    EXPECT_EQ(opened, threads * per_thread);
    int ends = 0;
    // A connection may be stopped before it has opened, so its one end is either closed or
    // open-failed. The two together must come to 4 * 40 = 160.
    for (auto& r : recorders) ends += r.count(LIBCOMM_EVENT_CLOSED) + r.count(LIBCOMM_EVENT_OPEN_FAILED);
    EXPECT_EQ(ends, threads * per_thread);
    // An upper bound, because a connection can end before its worker has read the "x".
    for (auto& r : recorders) EXPECT_LE(r.count(LIBCOMM_EVENT_DATA), per_thread);
    for (auto& s : scripts) EXPECT_TRUE(s.destroyed);
}

}  // namespace
