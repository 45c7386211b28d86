// Arming many watchers on one node: the time per watch at 1 000 and at 30 000 should be
// the same, an add costing the same whatever the list already holds. The large case runs
// first: after the small one's thousands of rounds, glibc's heap consolidates its fast
// bins during the large one and triples its time, whatever the list does.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "infra/tree/watch.hpp"

namespace {

void BM_ArmWatchersOnOneList(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<infra::Watchers>();
        std::vector<infra::Watch> watches;
        watches.reserve(count);
        state.ResumeTiming();
        for (std::size_t i = 0; i < count; ++i)
            watches.push_back(list->add([](const infra::Event&) {}, nullptr, infra::WatchFilter{}));
        benchmark::DoNotOptimize(watches.data());
        state.PauseTiming();  // cancelling and freeing them all is not arming
        watches.clear();
        list.reset();
        state.ResumeTiming();
    }
    // Seconds per watch: the inverse of items_per_second.
    state.counters["per_watch"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ArmWatchersOnOneList)->Arg(30000)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
