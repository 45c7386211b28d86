/*
 * Builds panels, wires them to other nodes and puts them on screen, undoing the work when wiring
 * or placement fails. createPanel and askPanelOf follow the same course: build_one makes the
 * instance and its widget on the GUI thread, applyWiring links the sources and records where the
 * answer goes, the placement is written to the how node, and then the panel is placed or asked.
 * openWidgets maps a built panel's address to its widget. An Entry parented to the widget clears
 * that record and closes the instance's owner when the widget dies.
 */
#include "zaqgui/panels/panel_create.hpp"

#include <QApplication>
#include <QWidget>

#include <fmt/format.h>

#include "infra/plugins/instances.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace zaqgui {
namespace {

constexpr char panel_create_catalog[] = "/panels";

infra::path panel_create_live(const std::string& id) { return infra::path(fmt::format("/panels/live/{}", id)); }

// One word: no slash, not empty, not "." or "..".
bool panel_create_one_name(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
}

// The GUI is there to run the build only with a live application; say which is missing.
std::string panel_create_no_gui() {
    // Used both before the GUI call and after one that did not run; the application check tells
    // the two cases apart.
    if (!QCoreApplication::instance()) return "there is no window to open — this build has no Qt application running";
    return "the GUI is closing; reopen the application";
}

}  // namespace

// These words, with a newline added, are what createPanel writes to the how node and later
// compares against, so a changed word must be changed there too. A value outside the enum also
// reads as tab.
const char* howWord(How how) {
    switch (how) {
    case How::window: return "window";
    case How::dialog: return "dialog";
    case How::modal: return "modal";
    case How::exclusive: return "exclusive";
    case How::tab: break;
    }
    return "tab";
}

// Has no lock. build_one and createPanel touch it only inside runInGui, and callers of topWindows
// must be on the GUI thread as well.
std::map<std::string, QWidget*>& openWidgets() {
    static std::map<std::string, QWidget*> widgets;
    return widgets;
}

std::vector<QWidget*> topWindows() {
    std::vector<QWidget*> windows;
    // Yields the panel widgets themselves in address order, tabs included, rather than the windows
    // around them.
    for (const auto& [address, widget] : openWidgets())
        if (widget) windows.push_back(widget);
    return windows;
}

// As a child of the widget, the entry is deleted by Qt along with it. The owner is held weakly, so
// the entry does not keep it alive.
Entry::Entry(QWidget* widget, std::string id, std::string address, std::weak_ptr<infra::OwnerState> owner)
    : QObject(widget), id_(std::move(id)), address_(std::move(address)), widget_(widget), owner_(std::move(owner)) {}

Entry::~Entry() {
    auto& widgets = openWidgets();
    auto found = widgets.find(address_);
    // The pointers are only compared, not followed, since the widget is already being destroyed. A
    // newer widget under the same address keeps its record.
    if (found != widgets.end() && found->second == widget_) widgets.erase(found);
    // Done before the owner is closed, so a NodePanel destroyed after this has no widget left to
    // delete.
    if (NodePanel* panel = findPanel(infra::path(address_))) panel->releaseWidget();
    if (auto owner = owner_.lock()) {
        try {
            owner->close();
        } catch (...) {
            // The widget goes in any case; a withdrawal that failed leaves nodes a later close takes.
        }
    }
}

infra::Result<BuiltPanel> build_one(const std::string& kind, const std::string& id, const infra::path& about) {
    infra::Result<BuiltPanel> result = infra::fail("the GUI is unavailable");
    if (!QCoreApplication::instance()) return std::unexpected(panel_create_no_gui());
    // The whole build runs in one GUI-thread call, which overwrites result on each of its paths.
    // When ran is false the call did not happen, and the no-GUI text is returned instead.
    const bool ran = runInGui([&] {
        std::string made_id = id;
        auto made = infra::make_instance(panel_create_catalog, kind, made_id, about, {});
        if (!made) {
            result = std::unexpected(made.error());
            return;
        }
        // From here on made_id is used, not id, and it travels back in BuiltPanel; callers must go
        // on with built.id.
        const infra::path address = panel_create_live(made_id);
        NodePanel* panel = findPanel(address);
        QWidget* widget = panel ? panel->widget() : nullptr;
        if (!widget) {
            // An instance without a widget cannot be shown, so it is released again; null says
            // there is no widget to delete.
            give_up(made_id, nullptr);
            result = infra::fail("{}: could not build a panel for {}", kind, about.str());
            return;
        }
        std::weak_ptr<infra::OwnerState> owner;
        if (auto instance_owner = infra::instance_owner(panel_create_catalog, made_id)) owner = instance_owner->state();
        // Owned by the widget, so this new has no matching delete.
        new Entry(widget, made_id, address.str(), owner);
        openWidgets()[address.str()] = widget;
        infra::path bound = address;
        if (auto node = infra::resolve(address)) bound = infra::bind(address, *node);
        result = BuiltPanel{widget, std::move(bound), made_id};
    });
    if (!ran) return std::unexpected(panel_create_no_gui());
    return result;
}

// Order matters. The panel forgets the widget first, so its destructor will not schedule a second
// delete. The widget is then deleted on the GUI thread, which also runs its Entry, and the
// instance is released last.
void give_up(const std::string& id, QWidget* widget) {
    if (NodePanel* panel = findPanel(panel_create_live(id))) panel->releaseWidget();
    if (widget) {
        QPointer<QWidget> weak = widget;
        // If Qt deletes the widget before this runs, the weak pointer is null and the delete does
        // nothing.
        runInGui([weak] { delete weak.data(); });
    }
    (void)infra::release_instance(panel_create_catalog, id);
}

// Returns an empty string on success, else the reason. It stops at the first bad source and leaves
// earlier links in place; its callers then give the whole panel up.
std::string applyWiring(const infra::path& panel, const infra::path& device, const Wiring& wiring) {
    // Slot 0 belongs to the device. With a device, two sources become src/1 and src/2; without
    // one, src/0 is cleared and they become src/0 and src/1.
    std::size_t index = 1;
    if (device.is_root()) {
        // Unchecked: the panel is made and wired as the program; the request to make it was checked.
        if (!wiring.sources.empty()) (void)infra::unchecked::rm(panel / "src" / "0");
        index = 0;
    }
    for (const infra::path& source : wiring.sources) {
        // The is_link test lets a link through even when exists says no for it.
        if (!infra::exists(source) && !infra::is_link(source)) return fmt::format("{}: no such node", source.str());
        const infra::path target = panel / "src" / fmt::format("{}", index);
        (void)infra::unchecked::rm(target);
        if (auto linked = infra::unchecked::symlink(source, target, nullptr); !linked) return linked.error();
        ++index;
    }
    if (!wiring.into.is_root()) {
        const infra::path into = panel / "ctrl" / "into";
        (void)infra::unchecked::mkvalue(into, "", nullptr);
        (void)infra::unchecked::write(into, wiring.into.str() + "\n");
        infra::Meta meta;
        meta.caption = "Where the answer goes";
        meta.hint = "the address this panel writes its result to; the caller chose it";
        meta.section = "panels";
        (void)infra::unchecked::set_meta(into, std::move(meta));
    }
    return {};
}

void publishPanelNode(std::string& error, const infra::path& panel, const infra::path& at, const Wiring& wiring) {
    error = applyWiring(panel, at, wiring);
}

infra::Result<infra::path> createPanel(const std::string& kind, const std::string& id, const infra::path& about,
                                       How how, const Wiring& wiring) {
    if (how == How::dialog)
        return infra::fail(
            "{}: a modal panel is a question — ask it with `askPanelOf`, which waits and says what was pressed. This "
            "function returns an address, and a dialog's address is gone by the time it would be read",
            kind);
    // A value other than these three falls back to tab; dialog was already refused above.
    if (how != How::window && how != How::modal && how != How::exclusive) how = How::tab;
    QPointer<QWidget> parent;
    // The parent is checked before building, so a refusal here has nothing to undo.
    if (!wiring.under.empty()) {
        if (!panel_create_one_name(wiring.under)) return infra::fail("an instance's name is one word, not a path");
        const infra::path under = panel_create_live(wiring.under);
        // Unchecked: how the named parent panel was placed, to place this one beside it.
        const std::string placed = infra::unchecked::read(under / "how").value_or(std::string());
        // The compared text ends in a newline because it is written that way. A how node that
        // cannot be read gives an empty string and counts as not modal.
        const bool modal = placed == "modal\n" || placed == "dialog\n" || placed == "exclusive\n";
        if (modal && how != How::modal && how != How::exclusive)
            return infra::fail(
                "{} is modal, so what it opens must be too — a window it outlives is a window with no parent. Open "
                "this one modal, or open it from something that is not",
                wiring.under);
        QWidget* found = nullptr;
        runInGui([&] {
            // window() gives the top-level window, which for a tabbed panel is the one that holds
            // the tab.
            auto widget = openWidgets().find(under.str());
            if (widget != openWidgets().end() && widget->second) found = widget->second->window();
        });
        if (!found) return infra::fail("--under {}: no panel of that name is open", wiring.under);
        // Held weakly because the window can close while the new panel is being built; placePanel
        // is then given null.
        parent = found;
    }
    auto built = INFRA_TRY(build_one(kind, id, about));
    std::string error;
    publishPanelNode(error, built.address, about, wiring);
    if (!error.empty()) {
        give_up(built.id, built.widget);
        return infra::fail(error);
    }
    (void)infra::unchecked::mkvalue(built.address / "how", std::string(howWord(how)) + "\n", nullptr);
    if (!wiring.under.empty())
        (void)infra::unchecked::symlink(panel_create_live(wiring.under), built.address / "under", nullptr);
    bool placed = false;
    QPointer<QWidget> widget = built.widget;
    const bool ran = runInGui([&] {
        if (widget) placed = placePanel(widget, built.address, how, parent.data());
    });
    // The two failures get different messages: ran is false when the GUI call did not happen,
    // placed is false when the panel was not put anywhere.
    if (!ran || !placed) {
        give_up(built.id, built.widget);
        if (!ran) return std::unexpected(panel_create_no_gui());
        return std::unexpected(std::string(
            "nothing in this build hosts panels — no window to put it in. A panel can still be opened as a window of "
            "its own, which needs no host: `--window`"));
    }
    return built.address;
}

infra::Result<int> askPanelOf(const std::string& kind, const std::string& id, const infra::path& about,
                              const Wiring& wiring) {
    auto built = INFRA_TRY(build_one(kind, id, about));
    std::string error;
    publishPanelNode(error, built.address, about, wiring);
    if (!error.empty()) {
        give_up(built.id, built.widget);
        return infra::fail(error);
    }
    // Unchecked: the panel is made and wired as the program; the request to make it was checked.
    (void)infra::unchecked::mkvalue(built.address / "how", "dialog\n", nullptr);
    // The how node is already written when the question is shown, so a panel opened under this one
    // while it waits is held to createPanel's modal rule. The result is 0 for accepted and 1
    // otherwise.
    return askPanel(built.widget, built.address);
}

}  // namespace zaqgui
