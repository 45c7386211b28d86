// The Qt watcher folding a fast producer's events into bursts on the event thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <thread>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "watcher_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// A worker writes 100 000 times a second for the run; the event thread
// turns its loop every millisecond. Reported: events, signals, events per signal.
void BM_QtWatcherCoalescing(benchmark::State& state) {
    app();
    infra::Root root;
    (void)infra::unchecked::ensure_root_dir("bq", true);
    (void)infra::unchecked::mkvalue("/bq/live", "", nullptr);
    infra::qt::Watcher watcher("/bq/live");
    std::uint64_t emitted = 0;
    QObject::connect(&watcher, &infra::qt::Watcher::changed, [&] { ++emitted; });
    std::uint64_t events = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> written{0};
        std::thread producer([&] {
            using clock = std::chrono::steady_clock;
            auto next = clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 100; ++i) (void)infra::unchecked::write("/bq/live", "1");  // 100 per 1 ms
                written += 100;
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        producer.join();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        events += written.load();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["signals/s"] = benchmark::Counter(static_cast<double>(emitted), benchmark::Counter::kIsRate);
    state.counters["events/signal"] = emitted ? static_cast<double>(events) / static_cast<double>(emitted) : 0.0;
}
BENCHMARK(BM_QtWatcherCoalescing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A write by address while a notification is already pending: resolution,
// the write, and one atomic exchange in the watcher's callback.
void BM_QtWatcherPendingWrite(benchmark::State& state) {
    app();
    infra::Root root;
    (void)infra::unchecked::ensure_root_dir("bq", true);
    (void)infra::unchecked::mkvalue("/bq/live", "", nullptr);
    infra::qt::Watcher watcher("/bq/live");
    for (auto _ : state) (void)infra::unchecked::write("/bq/live", "1");
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QtWatcherPendingWrite);

}  // namespace
