/*
 * Draws the input arrays of a stage as curves over the sample index. Data and control meet in
 * replot: the watchers on src, ctrl and the inputs call it, and it reads the input list, the
 * settings and the samples again and brings the graphs into line. One constructor only binds to a
 * stage's address; the other also publishes the stage's control nodes through an owner. Axes are
 * refitted when the inputs or a sample count change, so the user's zoom survives updates that keep
 * both.
 */
#include "zaqgui/panels/array_view.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/graph_views.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trend/plot_style.hpp"

#pragma push_macro("slots")
#undef slots
#include "infra/qt/watcher.hpp"

// Unchecked reads (infra::unchecked::*_or): the view reads its own settings under ctrl.
#pragma pop_macro("slots")

namespace zaqgui {
namespace {

// More inputs than any view is given; the first gap ends them anyway.
constexpr std::size_t array_view_most_sources = 256;

}  // namespace

// sources, watchers and samples are matched by position, and after a full replot so are the plot's
// graphs. samples holds what was last drawn, which is how replot notices a changed length.
struct ArrayView::Private {
    infra::path at;
    QCustomPlot* plot = nullptr;
    QToolButton* fit = nullptr;
    std::vector<infra::path> sources;
    std::vector<infra::qt::Watcher*> watchers;
    std::vector<std::vector<double>> samples;
};

ArrayView::ArrayView(infra::path at, QWidget* parent) : QWidget(parent), d(std::make_unique<Private>()) {
    d->at = std::move(at);
    // It publishes its own stage: the binding sweeps leave it alone.
    setProperty("zaqgui.self-publishing", true);
    ensureIcons();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    d->fit = new QToolButton(this);
    d->fit->setIcon(QIcon(QStringLiteral(":/zaqgui/icons/autoscale.svg")));
    d->fit->setToolTip(QCoreApplication::translate("zaqgui::ArrayView", "Fit all samples"));
    layout->addWidget(d->fit, 0, Qt::AlignLeft);
    // The handler reaches the plot through d at the time of the click, so it can be connected
    // before the plot exists.
    connect(d->fit, &QToolButton::clicked, this, [this] {
        d->plot->rescaleAxes(false);
        d->plot->replot(QCustomPlot::rpRefreshHint);
    });

    d->plot = new QCustomPlot(this);
    d->plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    d->plot->xAxis->setLabel(QCoreApplication::translate("zaqgui::ArrayView", "Sample"));
    d->plot->legend->setVisible(true);
    // Room for a readable plot when a frame sizes itself to its contents.
    d->plot->setMinimumSize(320, 200);
    stylePlot(d->plot, palette());
    layout->addWidget(d->plot, 1);

    for (const char* child : {"src", "ctrl"}) {
        auto* watcher = new infra::qt::Watcher(d->at / child, this, infra::WatchFilter{});
        connect(watcher, &infra::qt::Watcher::changed, this, [this] { replot(); });
    }
    replot();
}

// The view is built and watching before its nodes are published. By then the at parameter has been
// moved from, so the body uses d->at.
ArrayView::ArrayView(infra::path at, infra::Owner* owner, QWidget* parent) : ArrayView(std::move(at), parent) {
    (void)infra::StageControl::create(owner, d->at, "array");
    infra::Meta paused;
    paused.caption = "Paused";
    (void)infra::publish(d->at / "ctrl" / "paused", "0", owner, std::move(paused));
    publishControls(d->at, owner);
    // Draws again with the control nodes in place, without waiting for a watcher to report them.
    replot();
}

// QWidget would delete its children too, but only after d is gone. The sweep covers the src and
// ctrl watchers as well as those in d->watchers, since both kinds are direct children of the view.
ArrayView::~ArrayView() {
    // The watchers' reactions read the private record: they go before it does.
    qDeleteAll(findChildren<infra::qt::Watcher*>(Qt::FindDirectChildrenOnly));
}

void ArrayView::publishControls(const infra::path& at, infra::Owner* owner) {
    infra::Meta meta;
    meta.caption = "Samples";
    meta.hint = "0 displays the whole array";
    (void)infra::publish(at / "ctrl" / "channels", "0", owner, std::move(meta));
}

void ArrayView::replot() {
    std::vector<infra::path> found = infra::stage_inputs(d->at, array_view_most_sources);
    bool refit = false;
    // Comparing the lists keeps the existing watchers when only samples or settings changed. Order
    // counts as well, because an input's position decides its graph and colour.
    if (found != d->sources) {
        for (infra::qt::Watcher* watcher : d->watchers) delete watcher;
        d->watchers.clear();
        d->sources = std::move(found);
        for (const infra::path& source : d->sources) {
            auto* watcher = new infra::qt::Watcher(source, this);
            connect(watcher, &infra::qt::Watcher::changed, this, [this] { replot(); });
            d->watchers.push_back(watcher);
        }
        refit = true;
    }
    // Tested after the input list is updated, so a paused view still watches the current inputs
    // while its curves stay as they were.
    if (infra::StageControl(d->at).paused()) return;

    // Graphs are removed and added at the end only, so the ones that remain keep their index.
    const int count = static_cast<int>(d->sources.size());
    while (d->plot->graphCount() > count) d->plot->removeGraph(d->plot->graphCount() - 1);
    while (d->plot->graphCount() < count) d->plot->addGraph();
    // A new entry starts empty, so the first samples of an added input count as a changed length
    // and cause a refit.
    d->samples.resize(d->sources.size());

    const std::int64_t channels = infra::unchecked::integer_or(d->at / "ctrl" / "channels", 0);
    bool anyShown = false;
    std::string unit;
    bool unitsDisagree = false;
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(i);
        const infra::path& source = d->sources[n];
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        std::vector<double> values = infra::try_parse_samples(infra::unchecked::read_or_empty(source));
        // With channels at 100, an array of 250 samples keeps its first 100; zero or a negative
        // number keeps them all. The sign is tested first, so the unsigned casts cannot change the
        // value.
        if (channels > 0 && static_cast<std::uint64_t>(channels) < values.size())
            values.resize(static_cast<std::size_t>(channels));
        if (values.size() != d->samples[n].size()) refit = true;

        QVector<double> x(static_cast<qsizetype>(values.size()));
        QVector<double> y(static_cast<qsizetype>(values.size()));
        for (std::size_t k = 0; k < values.size(); ++k) {
            x[static_cast<qsizetype>(k)] = static_cast<double>(k);
            y[static_cast<qsizetype>(k)] = values[k];
        }
        QCPGraph* graph = d->plot->graph(i);
        // The last argument says that x is already ascending, which lets the plot skip sorting.
        graph->setData(x, y, true);

        const infra::Meta meta = infra::unchecked::stat(source);
        graph->setName(toQString(meta.caption.empty() ? source.name() : std::string_view(meta.caption)));
        graph->setPen(QPen(laneColour(n, palette()), 1, Qt::SolidLine));
        graph->setVisible(!values.empty());
        anyShown = anyShown || !values.empty();
        // The first input sets the unit and the others are compared with it: V, V and A disagree,
        // so the shared axis gets no label. Inputs without samples take part too.
        if (i == 0)
            unit = meta.unit;
        else if (meta.unit != unit)
            unitsDisagree = true;
        d->samples[n] = std::move(values);
    }
    d->plot->yAxis->setLabel(unitsDisagree ? QString() : toQString(unit));
    // With no samples at all there is no range to fit, so the axes keep their last one.
    if (anyShown && refit) d->plot->rescaleAxes(false);
    // Queued, so several changes handled in one pass of the event loop end in a single repaint.
    d->plot->replot(QCustomPlot::rpQueuedReplot);
}

void ArrayView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The plot is null until the constructor creates it, and an event before that must not reach
    // stylePlot.
    if (event->type() != QEvent::PaletteChange || !d->plot) return;
    stylePlot(d->plot, palette());
    replot();
}

const infra::path& ArrayView::address() const { return d->at; }
QCustomPlot* ArrayView::plot() const { return d->plot; }
QToolButton* ArrayView::fitButton() const { return d->fit; }
const std::vector<infra::path>& ArrayView::sources() const { return d->sources; }

}  // namespace zaqgui
