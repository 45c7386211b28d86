/*
 * Ties one open panel's node to its widget. Construction enters the panel in a process-wide table
 * keyed by address, works out its kind, and publishes its info, caption and an empty result;
 * setWidget later adds the screenshot node. Destruction takes the table entry back and has the
 * widget deleted on the GUI thread. The table is guarded by its own mutex, while the widget is
 * held by a QPointer, which turns null if Qt destroys the widget first.
 */
#include "zaqgui/panels/node_panel.hpp"

#include <QCoreApplication>

#include "infra/plugins/kinds.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/screenshot.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): a panel shows the person at the window the kind and description of what it
// is bound to.

namespace zaqgui {
namespace {}  // namespace

LivePanels* livePanels() {
    // Allocated and never deleted, so a panel destroyed during static destruction can still lock
    // and search the table.
    static LivePanels* const live = new LivePanels;
    return live;
}

NodePanel* findPanel(const infra::path& address) {
    LivePanels* live = livePanels();
    std::lock_guard lock(live->mutex);
    auto found = live->panels.find(address.str());
    // The lock ends with the return, so it does not keep the panel alive while the caller uses the
    // pointer.
    return found == live->panels.end() ? nullptr : found->second;
}

NodePanel::NodePanel(infra::path at, infra::Owner* owner) : at_(std::move(at)), owner_(owner) {
    {
        LivePanels* live = livePanels();
        std::lock_guard lock(live->mutex);
        // From here findPanel can return this panel, though widget() stays null until setWidget. A
        // second panel at the same address takes the entry over.
        live->panels[at_.str()] = this;
    }
    const infra::path kindPath = kind();
    std::string kindName = kindPath.is_root() ? std::string(trim_end(infra::unchecked::text_or(at_ / "kind", "")))
                                              : std::string(kindPath.name());
    infra::path about_at = about();
    if (about_at.is_root()) about_at = at_;
    (void)infra::StageControl::create_panel(owner_, at_, about_at);

    // Without a kind directory the name is looked up through panelKindOf. If that gives root too,
    // or the info there is blank, a kind named scope is described as "panel: scope".
    infra::path describing = kindPath.is_root() ? panelKindOf(kindName) : kindPath;
    std::string description = describing.is_root()
                                  ? std::string()
                                  : std::string(trim_end(infra::unchecked::text_or(describing / "info", "")));
    if (description.empty()) description = "panel: " + kindName;
    // Unchecked: the panel publishes its own nodes.
    (void)infra::unchecked::mkvalue(at_ / "info", description + "\n", owner_);

    std::string caption = kindPath.is_root() ? kindName : infra::unchecked::stat(kindPath).caption;
    // Read first and then changed, so fields other than caption and section keep their values.
    infra::Meta meta = infra::unchecked::stat(at_);
    meta.caption = caption;
    meta.section = "panels";
    (void)infra::unchecked::set_meta(at_, std::move(meta));

    if (infra::unchecked::mkvalue(at_ / "result", "", owner_)) {
        infra::Meta result;
        result.caption = "What was pressed";
        result.hint = "ok or cancel, for a panel opened as a dialog; empty until then";
        result.section = "panels";
        result.readonly = true;
        (void)infra::unchecked::set_meta(at_ / "result", std::move(result));
    }
}

NodePanel::~NodePanel() {
    {
        LivePanels* live = livePanels();
        std::lock_guard lock(live->mutex);
        auto found = live->panels.find(at_.str());
        // Erases only its own entry: a newer panel may have registered at the same address
        // meanwhile.
        if (found != live->panels.end() && found->second == this) live->panels.erase(found);
    }
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no event loop to carry out a deferred delete, so the widget
    // is left alone.
    if (!app) return;
    if (inGuiThread()) {
        if (QWidget* widget = widget_.data()) {
            widget_ = nullptr;
            // deleteLater waits for the event loop, so the panel may be dropped from within one of
            // its widget's own handlers.
            widget->deleteLater();
        }
        return;
    }
    // The pointer is only read on the GUI thread, where Qt clears it.
    QPointer<QWidget> weak = widget_;
    widget_ = nullptr;
    postQueued(app, [weak] {
        if (weak) weak->deleteLater();
    });
}

void NodePanel::setWidget(QWidget* widget) {
    widget_ = widget;
    if (!widget) return;
    // Unchecked: the panel publishes its own nodes.
    (void)infra::unchecked::insert(at_ / "shot", makeScreenshot(widget), owner_);
}

void NodePanel::releaseWidget() { widget_ = nullptr; }

infra::path NodePanel::about() const {
    std::string text(trim_end(infra::unchecked::text_or(at_ / "about", "")));
    return text.empty() ? infra::path() : infra::path(text);
}

// The definition link wins. The kind text is consulted only when there is no link, and a name not
// found under /panels yields root.
infra::path NodePanel::kind() const {
    if (auto target = infra::link_target(at_ / "definition")) return *target;
    std::string name(trim_end(infra::unchecked::text_or(at_ / "kind", "")));
    if (!name.empty())
        if (auto found = infra::find_kind("/panels", name)) return infra::kind_path(*found);
    return {};
}

}  // namespace zaqgui
