// Serial throughput over a pseudo terminal: bytes through a library connection against
// the same pty pair read and written directly, in the same run.
#include "libcomm/libcomm.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// One iteration moves this many bytes, 65536. A pseudo terminal buffers far less than that, so a
// write of a whole block finishes only while another thread is reading the other end.
constexpr std::size_t block = 64 * 1024;

// Owns the master descriptor but only the path of the slave, which each user opens and closes for
// itself. It is passed by reference, since a copy would close the same master twice.
struct Pty {
    int master = -1;
    std::string slave;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Both calls must come before the slave is opened: Linux refuses to open a slave that is
        // still locked.
        grantpt(master);
        unlockpt(master);
        char name[128]{};
        ptsname_r(master, name, sizeof name);
        slave = name;
    }
    ~Pty() { close(master); }
};

// Carries on after short writes and returns without a report on an error, so a caller learns of
// lost bytes only when reach() times out.
void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Counts what arrives on fd on a thread of its own until stopped.
struct Drain {
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    // The descriptor is borrowed and must stay open until the destructor has joined the thread.
    // The thread starts in the body, when both atomics are already initialised.
    explicit Drain(int fd) {
        thread = std::thread([this, fd] {
            std::vector<char> buffer(block);
            while (!stop.load()) {
                pollfd p{fd, POLLIN, 0};
                // The 20 ms limit lets the loop look at stop even when nothing arrives, which
                // bounds how long the destructor waits in join().
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t r = read(fd, buffer.data(), buffer.size());
                if (r > 0) bytes.fetch_add(static_cast<std::size_t>(r));
            }
        });
    }
    ~Drain() {
        stop.store(true);
        thread.join();
    }
};

// Waits until counter has reached expected; false after a second without it.
bool reach(const std::atomic<std::size_t>& counter, std::size_t expected) {
    // The deadline is set anew on each call, so every block gets its own second.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (counter.load() < expected)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// Raw mode matters because the blocks hold no newline: in the default line mode a reader of the
// slave would wait for one, and input would be echoed back to the master. The caller closes the
// descriptor.
int open_raw_slave(const Pty& pty) {
    int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    return slave;
}

// The user pointer given to libcomm_open leads back to this object, so it must outlive the
// connection. The count is atomic because the benchmark thread polls it while events add to it.
struct Counter {
    std::atomic<std::size_t> bytes{0};
    static int callback(int, int kind, const void*, int length, void* user) {
        if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_DATA)
            static_cast<Counter*>(user)->bytes.fetch_add(static_cast<std::size_t>(length));
        return 0;
    }
};

// Opens the slave through the library and waits until it is open.
bool open_connection(const char* conn, Counter& counter, int& handle) {
    if (libcomm_open(&handle, conn, Counter::callback, 65536, 100, &counter) != 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (libcomm_state(handle) == LIBCOMM_STATE_CONNECTING && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // The state is read again because the loop also ends on the deadline or on a failed open; only
    // an open connection counts as success.
    return libcomm_state(handle) == LIBCOMM_STATE_OPEN;
}

// Instrument to host, baseline: a thread reads the raw slave directly.
void BM_PtyReadDirect(benchmark::State& state) {
    Pty pty;
    int slave = open_raw_slave(pty);
    std::vector<char> data(block, 'x');
    {
        // The inner scope joins the drain thread before slave is closed below.
        Drain drain(slave);
        std::size_t expected = 0;
        for (auto _ : state) {
            // A running total, matching a counter that is never reset: the third iteration waits
            // for 3 * 65536 = 196608 bytes.
            expected += block;
            write_all(pty.master, data.data(), data.size());
            if (!reach(drain.bytes, expected)) state.SkipWithError("pty stalled");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    close(slave);
}

// Instrument to host: the same bytes as data events of a serial connection.
void BM_PtyReadThroughConnection(benchmark::State& state) {
    Pty pty;
    libcomm_init();
    // Declared before the connection opens and destroyed after libcomm_close, so the callback's
    // pointer stays valid throughout.
    Counter counter;
    char conn[LIBCOMM_TEXT_SIZE];
    libcomm_format_serial(conn, pty.slave.c_str(), 115200, 8, 1, 0, 0);
    int handle = 0;
    if (!open_connection(conn, counter, handle)) {
        state.SkipWithError("serial connection did not open");
        libcomm_shutdown();
        return;
    }
    std::vector<char> data(block, 'x');
    std::size_t expected = 0;
    for (auto _ : state) {
        expected += block;
        write_all(pty.master, data.data(), data.size());
        if (!reach(counter.bytes, expected)) state.SkipWithError("connection stalled");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    libcomm_close(handle);
    libcomm_shutdown();
}

// Host to instrument, baseline: write(2) on the raw slave.
void BM_PtyWriteDirect(benchmark::State& state) {
    Pty pty;
    int slave = open_raw_slave(pty);
    std::vector<char> data(block, 'x');
    {
        // The direction is reversed here: the slave is written and the drain counts what comes out
        // of the master.
        Drain drain(pty.master);
        std::size_t expected = 0;
        for (auto _ : state) {
            expected += block;
            write_all(slave, data.data(), data.size());
            if (!reach(drain.bytes, expected)) state.SkipWithError("pty stalled");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    close(slave);
}

// Host to instrument through libcomm_write.
void BM_PtyWriteThroughConnection(benchmark::State& state) {
    Pty pty;
    libcomm_init();
    char conn[LIBCOMM_TEXT_SIZE];
    libcomm_format_serial(conn, pty.slave.c_str(), 115200, 8, 1, 0, 0);
    int handle = 0;
    Counter counter;
    if (!open_connection(conn, counter, handle)) {
        state.SkipWithError("serial connection did not open");
        libcomm_shutdown();
        return;
    }
    std::vector<char> data(block, 'x');
    {
        Drain drain(pty.master);
        std::size_t expected = 0;
        for (auto _ : state) {
            expected += block;
            int written = 0;
            libcomm_write(handle, data.data(), static_cast<int>(data.size()), 0, &written, 1000);
            // An iteration ends when the block has come out of the master, as in the direct
            // baseline, not when the write call returns.
            if (!reach(drain.bytes, expected)) state.SkipWithError("pty stalled");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    libcomm_close(handle);
    libcomm_shutdown();
}

// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's processor time would leave out.
BENCHMARK(BM_PtyReadDirect)->UseRealTime();
BENCHMARK(BM_PtyReadThroughConnection)->UseRealTime();
BENCHMARK(BM_PtyWriteDirect)->UseRealTime();
BENCHMARK(BM_PtyWriteThroughConnection)->UseRealTime();

}  // namespace
