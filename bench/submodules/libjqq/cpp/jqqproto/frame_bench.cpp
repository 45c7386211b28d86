// The frame codec against memcpy of the same frame bytes, in the same run: assembling a
// frame, and finding it in a buffer, at 32 B, 1 KiB and 64 KiB of payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/alternating.hpp"
#include "bench/memcpy_baseline.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace {

constexpr std::int64_t sizes[] = {32, 1024, 65534};

std::string payload_of(std::int64_t size) { return std::string(static_cast<std::size_t>(size), 'x'); }

// The baseline: a memcpy of the frame's bytes (bench/memcpy_baseline.hpp says how it is
// laid out and run, with and without glibc's rep movsb threshold raised). range(1) is the
// destination's offset from the source's alignment in a cache line: 0 is memcpy at full
// speed; 12, where a payload lands in a frame, is glibc's rep movsb case from 4 KiB,
// several times slower on this CPU class.
void BM_MemcpyFrame(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame = jqqproto::assemble(8007, 3, jqqproto::bytes_of(payload));
    const auto skew = static_cast<std::size_t>(state.range(1));
    bench::CopyLayout layout(frame.size(), skew);
    char* src = layout.source();
    char* dst = layout.destination();
    std::memcpy(src, frame.data(), frame.size());
    for (auto _ : state) {
        std::memcpy(dst, src, frame.size());
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetLabel(bench::copy_label(skew));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Into a reused buffer, as the pump frames every outbound record.
void BM_AssembleFrame(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame;
    for (auto _ : state) {
        jqqproto::assemble_into(frame, 8007, 3, jqqproto::bytes_of(payload), 0);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_NextFrame(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame = jqqproto::assemble(8007, 3, jqqproto::bytes_of(payload));
    for (auto _ : state) {
        auto found = jqqproto::next_frame(jqqproto::bytes_of(frame), false);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// The same, each in turn with its memcpy baseline at full speed (counter "times").
constexpr std::size_t block = 1000;

void BM_AssembleAgainstMemcpy(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame;
    jqqproto::assemble_into(frame, 8007, 3, jqqproto::bytes_of(payload), 0);
    bench::alternate_with_memcpy(state, frame.size(), block, [&] {
        jqqproto::assemble_into(frame, 8007, 3, jqqproto::bytes_of(payload), 0);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    });
}

void BM_DeframeAgainstMemcpy(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame = jqqproto::assemble(8007, 3, jqqproto::bytes_of(payload));
    bench::alternate_with_memcpy(state, frame.size(), block, [&] {
        auto found = jqqproto::next_frame(jqqproto::bytes_of(frame), false);
        benchmark::DoNotOptimize(found);
    });
}

void sized(benchmark::internal::Benchmark* b) {
    for (auto size : sizes) b->Arg(size);
}

void sized_and_skewed(benchmark::internal::Benchmark* b) {
    for (auto size : sizes)
        for (std::int64_t skew : {0, 12}) b->Args({size, skew});
}

BENCHMARK(BM_MemcpyFrame)->Apply(sized_and_skewed);
BENCHMARK(BM_AssembleFrame)->Apply(sized);
BENCHMARK(BM_NextFrame)->Apply(sized);
BENCHMARK(BM_AssembleAgainstMemcpy)->Apply(sized)->UseManualTime();
BENCHMARK(BM_DeframeAgainstMemcpy)->Apply(sized)->UseManualTime();

}  // namespace
