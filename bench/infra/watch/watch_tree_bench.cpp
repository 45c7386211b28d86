// Watch queues and subtree watches.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_tree.hpp"

namespace {

// One event through a queue's sink and out again.
void BM_WatchQueuePushPop(benchmark::State& state) {
    auto queue_state = std::make_shared<infra::WatchQueue::State>(256);
    auto sink = infra::WatchQueue::sink(queue_state);
    // The queue and the sink share queue_state, which is how an event passed to one comes out of
    // the other. The empty Watch ties the queue to no node, so the direct sink calls are its
    // source of events.
    infra::WatchQueue queue(queue_state, infra::Watch{});
    infra::Event e;
    e.kind = infra::event_kind::written;
    e.data = "12.5";
    for (auto _ : state) {
        sink(e);
        // Popping after each push keeps at most one event waiting, so this loop never reaches the
        // overflow case measured below.
        auto got = queue.try_pop();
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchQueuePushPop);

// A full queue keeps taking events by dropping its oldest.
void BM_WatchQueueOverflow(benchmark::State& state) {
    auto queue_state = std::make_shared<infra::WatchQueue::State>(64);
    auto sink = infra::WatchQueue::sink(queue_state);
    infra::WatchQueue queue(queue_state, infra::Watch{});
    infra::Event e;
    e.kind = infra::event_kind::written;
    e.data = "12.5";
    // Nothing pops here, so once the queue has filled, each further push has to displace an event;
    // the few pushes that fill it are timed as well.
    for (auto _ : state) sink(e);
    state.counters["dropped"] = static_cast<double>(queue.dropped());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchQueueOverflow);

// 100 directories of 99 values each, plus the directories: 10 000 nodes.
std::shared_ptr<infra::MemDir> make_tree() {
    auto root = std::make_shared<infra::MemDir>();
    for (int d = 0; d < 100; ++d) {
        auto dir = *root->create("d" + std::to_string(d), infra::NodeKind::directory);
        for (int v = 0; v < 99; ++v) (void)dir->create_value("v" + std::to_string(v), "0");
    }
    return root;
}

void BM_ArmSubtree10000(benchmark::State& state) {
    auto root = make_tree();
    std::size_t armed = 0;
    for (auto _ : state) {
        auto tree = infra::watch_subtree(root, [](const infra::Event&) {});
        armed = tree.size();
        // Closing is inside the timed part, so the figure covers arming and cancelling together.
        tree.close();
        state.PauseTiming();
        // Let every node drop the cancelled registrations before the next round.
        for (auto& c : infra::list_or_empty(*root)) {
            std::vector<std::shared_ptr<infra::Watch::Entry>> removed;
            // Runs for the directory and then its values, with the timer paused. Without it,
            // cancelled registrations could pile up on the nodes and later rounds would measure
            // longer lists than the first.
            c.node->watchers().compact(removed);
            for (auto& v : infra::list_or_empty(*c.node)) v.node->watchers().compact(removed);
        }
        std::vector<std::shared_ptr<infra::Watch::Entry>> removed;
        root->watchers().compact(removed);
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(armed);
    // Nodes armed in the last round times the number of rounds, which the rate flag divides by the
    // measured time. The tree does not change between rounds, so one round's count stands for all.
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(armed) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArmSubtree10000)->Unit(benchmark::kMillisecond);

// A write reported through a subtree watch, against the same write unwatched.
void BM_WriteUnderSubtreeWatch(benchmark::State& state) {
    auto root = make_tree();
    // Looked up once beforehand, so the loop times the write alone. The value sits two levels
    // below the watched root.
    auto leaf = *(*root->lookup("d50"))->lookup("v50");
    std::uint64_t seen = 0;
    // Declared outside the condition so that the watch outlives the loop, and after seen so that
    // it is destroyed before the counter its handler refers to. For argument 0 it stays empty.
    infra::WatchTree tree;
    if (state.range(0)) tree = infra::watch_subtree(root, [&](const infra::Event&) { ++seen; });
    for (auto _ : state) (void)leaf->write("1");
    // Stays 0 in the unwatched run, which tells the two results apart.
    state.counters["delivered"] = static_cast<double>(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteUnderSubtreeWatch)->Arg(0)->Arg(1);

}  // namespace
