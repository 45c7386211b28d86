// Value writes against a mutex-guarded string assignment and against the same assignment
// calling each watcher's handler directly, and an uninteresting change against a bare
// atomic load, in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/alternating.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/watch.hpp"

namespace {

const std::string text = "a typical setting value";

void BM_MutexGuardedStringAssign(benchmark::State& state) {
    std::mutex mutex;
    std::string target;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        target.assign(text);
        benchmark::DoNotOptimize(target.data());
    }
}
BENCHMARK(BM_MutexGuardedStringAssign);

// The direct-call baseline of a watched write: the assignment under a lock, then each
// handler called with the written event, as a hand-written observer list would.
void BM_DirectAssignAndCall(benchmark::State& state) {
    std::mutex mutex;
    std::string target;
    std::uint64_t sink = 0;
    std::vector<std::function<void(const infra::Event&)>> handlers;
    for (int i = 0; i < state.range(0); ++i)
        handlers.emplace_back([&sink](const infra::Event& e) { sink += e.data.size(); });
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            target.assign(text);
        }
        infra::Event e;
        e.kind = infra::event_kind::written;
        e.data = text;
        for (const auto& handler : handlers) handler(e);
        benchmark::DoNotOptimize(target.data());
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DirectAssignAndCall)->Arg(0)->Arg(1)->Arg(100);

void BM_ValueWrite(benchmark::State& state) {
    auto value = std::make_shared<infra::MemValue>();
    std::vector<infra::Watch> watches;
    std::uint64_t sink = 0;
    for (int i = 0; i < state.range(0); ++i)
        watches.push_back(value->add_watch([&sink](const infra::Event& e) { sink += e.data.size(); }, {}));
    for (auto _ : state) {
        auto r = value->write(text);
        benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ValueWrite)->Arg(0)->Arg(1)->Arg(100);

void BM_BareAtomicLoad(benchmark::State& state) {
    std::atomic<std::uint32_t> word{2};
    for (auto _ : state) {
        auto v = word.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BareAtomicLoad);

// A node watched only for removals of children raises a written event.
void BM_NotifyNobodyInterested(benchmark::State& state) {
    auto value = std::make_shared<infra::MemValue>();
    auto watch = value->add_watch([](const infra::Event&) {},
                                  infra::WatchFilter{.kinds = {infra::event_kind::deleted}});
    infra::Event e;
    e.kind = infra::event_kind::written;
    for (auto _ : state) {
        value->notify(e);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_NotifyNobodyInterested);

// The same against the atomic load, a block of each in turn (counter "times"): the two
// benchmarks above run a second apart, and this host's speed drifts within that.
void BM_NotifyNobodyInterestedAgainstAtomicLoad(benchmark::State& state) {
    auto value = std::make_shared<infra::MemValue>();
    auto watch = value->add_watch([](const infra::Event&) {},
                                  infra::WatchFilter{.kinds = {infra::event_kind::deleted}});
    infra::Event e;
    e.kind = infra::event_kind::written;
    std::atomic<std::uint32_t> word{2};
    bench::alternate(
        state, 10000,
        [&] {
            auto v = word.load(std::memory_order_acquire);
            benchmark::DoNotOptimize(v);
        },
        [&] {
            value->notify(e);
            benchmark::DoNotOptimize(e);
        });
}
BENCHMARK(BM_NotifyNobodyInterestedAgainstAtomicLoad)->UseManualTime();

}  // namespace
