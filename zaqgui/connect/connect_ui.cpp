// Running the connection window for a caller on any thread, and the `connect-ui` verb.
#include <QApplication>
#include <QEventLoop>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/connect/connect_ui.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/exclusive.hpp"

namespace zaqgui {
namespace {

// A context without an output stream drops the message, so the return status is then the caller's
// sole sign of failure.
void connect_ui_say(infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->write(fmt::format("{}{}{}\n", infra::sgr::red, text, infra::sgr::reset));
}

}  // namespace

// Blocks the calling thread until the dialog ends. 0 means it was accepted; a rejected dialog, a
// missing application and a refused GUI call give 1.
int runConnectionDialog(infra::ExecContext& context, QWidget* parent) {
    if (!QCoreApplication::instance()) {
        connect_ui_say(context, "there is no window to open — this build has no Qt application running");
        return 1;
    }
    // Starts as failure, so the status stays 1 when runInGui never runs the lambda.
    int result = 1;
    const bool ran = runInGui([&] {
        QWidget* under = parent ? parent : hostWindow();
        ConnectionDialog dialog(&context, under);
        // Declared after the dialog and popped by Unfloor, so the exclusive hold ends before the
        // dialog it points to is destroyed.
        ExclusiveHolder floor;
        pushExclusive(floor, &dialog);
        struct Unfloor {
            ExclusiveHolder& floor;
            ~Unfloor() { popExclusive(floor); }
        } unfloor{floor};
        QEventLoop loop;
        QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        // Quitting must end this nested loop too, or the waiting caller would never return. The
        // dialog is then not accepted, which gives 1.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
        loop.exec();
        result = dialog.result() == QDialog::Accepted ? 0 : 1;
    });
    if (!ran) connect_ui_say(context, "the window is closing — the dialog was not opened");
    return result;
}

}  // namespace zaqgui

namespace infra {

// Arguments are ignored, and the null parent places the dialog under hostWindow().
infra::Result<int> connect_ui(ExecContext& context, const std::vector<std::string>&) {
    return zaqgui::runConnectionDialog(context, nullptr);
}

}  // namespace infra

namespace {

// The verb is declared with the program; its window comes with the window's libraries.
[[maybe_unused]] const bool connect_ui_provided = (infra::provide("zaqgui/connect-ui", &infra::connect_ui), true);

}  // namespace
