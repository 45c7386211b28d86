/*
 * Builds the drive's face in one constructor pass: controls are created and given slot names,
 * gathered into groups for a ribbon, followed by a tab widget of pages, and a sweep then runs over
 * the finished widgets. The stack of setpoint pages and the list of their boxes are filled
 * together, so one index serves both the page that the reported mode selects and the box that the
 * Set button confirms. The mode flows one way here, from two watched status nodes to the visible
 * page. A factory at the end is registered during static initialisation and builds the panel
 * inside a guard.
 */
#include "ui/bldc_foc_panel.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <exception>
#include <utility>

#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "ui/bldc_foc_params.hpp"
#include "ui/bldc_status_view.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/array_view.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_helpers.hpp"
#include "zaqgui/panels/ribbon.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/trend/trend_grid.hpp"

// Unchecked reads (infra::unchecked::*_or): the device's reported mode, shown to the person at the window; a change
// goes through the console.

namespace ui {

namespace {

// The values are page indexes of the setpoint stack, so they must follow the order in which the
// constructor adds the pages: pressure is 2 because its page is added third.
enum class SetpointPage { speed = 0, torque = 1, pressure = 2, throttle = 3 };

// Hands the widget back with its own type, so that a control can be created, named and kept in one
// expression.
template <class W>
W* slotted(W* widget, const char* slot) {
    return zaqgui::bind::setNode(widget, slot);
}

// A trend on a page of the face. A trend hints at the room of a window of its own, and a face
// in its scrolling tab is made as high as its parts' hints: a page that hinted so made the
// face scroll where its Drive page fitted.
class PageTrend : public zaqgui::TimeGraphView {
public:
    using TimeGraphView::TimeGraphView;
    // Takes the larger of the two minimums in each direction: a minimum hint of 120 by 80 with a
    // minimum size of 200 by 50 gives 200 by 80.
    QSize sizeHint() const override { return minimumSizeHint().expandedTo(minimumSize()); }
};

// A null from groupRow is passed on as null and is not given a slot name. The list in `none` is
// local and ends with the call.
QWidget* slottedGroup(QWidget* parent, const QString& title, std::initializer_list<QWidget*> widgets,
                      const char* slot) {
    std::vector<QWidget*> none;
    QWidget* group = zaqgui::groupRow(parent, title, none, widgets);
    return group ? slotted(group, slot) : nullptr;
}

}  // namespace

// `device` is where the drive's own values are read; `panel` is the node under which the trends
// and traces find theirs.
BldcFocPanel::BldcFocPanel(const infra::path& device, const infra::path& panel, infra::Owner& owner) {
    QVBoxLayout* column = zaqgui::flatColumn(this);

    auto* extCtrl = slotted(new QComboBox(this), "choice-ext-ctrl");
    auto* mode = slotted(new QComboBox(this), "choice-mode");
    auto* direction = slotted(new QComboBox(this), "choice-direction");

    // The four calls fix the page indexes, and each adds to the stack and to `boxes` in step. A
    // page put in between needs the same place in SetpointPage, or the reported mode would bring
    // up the wrong box.
    auto* stack = new QStackedWidget(this);
    QList<QDoubleSpinBox*> boxes;
    addSetpointPage(stack, boxes, tr("Speed"), "setpoint-speed", 100000);
    addSetpointPage(stack, boxes, tr("Torque"), "setpoint-torque", 100000);
    addSetpointPage(stack, boxes, tr("Pressure"), "setpoint-press", 100000);
    addSetpointPage(stack, boxes, tr("Throttle"), "setpoint-throttle", 100);

    auto* set = new QPushButton(tr("Set"), this);
    set->setObjectName(QStringLiteral("button-setpoint-set"));
    // The lambda keeps a copy of `boxes` as it is now, so the connection has to come after the
    // last page is added; a box appended later would be out of reach of Set.
    connect(set, &QPushButton::clicked, this, [stack, boxes] { commitSetpoint(stack, boxes); });

    // The visible page follows the drive; choosing a mode only asks the drive for it. Drawn, not
    // bound: two values together choose a page of the stack, which no binding kind shows.
    for (const char* name : {"status/focRegType", "status/velRegMode"}) {
        // The watcher is a child of the panel, and the panel is also the connection's context, so
        // both end with it.
        auto* watcher = new infra::qt::Watcher(device / name, this);
        connect(watcher, &infra::qt::Watcher::changed, this, [stack, device] { showReportedMode(stack, device); });
    }
    // The first page is chosen by hand, so that it is right before either node has changed.
    showReportedMode(stack, device);

    auto* start = slotted(new QPushButton(tr("Start"), this), "button-motor-start");
    auto* stop = slotted(new QPushButton(tr("Stop"), this), "button-motor-stop");
    auto* resetFault = slotted(new QPushButton(tr("Reset fault"), this), "button-reset-fault");
    auto* parameters = slotted(new QPushButton(tr("Parameters…"), this), "button-parameters");
    auto* restart = slotted(new QPushButton(tr("Restart"), this), "button-restart");
    auto* firmware = slotted(new QPushButton(tr("Firmware…"), this), "button-firmware");

    // The face's own node, with no description of its own: the face's range stands.
    auto* traceSkip = slotted(new QSpinBox(this), "setpoint-trace-skip");
    zaqgui::setWholeRange(traceSkip, {.low = 0, .high = 1000});
    // Qt shows this text in place of prefix, number and suffix when the box stands at its minimum:
    // 0 reads "disabled", 5 reads "every 5. pass".
    traceSkip->setSpecialValueText(tr("disabled"));
    traceSkip->setPrefix(tr("every "));
    traceSkip->setSuffix(tr(". pass"));

    auto* capture = slotted(new QPushButton(tr("Capture"), this), "button-capture");
    auto* script = slotted(new QComboBox(this), "choice-script");
    auto* run = slotted(new QPushButton(tr("Run"), this), "button-script-run");

    QWidget* owner_group = slottedGroup(this, tr("Setpoint owner"), {extCtrl}, "group-owner");
    // This group has no title because it is nested in the console control group below, and so it
    // must be made first.
    QWidget* mode_group = slottedGroup(this, QString(), {direction, mode}, "group-mode");
    QWidget* comm = slottedGroup(this, tr("Console control"), {mode_group, stack, set, start, stop}, "group-comm");
    QWidget* fault = slottedGroup(this, tr("Fault"), {resetFault}, "group-fault");
    QWidget* trace_group = slottedGroup(this, tr("Trace capture"), {traceSkip, capture}, "group-capture");
    QWidget* wizard_group = slottedGroup(this, tr("Calibration"), {script, run}, "group-wizard");
    QWidget* params_group = slottedGroup(this, tr("Parameters"), {parameters}, "group-params");
    QWidget* device_group = slottedGroup(this, tr("Device"), {restart, firmware}, "group-device");

    column->addWidget(zaqgui::buildRibbon({},
                                          {{tr("Run"), {owner_group, comm, fault}},
                                           {tr("Measure"), {trace_group, wizard_group}},
                                           {tr("Setup"), {params_group}},
                                           {tr("Device"), {device_group}}},
                                          {}, zaqgui::RibbonRows::wrap),
                      0);

    // With stretch 1 against the ribbon's 0, the pages take the height that is left over.
    column->addWidget(buildPages(device, panel, owner), 1);

    // The sweep comes last because it works on the widgets that exist by now; one given a slot
    // name after this line would be missed.
    zaqgui::bind::sweep(this, panel, owner);
}

// The Drive page (status beside the plots), the Trace page and the Wizard page.
QTabWidget* BldcFocPanel::buildPages(const infra::path& device, const infra::path& panel, infra::Owner& owner) {
    // The pairs fold into tabs where the face is too low or too narrow for all four plots.
    auto* plots = new zaqgui::TrendGrid(Qt::Vertical, this);
    plots->splitter()->setObjectName(QStringLiteral("bldc-foc-plots"));
    // Two horizontal pairs are stacked in one vertical grid. Each splitter of the face has a
    // settings key of its own, so that sizes kept for one are not applied to another.
    plots->addTrend(plotPair(panel, owner, "graph-speed", "graph-current", QStringLiteral("k512/plots-top")),
                    tr("Speed, current"));
    plots->addTrend(plotPair(panel, owner, "graph-drive", "graph-temp", QStringLiteral("k512/plots-bottom")),
                    tr("DC bus, temperature"));
    zaqgui::rememberSplitter(plots->splitter(), QStringLiteral("k512/plots-grid"));

    // The status table is given the device itself and no slot, since it reads the drive's nodes
    // directly.
    QWidget* status = ui::makeStatusView(device, this);
    QSplitter* body = zaqgui::splitPair(this, status, plots, QStringLiteral("k512/body"), 360);

    auto* pages = slotted(new QTabWidget(this), "pages");
    pages->setDocumentMode(true);
    pages->setObjectName(QStringLiteral("k512-pages"));
    body->setObjectName(QStringLiteral("drive"));
    pages->addTab(body, tr("Drive"));

    // As low as the Drive page: stacked where there is room, one tab each where there is not.
    auto* traces = new zaqgui::TrendGrid(Qt::Vertical, this);
    for (const auto& [slot, title] :
         {std::pair{"graph-trace-current", tr("Currents")}, std::pair{"graph-trace-voltage", tr("Voltages")}}) {
        // Trace views and trends get their node's full path here, where the controls above get a
        // slot name.
        auto* trace = new zaqgui::ArrayView(panel / slot, &owner, this);
        // Half the room an array window's plot asks for.
        trace->plot()->setMinimumSize(200, 100);
        traces->addTrend(trace, title);
    }
    zaqgui::rememberSplitter(traces->splitter(), QStringLiteral("k512/traces"));
    traces->setObjectName(QStringLiteral("trace"));
    traces->splitter()->setObjectName(QStringLiteral("trace-split"));
    pages->addTab(traces, tr("Trace"));

    // This trend is a whole page by itself, so it needs the small size hint of PageTrend.
    auto* wizard = new PageTrend(panel / "graph-script", owner, this);
    wizard->setObjectName(QStringLiteral("wizard"));
    pages->addTab(wizard, tr("Wizard"));
    return pages;
}

// The child widgets are deleted by Qt through their parent, so nothing has to be released here.
BldcFocPanel::~BldcFocPanel() = default;

// The page goes to the end of the stack and its box to the end of `boxes` in the same call, which
// keeps one index valid for both.
void BldcFocPanel::addSetpointPage(QStackedWidget* stack, QList<QDoubleSpinBox*>& boxes, const QString& title,
                                   const char* slot, double maximum) {
    auto* page = new QWidget(stack);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(title, page), 0);
    // The face's range until the bound set-point's description gives its own range and unit.
    auto* box = slotted(zaqgui::numberEditor({.low = 0, .high = maximum}, page), slot);
    row->addWidget(box, 1);
    stack->addWidget(page);
    boxes.append(box);
}

// Emitting the signal from outside tells the box's listeners even when its text has not been
// touched since the last time. An empty stack reports index -1 and nothing is sent.
void BldcFocPanel::commitSetpoint(QStackedWidget* stack, const QList<QDoubleSpinBox*>& boxes) {
    const int index = stack->currentIndex();
    if (index < 0 || index >= boxes.size()) return;
    Q_EMIT boxes[index]->editingFinished();
}

// Regulation by torque or throttle wins whatever velRegMode says, which is read only after both
// have failed to match. A value that cannot be read comes back empty, matches no word and leaves
// the Speed page. With focRegType at some other word and velRegMode at "pressure", the stack goes
// to index 2.
void BldcFocPanel::showReportedMode(QStackedWidget* stack, const infra::path& device) {
    const std::string regulation = infra::unchecked::text_line_or(device / "status/focRegType", "");
    SetpointPage page = SetpointPage::speed;
    if (regulation == "torque")
        page = SetpointPage::torque;
    else if (regulation == "throttle")
        page = SetpointPage::throttle;
    else if (infra::unchecked::text_line_or(device / "status/velRegMode", "") == "pressure")
        page = SetpointPage::pressure;
    stack->setCurrentIndex(static_cast<int>(page));
}

// Each slot name is used twice, as the node under `panel` and as the key for the tab's title.
QWidget* BldcFocPanel::plotPair(const infra::path& panel, infra::Owner& owner, const char* left, const char* right,
                                const QString& key) {
    auto* pair = new zaqgui::TrendGrid(Qt::Horizontal, this);
    pair->addTrend(new zaqgui::TimeGraphView(panel / left, owner, this), trendTitle(left));
    pair->addTrend(new zaqgui::TimeGraphView(panel / right, owner, this), trendTitle(right));
    zaqgui::rememberSplitter(pair->splitter(), key);
    return pair;
}

// A slot without a title here shows its own name, so a newly added trend still gets a readable
// tab.
QString BldcFocPanel::trendTitle(std::string_view slot) {
    if (slot == "graph-speed") return tr("Speed");
    if (slot == "graph-current") return tr("Current");
    if (slot == "graph-drive") return tr("DC bus");
    if (slot == "graph-temp") return tr("Temperature");
    return zaqgui::toQString(slot);
}

infra::Result<std::shared_ptr<void>> makeBldcFocPanel(const infra::NodeRef& dir, const infra::path& at,
                                                      infra::Owner& owner, const std::vector<std::string>&) {
    // Just the panel's node is passed on; the constructor's device argument is supplied inside
    // guardedPanel. The options are ignored.
    return zaqgui::guardedPanel<BldcFocPanel>(infra::bind(at, dir), owner);
}

namespace {

// The comma expression makes the registration part of a static's initialiser, and the constant
// true is there only to give it a value. The kind exists only in a program that links this object
// file in.
[[maybe_unused]] const bool bldc_provided = (infra::provide("ui/bldc-foc", &makeBldcFocPanel), true);

}  // namespace

}  // namespace ui
