// 1 000 spin boxes bound to 1 000 fields of one block: the time from a writer thread's burst
// over every field (or one privilege change) until each binding refreshed once, against
// 1 000 plain watchers whose changed reads the node and sets a plain spin box.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QSpinBox>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/bind/binding.hpp"

namespace {

// Measures how long 1 000 spin boxes take to follow a change in the tree, once through bindings
// and once through plain watchers. Each run builds a fresh tree and hooks a counter to every box's
// refresh. Each round then triggers a change and runs the event loop until all the counters have
// moved. The wall-clock seconds go to the benchmark as manual time, so building the tree and the
// boxes is not counted.
constexpr int binding_bench_fields = 1000;

QApplication& binding_bench_app() {
    // QApplication keeps a reference to argc and uses argv for its whole life, so these must be
    // static like the instance.
    static int argc = 1;
    static char name[] = "binding_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

infra::path binding_bench_field(int i) { return infra::path("/mnt/mem/blk/params") / ("f" + std::to_string(i)); }

struct BindingBenchTree {
    BindingBenchTree() {
        (void)infra::unchecked::mkdirp("/mnt/mem/blk/params", nullptr, true);
        for (int i = 0; i < binding_bench_fields; ++i)
            (void)infra::unchecked::mkvalue(binding_bench_field(i), "0", nullptr);
        (void)infra::unchecked::mkdirp("/tty/0/ctrl", nullptr, true);
        (void)infra::unchecked::mkvalue("/tty/0/ctrl/privilege", "user", nullptr);
    }
    // As a member, the root is built before the constructor body runs, so it already exists when
    // the nodes are made.
    infra::Root root;
};

// Runs the event loop until every counter is past its mark; seconds taken.
double binding_bench_until(const std::vector<int>& counts, int mark, const std::function<void()>& start) {
    QEventLoop loop;
    QTimer check;
    // Polls once a millisecond and gives up at the first counter below the mark, so the result is
    // rounded up to the next check. Nothing else ends the loop: start must cause a refresh for
    // every counter, or this waits forever.
    QObject::connect(&check, &QTimer::timeout, [&] {
        for (int n : counts)
            if (n < mark) return;
        loop.quit();
    });
    // Taken before start, so the writes themselves count towards the time, as do starting and
    // joining the writer thread.
    const auto began = std::chrono::steady_clock::now();
    start();
    check.start(1);
    loop.exec();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void binding_bench_burst(int value) {
    std::thread writer([value] {
        for (int i = 0; i < binding_bench_fields; ++i)
            (void)infra::unchecked::write(binding_bench_field(i), std::to_string(value));
    });
    // Joining here means all the writes are done before the caller enters its event loop.
    writer.join();
}

enum class Trigger { burst, privilege };

void binding_bench_bound(benchmark::State& state, Trigger trigger) {
    binding_bench_app();
    // Declared before the panel, so the tree is destroyed after the boxes.
    BindingBenchTree tree;
    // The boxes sit in one panel that is not shown, in both runs: what is measured is the
    // refresh, not the painting of a thousand windows.
    QWidget panel;
    std::vector<int> counts(binding_bench_fields, 0);
    for (int i = 0; i < binding_bench_fields; ++i) {
        auto* box = new QSpinBox(&panel);
        auto* binding = new zaqgui::bind::Binding(box, binding_bench_field(i), "setpoint",
                                                  zaqgui::bind::Binding::nodeMode);
        QObject::connect(binding, &zaqgui::bind::Binding::refreshed,
                         [&counts, i] { ++counts[static_cast<std::size_t>(i)]; });
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        // Levels the counters, since a box may have refreshed more than once in the last round. If
        // the first stands at 3 and another at 5, the mark is 4 and all restart from 3, so each
        // needs one new refresh.
        const int mark = counts.front() + 1;
        for (int& n : counts) n = mark - 1;
        // Every round writes something new: fields start at "0" and get "1", "2" and so on, while
        // privilege starts at "user", turns "poweruser" in round 1 and goes back in round 2.
        const double seconds = binding_bench_until(counts, mark, [&] {
            if (trigger == Trigger::burst)
                binding_bench_burst(round);
            else
                (void)infra::unchecked::write("/tty/0/ctrl/privilege", round % 2 ? "poweruser" : "user");
        });
        state.SetIterationTime(seconds);
    }
}

void binding_bench_plain(benchmark::State& state, Trigger trigger) {
    binding_bench_app();
    BindingBenchTree tree;
    QWidget panel;
    // Declared after the panel, so the watchers go first and their handlers never outlive the
    // boxes they point to.
    std::vector<std::unique_ptr<infra::qt::Watcher>> watchers;
    std::vector<int> counts(binding_bench_fields, 0);
    for (int i = 0; i < binding_bench_fields; ++i) {
        auto* box = new QSpinBox(&panel);
        // A spin box defaults to 0 to 99 and clamps anything outside that.
        box->setRange(-1000000, 1000000);
        // In the privilege run all 1 000 watchers share one node, yet each handler still reads its
        // own field. Those fields stay at "0", so the box is set to the value it already has.
        const infra::path watched = trigger == Trigger::burst ? binding_bench_field(i)
                                                              : infra::path("/tty/0/ctrl/privilege");
        watchers.push_back(std::make_unique<infra::qt::Watcher>(watched));
        QObject::connect(watchers.back().get(), &infra::qt::Watcher::changed, [&counts, box, i] {
            box->setValue(static_cast<int>(infra::unchecked::integer_or(binding_bench_field(i), 0)));
            ++counts[static_cast<std::size_t>(i)];
        });
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int& n : counts) n = 0;
        const double seconds = binding_bench_until(counts, 1, [&] {
            if (trigger == Trigger::burst)
                binding_bench_burst(round);
            else
                (void)infra::unchecked::write("/tty/0/ctrl/privilege", round % 2 ? "poweruser" : "user");
        });
        state.SetIterationTime(seconds);
    }
}

void BM_BoundSpinBoxesFollowABurst(benchmark::State& state) { binding_bench_bound(state, Trigger::burst); }
void BM_PlainWatchersFollowABurst(benchmark::State& state) { binding_bench_plain(state, Trigger::burst); }
void BM_BoundSpinBoxesFollowAPrivilegeChange(benchmark::State& state) {
    binding_bench_bound(state, Trigger::privilege);
}
void BM_PlainWatchersFollowAPrivilegeChange(benchmark::State& state) { binding_bench_plain(state, Trigger::privilege); }
// With 10 iterations the rounds run from 1 to 10, and the time reported is the one passed to
// SetIterationTime.
BENCHMARK(BM_BoundSpinBoxesFollowABurst)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWatchersFollowABurst)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundSpinBoxesFollowAPrivilegeChange)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWatchersFollowAPrivilegeChange)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
