// One log record (two level settings read by address, two log addresses
// resolved, two stream writes) next to the physical floors: the line formatted
// into a buffer, and the same two lines written straight into two stream nodes
// already in hand.

#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "infra/exec/log.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

using namespace infra;

// The floor of formatting: the module's line made by {fmt} into a reused buffer.
void BM_FormatLineIntoBuffer(benchmark::State& state) {
    fmt::memory_buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        fmt::format_to(std::back_inserter(buffer), "{} [{}] {}\n", "12:00:00", "info", "a record of ordinary length");
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_FormatLineIntoBuffer);

void BM_StreamWritesInHand(benchmark::State& state) {
    Root root;
    auto module = std::make_shared<StreamNode>(2000);
    auto all = std::make_shared<StreamNode>(2000);
    for (auto _ : state) {
        (void)module->write(fmt::format("{} [{}] {}\n", "12:00:00", "info", "a record of ordinary length"));
        (void)all->write(fmt::format("{} [{}] [{}] {}\n", "12:00:00", "bench", "info", "a record of ordinary length"));
    }
}
BENCHMARK(BM_StreamWritesInHand);

void BM_LogRecord(benchmark::State& state) {
    Root root;
    log_info("bench", "first");  // makes the stream
    for (auto _ : state) log_info("bench", "a record of ordinary length");
}
BENCHMARK(BM_LogRecord);

// A record below the threshold still reads both level settings.
void BM_LogDropped(benchmark::State& state) {
    Root root;
    for (auto _ : state) log("bench", "a record of ordinary length", LogLevel::debug);
}
BENCHMARK(BM_LogDropped);

}  // namespace
