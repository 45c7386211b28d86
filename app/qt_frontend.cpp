#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

#include "app/frontend.hpp"
#include "infra/exec/watchdog.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/front.hpp"

namespace app {
namespace {

constexpr const char* organisation_name = "TORVELIN";

QString text(std::string_view view) { return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())); }

}  // namespace

int run_qt_frontend(int argc, char** argv, const Product& product) {
    int status = 0;
    {
        QApplication application(argc, argv);
        QObject::connect(&application, &QCoreApplication::aboutToQuit,
                         [] { infra::ShutdownWatchdog::arm("Qt application closed"); });
        QApplication::setApplicationName(text(product.name));
        QApplication::setApplicationDisplayName(text(product.display_name));
        QApplication::setApplicationVersion(text(product.version));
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
            window->setWindowTitle(text(product.display_name));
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
        (void)infra::unchecked::write("/startup/frontend-ready", "1");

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
