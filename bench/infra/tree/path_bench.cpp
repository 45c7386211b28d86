// Building addresses: normalising, appending and resolving a six-segment address,
// against copying the same text.

#include <benchmark/benchmark.h>

#include <string>

#include "infra/tree/path.hpp"

namespace {

// Times the building of address text, with a plain copy of one six-segment address as the floor.
// The same text feeds the copy and the already normal case, so the gap between those two is what
// checking adds; the untidy, appending and relative cases bring their own inputs. Each loop passes
// its result to DoNotOptimize, which keeps the compiler from dropping the work.
const std::string deep = "/dev/live/0/blocks/status/motor-speed";

void BM_CopyText(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = deep;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyText);

void BM_NormaliseSixSegments(benchmark::State& state) {
    // An empty segment, a dot, a name undone by dot-dot and a trailing slash: with them gone,
    // exactly the text of deep remains.
    const std::string messy = "/dev//live/./0/blocks/status/x/../motor-speed/";
    for (auto _ : state) {
        auto text = infra::normalize_path_text(messy);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_NormaliseSixSegments);

// Most addresses arrive already normal: a check and a copy.
void BM_NormaliseNormalSixSegments(benchmark::State& state) {
    for (auto _ : state) {
        auto text = infra::normalize_path_text(deep);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_NormaliseNormalSixSegments);

void BM_AppendName(benchmark::State& state) {
    const infra::path base("/dev/live/0/blocks/status");
    for (auto _ : state) {
        infra::path p = base / "motor-speed";
        benchmark::DoNotOptimize(p.str().data());
    }
}
BENCHMARK(BM_AppendName);

void BM_ResolveRelative(benchmark::State& state) {
    for (auto _ : state) {
        auto text = infra::resolve_path_text("/dev/live/0/blocks/status", "../config/motor-limit");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ResolveRelative);

}  // namespace
