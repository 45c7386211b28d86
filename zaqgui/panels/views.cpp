/*
 * Opens panels as widgets or windows and makes the contents of three view kinds. The table, lines,
 * array and task openers go through createPanelWidget, which runs build_one on the GUI thread, and
 * views_window then gives the widget its host, title and size. The trend opener calls a function
 * looked up by key instead. In the other direction, the face makers are provided under keys when
 * this code loads, and each returns a StandaloneFace handle that holds the view's widget.
 */
#include "zaqgui/panels/views.hpp"

#include <algorithm>

#include "infra/plugins/deferred.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_args.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/task_panel.hpp"
#include "zaqgui/widgets/text_log_view.hpp"

#include <QCoreApplication>

namespace zaqgui {
namespace {

// A view's window belongs to the main window, which keeps it in front of itself: one that
// an agent opened came up behind the window the person was using.
QWidget* views_window(QWidget* widget, std::string_view title, int width, int height) {
    // A null from a failed build passes straight through, so the openers can chain the calls and
    // test once at the end.
    if (!widget) return nullptr;
    // Qt::Window keeps the widget a top-level window although it has a parent; without the flag it
    // would be embedded in the host. setParent also hides the widget, so it has to be shown
    // afterwards.
    if (QWidget* host = hostWindow()) widget->setParent(host, Qt::Window);
    // Closing deletes the widget instead of hiding it, so a pointer kept from an opener dangles
    // once the window is closed.
    widget->setAttribute(Qt::WA_DeleteOnClose);
    // A default-made string_view has null data; it is swapped for an empty literal before the
    // conversion.
    widget->setWindowTitle(toQString(title.data() ? title : std::string_view("")));
    widget->resize(width, height);
    return widget;
}

// The makers of the view kinds the program registers; the graphs' library provides the rest.
struct ViewsProvided {
    // These keys must match the deferred kinds registered in view_kinds.cpp.
    ViewsProvided() {
        infra::provide("zaqgui/view/lines", &makeLinesFace);
        infra::provide("zaqgui/view/table", &makeTableFace);
        infra::provide("zaqgui/view/task", &makeTaskFace);
    }
} views_provided;

}  // namespace

infra::Result<QWidget*> createPanelWidget(const std::string& kind, const infra::path& node, QWidget* parent) {
    if (!QCoreApplication::instance())
        return infra::fail("there is no window to open — this build has no Qt application running");
    infra::Result<QWidget*> result = infra::fail("the GUI is unavailable");
    // The parent may be destroyed before the lambda gets its turn on the GUI thread. The QPointer
    // then reads null and the panel's widget is handed back without a parent.
    QPointer<QWidget> into = parent;
    const bool ran = runInGui([&] {
        auto built = build_one(kind, "", node);
        if (!built) {
            // The builder's own error replaces the initial one, so the caller learns why the panel
            // failed.
            result = std::unexpected(built.error());
            return;
        }
        built->widget->setParent(into.data());
        result = built->widget;
    });
    if (!ran) return infra::fail("the GUI is closing; reopen the application");
    return result;
}

QWidget* tableViewWidget(const infra::path& node) {
    // The reason for a failure is dropped here; a caller that needs it should use
    // createPanelWidget.
    return createPanelWidget("view/table", node, nullptr).value_or(nullptr);
}

QWidget* trendViewWidget(const infra::path& node) {
    return createPanelWidget("view/trend", node, nullptr).value_or(nullptr);
}

QWidget* openTrendView(const infra::path& node, std::string_view title) {
    // Provided by the graphs' library, which the first call loads.
    auto open = infra::provided_as<QWidget*(const infra::path&, std::string_view)>("zaqgui/open-trend");
    // Null when no such function is provided, so a caller has to expect it.
    return open ? (*open)(node, title) : nullptr;
}

QWidget* openTableView(const infra::path& node, std::string_view title) {
    QWidget* window = views_window(tableViewWidget(node), title, 420, 480);
    if (window) window->show();
    return window;
}

QWidget* openLinesView(const infra::path& node, std::string_view title) {
    return views_window(createPanelWidget("view/lines", node, nullptr).value_or(nullptr), title, 720, 420);
}

infra::Result<std::shared_ptr<void>> makeTableFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                   const std::vector<std::string>&) {
    // The handle leaves as shared_ptr<void> yet is still destroyed as a StandaloneFace, because
    // the shared pointer remembers the type it was made with.
    auto panel = std::make_shared<StandaloneFace>(at, &owner);
    panel->setWidget(new StructTable(at, &owner));
    return panel;
}

infra::Result<std::shared_ptr<void>> makeLinesFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                   const std::vector<std::string>&) {
    auto panel = std::make_shared<StandaloneFace>(at, &owner);
    panel->setWidget(new TextLogView(at, &owner));
    return panel;
}

QWidget* openArrayView(const infra::path& node, std::string_view title) {
    QWidget* window = views_window(createPanelWidget("view/array", node, nullptr).value_or(nullptr), title, 640, 420);
    if (window) window->show();
    return window;
}

QWidget* openTaskView(const infra::path& node, std::string_view title) {
    QWidget* window = views_window(createPanelWidget("view/task", node, nullptr).value_or(nullptr), title, 420, 160);
    if (window) window->show();
    return window;
}

infra::Result<std::shared_ptr<void>> makeTaskFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>&) {
    auto panel = std::make_shared<StandaloneFace>(at, &owner);
    // The address in at is the panel's own, while about() gives the record it shows. TaskPanel
    // needs both: it watches the record, and on closing it looks itself up among the open widgets
    // by the panel's address.
    const infra::path task = panel->about();
    // Unchecked: the task's record, shown to the person at the window; stopping it goes through the console.
    if (infra::unchecked::stat(task).extra.contains("task.slot")) panel->setWidget(new TaskPanel(task, at));
    return panel;
}

}  // namespace zaqgui
