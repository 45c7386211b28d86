// The frame codec against memcpy of the same frame bytes, in the same run: assembling a
// frame, and finding it in a buffer, at 32 B, 1 KiB and 64 KiB of payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace {

constexpr std::int64_t sizes[] = {32, 1024, 65534};

std::string payload_of(std::int64_t size) { return std::string(static_cast<std::size_t>(size), 'x'); }

void BM_MemcpyFrame(benchmark::State& state) {
    std::string payload = payload_of(state.range(0));
    std::string frame = jqqproto::assemble(8007, 3, jqqproto::bytes_of(payload));
    std::string copy(frame.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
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

void sized(benchmark::internal::Benchmark* b) {
    for (auto size : sizes) b->Arg(size);
}

BENCHMARK(BM_MemcpyFrame)->Apply(sized);
BENCHMARK(BM_AssembleFrame)->Apply(sized);
BENCHMARK(BM_NextFrame)->Apply(sized);

}  // namespace
