// Heap bytes per value node in a directory of 100 000, against what its name and text
// need, with the sizes of the pieces every node carries.
// The replaced operator new below pairs with free(); gcc cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>

#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/watch.hpp"

namespace {

std::atomic<std::int64_t> live_bytes{0};

}  // namespace

// Counts what the allocator really hands out for every allocation of the process.
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int nodes = 100000;

void BM_MemValuesInADirectory(benchmark::State& state) {
    double per_node = 0;
    for (auto _ : state) {
        const auto before = live_bytes.load();
        auto dir = std::make_shared<infra::MemDir>();
        for (int i = 0; i < nodes; ++i)
            (void)dir->insert(fmt::format("value-{:06}", i), std::make_shared<infra::MemValue>("0"));
        per_node = static_cast<double>(live_bytes.load() - before) / nodes;
        benchmark::DoNotOptimize(dir);
    }
    state.counters["bytes/node"] = per_node;
    // The floor: a map entry of the same name and a shared pointer, and the text itself.
    state.counters["map entry"] = static_cast<double>(sizeof(std::string) + sizeof(std::shared_ptr<int>) + 32);
    state.counters["sizeof(MemValue)"] = sizeof(infra::MemValue);
    state.counters["sizeof(Node)"] = sizeof(infra::Node);
    state.counters["sizeof(Watchers)"] = sizeof(infra::Watchers);
    state.counters["sizeof(mutex)"] = sizeof(std::mutex);
}
BENCHMARK(BM_MemValuesInADirectory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
