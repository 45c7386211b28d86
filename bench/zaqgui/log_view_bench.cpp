// The text log view following 10 000 records written at 10 kHz on another thread, against
// QPlainTextEdit::appendPlainText of the same lines: the GUI thread's CPU time is the
// measure (manual time), since both wait for the writer most of the run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/widgets/text_log_view.hpp"
// Qt's `slots` keyword macro would eat a member of the ring.
#pragma push_macro("slots")
#undef slots
#include "infra/stream/stream.hpp"
#pragma pop_macro("slots")

namespace {

constexpr int log_view_bench_records = 10000;

QApplication& log_view_bench_app() {
    static int argc = 1;
    static char name[] = "log_view_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

double log_view_bench_thread_cpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string log_view_bench_line(int i) { return "reading " + std::to_string(i) + " temperature 21.5 C ok"; }

// Writes the records at 10 kHz from its own thread.
void log_view_bench_write(const infra::path& stream) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < log_view_bench_records; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(100 * i));
        (void)infra::unchecked::write(stream, log_view_bench_line(i));
    }
}

void BM_TextLogViewFollows10kHz(benchmark::State& state) {
    log_view_bench_app();
    infra::Root root;
    (void)infra::unchecked::mkdirp(infra::path("/mnt/mem/dev"), nullptr, true);
    const infra::path stream("/mnt/mem/dev/log");
    (void)infra::unchecked::make_stream_at(stream, 1 << 15, nullptr);
    const QString last = QString::fromStdString(log_view_bench_line(log_view_bench_records - 1));
    for (auto _ : state) {
        (void)infra::unchecked::reset_stream(stream);
        zaqgui::TextLogView view(stream);
        view.show();
        const double before = log_view_bench_thread_cpu();
        std::thread writer([&] { log_view_bench_write(stream); });
        // The event loop sleeps between events; a 10 ms check ends it once the last line shows.
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (view.textView()->document()->lastBlock().text() == last) loop.quit();
        });
        check.start(10);
        loop.exec();
        state.SetIterationTime(log_view_bench_thread_cpu() - before);
        writer.join();
    }
}
BENCHMARK(BM_TextLogViewFollows10kHz)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Baseline: the same lines appended one by one to a plain text edit of the same limits.
void BM_PlainTextEditAppend(benchmark::State& state) {
    log_view_bench_app();
    std::vector<QString> lines;
    for (int i = 0; i < log_view_bench_records; ++i) lines.push_back(QString::fromStdString(log_view_bench_line(i)));
    for (auto _ : state) {
        QPlainTextEdit edit;
        edit.setReadOnly(true);
        edit.setMaximumBlockCount(zaqgui::TextLogView::maxLines);
        edit.setLineWrapMode(QPlainTextEdit::NoWrap);
        edit.show();
        const double before = log_view_bench_thread_cpu();
        for (const QString& line : lines) edit.appendPlainText(line);
        QApplication::processEvents();
        state.SetIterationTime(log_view_bench_thread_cpu() - before);
    }
}
BENCHMARK(BM_PlainTextEditAppend)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
