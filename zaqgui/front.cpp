/*
 * Keeps process-wide slots for a console handler, a window maker, a host window and a main window,
 * and passes calls on to whatever is installed. The slots are function-local statics built on
 * first use, so an installer that runs during static initialisation of another source file finds
 * its slot ready. Asking while a slot is empty gives an empty offer or a null window.
 */
#include "zaqgui/front.hpp"

#include <QPointer>
#include <QWidget>

namespace zaqgui {
namespace {

PromptWantedHandler& prompt_wanted_handler() {
    static PromptWantedHandler handler;
    return handler;
}

WindowMaker& window_maker() {
    static WindowMaker maker;
    return maker;
}

QPointer<QWidget>& host_window() {
    static QPointer<QWidget> window;
    return window;
}

// The pointer turns null by itself when the widget is destroyed. Tokens start at 1, so the initial
// 0 belongs to no registration.
struct MainWindowRegistration {
    QPointer<QWidget> window;
    std::uint64_t counter = 1;
    std::uint64_t token = 0;
};

MainWindowRegistration& main_window() {
    static MainWindowRegistration registration;
    return registration;
}

}  // namespace

void setPromptWantedHandler(PromptWantedHandler handler) { prompt_wanted_handler() = std::move(handler); }
bool hasPromptWantedHandler() { return static_cast<bool>(prompt_wanted_handler()); }
PromptOffer wantPrompt(const PromptWanted& wanted) {
    const PromptWantedHandler& handler = prompt_wanted_handler();
    return handler ? handler(wanted) : PromptOffer{};
}

void setWindowMaker(WindowMaker maker) { window_maker() = std::move(maker); }
bool hasWindowMaker() { return static_cast<bool>(window_maker()); }
QWidget* makeWindow(QWidget* console, const std::string& name, const std::string& title) {
    const WindowMaker& maker = window_maker();
    return maker ? maker(console, name, title) : nullptr;
}

void setHostWindow(QWidget* window) { host_window() = window; }
QWidget* hostWindow() { return host_window().data(); }

std::uint64_t setMainWindow(QWidget* window) {
    MainWindowRegistration& registration = main_window();
    registration.window = window;
    registration.token = registration.counter++;
    return registration.token;
}

// Acts only for the latest registration: if window A got token 1 and B then got 2, a late clear
// with 1 leaves B in place.
void clearMainWindow(std::uint64_t token) {
    MainWindowRegistration& registration = main_window();
    if (token == registration.token) registration.window = nullptr;
}

QWidget* mainWindow() { return main_window().window.data(); }

}  // namespace zaqgui
