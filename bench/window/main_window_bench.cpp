// The main window made, shown and painted on the offscreen platform, against the bare
// window the front end falls back to, holding the same console.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>

#include "infra/tree/root.hpp"
#include "window/main_window.hpp"
#include "window/settings.hpp"

namespace {

QApplication& main_window_bench_app() {
    static int argc = 1;
    static char name[] = "main_window_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

QPlainTextEdit* main_window_bench_console() {
    auto* console = new QPlainTextEdit;
    for (int i = 0; i < 40; ++i) console->appendPlainText(QString("line %1 of the session").arg(i));
    return console;
}

void BM_MainWindowShownAndPainted(benchmark::State& state) {
    main_window_bench_app();
    infra::Root root;
    window::declareSettings();
    for (auto _ : state) {
        window::MainWindow made(main_window_bench_console(), "tavrin-console", "1.1.7", nullptr);
        made.resize(980, 720);
        made.show();
        QPixmap picture = made.grab();
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_MainWindowShownAndPainted)->Unit(benchmark::kMillisecond);

// Baseline: the fallback's plain widget with one layout and the same console.
void BM_BareWindowShownAndPainted(benchmark::State& state) {
    main_window_bench_app();
    infra::Root root;
    for (auto _ : state) {
        QWidget window;
        window.setWindowTitle("tavrin-console");
        window.resize(980, 720);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(main_window_bench_console());
        window.show();
        QPixmap picture = window.grab();
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_BareWindowShownAndPainted)->Unit(benchmark::kMillisecond);

}  // namespace
