#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/rich_time_graph_private.hpp"

// The icons' registration by name: a static link would otherwise leave it out.
static void rich_time_graph_icons() { Q_INIT_RESOURCE(trend_icons); }

namespace zaqgui {

namespace {

int limit_of(const RichTimeGraph::View& view) {
    return view.points >= 1 && view.points <= detail::most_points ? view.points : detail::most_points;
}

double window_of(const RichTimeGraph::View& view) {
    return std::isfinite(view.span) && view.span > 0 ? view.span : detail::default_span;
}

// Keeps the `limit` readings with the largest keys. Removing from the front only moves the
// container's start, so this costs nothing per reading kept.
void trim_line(QCPGraphDataContainer& data, int limit, detail::LineFit* fit = nullptr) {
    const int excess = data.size() - limit;
    if (excess <= 0) return;
    if (fit) fit->trimmed = std::max(fit->trimmed, data.at(excess - 1)->key);
    data.removeBefore(data.at(excess)->key);
    while (data.size() > limit) data.remove(data.constBegin()->key);
}

}  // namespace

QString detail::default_choice(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}

RichTimeGraph::RichTimeGraph(QWidget* parent) : QWidget(parent), d(new Private) {
    d->timer = new QTimer(this);
    static const int view_type = qRegisterMetaType<View>();
    (void)view_type;
    static const bool icons = (rich_time_graph_icons(), true);
    (void)icons;

    buildPlot();
    buildBar();
    QWidget* readout = buildReadout();
    d->outer = new QVBoxLayout(this);
    d->outer->setContentsMargins(0, 0, 0, 0);
    d->outer->setSpacing(0);
    d->outer->addWidget(d->bar);
    d->outer->addWidget(readout);
    d->outer->addWidget(d->plot, 1);

    connectControls();
    fitBar();

    syncControls();
    stylePlot(d->plot, palette());
    const QColor highlight = palette().color(QPalette::Highlight);
    d->offscreenNote->setColor(highlight);
    d->rangeNote->setColor(highlight);
}

// The readout row: the time and the value under the pointer.
QWidget* RichTimeGraph::buildReadout() {
    auto* readout = new QWidget(this);
    auto* row = new QHBoxLayout(readout);
    row->setContentsMargins(4, 0, 4, 0);
    row->addStretch();
    row->addWidget(new QLabel(tr("time:"), readout));
    d->timeLabel = new QLabel(tr("—"), readout);
    row->addWidget(d->timeLabel);
    row->addSpacing(8);
    row->addWidget(new QLabel(tr("value:"), readout));
    d->valueLabel = new QLabel(tr("—"), readout);
    row->addWidget(d->valueLabel);
    for (QLabel* label : {d->timeLabel, d->valueLabel}) {
        QFont bold = label->font();
        bold.setWeight(QFont::Bold);
        label->setFont(bold);
        label->setTextFormat(Qt::PlainText);
    }
    d->timeLabel->setObjectName(QStringLiteral("trend-time"));
    d->valueLabel->setObjectName(QStringLiteral("trend-value"));
    return readout;
}

// Every control's signal, each guarded, and the display tick.
void RichTimeGraph::connectControls() {
    QCustomPlot* plot = d->plot;
    connect(d->scale, &QPushButton::clicked, this,
            [this] { detail::guarded("Scale", [this] { onModeClicked(false); }); });
    connect(d->scroll, &QPushButton::clicked, this,
            [this] { detail::guarded("Scroll", [this] { onModeClicked(true); }); });
    connect(d->autoY, &QPushButton::toggled, this,
            [this](bool checked) { detail::guarded("Auto Y", [this, checked] { onAutoYToggled(checked); }); });
    connect(d->spanList, &QComboBox::activated, this, [this](int index) {
        detail::guarded("the window choice", [this, index] {
            View picked = d->view;
            picked.span = d->spanList->itemData(index).toDouble();
            picked.scroll = true;
            picked.follow = true;
            applyUserView(picked);
        });
    });
    connect(d->depthList, &QComboBox::activated, this, [this](int index) {
        detail::guarded("the keep choice", [this, index] {
            View picked = d->view;
            picked.points = d->depthList->itemData(index).toInt();
            applyUserView(picked);
        });
    });
    connect(d->clear, &QPushButton::clicked, this, [this] { detail::guarded("Clear", [this] { clearAll(); }); });
    connect(d->autoscale, &QToolButton::clicked, this,
            [this] { detail::guarded("back to live", [this] { onBackToLive(); }); });
    connect(d->zoomIn, &QToolButton::clicked, this, [this] { detail::guarded("Zoom Y in", [this] { zoomY(0.5); }); });
    connect(d->zoomOut, &QToolButton::clicked, this, [this] { detail::guarded("Zoom Y out", [this] { zoomY(2.0); }); });
    connect(d->exporter, &QToolButton::clicked, this,
            [this] { detail::guarded("the export", [this] { exportPng(); }); });
    const auto ranged = QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged);
    connect(plot->xAxis, ranged, this, [this] { detail::guarded("the time axis", [this] { onXRangeChanged(); }); });
    for (QCPAxis* axis : {plot->yAxis, plot->yAxis2})
        connect(axis, ranged, this, [this] { detail::guarded("a value axis", [this] { onYRangeChanged(); }); });
    connect(plot, &QCustomPlot::mouseMove, this,
            [this](QMouseEvent* event) { detail::guarded("the readout", [this, event] { showCursorValues(event); }); });
    connect(plot, &QCustomPlot::legendClick, this, [this](QCPLegend*, QCPAbstractLegendItem* item, QMouseEvent*) {
        detail::guarded("the legend", [this, item] { onLegendClick(item); });
    });
    connect(d->timer, &QTimer::timeout, this, [this] {
        detail::guarded("the refresh", [this] {
            if (d->dirty) refresh();
        });
    });
    d->timer->setInterval(zaqgui::display_tick);
    d->timer->start();
}

RichTimeGraph::~RichTimeGraph() {
    d->timer->stop();
    // The plot's children signal while they go; nothing may reach this half-destroyed graph.
    for (QObject* sender : std::initializer_list<QObject*>{d->plot, d->plot->xAxis, d->plot->yAxis, d->plot->yAxis2})
        QObject::disconnect(sender, nullptr, this, nullptr);
    delete d->plot;
    delete d;
}

void RichTimeGraph::addPoint(int row, double key, double value) {
    QCustomPlot* plot = d->plot;
    if (row < 0 || row >= plot->graphCount() || !std::isfinite(key)) return;
    if (d->layout.lanes && std::isfinite(value)) value = row + (value != 0 ? 0.8 : 0.0);
    QCPGraphDataContainer& data = *plot->graph(row)->data();
    detail::LineFit& fit = d->fits[row];
    // A reading among those already kept changes a window Auto Y has looked at.
    if (!data.isEmpty() && key <= (data.constEnd() - 1)->key) fit.valid = false;
    data.add(QCPGraphData(key, value));
    trim_line(data, limit_of(d->view), &fit);
    d->dirty = true;
}

void RichTimeGraph::clearLine(int row) {
    if (row < 0 || row >= d->plot->graphCount()) return;
    d->plot->graph(row)->data()->clear();
    d->fits[row] = {};
    d->dirty = true;
}

void RichTimeGraph::clearAll() {
    for (int row = 0; row < d->plot->graphCount(); ++row) d->plot->graph(row)->data()->clear();
    d->fits.fill({});
    d->dirty = true;
}

void RichTimeGraph::setView(const View& view) {
    if (view == d->view) return;
    const bool limitChanged = limit_of(view) != limit_of(d->view);
    d->view = view;
    syncControls();
    if (limitChanged) trimToPoints();
    refresh();
}

RichTimeGraph::View RichTimeGraph::view() const { return d->view; }

void RichTimeGraph::setBarPosition(BarPosition position) {
    d->outer->removeWidget(d->bar);
    if (position == BarPosition::top)
        d->outer->insertWidget(0, d->bar);
    else
        d->outer->addWidget(d->bar);
}

void RichTimeGraph::setFileChooser(FileChooser chooser) {
    d->chooser = chooser ? std::move(chooser) : FileChooser(detail::default_choice);
}

double RichTimeGraph::latestKey() const {
    double latest = -std::numeric_limits<double>::infinity();
    for (int row = 0; row < d->plot->graphCount(); ++row) {
        const QCPGraphDataContainer& data = *d->plot->graph(row)->data();
        if (!data.isEmpty()) latest = std::max(latest, (data.constEnd() - 1)->key);
    }
    return latest;
}

const QCustomPlot* RichTimeGraph::plot() const { return d->plot; }

RichTimeGraph::BarFit RichTimeGraph::barFit() const { return d->fit; }

void RichTimeGraph::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    detail::guarded("the bar's fit", [this] { fitBar(); });
}

void RichTimeGraph::showCursorValues(const QMouseEvent* event) {
    if (!event) return;
    const QPoint at = event->position().toPoint();
    QCustomPlot* plot = d->plot;
    const double millis = plot->xAxis->pixelToCoord(at.x()) * 1000.0;
    // A key beyond what a date can hold has no time to show.
    if (!plot->axisRect()->rect().contains(at) || !(std::abs(millis) < 9.0e15)) {
        d->timeLabel->setText(tr("—"));
        d->valueLabel->setText(tr("—"));
        return;
    }
    d->timeLabel->setText(
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millis)).toString(QStringLiteral("HH:mm:ss.zzz")));
    QString value = QString::number(plot->yAxis->pixelToCoord(at.y()), 'g', 6);
    if (plot->yAxis2->visible())
        value += QStringLiteral(" | ") + QString::number(plot->yAxis2->pixelToCoord(at.y()), 'g', 6);
    d->valueLabel->setText(value);
}

void RichTimeGraph::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (!d) return;
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
        // A theme changes the buttons' sizes: measure the fits again.
        d->fitWidths.clear();
        detail::guarded("the bar's fit", [this] { fitBar(); });
        return;
    }
    if (event->type() != QEvent::PaletteChange) return;
    detail::guarded("the restyling", [this] {
        stylePlot(d->plot, palette());
        // The legend hands its text colour to every entry; hidden lines stay dimmed.
        for (int row = 0; row < d->plot->graphCount(); ++row) {
            QCPGraph* graph = d->plot->graph(row);
            if (graph->visible()) continue;
            if (QCPPlottableLegendItem* item = d->plot->legend->itemWithPlottable(graph)) {
                QColor dim = d->plot->legend->textColor();
                dim.setAlpha(90);
                item->setTextColor(dim);
            }
        }
        const QColor highlight = palette().color(QPalette::Highlight);
        d->offscreenNote->setColor(highlight);
        d->rangeNote->setColor(highlight);
        d->dirty = true;
    });
}

void RichTimeGraph::applyUserView(const View& view) {
    if (view == d->view) return;
    d->view = view;
    syncControls();
    refresh();
    emit viewEdited(d->view);
}

void RichTimeGraph::refresh() {
    d->dirty = false;
    trimToPoints();
    followLatest();
    if (d->view.autoY && !d->layout.lanes) fitY();
    updateNotes();
    // As many time labels as the axis has room for: a narrow graph's ran into each other.
    if (auto ticker = d->plot->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>())
        ticker->setTickCount(std::clamp(d->plot->axisRect()->width() / 110, 2, 6));
    d->plot->replot(QCustomPlot::rpQueuedReplot);
}

void RichTimeGraph::trimToPoints() {
    const int limit = limit_of(d->view);
    for (int row = 0; row < d->plot->graphCount(); ++row) trim_line(*d->plot->graph(row)->data(), limit, &d->fits[row]);
}

void RichTimeGraph::followLatest() {
    const double latest = latestKey();
    if (!d->view.follow || !std::isfinite(latest)) return;
    const detail::Adjusting adjusting(d->adjusting);
    if (d->view.scroll) {
        d->plot->xAxis->setRange(latest - window_of(d->view), latest);
        return;
    }
    double first = latest;
    for (int row = 0; row < d->plot->graphCount(); ++row) {
        const QCPGraphDataContainer& data = *d->plot->graph(row)->data();
        if (!data.isEmpty()) first = std::min(first, data.constBegin()->key);
    }
    if (!(latest > first)) first = latest - 1;
    d->plot->xAxis->setRange(first, latest + (latest - first) * 0.02);
}

void RichTimeGraph::updateNotes() {
    const double latest = latestKey();
    d->offscreenNote->setVisible(!d->view.follow && std::isfinite(latest) && latest > d->plot->xAxis->range().upper);
    QString text;
    if (!d->view.autoY && !d->layout.lanes) {
        for (int row = 0; row < d->plot->graphCount() && text.isEmpty(); ++row) {
            QCPGraph* graph = d->plot->graph(row);
            const QCPGraphDataContainer& data = *graph->data();
            if (!graph->visible() || data.isEmpty()) continue;
            const double value = (data.constEnd() - 1)->value;
            if (!std::isfinite(value)) continue;
            const QCPRange range = graph->valueAxis()->range();
            const QString shown = QString::number(value, 'g', 6);
            if (value > range.upper)
                text = tr("%1 = %2 above the Y range ▲  (Auto Y)").arg(graph->name(), shown);
            else if (value < range.lower)
                text = tr("%1 = %2 below the Y range ▼  (Auto Y)").arg(graph->name(), shown);
        }
    }
    d->rangeNote->setText(text);
    d->rangeNote->setVisible(!text.isEmpty());
}

void RichTimeGraph::zoomY(double factor) {
    View zoomed = d->view;
    zoomed.autoY = false;
    const QPointer<RichTimeGraph> alive(this);
    applyUserView(zoomed);
    if (!alive) return;
    for (QCPAxis* axis : {d->plot->yAxis, d->plot->yAxis2})
        if (axis == d->plot->yAxis || axis->visible()) axis->scaleRange(factor, axis->range().center());
    d->dirty = true;
}

void RichTimeGraph::exportPng() {
    const QString name = d->chooser(this, tr("Export plot"), tr("PNG image (*.png)"));
    if (name.isEmpty()) return;
    if (!d->plot->savePng(name, 0, 0, 1.0, -1, 96))
        qWarning("time graph: the plot could not be saved as %s", qUtf8Printable(name));
}

void RichTimeGraph::onModeClicked(bool scroll) {
    View& view = d->view;
    // The clicked button toggled itself; an unchanged view only needs it set back.
    if (view.scroll == scroll && view.follow && !std::isnan(view.span)) {
        syncControls();
        return;
    }
    view.scroll = scroll;
    view.follow = true;
    syncControls();
    refresh();
    const QPointer<RichTimeGraph> alive(this);
    emit viewEdited(d->view);
    if (alive) syncControls();
}

void RichTimeGraph::onAutoYToggled(bool checked) {
    if (checked == d->view.autoY && !std::isnan(d->view.span)) return;
    d->view.autoY = checked;
    syncControls();
    refresh();
    emit viewEdited(d->view);
}

void RichTimeGraph::onBackToLive() {
    View& view = d->view;
    if (view.follow && view.autoY && !std::isnan(view.span)) return;
    view.follow = true;
    view.autoY = true;
    syncControls();
    refresh();
    emit viewEdited(d->view);
}

void RichTimeGraph::onXRangeChanged() {
    // The graph's own moves are followed by a replot already.
    if (d->adjusting) return;
    d->dirty = true;
    if (d->view.follow) {
        View moved = d->view;
        moved.follow = false;
        applyUserView(moved);
    }
}

void RichTimeGraph::onYRangeChanged() {
    if (d->adjusting) return;
    d->dirty = true;
    if (d->view.autoY && !d->layout.lanes) {
        View zoomed = d->view;
        zoomed.autoY = false;
        applyUserView(zoomed);
    }
}

void RichTimeGraph::onLegendClick(QCPAbstractLegendItem* item) {
    auto* entry = qobject_cast<QCPPlottableLegendItem*>(item);
    if (!entry) return;
    auto* graph = qobject_cast<QCPGraph*>(entry->plottable());
    if (!graph || !d->plot->hasPlottable(graph)) return;
    graph->setVisible(!graph->visible());
    QColor colour = d->plot->legend->textColor();
    if (!graph->visible()) colour.setAlpha(90);
    entry->setTextColor(colour);
    d->dirty = true;
}

// The wheel zooms the value axes here rather than in the plot, which would redraw twice at
// once per step; this way the zoom shows on the next tick like everything else.
bool RichTimeGraph::zoomByWheel(QEvent* event) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    QCPAxisRect* rect = d->plot->axisRect();
    const QPointF at = wheel->position();
    const double steps = wheel->angleDelta().y() / 120.0;
    if (!d->plot->interactions().testFlag(QCP::iRangeZoom) || !rect->outerRect().contains(at.toPoint()) || steps == 0)
        return false;
    const double factor = std::pow(rect->rangeZoomFactor(Qt::Vertical), steps);
    const QPointer<RichTimeGraph> alive(this);
    for (QCPAxis* axis : rect->rangeZoomAxes(Qt::Vertical)) {
        if (!alive) break;
        axis->scaleRange(factor, axis->pixelToCoord(at.y()));
    }
    wheel->accept();
    return true;
}

}  // namespace zaqgui
