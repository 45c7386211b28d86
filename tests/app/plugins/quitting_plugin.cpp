// A plug-in that looks at the Qt front end once its event loop runs, reports what it saw
// on the standard output the program was started with, and ends the application with
// status 3. Built with STALL_ON_QUIT, it then blocks in its own quit handler, as a module
// whose cleanup does not finish would. Built with FALLBACK_WINDOW, it clears the window
// maker first, so the front end shows its own bare window.

#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#if defined(FALLBACK_WINDOW)
#include "zaqgui/front.hpp"
#endif

namespace {

// The console captures the standard descriptors while it runs: keep a way past it.
int report_fd = -1;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

void report_and_quit() {
    std::string report;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        report += fmt::format("window '{}' {}x{}\n", utf8(window->windowTitle()), window->width(), window->height());
        for (QObject* child : window->children())
            if (child->isWidgetType()) {
                const std::string name = utf8(child->objectName());
                report += fmt::format("holds {}{}{}\n", child->metaObject()->className(), name.empty() ? "" : " ",
                                      name);
            }
        // The widget that takes the keys once the window is active; offscreen windows never are.
        if (QWidget* focus = window->focusWidget())
            report += fmt::format("focus {}\n", focus->metaObject()->className());
    }
    report += "frontend " + infra::unchecked::read_or_empty("/runtime/frontend") + "\n";
    report += "ready " + infra::unchecked::read_or_empty("/startup/frontend-ready") + "\n";
    for (std::string_view rest = report; !rest.empty();) {
        const ssize_t wrote = ::write(report_fd, rest.data(), rest.size());
        if (wrote <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    QCoreApplication::exit(3);
}

void register_all() {
    report_fd = ::dup(STDOUT_FILENO);
    // The application exists in this phase; the timer fires once its event loop runs.
    infra::register_startup(infra::Startup::frontend, [] {
#if defined(FALLBACK_WINDOW)
        // Here, not at load: the window's libraries install the maker when the window starts.
        zaqgui::setWindowMaker({});
#endif
        QTimer::singleShot(0, qApp, report_and_quit);
#if defined(STALL_ON_QUIT)
        // Bounded, so a program whose watchdog fails still ends and the test reports it.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                         [] { std::this_thread::sleep_for(std::chrono::seconds(20)); });
#endif
    });
}

}  // namespace

INFRA_PLUGIN(register_all)
