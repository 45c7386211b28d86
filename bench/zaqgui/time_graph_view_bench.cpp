// The time graph view on the GUI thread against the plotting library driven directly, in the
// same run and on the offscreen platform.
//
// Frames: 100 000 readings in 250 frames of 400 records. The view's frame is the writer's 400
// records into a ring stream, one sampling pass and a replot; the baseline adds the same 400
// points with addData and replots. Reported: the ratio of their times per frame run.
//
// Idle: a pass with nothing new against finding the view's sources alone (stage_inputs).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <qcustomplot.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#pragma push_macro("slots")
#undef slots
#include "infra/stream/stage_control.hpp"
#include "infra/stream/stream.hpp"
#pragma pop_macro("slots")
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

constexpr int frames = 250;
constexpr int per_frame = 400;
constexpr double t0 = 1.7e9;

QApplication& app() {
    static int argc = 1;
    static char name[] = "time_graph_view_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

std::string record_text(long i) { return std::to_string(std::sin(static_cast<double>(i) * 0.01) * 10.0); }

struct Tree {
    Tree() {
        (void)infra::unchecked::mkdirp("/mnt/mem/t/src", nullptr, true);
        (void)infra::unchecked::mkdirp("/mnt/mem/t/ctrl", nullptr, true);
        (void)infra::unchecked::make_stream_at("/mnt/mem/s", 1 << 16, nullptr);
        (void)infra::unchecked::symlink("/mnt/mem/s", "/mnt/mem/t/src/0", nullptr);
        (void)infra::put("/mnt/mem/t/ctrl/points", "100000", nullptr);
    }
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

void BaselineFrames(benchmark::State& state) {
    app();
    for (auto _ : state) {
        QCustomPlot plot;
        plot.resize(640, 360);
        QCPGraph* graph = plot.addGraph();
        long i = 0;
        for (int frame = 0; frame < frames; ++frame) {
            QVector<double> keys(per_frame), values(per_frame);
            for (int j = 0; j < per_frame; ++j, ++i) {
                keys[j] = t0 + static_cast<double>(i) * 1e-3;
                values[j] = std::stod(record_text(i));
            }
            graph->addData(keys, values, true);
            plot.xAxis->setRange(t0, t0 + static_cast<double>(i) * 1e-3);
            plot.replot();
        }
        benchmark::DoNotOptimize(graph->dataCount());
    }
}

void ViewFrames(benchmark::State& state) {
    app();
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree;
        auto view = std::make_unique<zaqgui::TimeGraphView>("/mnt/mem/t");
        view->resize(640, 400);
        auto* plot = const_cast<QCustomPlot*>(view->graph()->plot());
        state.ResumeTiming();
        long i = 0;
        for (int frame = 0; frame < frames; ++frame) {
            for (int j = 0; j < per_frame; ++j, ++i) (void)infra::unchecked::write("/mnt/mem/s", record_text(i));
            view->sample(false);
            plot->replot();
        }
        state.PauseTiming();
        if (view->history(0).size() != static_cast<std::size_t>(frames * per_frame))
            state.SkipWithError("the view did not keep every reading");
        view.reset();
        state.ResumeTiming();
    }
}

void IdlePass(benchmark::State& state) {
    app();
    Tree tree;
    zaqgui::TimeGraphView view("/mnt/mem/t");
    for (auto _ : state) benchmark::DoNotOptimize(view.sample(false));
}

void IdleStageInputs(benchmark::State& state) {
    app();
    Tree tree;
    zaqgui::TimeGraphView view("/mnt/mem/t");
    for (auto _ : state) benchmark::DoNotOptimize(infra::stage_inputs("/mnt/mem/t", 10));
}

BENCHMARK(BaselineFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(IdleStageInputs)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdlePass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
