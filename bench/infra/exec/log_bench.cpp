// One log record (its module's threshold and streams found in the thread's cache,
// the stamp of the current second, both lines formatted into one buffer, two stream
// writes) next to the physical floors: the line formatted into a buffer, the same
// two lines formatted and written into two stream nodes already in hand, and the two
// writes alone. Each reports the allocations it makes per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "bench/infra/allocation_count.hpp"
#include "infra/exec/log.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

using namespace infra;

// Allocations per iteration since `before`, as a counter of the run.
void count_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// The floor of formatting: the module's line made by {fmt} into a reused buffer.
void BM_FormatLineIntoBuffer(benchmark::State& state) {
    fmt::memory_buffer buffer;
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        buffer.clear();
        fmt::format_to(std::back_inserter(buffer), "{} [{}] {}\n", "12:00:00", "info", "a record of ordinary length");
        benchmark::DoNotOptimize(buffer.data());
    }
    count_allocations(state, before);
}
BENCHMARK(BM_FormatLineIntoBuffer);

void BM_StreamWritesInHand(benchmark::State& state) {
    Root root;
    auto module = std::make_shared<StreamNode>(2000);
    auto all = std::make_shared<StreamNode>(2000);
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        (void)module->write(fmt::format("{} [{}] {}\n", "12:00:00", "info", "a record of ordinary length"));
        (void)all->write(fmt::format("{} [{}] [{}] {}\n", "12:00:00", "bench", "info", "a record of ordinary length"));
    }
    count_allocations(state, before);
}
BENCHMARK(BM_StreamWritesInHand);

// What the two stream writes cost by themselves: lines made once, written again and again.
void BM_StreamWritesOnly(benchmark::State& state) {
    Root root;
    auto module = std::make_shared<StreamNode>(2000);
    auto all = std::make_shared<StreamNode>(2000);
    const std::string line = fmt::format("{} [{}] {}\n", "12:00:00", "info", "a record of ordinary length");
    const std::string all_line = fmt::format("{} [{}] [{}] {}\n", "12:00:00", "bench", "info",
                                             "a record of ordinary length");
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        (void)module->write(line);
        (void)all->write(all_line);
    }
    count_allocations(state, before);
}
BENCHMARK(BM_StreamWritesOnly);

void BM_LogRecord(benchmark::State& state) {
    Root root;
    // The first record makes the stream, which changes /log: the second finds it again.
    log_info("bench", "first");
    log_info("bench", "second");
    const std::uint64_t before = allocations.load();
    for (auto _ : state) log_info("bench", "a record of ordinary length");
    count_allocations(state, before);
}
BENCHMARK(BM_LogRecord);

// A record below every threshold: the cached floor of the tree's log settings.
void BM_LogDropped(benchmark::State& state) {
    Root root;
    const std::uint64_t before = allocations.load();
    for (auto _ : state) log("bench", "a record of ordinary length", LogLevel::debug);
    count_allocations(state, before);
}
BENCHMARK(BM_LogDropped);

}  // namespace
