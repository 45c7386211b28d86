#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <optional>
#include <string>

#include "app/frontend.hpp"
#include "infra/exec/watchdog.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_utils.hpp"

namespace app {
namespace {

constexpr const char* organisation_name = "TORVELIN";

// Ends the loop once the window is first exposed: the expose paints the window and hands the
// picture to the display before the loop looks at its end.
class FirstExpose : public QObject {
public:
    FirstExpose(QWindow* window, QEventLoop* loop, bool* ended) : loop_(loop), ended_(ended) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            // An end asked for before (the application's exit) keeps its status.
            if (loop_->isRunning()) {
                *ended_ = true;
                loop_->quit();
            }
        }
        return false;
    }

private:
    QEventLoop* loop_;
    bool* ended_;
};

// A window no display exposes (minimised, or held back by its window manager) waits no longer.
constexpr int first_paint_bound_ms = 1000;

// Lets the shown window paint once. Keys and clicks meanwhile stay queued: the window takes
// them later, in their order. What the loop ran may have ended the application (a plug-in's
// hook): its status, to end the application's own loop with.
std::optional<int> paint_once(QWidget* window) {
    QWindow* handle = window->windowHandle();
    if (!handle) return std::nullopt;
    QEventLoop painted;
    bool ended = false;
    FirstExpose expose(handle, &painted, &ended);
    QTimer::singleShot(first_paint_bound_ms, &painted, [&painted, &ended] {
        if (!painted.isRunning()) return;
        ended = true;
        painted.quit();
    });
    const int status = painted.exec(QEventLoop::ExcludeUserInputEvents);
    if (ended) return std::nullopt;
    return status;
}

}  // namespace

int run_qt_frontend(int argc, char** argv, const Product& product, const RestOfStart& rest_of_start) {
    int status = 0;
    {
        QApplication application(argc, argv);
        // The fonts' configuration, read meanwhile (app/run.cpp), before the first text wants it.
        infra::await_warm_up();
        QObject::connect(&application, &QCoreApplication::aboutToQuit,
                         [] { infra::ShutdownWatchdog::arm("Qt application closed"); });
        QApplication::setApplicationName(zaqgui::toQString(product.name));
        QApplication::setApplicationDisplayName(zaqgui::toQString(product.display_name));
        QApplication::setApplicationVersion(zaqgui::toQString(product.version));
        QApplication::setOrganizationName(organisation_name);
        QApplication::setOrganizationDomain(TAVRIN_ORGANISATION_DOMAIN);

        infra::run_startups(infra::Startup::frontend);

        const zaqgui::PromptOffer prompt = zaqgui::wantPrompt(
            {std::string(product.name), std::string(product.version), product.history_path});

        // The maker's third word is the version: the main window shows it in its status line.
        QWidget* window = zaqgui::makeWindow(prompt.console, std::string(product.display_name),
                                             std::string(product.version));
        std::uint64_t fallback_token = 0;
        if (!window) {
            window = new QWidget;
            window->setWindowTitle(zaqgui::toQString(product.display_name));
            window->resize(980, 720);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            if (prompt.console) layout->addWidget(prompt.console);
            // The window module's main window registers itself; this one is the main window too,
            // so exclusive mode (an agent's control, an exclusive panel) veils it.
            fallback_token = zaqgui::setMainWindow(window);
        }
        zaqgui::setHostWindow(window);
        window->show();
        if (prompt.console) prompt.console->setFocus(Qt::OtherFocusReason);
        // The rest of the start-up after the first paint, before any key reaches the console
        // and before it greets: a line typed at once finds every profile and simulator.
        const std::optional<int> ended = paint_once(window);
        if (rest_of_start) rest_of_start();
        (void)infra::unchecked::write("/startup/frontend-ready", "1");
        if (ended)
            QMetaObject::invokeMethod(
                &application, [status = *ended] { QCoreApplication::exit(status); }, Qt::QueuedConnection);

        status = prompt.run ? prompt.run(argc, argv) : QApplication::exec();
        if (fallback_token) zaqgui::clearMainWindow(fallback_token);
        delete window;
    }
    return status;
}

namespace {

// The program calls the window through this, which loads the window's libraries.
[[maybe_unused]] const bool qt_frontend_provided = (infra::provide("app/qt-frontend", &run_qt_frontend), true);

}  // namespace

}  // namespace app
