#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/gui_utils.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

// The icons' registration by name: a static link would otherwise leave it out.
static void rich_time_graph_icons() { Q_INIT_RESOURCE(trend_icons); }

namespace zaqgui {

namespace rich_time_graph_cpp {

constexpr int most_points = 1000000;
constexpr double default_span = 600.0;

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

int limit_of(const RichTimeGraph::View& view) {
    return view.points >= 1 && view.points <= most_points ? view.points : most_points;
}

double window_of(const RichTimeGraph::View& view) {
    return std::isfinite(view.span) && view.span > 0 ? view.span : default_span;
}

// What Auto Y found in a line's readings on the last tick, so that the next tick, whose window
// moved on by a few readings, looks only at the readings that left it and those that came.
struct LineFit {
    bool valid = false;
    const QCPGraphDataContainer* data = nullptr;
    double from = 0;  // the window's start
    double seen = 0;  // the newest key looked at; minus infinity without any
    double lo = 0;    // the lowest and highest finite value; infinities without any
    double hi = 0;
    // The largest key trimmed away since: the fit holds while it lies before the window.
    double trimmed = -std::numeric_limits<double>::infinity();
};

// Keeps the `limit` readings with the largest keys. Removing from the front only moves the
// container's start, so this costs nothing per reading kept.
void trim_line(QCPGraphDataContainer& data, int limit, LineFit* fit = nullptr) {
    const int excess = data.size() - limit;
    if (excess <= 0) return;
    if (fit) fit->trimmed = std::max(fit->trimmed, data.at(excess - 1)->key);
    data.removeBefore(data.at(excess)->key);
    while (data.size() > limit) data.remove(data.constBegin()->key);
}

// Runs a reaction so that nothing it throws reaches Qt's event loop.
template <class F>
void guarded(const char* what, F&& reaction) {
    try {
        reaction();
    } catch (const std::exception& failure) {
        qWarning("time graph: %s failed: %s", what, failure.what());
    } catch (...) {
        qWarning("time graph: %s failed", what);
    }
}

QString default_choice(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}

QToolButton* tool_button(QWidget* parent, const char* icon, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setFixedSize(26, 26);
    button->setIconSize(QSize(22, 22));
    button->setIcon(QIcon(QString::fromLatin1(icon)));
    button->setToolTip(tip);
    return button;
}

QPushButton* mode_button(QWidget* parent, const QString& text, const char* name, const char* icon, const QString& tip) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    button->setToolTip(tip);
    button->setProperty("trend.words", text);
    button->setProperty("trend.icon", QString::fromLatin1(icon));
    return button;
}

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

}  // namespace rich_time_graph_cpp

struct RichTimeGraph::Private {
    QTimer* timer = nullptr;
    QCustomPlot* plot = nullptr;
    QCPItemText* offscreenNote = nullptr;
    QCPItemText* rangeNote = nullptr;
    QWidget* bar = nullptr;
    QVBoxLayout* outer = nullptr;
    QToolButton* autoscale = nullptr;
    QToolButton* zoomIn = nullptr;
    QToolButton* zoomOut = nullptr;
    QToolButton* exporter = nullptr;
    QPushButton* scale = nullptr;
    QPushButton* scroll = nullptr;
    QPushButton* autoY = nullptr;
    QPushButton* clear = nullptr;
    QToolButton* more = nullptr;
    QLabel* spanLabel = nullptr;
    QLabel* depthLabel = nullptr;
    QComboBox* spanList = nullptr;
    QComboBox* depthList = nullptr;
    BarFit fit = BarFit::words;
    // The bar's width in each fit, measured once per style and font; empty until then.
    QList<int> fitWidths;
    QLabel* timeLabel = nullptr;
    QLabel* valueLabel = nullptr;
    Layout layout;
    View view;
    QList<rich_time_graph_cpp::LineFit> fits;  // by row
    bool adjusting = false;
    bool dirty = false;
    FileChooser chooser = rich_time_graph_cpp::default_choice;
};

namespace rich_time_graph_cpp {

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
        guarded("the wheel", [&] { taken = take_(event); });
        return taken;
    }

private:
    std::function<bool(QEvent*)> take_;
};

// Marks the graph's own axis moves, so the axis reactions do not take them for the person's.
class Adjusting {
public:
    explicit Adjusting(bool& flag) : flag_(flag), before_(std::exchange(flag, true)) {}
    ~Adjusting() { flag_ = before_; }
    Adjusting(const Adjusting&) = delete;
    Adjusting& operator=(const Adjusting&) = delete;

private:
    bool& flag_;
    bool before_;
};

}  // namespace rich_time_graph_cpp

RichTimeGraph::RichTimeGraph(QWidget* parent) : QWidget(parent), d(new Private) {
    using namespace rich_time_graph_cpp;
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

// The plot: time along X, the two value axes, the wheel and the corner notes.
void RichTimeGraph::buildPlot() {
    auto* plot = d->plot = new rich_time_graph_cpp::Plot(this);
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
    plot->setMinimumSize(rich_time_graph_cpp::plot_floor(*plot));
    // Nothing of the graph's draws on the top layer, which would be one more buffer of the whole
    // plot to clear and lay over the picture on every replot.
    if (QCPLayer* overlay = plot->layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    // The notes take the right-hand corners.
    plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // The readout follows the pointer, not only a drag.
    plot->setMouseTracking(true);
    plot->installEventFilter(
        new rich_time_graph_cpp::WheelTaker(this, [this](QEvent* event) { return zoomByWheel(event); }));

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

// The bar over the plot: the view buttons, the modes, Clear, the window and the depth.
void RichTimeGraph::buildBar() {
    using namespace rich_time_graph_cpp;
    d->bar = new QWidget(this);
    auto* bar = new QHBoxLayout(d->bar);
    bar->setContentsMargins(4, 2, 4, 2);
    bar->setSpacing(2);
    d->autoscale = tool_button(d->bar, ":/zaqgui/icons/autoscale.svg", tr("Back to the live view with Y fitted"));
    d->zoomIn = tool_button(d->bar, ":/zaqgui/icons/scaleup.svg", tr("Zoom Y in"));
    d->zoomOut = tool_button(d->bar, ":/zaqgui/icons/scaledown.svg", tr("Zoom Y out"));
    d->exporter = tool_button(d->bar, ":/zaqgui/icons/export.svg", tr("Export plot as PNG"));
    for (QToolButton* button : {d->autoscale, d->zoomIn, d->zoomOut, d->exporter}) bar->addWidget(button);
    bar->addSpacing(6);
    d->scale = mode_button(d->bar, tr("Scale"), "trend-scale", ":/zaqgui/icons/scale.svg",
                           tr("Scale: X spans everything kept and grows as readings arrive"));
    d->scroll = mode_button(
        d->bar, tr("Scroll"), "trend-scroll", ":/zaqgui/icons/scroll.svg",
        tr("Scroll: a fixed window (Window) ending at the newest reading; the axis never rescales"));
    bar->addWidget(d->scale);
    bar->addWidget(d->scroll);
    bar->addSpacing(6);
    d->autoY = mode_button(d->bar, tr("Auto Y"), "trend-auto-y", ":/zaqgui/icons/auto-y.svg",
                           tr("Auto Y: fit Y to the readings on screen. The mouse wheel zooms Y and turns it off."));
    d->clear = mode_button(d->bar, tr("Clear"), "trend-clear", ":/zaqgui/icons/clear.svg",
                           tr("Clear: forget the readings drawn so far"));
    d->clear->setCheckable(false);
    bar->addWidget(d->autoY);
    bar->addWidget(d->clear);
    bar->addStretch();
    d->more = tool_button(d->bar, ":/zaqgui/icons/more.svg", tr("More: back to live, zoom Y, export, clear"));
    d->more->setObjectName(QStringLiteral("trend-more"));
    d->more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(d->more);
    menu->addAction(d->autoscale->icon(), d->autoscale->toolTip(), d->autoscale, &QToolButton::click);
    menu->addAction(d->zoomIn->icon(), d->zoomIn->toolTip(), d->zoomIn, &QToolButton::click);
    menu->addAction(d->zoomOut->icon(), d->zoomOut->toolTip(), d->zoomOut, &QToolButton::click);
    menu->addAction(d->exporter->icon(), d->exporter->toolTip(), d->exporter, &QToolButton::click);
    menu->addAction(QIcon(QStringLiteral(":/zaqgui/icons/clear.svg")), tr("Clear"), d->clear, &QPushButton::click);
    d->more->setMenu(menu);
    d->more->hide();
    bar->addWidget(d->more);
    d->spanLabel = new QLabel(tr("Window:"), d->bar);
    bar->addWidget(d->spanLabel);
    d->spanList = new QComboBox(d->bar);
    d->spanList->setObjectName(QStringLiteral("trend-span"));
    d->spanList->setToolTip(tr("Scroll's window width"));
    const std::pair<QString, double> spans[] = {{tr("10 s"), 10},  {tr("1 min"), 60},  {tr("10 min"), 600},
                                                {tr("1 h"), 3600}, {tr("6 h"), 21600}, {tr("24 h"), 86400}};
    for (const auto& [label, seconds] : spans) d->spanList->addItem(label, seconds);
    bar->addWidget(d->spanList);
    d->depthLabel = new QLabel(tr("Keep:"), d->bar);
    bar->addWidget(d->depthLabel);
    d->depthList = new QComboBox(d->bar);
    d->depthList->setObjectName(QStringLiteral("trend-depth"));
    d->depthList->setToolTip(tr("Readings kept per line; the oldest go first"));
    const std::pair<QString, int> depths[] = {{tr("600"), 600},   {tr("1k"), 1000},   {tr("3k"), 3000},
                                              {tr("10k"), 10000}, {tr("30k"), 30000}, {tr("100k"), 100000},
                                              {tr("1M"), 1000000}};
    for (const auto& [label, count] : depths) d->depthList->addItem(label, count);
    bar->addWidget(d->depthList);
    // The bar asks for no more than its narrowest fit, so a squeezed graph can still shrink.
    d->bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Words where the graph has room for them, else icons, else icons with the rarer tools in
// the menu, so that a narrow graph shows no button's word cut short.
void RichTimeGraph::fitBar() {
    if (!d->bar || !d->more) return;
    const QList<BarFit> fits{BarFit::words, BarFit::icons, BarFit::menu};
    if (d->fitWidths.isEmpty()) {
        for (BarFit fit : fits) {
            showBarAs(fit);
            d->fitWidths << d->bar->layout()->sizeHint().width();
        }
        d->bar->setMinimumWidth(d->fitWidths.back());
    }
    BarFit chosen = BarFit::menu;
    for (qsizetype i = 0; i < fits.size(); ++i)
        if (d->fitWidths[i] <= width()) {
            chosen = fits[i];
            break;
        }
    showBarAs(chosen);
}

void RichTimeGraph::showBarAs(BarFit fit) {
    d->fit = fit;
    const bool words = fit == BarFit::words;
    for (QPushButton* button : {d->scale, d->scroll, d->autoY, d->clear}) {
        button->setText(words ? button->property("trend.words").toString() : QString());
        button->setIcon(words ? QIcon() : QIcon(button->property("trend.icon").toString()));
        // As icons they are squares beside the tool buttons.
        if (words) {
            button->setMinimumSize(0, 0);
            button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        } else {
            button->setFixedSize(26, 26);
            button->setIconSize(QSize(20, 20));
        }
    }
    d->spanLabel->setVisible(words);
    d->depthLabel->setVisible(words);
    const bool menu = fit == BarFit::menu;
    for (QWidget* tool : std::initializer_list<QWidget*>{d->autoscale, d->zoomIn, d->zoomOut, d->exporter, d->clear})
        tool->setVisible(!menu);
    d->more->setVisible(menu);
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
    using namespace rich_time_graph_cpp;
    QCustomPlot* plot = d->plot;
    connect(d->scale, &QPushButton::clicked, this, [this] { guarded("Scale", [this] { onModeClicked(false); }); });
    connect(d->scroll, &QPushButton::clicked, this, [this] { guarded("Scroll", [this] { onModeClicked(true); }); });
    connect(d->autoY, &QPushButton::toggled, this,
            [this](bool checked) { guarded("Auto Y", [this, checked] { onAutoYToggled(checked); }); });
    connect(d->spanList, &QComboBox::activated, this, [this](int index) {
        guarded("the window choice", [this, index] {
            View picked = d->view;
            picked.span = d->spanList->itemData(index).toDouble();
            picked.scroll = true;
            picked.follow = true;
            applyUserView(picked);
        });
    });
    connect(d->depthList, &QComboBox::activated, this, [this](int index) {
        guarded("the keep choice", [this, index] {
            View picked = d->view;
            picked.points = d->depthList->itemData(index).toInt();
            applyUserView(picked);
        });
    });
    connect(d->clear, &QPushButton::clicked, this, [this] { guarded("Clear", [this] { clearAll(); }); });
    connect(d->autoscale, &QToolButton::clicked, this, [this] { guarded("back to live", [this] { onBackToLive(); }); });
    connect(d->zoomIn, &QToolButton::clicked, this, [this] { guarded("Zoom Y in", [this] { zoomY(0.5); }); });
    connect(d->zoomOut, &QToolButton::clicked, this, [this] { guarded("Zoom Y out", [this] { zoomY(2.0); }); });
    connect(d->exporter, &QToolButton::clicked, this, [this] { guarded("the export", [this] { exportPng(); }); });
    const auto ranged = QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged);
    connect(plot->xAxis, ranged, this, [this] { guarded("the time axis", [this] { onXRangeChanged(); }); });
    for (QCPAxis* axis : {plot->yAxis, plot->yAxis2})
        connect(axis, ranged, this, [this] { guarded("a value axis", [this] { onYRangeChanged(); }); });
    connect(plot, &QCustomPlot::mouseMove, this,
            [this](QMouseEvent* event) { guarded("the readout", [this, event] { showCursorValues(event); }); });
    connect(plot, &QCustomPlot::legendClick, this, [this](QCPLegend*, QCPAbstractLegendItem* item, QMouseEvent*) {
        guarded("the legend", [this, item] { onLegendClick(item); });
    });
    connect(d->timer, &QTimer::timeout, this, [this] {
        guarded("the refresh", [this] {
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

void RichTimeGraph::setLines(const Layout& layout) {
    QCustomPlot* plot = d->plot;
    QHash<QString, QSharedPointer<QCPGraphDataContainer>> kept;
    const int rows = std::min<int>(static_cast<int>(d->layout.lines.size()), plot->graphCount());
    for (int row = 0; row < rows; ++row) kept.insert(d->layout.lines[row].name, plot->graph(row)->data());

    d->layout = layout;
    d->fits = QList<rich_time_graph_cpp::LineFit>(layout.lines.size());
    plot->clearGraphs();
    bool anyRight = false;
    const auto count = static_cast<int>(layout.lines.size());
    for (int row = 0; row < count; ++row) {
        const Line& line = layout.lines[row];
        // Lanes are rows of the left axis's lane ticks; a second axis has no lanes to offer.
        const bool right = line.right && !layout.lanes;
        QCPGraph* graph = new rich_time_graph_cpp::DenseLineGraph(plot->xAxis, right ? plot->yAxis2 : plot->yAxis);
        graph->setName(line.label.isEmpty() ? line.name : line.label);
        graph->setPen(QPen(QBrush(rich_time_graph_cpp::line_colours[row % 8]), 1));
        graph->setLineStyle(layout.lanes ? QCPGraph::lsStepLeft : QCPGraph::lsLine);
        if (const auto it = kept.constFind(line.name); it != kept.constEnd()) graph->setData(it.value());
        anyRight = anyRight || right;
    }
    plot->yAxis->setLabel(layout.leftLabel);
    plot->yAxis2->setVisible(anyRight);
    plot->yAxis2->setLabel(layout.rightLabel);
    {
        const rich_time_graph_cpp::Adjusting adjusting(d->adjusting);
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
    plot->setMinimumSize(rich_time_graph_cpp::plot_floor(*plot));
    syncControls();
    refresh();
}

void RichTimeGraph::addPoint(int row, double key, double value) {
    QCustomPlot* plot = d->plot;
    if (row < 0 || row >= plot->graphCount() || !std::isfinite(key)) return;
    if (d->layout.lanes && std::isfinite(value)) value = row + (value != 0 ? 0.8 : 0.0);
    QCPGraphDataContainer& data = *plot->graph(row)->data();
    rich_time_graph_cpp::LineFit& fit = d->fits[row];
    // A reading among those already kept changes a window Auto Y has looked at.
    if (!data.isEmpty() && key <= (data.constEnd() - 1)->key) fit.valid = false;
    data.add(QCPGraphData(key, value));
    rich_time_graph_cpp::trim_line(data, rich_time_graph_cpp::limit_of(d->view), &fit);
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
    const bool limitChanged = rich_time_graph_cpp::limit_of(view) != rich_time_graph_cpp::limit_of(d->view);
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
    d->chooser = chooser ? std::move(chooser) : FileChooser(rich_time_graph_cpp::default_choice);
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
    rich_time_graph_cpp::guarded("the bar's fit", [this] { fitBar(); });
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
        rich_time_graph_cpp::guarded("the bar's fit", [this] { fitBar(); });
        return;
    }
    if (event->type() != QEvent::PaletteChange) return;
    rich_time_graph_cpp::guarded("the restyling", [this] {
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

void RichTimeGraph::syncControls() {
    const QSignalBlocker scale(d->scale), scroll(d->scroll), autoY(d->autoY), spans(d->spanList), depths(d->depthList);
    const View& view = d->view;
    d->scale->setChecked(view.follow && !view.scroll);
    d->scroll->setChecked(view.follow && view.scroll);
    d->spanList->setEnabled(view.scroll);
    d->autoY->setChecked(view.autoY && !d->layout.lanes);

    // A span that is not a number has no entry of its own: it scrolls the default window.
    const double span = std::isfinite(view.span) ? view.span : rich_time_graph_cpp::default_span;
    int index = -1;
    for (int i = 0; i < d->spanList->count() && index < 0; ++i)
        if (d->spanList->itemData(i).toDouble() == span) index = i;
    if (index < 0) {
        d->spanList->addItem(QString::number(span, 'g', 6) + QStringLiteral(" s"), span);
        index = d->spanList->count() - 1;
    }
    d->spanList->setCurrentIndex(index);

    index = d->depthList->findData(view.points);
    if (index < 0) {
        d->depthList->addItem(view.points <= 0 ? tr("∞") : QString::number(view.points), view.points);
        index = d->depthList->count() - 1;
    }
    d->depthList->setCurrentIndex(index);
}

void RichTimeGraph::trimToPoints() {
    const int limit = rich_time_graph_cpp::limit_of(d->view);
    for (int row = 0; row < d->plot->graphCount(); ++row)
        rich_time_graph_cpp::trim_line(*d->plot->graph(row)->data(), limit, &d->fits[row]);
}

void RichTimeGraph::followLatest() {
    const double latest = latestKey();
    if (!d->view.follow || !std::isfinite(latest)) return;
    const rich_time_graph_cpp::Adjusting adjusting(d->adjusting);
    if (d->view.scroll) {
        d->plot->xAxis->setRange(latest - rich_time_graph_cpp::window_of(d->view), latest);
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

namespace rich_time_graph_cpp {

// Widens [lo, hi] by the finite values of the readings in [from, to).
void widen(QCPGraphDataContainer::const_iterator from, QCPGraphDataContainer::const_iterator to, double& lo,
           double& hi) {
    for (; from != to; ++from) {
        // Gaps, and values no range could hold, are left out; without a branch, as the first pass
        // goes over every reading in view.
        const double value = from->value;
        const bool usable = value - value == 0;
        lo = usable && value < lo ? value : lo;
        hi = usable && value > hi ? value : hi;
    }
}

// The lowest and highest finite values of the readings with keys in `time`. The last tick's
// fit stands for the readings it saw that are still in the window, unless one that left held
// its lowest or highest value, or any of them was trimmed or changed.
void fit_line(const QCPGraphDataContainer& data, const QCPRange& time, LineFit& fit) {
    const auto end = data.findEnd(time.upper, false);
    const auto begin = data.findBegin(time.lower, false);
    bool holds = fit.valid && fit.data == &data && time.lower >= fit.from && time.upper >= fit.seen &&
                 fit.trimmed < fit.from;
    if (holds) {
        const auto left = data.findBegin(fit.from, false);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        widen(left, std::max(left, begin), lo, hi);
        holds = !(lo <= fit.lo) && !(hi >= fit.hi);
    }
    auto from = begin;
    if (holds) {
        from = std::max(begin, data.findEnd(fit.seen, false));
    } else {
        fit.lo = std::numeric_limits<double>::infinity();
        fit.hi = -fit.lo;
        fit.seen = -fit.lo;
    }
    widen(from, end, fit.lo, fit.hi);
    if (from != end) fit.seen = (end - 1)->key;
    fit.valid = true;
    fit.data = &data;
    fit.from = time.lower;
}

}  // namespace rich_time_graph_cpp

void RichTimeGraph::fitY() {
    const rich_time_graph_cpp::Adjusting adjusting(d->adjusting);
    const QCPRange time = d->plot->xAxis->range();
    for (QCPAxis* axis : {d->plot->yAxis, d->plot->yAxis2}) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int row = 0; row < d->plot->graphCount() && row < d->fits.size(); ++row) {
            QCPGraph* graph = d->plot->graph(row);
            if (!graph->visible() || graph->valueAxis() != axis) continue;
            rich_time_graph_cpp::LineFit& fit = d->fits[row];
            rich_time_graph_cpp::fit_line(*graph->data(), time, fit);
            lo = std::min(lo, fit.lo);
            hi = std::max(hi, fit.hi);
        }
        if (!(lo <= hi)) continue;
        const double margin = lo < hi ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05 + 0.5, 1e-9);
        axis->setRange(lo - margin, hi + margin);
    }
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
