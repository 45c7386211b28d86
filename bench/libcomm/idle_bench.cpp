// What 64 idle TCP connections cost while nothing arrives: the process's processor time over
// the wall time slept, as a share of one core, against 64 plain threads each asleep in poll()
// on a socket with the same one-second wait (the least a worker per connection can cost).
#include "libcomm/libcomm.h"
#include "tests/libcomm/loopback.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int links = 64;
constexpr auto idle_window = std::chrono::milliseconds(250);

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int quiet(int, int, const void*, int, void*) { return 0; }

// Sleeps through the measured windows and reports the share of a core the process used.
void measure_idle(benchmark::State& state) {
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        double before = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(idle_window);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds() - before;
    }
    state.counters["core_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void IdleLinks(benchmark::State& state) {
    if (libcomm_init() != 0) {
        state.SkipWithError("runtime did not start");
        return;
    }
    int port = 0;
    int listener = tavrin_test::listen_loopback(port, links);
    std::vector<int> handles(links);
    std::vector<int> peers;
    for (int& handle : handles) {
        if (libcomm_open_tcp(&handle, "127.0.0.1", port, 2000, quiet, 4096, 1000, nullptr) != 0) {
            state.SkipWithError("a connection did not open");
            return;
        }
        peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (int handle : handles)
        while (libcomm_state(handle) == LIBCOMM_STATE_CONNECTING) std::this_thread::yield();
    measure_idle(state);
    for (int handle : handles) libcomm_close(handle);
    for (int peer : peers) close(peer);
    close(listener);
}
BENCHMARK(IdleLinks)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdlePollThreadsBaseline(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::vector<int> ends;
    std::vector<std::thread> threads;
    for (int i = 0; i < links; ++i) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        ends.push_back(pair[0]);
        ends.push_back(pair[1]);
        threads.emplace_back([fd = pair[0], &stop] {
            while (!stop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 1000) > 0) return;
            }
        });
    }
    measure_idle(state);
    stop = true;
    for (std::size_t i = 1; i < ends.size(); i += 2) shutdown(ends[i], SHUT_RDWR);
    for (auto& thread : threads) thread.join();
    for (int fd : ends) close(fd);
}
BENCHMARK(IdlePollThreadsBaseline)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
