// A piece of work against its baseline, timed in turn in the same iteration: a block of
// the baseline, then a block of the work. This host's speed drifts by half within a
// minute, and two benchmarks run a second apart drift with it; blocks a few microseconds
// apart do not. Counters: "times", the work's time over the baseline's, and "speed", its
// inverse.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstring>

#include "bench/memcpy_baseline.hpp"

namespace bench {

template <typename Baseline, typename Work>
void alternate(benchmark::State& state, std::size_t block, Baseline&& baseline, Work&& work) {
    using clock = std::chrono::steady_clock;
    clock::duration base{}, measured{};
    for (auto _ : state) {
        const auto started = clock::now();
        for (std::size_t i = 0; i < block; ++i) baseline();
        const auto between = clock::now();
        for (std::size_t i = 0; i < block; ++i) work();
        const auto ended = clock::now();
        base += between - started;
        measured += ended - between;
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    }
    const double times = std::chrono::duration<double>(measured).count() / std::chrono::duration<double>(base).count();
    state.counters["times"] = times;
    state.counters["speed"] = 1.0 / times;
}

// The work against a memcpy of `size` bytes at full speed (bench/memcpy_baseline.hpp).
template <typename Work>
void alternate_with_memcpy(benchmark::State& state, std::size_t size, std::size_t block, Work&& work) {
    CopyLayout layout(size, 0);
    char* src = layout.source();
    char* dst = layout.destination();
    alternate(
        state, block,
        [&] {
            std::memcpy(dst, src, size);
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
        },
        work);
    state.SetLabel(copy_label(0));
}

}  // namespace bench
