/*
 * Registers the maker of the main window while the program loads and gives the console two verbs
 * that act on the window made last. make_main_window builds the window and publishes the verbs; a
 * console line then reaches consoleVerb or rebuildVerb, which does its widget work in one runInGui
 * call, finds the window through a shared weak pointer and brings the outcome back in locals.
 * Logging and the failure answer come after that call.
 */
#include "window/module.hpp"

#include <QPointer>

#include <fmt/format.h>

#include <mutex>

#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/result.hpp"
#include "window/main_window.hpp"
#include "window/toolbar.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"

// By name, so that a static link keeps the bundle.
static void window_icons_in() { Q_INIT_RESOURCE(window_icons); }
// These macros declare a function of their own and so cannot be used inside a namespace, hence the
// two wrappers at global scope.
static void window_icons_out() { Q_CLEANUP_RESOURCE(window_icons); }

namespace window {
namespace {

constexpr const char* window_gone = "the main window is gone — nothing to show, hide or rebuild";

// The window the verbs act on; a QPointer, so it reads null once the window is deleted.
// Written and read on the GUI thread only.
QPointer<MainWindow>& verb_window() {
    static QPointer<MainWindow> window;
    return window;
}

// The window comes back without a parent, and nothing here deletes it.
QWidget* make_main_window(QWidget* console, const std::string& name, const std::string& version) {
    auto* made = new MainWindow(console, name, version, nullptr);
    publishVerbs(*made);
    return made;
}

// The static object declared with this type runs the constructor at load, so the maker is set
// without a call from elsewhere.
struct WindowModule {
    WindowModule() {
        zaqgui::setWindowMaker(&make_main_window);
        window_icons_in();
    }
    ~WindowModule() { window_icons_out(); }
} window_module;

}  // namespace

void publishVerbs(MainWindow& window) {
    // Set before the tree is touched, so verbs already hanging there act on the newest window even
    // if a step below returns early.
    verb_window() = &window;
    // Unchecked: the window publishes its own nodes under /plugins/window.
    if (!infra::unchecked::mkdirp(infra::path("/plugins/window"), nullptr, true)) return;
    auto bin = std::make_shared<infra::MemDir>();
    if (!infra::unchecked::insert(infra::path("/plugins/window/bin"), bin, nullptr)) return;
    bin->adopt("console", std::make_shared<infra::VerbNode>("show|hide|toggle — the console, off the screen and back",
                                                            &consoleVerb));
    bin->adopt("rebuild", std::make_shared<infra::VerbNode>(
                              "— read /settings/window/* again and put the window back together", &rebuildVerb));
}

infra::Result<int> consoleVerb(infra::ExecContext&, const std::vector<std::string>& words) {
    // words[0] is the verb itself, so a bare `console` means toggle.
    const std::string word = words.size() > 1 ? words[1] : std::string("toggle");
    if (word != "show" && word != "hide" && word != "toggle") return infra::fail("{}: say show, hide or toggle", word);
    bool present = false;
    bool hidden = false;
    // The lambda writes to locals by reference and they are read right below, so it must have
    // finished when runInGui returns.
    const bool ran = zaqgui::runInGui([&] {
        MainWindow* window = verb_window().data();
        if (!window) return;
        present = true;
        // With a hidden console toggle gives !true, so hide is false and the console comes back.
        const bool hide = word == "toggle" ? !window->consoleHidden() : word == "hide";
        window->setConsoleHidden(hide);
        // Read back from the window, so the log tells the state it ended in, not the one asked
        // for.
        hidden = window->consoleHidden();
    });
    if (!ran || !present) return infra::fail(window_gone);
    infra::log("window", hidden ? "console hidden" : "console shown", infra::LogLevel::debug);
    return 0;
}

infra::Result<int> rebuildVerb(infra::ExecContext&, const std::vector<std::string>&) {
    bool present = false;
    std::string report;
    const bool ran = zaqgui::runInGui([&] {
        MainWindow* window = verb_window().data();
        if (!window) return;
        present = true;
        window->rebuild();
        const std::size_t buttons = window->toolbar() ? window->toolbar()->captions(false).size() : 0;
        report = fmt::format("rebuilt: {} toolbar button(s), console {}, status bar {}", buttons,
                             window->consoleOrientation() == Qt::Horizontal ? "right" : "bottom",
                             window->statusLine() ? "on" : "off");
    });
    // One message for two cases: the lambda did not run, or it ran and found no window.
    if (!ran || !present) return infra::fail(window_gone);
    infra::log_info("window", report);
    return 0;
}

}  // namespace window
