// TCP loopback throughput: writes through a library connection against plain
// send() on a loopback TCP socket pair, with the same drain on the far side.
#include "libcomm/libcomm.h"
#include "tests/libcomm/loopback.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Reads and discards everything until the socket closes.
class Drain {
public:
    // Takes ownership of fd. The thread starts in the initialiser list and reads fd_ at once, so
    // fd_ must stay declared before thread_.
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() {
        // Shutting the socket down wakes a recv() that is blocked, which then returns 0 and ends
        // run(). The close comes after the join, so the descriptor number cannot be reused while
        // the thread still reads from it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

private:
    void run() {
        std::vector<char> buf(1 << 20);
        while (recv(fd_, buf.data(), buf.size(), 0) > 0) {}
    }
    int fd_;
    std::thread thread_;
};

// A plain loopback connection: the client's socket and the end the listener accepted.
struct PlainPair {
    // Plain numbers without ownership: whoever receives the pair closes both ends.
    int client = -1;
    int peer = -1;
};

PlainPair plain_pair() {
    int port = 0;
    int listener = tavrin_test::listen_loopback(port);
    PlainPair pair;
    pair.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // into the listener's backlog; accept4 then picks the connection up.
    connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pair.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Closing the listener leaves the accepted connection untouched.
    close(listener);
    return pair;
}

// A library connection to a loopback listener, connected: its handle, and in `peer` the
// end the listener accepted.
int library_connection(int& peer, libcomm_callback on_event, void* user) {
    int port = 0;
    int listener = tavrin_test::listen_loopback(port);
    int handle = 0;
    // The user pointer goes to the callback with each event, so it must stay valid until the
    // handle is closed.
    libcomm_open_tcp(&handle, "127.0.0.1", port, 2000, on_event, 65536, 1000, user);
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    while (libcomm_state(handle) == LIBCOMM_STATE_CONNECTING) std::this_thread::yield();
    // The wait above ends on any state other than connecting, so a returned handle is not proof of
    // an open connection.
    return handle;
}

// Sends all of the bytes on the plain socket, or as many as it takes before it fails.
void send_all(int fd, const std::vector<char>& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error return here instead of a SIGPIPE, which
        // would by default end the process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

int ignore_events(int, int, const void*, int, void*) { return 0; }

void LibcommWrite(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    if (libcomm_init() != 0) {
        state.SkipWithError("runtime did not start");
        return;
    }
    int peer = -1;
    const int handle = library_connection(peer, ignore_events, nullptr);
    {
        Drain drain(peer);
        std::vector<char> data(static_cast<std::size_t>(size), 'x');
        for (auto _ : state) {
            int written = 0;
            // A short write counts as a failure too, since the throughput below assumes size bytes
            // for each iteration.
            if (libcomm_write_default(handle, data.data(), size, &written, 5000) != 0 || written != size) {
                state.SkipWithError("write failed");
                // SkipWithError does not leave the loop by itself.
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
        // The connection closes while the drain is still reading; the drain's destructor then
        // closes peer.
        libcomm_close(handle);
    }
    libcomm_shutdown();
}

// The drain owns peer, so only client is closed here. An iteration ends once the kernel has
// accepted the bytes, which may be before the drain has read them.
void PlainSocketWrite(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const PlainPair pair = plain_pair();
    const int client = pair.client;
    const int peer = pair.peer;
    {
        Drain drain(peer);
        std::vector<char> data(static_cast<std::size_t>(size), 'x');
        for (auto _ : state) send_all(client, data);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
        close(client);
    }
}

// Receiving: the worker delivers what a plain sender pushes, against plain recv().
struct Counter {
    std::atomic<int64_t> bytes{0};
};

// Relaxed order is enough because the total is only a number: no other data is published through
// it.
int count_bytes(int, int kind, const void*, int length, void* user) {
    if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_DATA)
        static_cast<Counter*>(user)->bytes.fetch_add(length, std::memory_order_relaxed);
    return 0;
}

void LibcommReceive(benchmark::State& state) {
    const std::size_t chunk = 65536;
    if (libcomm_init() != 0) {
        state.SkipWithError("runtime did not start");
        return;
    }
    Counter counter;
    int peer = -1;
    const int handle = library_connection(peer, count_bytes, &counter);
    std::vector<char> data(chunk, 'y');
    int64_t pushed = 0;
    for (auto _ : state) {
        // Once the socket buffers are full this send blocks until the receiver catches up, so over
        // many iterations the loop runs at the receiving side's pace.
        send_all(peer, data);
        pushed += static_cast<int64_t>(chunk);
    }
    while (counter.bytes.load() < pushed) std::this_thread::yield();
    // The wait above lets chunks still in flight when the timed loop ended arrive before the
    // connection is closed.
    state.SetBytesProcessed(pushed);
    libcomm_close(handle);
    close(peer);
    libcomm_shutdown();
}

void PlainSocketReceive(benchmark::State& state) {
    const std::size_t chunk = 65536;
    const PlainPair pair = plain_pair();
    const int client = pair.client;
    const int peer = pair.peer;
    std::atomic<int64_t> received{0};
    // The thread captures client and received by reference, so it must be joined before this
    // function returns.
    std::thread reader([&] {
        std::vector<char> buf(65536);
        ssize_t n;
        while ((n = recv(client, buf.data(), buf.size(), 0)) > 0) received.fetch_add(n, std::memory_order_relaxed);
    });
    std::vector<char> data(chunk, 'y');
    int64_t pushed = 0;
    for (auto _ : state) {
        send_all(peer, data);
        pushed += static_cast<int64_t>(chunk);
    }
    while (received.load() < pushed) std::this_thread::yield();
    state.SetBytesProcessed(pushed);
    // Ends the stream, so the reader's recv() returns 0 and the join can finish; client is closed
    // only after that.
    shutdown(peer, SHUT_RDWR);
    reader.join();
    close(peer);
    close(client);
}

// With 64 bytes the cost of each call dominates, with 65536 the copying of the data.
BENCHMARK(PlainSocketWrite)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(LibcommWrite)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(PlainSocketReceive)->UseRealTime();
BENCHMARK(LibcommReceive)->UseRealTime();

}  // namespace
