// The time graph on the GUI thread against the plotting library driven the plain way, in the same
// run and on the offscreen platform: 4 lines of readings, the last against the right axis, with a
// legend, in both.
//
// Live, at 100 000, 200 000 and 1 000 000 readings a line (the benchmark's argument; each size's
// baseline runs just before the graph): new readings at 60 Hz for a second of wall-clock time. The
// graph takes them with addPoint and redraws on its own 40 ms tick; the baseline adds them with
// addData, moves its time axis and replots every frame. Reported: the GUI thread's CPU time per
// second (the benchmark's time), the ratio to the baseline, and the longest stretch the thread
// spent in one frame or one pass of the event loop (a tick's refresh with the replot it queued),
// which must stay under a 60 Hz frame, how many such stretches did not (over_16ms), and the
// longest replot alone.
//
// Wheel: one wheel step over all 4 x 100 000 readings until it is drawn. The graph zooms and redraws
// on its tick; the baseline rescales its axes to the data and replots.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWheelEvent>

#include <qcustomplot.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "zaqgui/trend/rich_time_graph.hpp"

namespace {

constexpr int lines = 4;
constexpr int wheel_readings = 100000;
constexpr double rate = 60.0;
constexpr double t0 = 1.7e9;

QApplication& app() {
    static int argc = 1;
    static char name[] = "trend_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double reading(int line, long i) { return std::sin(static_cast<double>(i) * 0.01 + line) * (line + 1) + line * 3.0; }

// The baseline's per-iteration CPU seconds, for the ratio the graph's runs report; live by size.
std::map<long, double> live_baseline;
double wheel_baseline = 0;

// A 60 Hz frame: a stretch longer than this on the GUI thread is a frame the display missed.
constexpr double frame_ms = 1000.0 / 60.0;

void note(const QElapsedTimer& stretch, double& longest_ms, long& over_frame) {
    const double ms = static_cast<double>(stretch.nsecsElapsed()) * 1e-6;
    longest_ms = std::max(longest_ms, ms);
    if (ms > frame_ms) ++over_frame;
}

// A second of frames at 60 Hz; `frame` adds one reading to every line. Between frames the event
// loop runs; each pass takes what is due and then what it posted (a tick, then its replot).
template <class Frame>
void run_live_second(long& next, Frame frame, double& longest_ms, long& over_frame) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto due = start;
    QElapsedTimer stretch;
    for (int frames = 0; frames < static_cast<int>(rate); ++frames) {
        stretch.start();
        frame(next++);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        note(stretch, longest_ms, over_frame);
        due += period;
        // Ticks of the graph's timer may fall between frames; they are passes of their own.
        while (clock::now() < due) {
            stretch.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            note(stretch, longest_ms, over_frame);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

// The longest single replot, from the plot's own signals.
struct ReplotClock {
    QElapsedTimer clock;
    double longest_ms = 0;
    explicit ReplotClock(QCustomPlot* plot) {
        QObject::connect(plot, &QCustomPlot::beforeReplot, [this] { clock.start(); });
        QObject::connect(plot, &QCustomPlot::afterReplot, [this] {
            longest_ms = std::max(longest_ms, static_cast<double>(clock.nsecsElapsed()) * 1e-6);
        });
    }
};

// The same picture as the graph's: the last line on the right axis, a legend.
void filled(QCustomPlot& plot, long readings) {
    plot.legend->setVisible(true);
    plot.yAxis2->setVisible(true);
    for (int line = 0; line < lines; ++line) {
        QCPGraph* graph = plot.addGraph(plot.xAxis, line == 3 ? plot.yAxis2 : plot.yAxis);
        graph->setName(QString("line %1").arg(line));
        QVector<double> keys(readings), values(readings);
        for (long i = 0; i < readings; ++i) {
            keys[i] = t0 + static_cast<double>(i) / rate;
            values[i] = reading(line, i);
        }
        graph->setData(keys, values, true);
    }
}

zaqgui::RichTimeGraph::Layout four_lines() {
    zaqgui::RichTimeGraph::Layout layout;
    for (int line = 0; line < lines; ++line) layout.lines.push_back({QString("line %1").arg(line), "", line == 3});
    return layout;
}

void filled(zaqgui::RichTimeGraph& graph, long readings) {
    graph.setLines(four_lines());
    for (long i = 0; i < readings; ++i)
        for (int line = 0; line < lines; ++line)
            graph.addPoint(line, t0 + static_cast<double>(i) / rate, reading(line, i));
}

void BM_LiveBaselineReplotEveryFrame(benchmark::State& state) {
    app();
    const long readings = state.range(0);
    QCustomPlot plot;
    plot.resize(1000, 600);
    filled(plot, readings);
    plot.rescaleAxes();  // the values in view, as the graph's Auto Y has them
    plot.show();
    plot.replot();
    long next = readings;
    double longest_ms = 0;
    double total = 0;
    const auto frame = [&](long i) {
        const double key = t0 + static_cast<double>(i) / rate;
        for (int line = 0; line < lines; ++line) {
            plot.graph(line)->addData(key, reading(line, i));
            plot.graph(line)->data()->removeBefore(t0 + static_cast<double>(i - readings + 1) / rate);
        }
        plot.xAxis->setRange(key - 600, key);
        plot.replot();
    };
    long over_frame = 0;
    run_live_second(next, frame, longest_ms, over_frame);  // warming up: the first exposure and layout
    longest_ms = 0;
    over_frame = 0;
    ReplotClock replots(&plot);
    for (auto _ : state) {
        const double before = thread_seconds();
        run_live_second(next, frame, longest_ms, over_frame);
        const double spent = thread_seconds() - before;
        total += spent;
        state.SetIterationTime(spent);
    }
    state.counters["replot_ms"] = replots.longest_ms;
    live_baseline[readings] = total / static_cast<double>(state.iterations());
    state.counters["longest_ms"] = longest_ms;
    state.counters["over_16ms"] = static_cast<double>(over_frame);
}

void BM_LiveTimeGraph(benchmark::State& state) {
    app();
    const long readings = state.range(0);
    zaqgui::RichTimeGraph graph;
    graph.resize(1000, 640);
    graph.setView({true, true, true, 600.0, static_cast<int>(readings)});
    filled(graph, readings);
    graph.show();
    long next = readings;
    double longest_ms = 0;
    double total = 0;
    const auto frame = [&](long i) {
        for (int line = 0; line < lines; ++line)
            graph.addPoint(line, t0 + static_cast<double>(i) / rate, reading(line, i));
    };
    long over_frame = 0;
    run_live_second(next, frame, longest_ms, over_frame);  // warming up: the first exposure and layout
    longest_ms = 0;
    over_frame = 0;
    ReplotClock replots(graph.findChild<QCustomPlot*>());
    for (auto _ : state) {
        const double before = thread_seconds();
        run_live_second(next, frame, longest_ms, over_frame);
        const double spent = thread_seconds() - before;
        total += spent;
        state.SetIterationTime(spent);
    }
    state.counters["longest_ms"] = longest_ms;
    state.counters["over_16ms"] = static_cast<double>(over_frame);
    state.counters["replot_ms"] = replots.longest_ms;
    if (const auto base = live_baseline.find(readings); base != live_baseline.end() && base->second > 0)
        state.counters["vs_baseline"] = total / static_cast<double>(state.iterations()) / base->second;
}

// Each size's baseline just before its graph, so that the pair shares the machine's moment. A
// smoke run (TAVRIN_BENCH_SMOKE) takes the smallest size only.
[[maybe_unused]] const bool live_registered = [] {
    const bool smoke = std::getenv("TAVRIN_BENCH_SMOKE") != nullptr;
    for (const long size : {100000L, 200000L, 1000000L}) {
        if (smoke && size > 100000) break;
        benchmark::RegisterBenchmark("BM_LiveBaselineReplotEveryFrame", BM_LiveBaselineReplotEveryFrame)
            ->Arg(size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("BM_LiveTimeGraph", BM_LiveTimeGraph)
            ->Arg(size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

void BM_WheelBaselineRescaleAndReplot(benchmark::State& state) {
    app();
    QCustomPlot plot;
    plot.resize(1000, 600);
    filled(plot, wheel_readings);
    plot.show();
    plot.rescaleAxes();
    plot.replot();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    double total = 0;
    for (auto _ : state) {
        const double before = thread_seconds();
        plot.rescaleAxes();
        plot.replot();
        QCoreApplication::processEvents(QEventLoop::AllEvents);  // the widget's paint
        const double spent = thread_seconds() - before;
        total += spent;
        state.SetIterationTime(spent);
    }
    wheel_baseline = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WheelBaselineRescaleAndReplot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_WheelTimeGraph(benchmark::State& state) {
    app();
    zaqgui::RichTimeGraph graph;
    graph.resize(1000, 640);
    // Scale shows every reading; Auto Y is off as it is after the first turn of the wheel.
    graph.setView({false, true, false, 600.0, wheel_readings});
    filled(graph, wheel_readings);
    graph.show();
    auto* plot = graph.findChild<QCustomPlot*>();
    long drawn = 0;
    QObject::connect(plot, &QCustomPlot::afterReplot, [&] { ++drawn; });
    const auto wait_drawn = [&](long before) {
        QElapsedTimer bound;
        bound.start();
        while (drawn == before && bound.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents);  // the widget's paint
    };
    wait_drawn(0);
    const QPointF at(plot->axisRect()->rect().center());
    int turn = 0;
    double total = 0;
    for (auto _ : state) {
        const long before = drawn;
        const double start = thread_seconds();
        QWheelEvent wheel(at, plot->mapToGlobal(at), QPoint(), QPoint(0, (turn++ % 2) ? -120 : 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(plot, &wheel);
        wait_drawn(before);
        const double spent = thread_seconds() - start;
        if (drawn == before) state.SkipWithError("the zoom was not drawn within 2 s");
        total += spent;
        state.SetIterationTime(spent);
    }
    if (wheel_baseline > 0)
        state.counters["vs_baseline"] = total / static_cast<double>(state.iterations()) / wheel_baseline;
}
BENCHMARK(BM_WheelTimeGraph)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
