// A scan of 1000 endpoints through the scan machinery (the report queue, all marked
// changed after each endpoint, the sweep, the state) against publishing the same
// endpoints and building all once.
#include <benchmark/benchmark.h>

#include "comm/transport_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

std::vector<comm::Endpoint> endpoints() {
    std::vector<comm::Endpoint> out;
    for (int i = 0; i < 1000; ++i)
        out.push_back({"dev" + std::to_string(i),
                       "NETW/10.0.0.1/" + std::to_string(1000 + i) + "/1000",
                       {{"product", "Meter"}, {"serial", "S" + std::to_string(i)}}});
    return out;
}

void BM_Scan(benchmark::State& state) {
    infra::Root root;
    auto list = endpoints();
    comm::Transport t;
    t.name = "bench";
    t.scan = comm::scan_list([&] { return list; });
    auto dir = *comm::publish_transport(std::move(t));
    // The scan's own work, on this thread: the thread a scan starts is the same either way.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        (void)comm::TransportDir::finish_scan(dir, dir->transport(), cancel);
        benchmark::DoNotOptimize(infra::unchecked::read("/transports/bench/all"));
    }
}

void BM_PublishAndBuildAllOnce(benchmark::State& state) {
    infra::Root root;
    auto list = endpoints();
    comm::Transport t;
    t.name = "bench";
    auto dir = *comm::publish_transport(std::move(t));
    for (auto _ : state) {
        for (const auto& e : list) dir->publish(e);
        dir->refresh_all();
        benchmark::DoNotOptimize(infra::unchecked::read("/transports/bench/all"));
    }
}

BENCHMARK(BM_Scan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishAndBuildAllOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
