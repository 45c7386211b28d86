// Idle connections and listeners sleep in one poll() until their socket, their abort signal or
// their wait ends: their workers do not wake between, and a close still ends them at once.
#include "loopback.hpp"
#include "recorder.hpp"

#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

class Idle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libcomm_init(), 0); }
    void TearDown() override { libcomm_close_owned(&recorder_); }
    Recorder recorder_;
};

// How often a thread of this process gave up the processor of its own accord: each sleep
// that ended (a poll slice, a timed wait) counts one.
long voluntary_switches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Closes on another thread and waits a bounded time, so a close that missed its abort fails
// with a message instead of hanging the test for the connection's whole wait.
void close_within(int handle, std::chrono::seconds limit) {
    auto closing = std::async(std::launch::async, [handle] { return libcomm_close(handle); });
    ASSERT_EQ(closing.wait_for(limit), std::future_status::ready)
        << "closing an idle connection waited out its wait instead of seeing the abort";
    EXPECT_EQ(closing.get(), 0);
}

TEST_F(Idle, ConnectionsAndListenersSleepUntilSomethingHappensAndStillCloseAtOnce) {
    std::mutex mutex;
    std::map<int, long> worker_of;  // handle -> the worker thread that delivers its events
    recorder_.on_event = [&](const Recorded& e) {
        if (e.kind == LIBCOMM_EVENT_OPEN) {
            std::lock_guard lock(mutex);
            worker_of[e.handle] = static_cast<long>(syscall(SYS_gettid));
        }
        return 0;
    };
    // A minute's wait: nothing but the socket or a close may wake these workers.
    constexpr int wait_ms = 60000;
    int port = 0;
    int server = tavrin_test::listen_loopback(port);
    int tcp = 0;
    ASSERT_EQ(libcomm_open_tcp(&tcp, "127.0.0.1", port, 2000, Recorder::callback, 1024, wait_ms, &recorder_), 0);
    int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    close(server);

    int listen_port = 0;
    close(tavrin_test::listen_loopback(listen_port));  // a port free a moment ago
    int listener = 0;
    std::string conn = "LSTN/127.0.0.1/" + std::to_string(listen_port);
    ASSERT_EQ(libcomm_open(&listener, conn.c_str(), Recorder::callback, 1024, wait_ms, &recorder_), 0);
    ASSERT_TRUE(recorder_.wait_for(LIBCOMM_EVENT_OPEN, 2)) << "the connection and the listener did not open";

    long tcp_worker = 0;
    long listen_worker = 0;
    {
        std::lock_guard lock(mutex);
        tcp_worker = worker_of[tcp];
        listen_worker = worker_of[listener];
    }
    ASSERT_GT(tcp_worker, 0);
    ASSERT_GT(listen_worker, 0);
    // Let each reach its wait, then watch them for half a second: 20 ms slices would wake
    // them about 25 times each.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long tcp_before = voluntary_switches(tcp_worker);
    long listen_before = voluntary_switches(listen_worker);
    ASSERT_GE(tcp_before, 0);
    ASSERT_GE(listen_before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(voluntary_switches(tcp_worker) - tcp_before, 2) << "an idle TCP connection's worker kept waking";
    EXPECT_LE(voluntary_switches(listen_worker) - listen_before, 2) << "an idle listener's worker kept waking";

    // Asleep, they still see data at once and a close at once.
    ASSERT_EQ(send(peer, "ping", 4, 0), 4);
    ASSERT_TRUE(recorder_.wait_for(LIBCOMM_EVENT_DATA)) << "data did not wake the sleeping connection";
    close_within(tcp, std::chrono::seconds(5));
    close_within(listener, std::chrono::seconds(5));
    close(peer);
}

}  // namespace
