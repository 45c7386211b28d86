// A plug-in that opens a panel through the command layer once the Qt front end's event loop
// runs, as a person typing at the console would ($PANEL_LINE, the script editor by default),
// then saves a picture of the whole screen to $PANEL_SHOT and reports on the program's
// original standard output where the panel's text areas and plots are on the screen and
// whether the window's and the graphs' libraries are mapped, before the line and after it
// (and readline's and BlueZ's, after it); it ends the application with status 3.

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/startup.hpp"

namespace {

int report_fd = -1;

void report(const std::string& text) {
    for (std::string_view rest = text; !rest.empty();) {
        const ssize_t wrote = ::write(report_fd, rest.data(), rest.size());
        if (wrote <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

bool mapped(const char* library) {
    std::ifstream in("/proc/self/maps");
    const std::string maps(std::istreambuf_iterator<char>(in), {});
    return maps.find(library) != std::string::npos;
}

bool window_libraries_mapped() { return mapped("libtavrin_widgets"); }

std::string graphs_state() {
    return fmt::format("graphs library {}, QCustomPlot {}, UI tools {}",
                       mapped("libtavrin_graphs") ? "mapped" : "absent", mapped("libQCustomPlot") ? "mapped" : "absent",
                       mapped("libQt6UiTools") ? "mapped" : "absent");
}

void shoot_and_quit() {
    std::string said;
    for (QWidget* window : QApplication::topLevelWidgets())
        for (QPlainTextEdit* text : window->findChildren<QPlainTextEdit*>()) {
            if (!text->isVisible()) continue;
            const QPoint at = text->mapToGlobal(QPoint(0, 0));
            said += fmt::format("text {},{} {}x{}\n", at.x(), at.y(), text->width(), text->height());
        }
    for (QWidget* window : QApplication::topLevelWidgets())
        for (QWidget* plot : window->findChildren<QWidget*>()) {
            if (!plot->isVisible() || !plot->inherits("QCustomPlot")) continue;
            const QPoint at = plot->mapToGlobal(QPoint(0, 0));
            said += fmt::format("plot {},{} {}x{}\n", at.x(), at.y(), plot->width(), plot->height());
        }
    said += fmt::format("window libraries {}\n", window_libraries_mapped() ? "mapped" : "absent");
    said += fmt::format("readline {}, bluetooth {}\n", mapped("libreadline") ? "mapped" : "absent",
                        mapped("libbluetooth") ? "mapped" : "absent");
    said += "after the line: " + graphs_state() + "\n";
    // Painted and handed to the X server before the picture, however slow the machine is.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->repaint();
    QGuiApplication::sync();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    said += fmt::format("shot {}\n", screen.save(qEnvironmentVariable("PANEL_SHOT"), "PNG") ? "saved" : "failed");
    report(said);
    QCoreApplication::exit(3);
}

void open_panel() {
    report("before the line: " + graphs_state() + "\n");
    infra::ExecContext context;
    const QString line = qEnvironmentVariable("PANEL_LINE", QStringLiteral("tool edit /scripts/bin/connect"));
    const auto opened = infra::run_line(context, line.toStdString());
    report(opened ? fmt::format("opened {}\n", *opened) : fmt::format("refused {}\n", opened.error()));
    // The editor's first paint, then the picture.
    QTimer::singleShot(500, qApp, shoot_and_quit);
}

void register_all() {
    report_fd = ::dup(STDOUT_FILENO);
    infra::register_startup(infra::Startup::frontend, [] { QTimer::singleShot(0, qApp, open_panel); });
}

}  // namespace

INFRA_PLUGIN(register_all)
