/*
 * Serves a tab widget's pages as tree nodes: one node that reads and switches the selected page,
 * and a directory whose entries read the tab texts. The nodes share one State and hold no page
 * list of their own. A read, write or listing hops to the GUI thread, where tabsTarget checks that
 * widget and stage still stand and rebuilds the names from the pages, so pages added, moved or
 * removed later are picked up. makeTabNodes must run while the stage resolves, because it records
 * the stage's id for those checks.
 */
#include "zaqgui/bind/tabs.hpp"

#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/watch.hpp"

#include <QTabWidget>

#include <algorithm>
#include <set>

#include "zaqgui/gui_thread.hpp"

namespace zaqgui::bind {
namespace {

constexpr char tabs_closed[] = "tab panel is closed; open the panel again";

// Runs the work on the GUI thread with the checked page names; the preset answer stays
// when the GUI does not run it.
template <class T, class F>
infra::Result<T> inGui(const std::shared_ptr<State>& state, F&& work) {
    infra::Result<T> result = infra::fail("GUI is closing; reopen the application");
    // The lambda holds result, state and work by reference, so it must have run or been dropped by
    // the time runInGui returns.
    runInGui([&] {
        auto names = tabsTarget(*state);
        if (!names) {
            result = std::unexpected(names.error());
            return;
        }
        result = work(*state->tabs, *names);
    });
    return result;
}

// Names sit in page order, so the position found here is also the tab index; -1 means no page has
// that name.
std::ptrdiff_t tabs_index(const std::vector<std::string>& names, std::string_view name) {
    auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : found - names.begin();
}

class Caption : public infra::Node {
public:
    Caption(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override {
        return inGui<std::string>(
            state_, [&](QTabWidget& tabs, const std::vector<std::string>& names) -> infra::Result<std::string> {
                // The page is looked up by name on each read, so a caption keeps following its
                // page when tabs are reordered.
                const std::ptrdiff_t at = tabs_index(names, name_);
                if (at < 0) return infra::fail("tab was removed; list the current choices");
                return tabs.tabText(static_cast<int>(at)).toStdString();
            });
    }

private:
    std::shared_ptr<State> state_;
    std::string name_;
};

class Choices : public infra::CachingDir {
public:
    explicit Choices(std::shared_ptr<State> state) : state_(std::move(state)) {}
    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override {
        auto names = INFRA_TRY(load_list());
        // An unknown name gives a null node, not an error; errors are kept for a closed panel or
        // badly named pages.
        if (tabs_index(names, name) < 0) return std::shared_ptr<infra::Node>();
        auto caption = std::make_shared<Caption>(state_, std::string(name));
        infra::Meta meta;
        meta.readonly = true;
        caption->set_meta(std::move(meta));
        return caption;
    }
    infra::Result<std::vector<std::string>> load_list() override {
        return inGui<std::vector<std::string>>(
            state_, [](QTabWidget&, const std::vector<std::string>& names) -> infra::Result<std::vector<std::string>> {
                return names;
            });
    }
    // A cached caption stays valid while a page of that name exists; a listing that fails also
    // counts as no longer valid.
    bool still_valid(std::string_view name) override {
        auto names = load_list();
        return names && tabs_index(*names, name) >= 0;
    }

private:
    std::shared_ptr<State> state_;
};

class Selection : public infra::Node {
public:
    explicit Selection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override {
        return inGui<std::string>(
            state_, [](QTabWidget& tabs, const std::vector<std::string>& names) -> infra::Result<std::string> {
                const int at = tabs.currentIndex();
                // The current index is -1 when the widget has no pages. Otherwise it can index
                // names directly, since tabsTarget yields one name per page or fails.
                if (at < 0 || at >= static_cast<int>(names.size())) return infra::fail("there is no selected tab");
                return names[static_cast<std::size_t>(at)];
            });
    }
    infra::Result<void> write(std::string_view text) override {
        return inGui<void>(state_, [&](QTabWidget& tabs, const std::vector<std::string>& names) -> infra::Result<void> {
            const std::ptrdiff_t at = tabs_index(names, text);
            if (at < 0) return infra::fail("unknown tab; list the slot's choices and write a page name");
            const int index = static_cast<int>(at);
            // setCurrentIndex reports no failure to its caller, so an unavailable page is refused
            // here with a reason.
            if (!tabs.isTabEnabled(index) || !tabs.isTabVisible(index))
                return infra::fail("tab is disabled or hidden; choose an available page");
            // A real change of page emits currentChanged, which sends the written event; writing
            // the name of the page already shown emits nothing.
            tabs.setCurrentIndex(index);
            return {};
        });
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

infra::Result<std::vector<std::string>> tabsTarget(const State& state) {
    if (!state.alive || !state.tabs) return infra::fail(tabs_closed);
    auto node = infra::resolve(state.stage);
    // The path alone is not enough: another node may have been made at the same address, and its
    // different id marks this panel as closed.
    if (!node || (*node)->id() != state.stageId) return infra::fail(tabs_closed);
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    for (int i = 0; i < state.tabs->count(); ++i) {
        QWidget* page = state.tabs->widget(i);
        std::string name = page ? page->objectName().toStdString() : std::string();
        // Names serve as path entries, so one bad page fails the whole list. With two pages called
        // "gain", the second insert reports false and no names are returned.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            !seen.insert(name).second)
            return infra::fail("give each tab page a unique, nonempty objectName without slashes");
        names.push_back(std::move(name));
    }
    return names;
}

infra::Result<TabNodes> makeTabNodes(QTabWidget* tabs, const infra::path& stage) {
    auto node = INFRA_TRY(infra::resolve(stage));
    auto state = std::make_shared<State>();
    state->tabs = tabs;
    state->stage = stage;
    state->stageId = node->id();
    // The connection holds the state weakly, so the widget does not keep it alive after the nodes
    // are gone.
    QObject::connect(
        tabs, &QObject::destroyed, tabs,
        [weak = std::weak_ptr<State>(state)] {
            if (auto live = weak.lock()) live->alive = false;
        },
        Qt::DirectConnection);
    // Both nodes share ownership of the state, while the state only points weakly at the widget;
    // Qt's parent still decides when the widget dies.
    TabNodes made{state, std::make_shared<Selection>(state), std::make_shared<Choices>(state)};
    // Watchers of ctrl/current see every page switch, a person's click as well as a write.
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [weak = std::weak_ptr<infra::Node>(made.current)] {
        // The node may already be released while the widget lives on; then a page switch notifies
        // nobody.
        if (auto node = weak.lock()) {
            infra::Event event;
            event.kind = infra::event_kind::written;
            node->notify(event);
        }
    });
    infra::Meta meta;
    meta.caption = "Selected tab";
    meta.hint = "Write a page objectName from choices";
    made.current->set_meta(std::move(meta));
    return made;
}

}  // namespace zaqgui::bind
