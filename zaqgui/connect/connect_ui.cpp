// Running the connection window for a caller on any thread, and the `connect-ui` verb.
#include <QApplication>
#include <QEventLoop>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/tree/node.hpp"
#include "zaqgui/connect/connect_ui.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/exclusive.hpp"

namespace zaqgui {
namespace {

void connect_ui_say(infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->write(fmt::format("{}{}{}\n", infra::sgr::red, text, infra::sgr::reset));
}

}  // namespace

int runConnectionDialog(infra::ExecContext& context, QWidget* parent) {
    if (!QCoreApplication::instance()) {
        connect_ui_say(context, "there is no window to open — this build has no Qt application running");
        return 1;
    }
    int result = 1;
    const bool ran = runInGui([&] {
        QWidget* under = parent ? parent : hostWindow();
        ConnectionDialog dialog(&context, under);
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
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
        loop.exec();
        result = dialog.result() == QDialog::Accepted ? 0 : 1;
    });
    if (!ran) connect_ui_say(context, "the window is closing — the dialog was not opened");
    return result;
}

}  // namespace zaqgui

namespace infra {

std::expected<int, std::string> connect_ui(ExecContext& context, const std::vector<std::string>&) {
    return zaqgui::runConnectionDialog(context, nullptr);
}

}  // namespace infra

namespace {

constexpr std::string_view connect_ui_help =
    "connect-ui\n"
    "\n"
    "Opens the tabbed connection window: one tab per transport this build has, with\n"
    "what each of them can see, the fields for a target nobody can discover, and the\n"
    "settings of whichever device is selected.\n"
    "\n"
    "Present only in the Qt binary, because only it has a window. `connect --gui`\n"
    "finds this if it is there and says so if it is not.\n"
    "\n"
    "It is not a fancier `connect`. `connect` asks one question at a time and works\n"
    "over a serial line; this offers everything at once and needs a screen. Both\n"
    "drive the same verbs underneath:\n"
    "\n"
    "    /transports/<transport>/bin/discover look again, where supported\n"
    "    /transports/<transport>/manual/      a target typed by hand\n"
    "    /transports/<t>/bus/<id>/ctrl/       endpoint settings, where supported\n"
    "    /transports/<t>/bin/open             open a target\n"
    "    /conn/bin/open                      open a connection string\n"
    "\n"
    "Which is why the window needs no interface of its own: everything it does is a\n"
    "path you could type.\n";

// The declaration is kept by address, so it lives as long as the program.
const infra::Verb connect_ui_verb{.name = "connect-ui",
                                  .usage = "— the connection window: every transport at once",
                                  .run = &infra::connect_ui,
                                  .help = connect_ui_help};

const bool connect_ui_declared = [] {
    infra::declare_verb(connect_ui_verb);
    return true;
}();

}  // namespace
