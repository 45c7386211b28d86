// The rich time graph's renderer: the plot widget, the lines drawn from at most two readings
// a pixel column, and the plot and its lines as a layout builds them.
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/rich_time_graph_private.hpp"

namespace zaqgui {

namespace {

// The room a value axis takes beside the plot: its longest tick label (a lane's name, or a
// number of some digits) and its label.
int value_band(const QCPAxis& axis) {
    if (!axis.visible()) return 0;
    const QFontMetrics ticks(axis.tickLabelFont());
    int widest = ticks.horizontalAdvance(QStringLiteral("-0.0005"));
    if (const auto lanes = axis.ticker().dynamicCast<QCPAxisTickerText>())
        for (const QString& name : lanes->ticks()) widest = std::max(widest, ticks.horizontalAdvance(name));
    const int label = axis.label().isEmpty() ? 0 : axis.labelPadding() + QFontMetrics(axis.labelFont()).height();
    return axis.offset() + axis.tickLengthOut() + axis.tickLabelPadding() + widest + label;
}

// The plot's least size: a plot area the legend in its corner leaves room in, the time axis
// below it and the value axes beside it, so a trend squeezed by its face still draws its
// readings against time and its legend whole.
QSize plot_floor(const QCustomPlot& plot) {
    constexpr int least_area = 40;
    // The axis rect's margins and the legend's distance from its corner.
    constexpr int slack = 24;
    const QCPAxis& time = *plot.xAxis;
    const int axis = time.offset() + time.tickLengthOut() + time.tickLabelPadding() +
                     QFontMetrics(time.tickLabelFont()).height() + time.labelPadding() +
                     QFontMetrics(time.labelFont()).height();
    const QSize legend = plot.legend->visible() ? plot.legend->minimumOuterSizeHint() : QSize(0, 0);
    const int width = value_band(*plot.yAxis) + legend.width() + least_area + value_band(*plot.yAxis2) + slack;
    return {width, axis + legend.height() + least_area + slack};
}

const QColor line_colours[8] = {
    QColor(79, 193, 255),  QColor(255, 166, 87), QColor(139, 233, 106), QColor(255, 110, 110),
    QColor(197, 155, 255), QColor(255, 215, 74), QColor(106, 214, 214), QColor(255, 159, 200),
};

// A line drawn from at most two readings a pixel column, its lowest and highest there, where it
// has more readings in view than the columns can show. The plotting library's own sampling keeps
// four a column and draws them antialiased, and with many readings in view those zigzags take
// most of every replot. A column's bar runs from the end nearer where the line came from, so the line
// between columns stays short, as the readings' own path is. Bars a pixel wide gain nothing from
// antialiasing but blur, so a dense line is drawn without it; a sparse line keeps every reading
// and its smoothing.
class DenseLineGraph : public QCPGraph {
public:
    DenseLineGraph(QCPAxis* keyAxis, QCPAxis* valueAxis) : QCPGraph(keyAxis, valueAxis) {}

protected:
    void getOptimizedLineData(QVector<QCPGraphData>* lineData, const QCPGraphDataContainer::const_iterator& begin,
                              const QCPGraphDataContainer::const_iterator& end) const override {
        dense_ = false;
        QCPAxis* keys = keyAxis();
        if (!lineData || !keys || keys->scaleType() != QCPAxis::stLinear || lineStyle() != lsLine || begin == end ||
            !adaptiveSampling()) {
            QCPGraph::getOptimizedLineData(lineData, begin, end);
            return;
        }
        const double first = begin->key;
        const double last = (end - 1)->key;
        const double from = keys->coordToPixel(first);
        const double span = std::abs(keys->coordToPixel(last) - from);
        if (!(last > first) || !(span < 1e7) || static_cast<double>(end - begin) < 2 * span + 2) {
            QCPGraph::getOptimizedLineData(lineData, begin, end);
            return;
        }
        dense_ = true;
        // The axis is linear: a reading's column is one multiplication away, and it never goes
        // back as the keys grow, so a column's readings are one run whose end is found by halving.
        const double per_key = (keys->coordToPixel(last) - from) / (last - first);
        const auto column_of = [&](const QCPGraphDataContainer::const_iterator& at) {
            // Truncated by hand: std::floor is a call on the baseline x86-64 this is built for.
            const double pixel = from + (at->key - first) * per_key;
            auto column = static_cast<std::int64_t>(pixel);
            if (pixel < static_cast<double>(column)) --column;
            return column;
        };
        lineData->clear();
        lineData->reserve(static_cast<qsizetype>(2 * span + 8));
        double came = std::numeric_limits<double>::quiet_NaN();  // the value the line last reached
        auto it = begin;
        while (it != end) {
            if (std::isnan(it->value)) {
                // A gap stays a gap: the plotting library breaks the line at a missing value.
                lineData->append(*it);
                came = std::numeric_limits<double>::quiet_NaN();
                ++it;
                continue;
            }
            const std::int64_t column = column_of(it);
            // The halving jumps ahead of what the processor fetches by itself: the next columns'
            // readings are asked for while this one is looked at.
            const auto* here = reinterpret_cast<const char*>(&*it);
            const std::ptrdiff_t left = (end - it) * static_cast<std::ptrdiff_t>(sizeof(QCPGraphData));
            for (std::ptrdiff_t ahead = 512; ahead < 2048 && ahead < left; ahead += 64)
                __builtin_prefetch(here + ahead);
            auto inside = it;  // the last reading known in the column
            auto beyond = end;
            for (std::ptrdiff_t step = 1; step < end - inside; step *= 2) {
                if (column_of(inside + step) != column) {
                    beyond = inside + step;
                    break;
                }
                inside += step;
            }
            while (beyond - inside > 1) {
                const auto middle = inside + (beyond - inside) / 2;
                (column_of(middle) == column ? inside : beyond) = middle;
            }
            // The first lowest and the first highest; a gap ends the column early.
            auto low = it, high = it;
            for (++it; it != beyond && !std::isnan(it->value); ++it) {
                if (it->value < low->value)
                    low = it;
                else if (it->value > high->value)
                    high = it;
            }
            if (low->value == high->value) {
                lineData->append(*low);
                came = low->value;
                continue;
            }
            const bool down = !std::isnan(came) && std::abs(came - high->value) < std::abs(came - low->value);
            lineData->append(down ? *high : *low);
            lineData->append(down ? *low : *high);
            came = down ? low->value : high->value;
        }
    }

    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override {
        if (!dense_) {
            QCPGraph::drawLinePlot(painter, lines);
            return;
        }
        if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0) return;
        painter->setAntialiasing(false);
        drawPolyline(painter, lines);
    }

private:
    // Whether the last sampling was by columns; the drawing that follows it reads it.
    mutable bool dense_ = false;
};

// The plot's widget. Where the axis rect's background is opaque, the picture's buffer holds it
// and all that is drawn over it, so the plot's own background is painted only around the rect
// rather than under the whole widget on every replot.
class Plot : public QCustomPlot {
public:
    using QCustomPlot::QCustomPlot;

protected:
    void paintEvent(QPaintEvent* event) override {
        QCPAxisRect* rect = axisRect();
        if (!rect || !rect->visible() || !rect->backgroundBrush().isOpaque()) {
            QCustomPlot::paintEvent(event);
            return;
        }
        QCPPainter painter(this);
        if (!painter.isActive()) return;
        if (mBackgroundBrush.style() != Qt::NoBrush)
            for (const QRect& around : QRegion(viewport()).subtracted(QRegion(rect->rect())))
                painter.fillRect(around, mBackgroundBrush);
        drawBackground(&painter);
        for (const QSharedPointer<QCPAbstractPaintBuffer>& buffer : std::as_const(mPaintBuffers))
            buffer->draw(&painter);
    }
};

// Hands the plot's wheel events to the graph before the plot sees them.
class WheelTaker : public QObject {
public:
    WheelTaker(QObject* parent, std::function<bool(QEvent*)> take) : QObject(parent), take_(std::move(take)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The readout is of the point under the pointer: with the pointer gone it says nothing.
        if (event->type() == QEvent::Leave)
            if (auto* graph = qobject_cast<RichTimeGraph*>(parent()))
                for (const char* name : {"trend-time", "trend-value"})
                    if (auto* label = graph->findChild<QLabel*>(QString::fromLatin1(name)))
                        label->setText(RichTimeGraph::tr("—"));
        if (event->type() != QEvent::Wheel) return QObject::eventFilter(watched, event);
        bool taken = false;
        detail::guarded("the wheel", [&] { taken = take_(event); });
        return taken;
    }

private:
    std::function<bool(QEvent*)> take_;
};

}  // namespace

// The plot: time along X, the two value axes, the wheel and the corner notes.
void RichTimeGraph::buildPlot() {
    auto* plot = d->plot = new Plot(this);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->axisRect()->setRangeDrag(Qt::Horizontal);
    plot->axisRect()->setRangeZoom(Qt::Vertical);
    plot->axisRect()->setRangeZoomAxes(QList<QCPAxis*>{}, QList<QCPAxis*>{plot->yAxis, plot->yAxis2});
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeFormat(QStringLiteral("HH:mm:ss"));
    ticker->setTickCount(6);
    plot->xAxis->setTicker(ticker);
    plot->xAxis->setLabel(tr("time"));
    plot->yAxis2->setVisible(false);
    plot->legend->setVisible(true);
    plot->setMinimumSize(plot_floor(*plot));
    // Nothing of the graph's draws on the top layer, which would be one more buffer of the whole
    // plot to clear and lay over the picture on every replot.
    if (QCPLayer* overlay = plot->layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    // The notes take the right-hand corners.
    plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // The readout follows the pointer, not only a drag.
    plot->setMouseTracking(true);
    plot->installEventFilter(new WheelTaker(this, [this](QEvent* event) { return zoomByWheel(event); }));

    const auto note = [plot](double x, double y, Qt::Alignment alignment) {
        auto* item = new QCPItemText(plot);
        item->position->setType(QCPItemPosition::ptAxisRectRatio);
        item->position->setAxisRect(plot->axisRect());
        item->position->setCoords(x, y);
        item->setPositionAlignment(alignment);
        item->setVisible(false);
        return item;
    };
    d->offscreenNote = note(0.99, 0.02, Qt::AlignRight | Qt::AlignTop);
    d->offscreenNote->setText(tr("newer readings off-screen ▶  (click Scale or Scroll)"));
    d->rangeNote = note(0.99, 0.98, Qt::AlignRight | Qt::AlignBottom);
}

void RichTimeGraph::setLines(const Layout& layout) {
    QCustomPlot* plot = d->plot;
    QHash<QString, QSharedPointer<QCPGraphDataContainer>> kept;
    const int rows = std::min<int>(static_cast<int>(d->layout.lines.size()), plot->graphCount());
    for (int row = 0; row < rows; ++row) kept.insert(d->layout.lines[row].name, plot->graph(row)->data());

    d->layout = layout;
    d->fits = QList<detail::LineFit>(layout.lines.size());
    plot->clearGraphs();
    bool anyRight = false;
    const auto count = static_cast<int>(layout.lines.size());
    for (int row = 0; row < count; ++row) {
        const Line& line = layout.lines[row];
        // Lanes are rows of the left axis's lane ticks; a second axis has no lanes to offer.
        const bool right = line.right && !layout.lanes;
        QCPGraph* graph = new DenseLineGraph(plot->xAxis, right ? plot->yAxis2 : plot->yAxis);
        graph->setName(line.label.isEmpty() ? line.name : line.label);
        graph->setPen(QPen(QBrush(line_colours[row % 8]), 1));
        graph->setLineStyle(layout.lanes ? QCPGraph::lsStepLeft : QCPGraph::lsLine);
        if (const auto it = kept.constFind(line.name); it != kept.constEnd()) graph->setData(it.value());
        anyRight = anyRight || right;
    }
    plot->yAxis->setLabel(layout.leftLabel);
    plot->yAxis2->setVisible(anyRight);
    plot->yAxis2->setLabel(layout.rightLabel);
    {
        const detail::Adjusting adjusting(d->adjusting);
        if (layout.lanes) {
            auto lanes = QSharedPointer<QCPAxisTickerText>::create();
            for (int row = 0; row < count; ++row) lanes->addTick(row + 0.4, plot->graph(row)->name());
            plot->yAxis->setTicker(lanes);
            plot->yAxis->setSubTicks(false);
            plot->yAxis->setRange(-0.2, count > 0 ? count - 0.2 : 1.0);
        } else if (plot->yAxis->ticker().dynamicCast<QCPAxisTickerText>()) {
            plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
            plot->yAxis->setSubTicks(true);
        }
    }
    d->autoY->setEnabled(!layout.lanes);
    plot->setMinimumSize(plot_floor(*plot));
    syncControls();
    refresh();
}

}  // namespace zaqgui
