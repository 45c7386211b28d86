// 100 000 writes to a device's progress/percent while the status line watches it, against
// the same writes with nobody watching: the writer thread's time is the measure, with the
// GUI thread serving the status line's events as it does in the program.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "window/settings.hpp"
#include "window/status_line.hpp"

namespace {

constexpr int status_line_bench_writes = 100000;

QApplication& status_line_bench_app() {
    static int argc = 1;
    static char name[] = "status_line_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// A device with a progress child behind /mnt/mem/dev/current, and a session's progress.
void status_line_bench_tree() {
    (void)infra::unchecked::mkdirp(infra::path("/mnt/mem/dev/a/progress"), nullptr, true);
    (void)infra::put(infra::path("/mnt/mem/dev/a/info"), "name: Pump\nserial: 17\n", nullptr);
    (void)infra::put(infra::path("/mnt/mem/dev/a/progress/percent"), "0", nullptr);
    (void)infra::put(infra::path("/mnt/mem/dev/a/progress/text"), "Loading", nullptr);
    (void)infra::unchecked::symlink(infra::path("/mnt/mem/dev/a"), infra::path("/mnt/mem/dev/current"), nullptr);
    (void)infra::unchecked::mkdirp(infra::path("/mnt/mem/tty/progress"), nullptr, true);
    (void)infra::put(infra::path("/mnt/mem/tty/busy"), "0", nullptr);
}

// The writes on their own thread while the GUI thread runs its events; the writer's wall time.
double status_line_bench_run() {
    std::atomic<bool> done{false};
    double seconds = 0;
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < status_line_bench_writes; ++i)
            (void)infra::unchecked::write(infra::path("/mnt/mem/dev/a/progress/percent"), std::to_string(i % 101));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
    });
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done) loop.quit();
    });
    check.start(5);
    loop.exec();
    writer.join();
    // What the writes left queued is served before the next round.
    QApplication::processEvents();
    return seconds;
}

void BM_ProgressWritesStatusLineWatching(benchmark::State& state) {
    status_line_bench_app();
    infra::Root root;
    window::declareSettings();
    status_line_bench_tree();
    window::StatusLine line(infra::path("/mnt/mem/dev/current"), "1.1.7", nullptr,
                            infra::path("/mnt/mem/tty/progress"));
    line.show();
    QApplication::processEvents();
    for (auto _ : state) state.SetIterationTime(status_line_bench_run());
}
BENCHMARK(BM_ProgressWritesStatusLineWatching)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Baseline: the same tree and the same writes, nobody watching.
void BM_ProgressWritesNobodyWatching(benchmark::State& state) {
    status_line_bench_app();
    infra::Root root;
    window::declareSettings();
    status_line_bench_tree();
    for (auto _ : state) state.SetIterationTime(status_line_bench_run());
}
BENCHMARK(BM_ProgressWritesNobodyWatching)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
