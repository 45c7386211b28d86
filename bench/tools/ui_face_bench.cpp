// A layout face loading and sweeping a 200-widget Designer page, written into its ctrl/ui
// as a script or a person does, against Qt's own QUiLoader given the same bytes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QPointer>
#include <QWidget>
#include <QtUiTools/QUiLoader>

#include <cstdlib>
#include <string>
#include <vector>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tools/module.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

constexpr int ui_face_bench_widgets = 200;

QApplication& ui_face_bench_app() {
    static int argc = 1;
    static char name[] = "ui_face_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Labels, fields, buttons and check boxes in a grid, each naming a node of its own.
const std::string& ui_face_bench_page() {
    static const std::string page = [] {
        const char* classes[] = {"QLabel", "QLineEdit", "QPushButton", "QCheckBox"};
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\"><class>Bench</class>"
            "<widget class=\"QWidget\" name=\"Bench\"><layout class=\"QGridLayout\" name=\"grid\">";
        for (int i = 0; i < ui_face_bench_widgets; ++i) {
            const std::string name = "w" + std::to_string(i);
            text += "<item row=\"" + std::to_string(i / 4) + "\" column=\"" + std::to_string(i % 4) +
                    "\"><widget class=\"" + classes[i % 4] + "\" name=\"" + name +
                    "\"><property name=\"text\"><string>Item " + std::to_string(i) +
                    "</string></property><property name=\"node\" stdset=\"0\"><string>" + name +
                    "</string></property></widget></item>";
        }
        return text + "</layout></widget></ui>\n";
    }();
    return page;
}

void BM_QUiLoaderLoads(benchmark::State& state) {
    ui_face_bench_app();
    const std::string& page = ui_face_bench_page();
    QWidget host;
    QUiLoader loader;
    for (auto _ : state) {
        QByteArray bytes(page.data(), static_cast<qsizetype>(page.size()));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QWidget* made = loader.load(&buffer, &host);
        if (!made) state.SkipWithError("QUiLoader did not load the page");
        benchmark::DoNotOptimize(made);
        delete made;
    }
    state.SetItemsProcessed(state.iterations() * ui_face_bench_widgets);
}
BENCHMARK(BM_QUiLoaderLoads)->Unit(benchmark::kMillisecond);

// Each write of ctrl/ui withdraws the last page's nodes, loads the page again, and sweeps
// its 200 named widgets into stages bound under the panel.
void BM_LayoutFaceLoadsAndSweeps(benchmark::State& state) {
    ui_face_bench_app();
    (void)tools::module_anchor();
    infra::Root root;
    infra::publish_kind_roots();
    std::vector<QPointer<QWidget>> shown;
    zaqgui::SlotToken tab = zaqgui::holdPanelTab([&](QWidget* widget, const infra::path&) {
        widget->resize(900, 700);
        widget->show();
        shown.emplace_back(widget);
    });
    auto made = zaqgui::createPanel("device/ui", "", "/", zaqgui::How::tab, zaqgui::Wiring{});
    zaqgui::NodePanel* panel = made ? zaqgui::findPanel(*made) : nullptr;
    if (!panel || !panel->widget()) {
        state.SkipWithError("no layout face");
        tab.reset();
        return;
    }
    QWidget* face = panel->widget();
    const infra::path ui = *made / "ctrl" / "ui";
    const std::string& page = ui_face_bench_page();
    for (auto _ : state) {
        QPointer<QWidget> last = face->findChild<QWidget*>("Bench");
        if (!infra::unchecked::write(ui, page)) state.SkipWithError("ctrl/ui refused the page");
        // The face loads on the watcher's queued call; a few passes of the loop at most.
        for (int pass = 0; pass < 100000 && (last || !face->findChild<QWidget*>("Bench")); ++pass)
            QCoreApplication::processEvents();
        if (!face->findChild<QWidget*>("w199")) state.SkipWithError("the page did not load");
    }
    state.SetItemsProcessed(state.iterations() * ui_face_bench_widgets);
    tab.reset();
    for (auto& widget : shown) delete widget.data();
}
BENCHMARK(BM_LayoutFaceLoadsAndSweeps)->Unit(benchmark::kMillisecond);

}  // namespace
