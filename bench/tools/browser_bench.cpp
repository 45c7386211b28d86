// The namespace browser showing a 64 KiB value and a 512-record stream, and its tree
// refreshing an open directory of 1 000 entries, each against the namespace calls the face
// makes for it alone (read, the stream's reader, list_names and status). The view is Qt's
// text editor, so the same reads beside a bare QPlainTextEdit given the text the face shows
// tell what the face adds beyond Qt's own text document.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "tools/browser.hpp"
#include "zaqgui/widgets/node_tree.hpp"

namespace {

constexpr std::size_t browser_bench_value_bytes = 65536;
constexpr int browser_bench_records = 512;
constexpr int browser_bench_entries = 1000;

QApplication& browser_bench_app() {
    static int argc = 1;
    static char name[] = "browser_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// A text value of 64 KiB in lines of 64, a stream of 512 records, a directory of 1 000.
struct BrowserBenchTree {
    BrowserBenchTree() {
        (void)infra::unchecked::mkdirp("/mnt/mem/b/many", nullptr, true);
        std::string text;
        while (text.size() < browser_bench_value_bytes) {
            std::string line = "sample " + std::to_string(text.size()) + " ";
            line.resize(63, '.');
            text += line + "\n";
        }
        text.resize(browser_bench_value_bytes);
        (void)infra::unchecked::mkvalue("/mnt/mem/b/value", text, nullptr);
        (void)infra::unchecked::make_stream_at("/mnt/mem/b/feed", 1 << 16, nullptr);
        for (int i = 0; i < browser_bench_records; ++i)
            (void)infra::unchecked::append("/mnt/mem/b/feed",
                                           "t=" + std::to_string(i) + " temp=21." + std::to_string(i % 10));
        for (int i = 0; i < browser_bench_entries; ++i)
            (void)infra::unchecked::mkvalue(infra::path("/mnt/mem/b/many/entry-" + std::to_string(i)), "1", nullptr);
    }
    infra::Root root;
};

// What the browser's view says of the node, taken once: the bare editor is given the same.
QString browser_bench_shown(const infra::path& address) {
    tools::Browser browser("/");
    return browser.reveal(address) ? browser.view()->toPlainText() : QString();
}

// A read-only, unwrapped editor of the size the browser's view has, shown.
std::unique_ptr<QPlainTextEdit> browser_bench_editor() {
    auto editor = std::make_unique<QPlainTextEdit>();
    editor->setReadOnly(true);
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor->resize(580, 440);
    editor->show();
    return editor;
}

// What the view needs of a value, read as the face reads it.
void BM_ReadValueAlone(benchmark::State& state) {
    BrowserBenchTree tree;
    const infra::path value("/mnt/mem/b/value");
    for (auto _ : state) {
        benchmark::DoNotOptimize(infra::size(value));
        benchmark::DoNotOptimize(infra::is_wire(value));
        auto text = infra::unchecked::read(value);
        benchmark::DoNotOptimize(text->data());
        benchmark::DoNotOptimize(infra::unchecked::stat(value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_bench_value_bytes));
}
BENCHMARK(BM_ReadValueAlone)->Unit(benchmark::kMicrosecond);

void BM_ReadValueIntoPlainTextEdit(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    const infra::path value("/mnt/mem/b/value");
    const QString shown = browser_bench_shown(value);
    auto editor = browser_bench_editor();
    for (auto _ : state) {
        benchmark::DoNotOptimize(infra::size(value));
        benchmark::DoNotOptimize(infra::is_wire(value));
        auto text = infra::unchecked::read(value);
        benchmark::DoNotOptimize(text->data());
        benchmark::DoNotOptimize(infra::unchecked::stat(value));
        editor->setPlainText(shown);
        benchmark::DoNotOptimize(editor->document());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_bench_value_bytes));
}
BENCHMARK(BM_ReadValueIntoPlainTextEdit)->Unit(benchmark::kMicrosecond);

void BM_BrowserShowsValue(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    tools::Browser browser("/");
    browser.resize(900, 560);
    browser.show();
    if (!browser.reveal("/mnt/mem/b/value")) state.SkipWithError("the value could not be chosen");
    for (auto _ : state) {
        browser.showSelection();
        benchmark::DoNotOptimize(browser.view()->document());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_bench_value_bytes));
}
BENCHMARK(BM_BrowserShowsValue)->Unit(benchmark::kMicrosecond);

// Every record from the oldest, the newest eight kept, and the count the stream keeps.
void BM_ReadStreamAlone(benchmark::State& state) {
    BrowserBenchTree tree;
    const infra::path feed("/mnt/mem/b/feed");
    for (auto _ : state) {
        auto reader = infra::unchecked::open_reader(feed, false);
        std::deque<std::string> newest;
        for (infra::StreamRead r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) {
            newest.push_back(std::move(r.bytes));
            if (newest.size() > 8) newest.pop_front();
        }
        benchmark::DoNotOptimize(newest.back().data());
        benchmark::DoNotOptimize(infra::unchecked::stat(feed));
    }
}
BENCHMARK(BM_ReadStreamAlone)->Unit(benchmark::kMicrosecond);

void BM_ReadStreamIntoPlainTextEdit(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    const infra::path feed("/mnt/mem/b/feed");
    const QString shown = browser_bench_shown(feed);
    auto editor = browser_bench_editor();
    for (auto _ : state) {
        auto reader = infra::unchecked::open_reader(feed, false);
        std::deque<std::string> newest;
        for (infra::StreamRead r = reader->read(); r.status == infra::StreamRead::record; r = reader->read()) {
            newest.push_back(std::move(r.bytes));
            if (newest.size() > 8) newest.pop_front();
        }
        benchmark::DoNotOptimize(newest.back().data());
        benchmark::DoNotOptimize(infra::unchecked::stat(feed));
        editor->setPlainText(shown);
        benchmark::DoNotOptimize(editor->document());
    }
}
BENCHMARK(BM_ReadStreamIntoPlainTextEdit)->Unit(benchmark::kMicrosecond);

void BM_BrowserShowsStream(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    tools::Browser browser("/");
    browser.resize(900, 560);
    browser.show();
    if (!browser.reveal("/mnt/mem/b/feed")) state.SkipWithError("the stream could not be chosen");
    for (auto _ : state) {
        browser.showSelection();
        benchmark::DoNotOptimize(browser.view()->document());
    }
}
BENCHMARK(BM_BrowserShowsStream)->Unit(benchmark::kMicrosecond);

// Choosing each in turn, as a click in the tree does: the tree's selection and the view.
void BM_BrowserRevealsBoth(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    tools::Browser browser("/");
    browser.resize(900, 560);
    browser.show();
    bool value = false;
    for (auto _ : state) {
        value = !value;
        if (!browser.reveal(value ? "/mnt/mem/b/value" : "/mnt/mem/b/feed")) state.SkipWithError("not chosen");
    }
}
BENCHMARK(BM_BrowserRevealsBoth)->Unit(benchmark::kMicrosecond);

void BM_ListAndStatusAlone(benchmark::State& state) {
    BrowserBenchTree tree;
    const infra::path many("/mnt/mem/b/many");
    for (auto _ : state) {
        for (const std::string& name : infra::unchecked::list_names(many))
            benchmark::DoNotOptimize(infra::status(many / name));
    }
    state.SetItemsProcessed(state.iterations() * browser_bench_entries);
}
BENCHMARK(BM_ListAndStatusAlone)->Unit(benchmark::kMicrosecond);

void BM_TreeReloadsOpenDirectory(benchmark::State& state) {
    browser_bench_app();
    BrowserBenchTree tree;
    zaqgui::NodeTree view;
    view.setRoot("/mnt/mem/b");
    view.resize(400, 560);
    view.show();
    if (!view.select("/mnt/mem/b/many/entry-0")) state.SkipWithError("the directory could not be opened");
    for (auto _ : state) {
        view.reload();
        benchmark::DoNotOptimize(view.topLevelItem(0));
    }
    state.SetItemsProcessed(state.iterations() * browser_bench_entries);
}
BENCHMARK(BM_TreeReloadsOpenDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace
