/*
 * Keeps the stack of exclusive windows and veils the other windows to match its top entry. Push
 * and pop both end in one function that rebuilds the veil from the stack. Apart from that it holds
 * the installed panel maker behind a mutex and runs it on the GUI thread for its callers.
 */
#include "plugins/console/cpp/qt/exclusive.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_thread.hpp"

namespace console {

namespace {

struct Exclusive {
    std::uint64_t id;
    QPointer<QWidget> widget;
};
// GUI thread only, apart from the depth.
std::vector<Exclusive> exclusive_stack;
std::vector<QPointer<QWidget>> veiled;
std::atomic<std::size_t> exclusive_depth{0};
std::uint64_t next_exclusive = 0;

void apply_exclusive() {
    // Lift the old veil first: a window still disabled from the last round would be skipped below,
    // drop out of the list and stay disabled.
    for (auto const& widget : veiled)
        if (widget) widget->setEnabled(true);
    veiled.clear();
    exclusive_depth = exclusive_stack.size();
    if (exclusive_stack.empty()) {
        zaqgui::setPromptInputEnabled(true);
        return;
    }
    // Null for an entry without a widget, or whose widget is gone; then no window is spared.
    QWidget* top = exclusive_stack.back().widget;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A window that something else disabled is left out of the list, so lifting the veil does
        // not enable it.
        if (window == top || !window->isEnabled()) continue;
        window->setEnabled(false);
        veiled.emplace_back(window);
    }
    zaqgui::setPromptInputEnabled(false);
}

std::mutex maker_mutex;
PanelMaker panel_maker;
std::uint64_t maker_token = 0;

}  // namespace

void push_exclusive(ExclusiveSlot& slot, QWidget* widget) {
    if (slot.id != 0) pop_exclusive(slot);
    slot.id = ++next_exclusive;
    exclusive_stack.push_back({slot.id, widget});
    apply_exclusive();
}

void pop_exclusive(ExclusiveSlot& slot) {
    if (slot.id == 0) return;
    // Found by id, not by position: with 1, 2, 3 on the stack, dropping 2 leaves 3 on top.
    std::erase_if(exclusive_stack, [&](Exclusive const& e) { return e.id == slot.id; });
    slot.id = 0;
    apply_exclusive();
}

bool has_exclusive() { return exclusive_depth.load() != 0; }

std::uint64_t set_panel_maker(PanelMaker maker) {
    std::lock_guard lock(maker_mutex);
    panel_maker = std::move(maker);
    return ++maker_token;
}

void clear_panel_maker(std::uint64_t token) {
    std::lock_guard lock(maker_mutex);
    // An outdated token does nothing: after installs 1 and 2, clearing with 1 keeps the second
    // maker.
    if (token == maker_token) panel_maker = nullptr;
}

std::expected<infra::path, std::string> create_panel(std::string const& kind, std::string const& device,
                                                     infra::path const& address, int how, PanelWiring const& wiring) {
    PanelMaker maker;
    {
        std::lock_guard lock(maker_mutex);
        // Called from a copy with the mutex free, so the GUI thread can install or clear a maker
        // while this caller waits for it.
        maker = panel_maker;
    }
    std::expected<infra::path, std::string> result = std::unexpected(std::string("panels cannot be opened here"));
    if (!maker) return result;
    if (!zaqgui::runInGui([&] { result = maker(kind, device, address, how, wiring); }))
        return std::unexpected(std::string("panels cannot be opened while the application is shutting down"));
    return result;
}

}  // namespace console
