/*
 * Supplies the trend and array plots as panels, and the trend also as a window of its own. A
 * static object registers the icons and three functions under four names when the library loads,
 * so they can be reached by name. The two face makers build a panel handle, set up the control
 * values at its address, then attach the view widget to the handle. openTrendFrame instead wraps a
 * trend widget in a top-level frame, with a foldable form over the same control values.
 */
#include "zaqgui/panels/graph_views.hpp"

#include <mutex>

#include "infra/plugins/deferred.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/array_view.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/views.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/trend/trend_controls.hpp"

#include <QToolButton>
#include <QVBoxLayout>

// By name, so that a static link keeps the bundle.
static void graph_icons() { Q_INIT_RESOURCE(trend_icons); }
static void graph_icons_gone() { Q_CLEANUP_RESOURCE(trend_icons); }

namespace zaqgui {
namespace {

// The icons, and the makers of the graph views the program registers.
struct GraphViewsProvided {
    GraphViewsProvided() {
        graph_icons();
        infra::provide("zaqgui/view/trend", &makeTrendFace);
        // A trace is a stream's trend: each record's leading number is a reading.
        infra::provide("zaqgui/view/trace", &makeTrendFace);
        infra::provide("zaqgui/view/array", &makeArrayFace);
        infra::provide("zaqgui/open-trend", &openTrendFrame);
    }
    // Runs at static destruction, so the icon resource is unregistered along with the library that
    // holds its data.
    ~GraphViewsProvided() { graph_icons_gone(); }
} graph_views_provided;

}  // namespace

QWidget* openTrendFrame(const infra::path& node, std::string_view title) {
    auto* trend = dynamic_cast<TimeGraphView*>(trendViewWidget(node));
    // A null widget and a widget of another type both end here as null, before a frame has been
    // made.
    if (!trend) return nullptr;
    auto* frame = new QWidget(hostWindow(), Qt::Window);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    followNodeTitle(frame, trend->address());
    // Comes after followNodeTitle, so the caller's title overrides what that call may have set by
    // then. A default-made string_view has a null data(), which is swapped for an empty string
    // before conversion.
    frame->setWindowTitle(toQString(title.data() ? title : std::string_view("")));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(4, 4, 4, 4);
    trend->setParent(frame);
    // Stretch 1 here against 0 for the button and the form gives the plot the spare height when
    // the window grows.
    layout->addWidget(trend, 1);
    // The control form folds away: open under the graph it left the plot 55 px.
    auto* fold = new QToolButton(frame);
    fold->setObjectName(QStringLiteral("trend-controls-fold"));
    fold->setText(QObject::tr("Trend controls"));
    fold->setToolTip(QObject::tr("The trend's values under %1/ctrl: readings kept, lanes, second axis, mode, live, "
                                 "auto Y, window")
                         .arg(toQString(trend->address().str())));
    fold->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    fold->setArrowType(Qt::RightArrow);
    fold->setCheckable(true);
    fold->setAutoRaise(true);
    layout->addWidget(fold, 0, Qt::AlignLeft);
    auto* form = new StructForm(trend->address() / "ctrl", frame);
    form->setVisible(false);
    layout->addWidget(form, 0);
    // The form is the context object, so the connection ends with it. Both captured pointers are
    // children of the frame and go when it goes.
    QObject::connect(fold, &QToolButton::toggled, form, [fold, form](bool open) {
        fold->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        form->setVisible(open);
    });
    frame->resize(640, 420);
    frame->show();
    return frame;
}

infra::Result<std::shared_ptr<void>> makeArrayFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                   const std::vector<std::string>&) {
    // A std::exception thrown while building becomes a failed Result. The shared_ptr<void> made
    // from the panel still destroys it as an ArrayFace.
    return guardedPanel([&] {
        auto panel = std::make_shared<ArrayFace>(at, &owner);
        ArrayView::publishControls(at, &owner);
        panel->setWidget(new ArrayView(at));
        return panel;
    });
}

// Serves both the trend and the trace names. The controls are declared at the address before the
// view on that address is made.
infra::Result<std::shared_ptr<void>> makeTrendFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                   const std::vector<std::string>&) {
    auto panel = std::make_shared<StandaloneFace>(at, &owner);
    declareTrendControls(at);
    panel->setWidget(new TimeGraphView(at));
    return panel;
}

void ensureIcons() {
    // Covers only calls made through this function; the registering object above calls graph_icons
    // itself.
    static std::once_flag once;
    std::call_once(once, [] { graph_icons(); });
}

}  // namespace zaqgui
