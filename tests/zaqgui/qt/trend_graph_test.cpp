// The time graph's readings, axes, notes, layouts, styling and export, driven by its owner's calls.
#include "zaqgui/trend/rich_time_graph.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/zaqgui/support/soon.hpp"

namespace trend_graph_test {

using View = zaqgui::RichTimeGraph::View;
using Line = zaqgui::RichTimeGraph::Line;
using Layout = zaqgui::RichTimeGraph::Layout;

// Keys are seconds, and this start is as large as a present-day clock reading. Doubles of this
// size lie about 2.4e-7 apart, so the tests meet the same rounding as live data.
constexpr double t0 = 1.7e9;
// NaN stands for a missing value. It is unequal even to itself, so the checks use std::isnan
// rather than a comparison.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

View view_of(bool scroll, bool follow, bool autoY, double span = 600, int points = 600) {
    return View{scroll, follow, autoY, span, points};
}

// A line is given as its name, its label and whether it belongs to the right-hand axis. With an
// empty label the name is shown instead.
Layout lines_of(std::initializer_list<Line> lines, bool lanes = false) {
    Layout layout;
    layout.lines = lines;
    layout.lanes = lanes;
    return layout;
}

// Waits are bounded at 3 s: the graph refreshes on its 40 ms tick, so that is ample.

// Ranges computed in doubles, compared to a millionth.
bool close(const QCPRange& a, const QCPRange& b) {
    // A millionth is about four steps of a double near t0, so rounding passes and a real shift
    // does not. A NaN at either end makes the comparison false, so an undefined range never counts
    // as close.
    return std::abs(a.lower - b.lower) < 1e-6 && std::abs(a.upper - b.upper) < 1e-6;
}

// A shown graph of a fixed size, so the plot has its axis rect laid out.
struct Shown {
    zaqgui::RichTimeGraph graph;
    // Points at a child of the graph, which owns it, so it is valid for as long as this struct
    // lives.
    QCustomPlot* plot = nullptr;

    Shown() {
        graph.resize(900, 500);
        graph.show();
        EXPECT_EXPOSED(&graph);
        plot = graph.findChild<QCustomPlot*>();
        plot->replot();
    }
    // The range note's text changes and can be empty, so it is found by elimination: the first
    // text item after index 0 that does not begin with "newer readings". The result depends on the
    // order in which the plot's items were added, and is null when nothing matches.
    QCPItemText* note(bool offscreen) const {
        for (int i = 0; i < plot->itemCount(); ++i) {
            auto* text = qobject_cast<QCPItemText*>(plot->item(i));
            if (text && text->text().startsWith("newer readings") == offscreen && (offscreen || i > 0)) return text;
        }
        return nullptr;
    }
    // Copies a row's values as the plot stores them, in key order. With lanes these are the drawn
    // heights, not the numbers passed to addPoint.
    std::vector<double> values(int row) const {
        std::vector<double> out;
        for (auto it = plot->graph(row)->data()->constBegin(); it != plot->graph(row)->data()->constEnd(); ++it)
            out.push_back(it->value);
        return out;
    }
};

TEST(TrendGraph, AddPointIgnoresRowsOutsideTheLinesAndKeysThatAreNotFinite) {
    zaqgui::RichTimeGraph graph;
    graph.setLines(lines_of({{"a", "", false}, {"b", "", false}}));
    const QCustomPlot* plot = graph.plot();
    // With no readings the latest key is minus infinity, which lies below every finite key, so the
    // first reading always counts as newer.
    EXPECT_EQ(graph.latestKey(), -inf);
    // Each of these five calls must leave both lines empty: two rows on either side of the valid 0
    // and 1, then three keys that have no place on a time axis.
    graph.addPoint(-1, t0, 1);
    graph.addPoint(2, t0, 1);
    graph.addPoint(0, nan, 1);
    graph.addPoint(0, inf, 1);
    graph.addPoint(0, -inf, 1);
    EXPECT_TRUE(plot->graph(0)->data()->isEmpty());
    EXPECT_TRUE(plot->graph(1)->data()->isEmpty());

    // A value may be NaN where a key may not, since the NaN is what breaks the drawn line.
    graph.addPoint(1, t0 + 5, nan);  // a gap is kept
    graph.addPoint(1, t0 + 2, 3);    // out of order goes in key order
    graph.addPoint(0, t0 + 1, 1);
    ASSERT_EQ(plot->graph(1)->data()->size(), 2);
    EXPECT_EQ(plot->graph(1)->data()->at(0)->key, t0 + 2);
    EXPECT_TRUE(std::isnan(plot->graph(1)->data()->at(1)->value));
    EXPECT_EQ(graph.latestKey(), t0 + 5);  // the newest key of any line

    graph.clearLine(7);
    graph.clearLine(-1);
    EXPECT_EQ(plot->graph(1)->data()->size(), 2);
    graph.clearLine(1);
    EXPECT_TRUE(plot->graph(1)->data()->isEmpty());
    EXPECT_EQ(plot->graph(0)->data()->size(), 1);
    graph.clearAll();
    EXPECT_TRUE(plot->graph(0)->data()->isEmpty());
    EXPECT_EQ(graph.latestKey(), -inf);
}

TEST(TrendGraph, EachLineKeepsItsNewestReadingsUpToThePointLimit) {
    struct Case {
        int points;
        int added;
        int kept;
    };
    // A limit of 0 or below keeps everything. Those cases add 1500 and 1200 readings, more than
    // the default 600, so falling back to the default would show. The same goes for 2000000, which
    // is beyond the largest entry in the depth list.
    const Case cases[] = {{600, 700, 600}, {5, 8, 5},        {1, 3, 1},
                          {0, 1500, 1500}, {-4, 1200, 1200}, {2000000, 1300, 1300}};
    for (const Case& c : cases) {
        zaqgui::RichTimeGraph graph;
        // The view comes before the lines here, so the limit has to reach lines that are created
        // later.
        graph.setView(view_of(true, true, true, 600, c.points));
        graph.setLines(lines_of({{"a", "", false}}));
        for (int i = 0; i < c.added; ++i) graph.addPoint(0, t0 + i, i);
        const auto& data = *graph.plot()->graph(0)->data();
        EXPECT_EQ(data.size(), c.kept) << c.points;
        // The oldest readings are the ones dropped: of 700 with a limit of 600 the first 100 go,
        // and the line starts at t0 + 100.
        EXPECT_EQ(data.constBegin()->key, t0 + c.added - c.kept) << c.points;
    }
}

TEST(TrendGraph, ALowerLimitFromTheOwnerTrimsAtOnceAndEqualKeysCountOneByOne) {
    zaqgui::RichTimeGraph graph;
    graph.setLines(lines_of({{"a", "", false}}));
    // Whole-number division gives readings 0 to 3 the key t0, 4 to 7 the key t0 + 1, and 8 and 9
    // the key t0 + 2. Keeping three leaves readings 7, 8 and 9, so the cut falls inside a group
    // that shares a key. Trimming by key alone could not do that.
    for (int i = 0; i < 10; ++i) graph.addPoint(0, t0 + i / 4, i);  // four readings share each key
    graph.setView(view_of(true, true, true, 600, 3));
    const auto& data = *graph.plot()->graph(0)->data();
    ASSERT_EQ(data.size(), 3);
    EXPECT_EQ(data.at(0)->key, t0 + 1);
    EXPECT_EQ(data.at(1)->key, t0 + 2);
}

TEST(TrendGraph, TheTimeAxisFollowsTheNewestReadingInEitherMode) {
    struct Case {
        const char* name;
        View view;
        std::vector<double> keys;
        QCPRange range;
    };
    // Scrolling ends the axis at the newest reading and starts it one span earlier. A span that is
    // zero, NaN or infinite counts as 600 s, hence t0 + 100 - 600 = t0 - 500. Scaling runs from
    // the earliest reading to 2% past the newest, so 100 s ends at t0 + 102. A single reading is
    // treated as 1 s wide, which gives t0 - 1 to t0 + 0.02. The last two cases keep the range a
    // plot is created with.
    const Case cases[] = {
        {"scroll 60 s", view_of(true, true, true, 60), {t0, t0 + 100}, {t0 + 40, t0 + 100}},
        {"scroll, span 0", view_of(true, true, true, 0), {t0, t0 + 100}, {t0 - 500, t0 + 100}},
        {"scroll, span not a number", view_of(true, true, true, nan), {t0 + 100}, {t0 - 500, t0 + 100}},
        {"scroll, infinite span", view_of(true, true, true, inf), {t0 + 100}, {t0 - 500, t0 + 100}},
        {"scale", view_of(false, true, true), {t0, t0 + 50, t0 + 100}, {t0, t0 + 102}},
        {"scale, one reading", view_of(false, true, true), {t0}, {t0 - 1, t0 + 0.02}},
        {"not live", view_of(true, false, true), {t0, t0 + 100}, {0, 5}},
        {"no readings", view_of(false, true, true), {}, {0, 5}},
    };
    for (const Case& c : cases) {
        zaqgui::RichTimeGraph graph;
        graph.setLines(lines_of({{"a", "", false}, {"b", "", false}}));
        // The readings go to the second line, so the empty first line must not disturb where the
        // axis starts or ends.
        for (double key : c.keys) graph.addPoint(1, key, 1);
        graph.setView(c.view);
        EXPECT_SOON(close(graph.plot()->xAxis->range(), c.range), 3000)
            << c.name << ": " << graph.plot()->xAxis->range().lower << " .. " << graph.plot()->xAxis->range().upper;
        if (c.keys.empty()) {
            EXPECT_EQ(graph.latestKey(), -inf);
        }
    }
    // The earliest line sets the start of a growing axis, hidden or not.
    Shown shown;
    shown.graph.setLines(lines_of({{"a", "", false}, {"b", "", false}}));
    shown.graph.addPoint(0, t0 - 50, 1);
    shown.graph.addPoint(1, t0 + 50, 1);
    // The hidden line holds the earliest reading. Were it left out, the axis would start at t0 +
    // 50 and jump each time a line is shown or hidden.
    shown.plot->graph(0)->setVisible(false);
    shown.graph.setView(view_of(false, true, true));
    // The readings span 100 s, so the 2% margin puts the end 2 s past t0 + 50. The range is read
    // without waiting because a view from the owner is applied during the call.
    EXPECT_EQ(shown.plot->xAxis->range(), QCPRange(t0 - 50, t0 + 52));
}

TEST(TrendGraph, ANarrowGraphShowsOnlyTheTimeLabelsItHasRoomFor) {
    for (const int width : {260, 420, 900}) {
        Shown shown;
        // Squeezed as a panel's splitter squeezes it, below what its controls would ask for.
        shown.graph.setMinimumSize(1, 1);
        shown.graph.resize(width, 300);
        shown.graph.setLines(lines_of({{"a", "", false}}));
        for (int i = 0; i <= 600; i += 5) shown.graph.addPoint(0, t0 + i, i);  // ten minutes
        shown.graph.setView(view_of(false, true, true));
        // The next refresh fits the labels; each "HH:mm:ss" takes about 50 px.
        const auto labels_fit = [&] {
            // The tick labels are worked out by the replot, so each poll draws before it counts.
            // At least two labels must remain, or dropping them all would pass. Three labels, for
            // example, need an axis rect of 150 px.
            shown.plot->replot();
            const auto ticks = shown.plot->xAxis->tickVectorLabels().size();
            return ticks >= 2 && ticks * 50 <= shown.plot->axisRect()->width();
        };
        ASSERT_SOON(labels_fit(), 3000) << width << " px: " << shown.plot->xAxis->tickVectorLabels().size()
                                        << " labels on " << shown.plot->axisRect()->width() << " px";
    }
}

TEST(TrendGraph, AutoYFitsEachValueAxisToTheVisibleReadingsOnScreen) {
    struct Case {
        const char* name;
        std::vector<double> left;  // at t0 .. t0 + n - 1
        QCPRange fitted;
    };
    // The margin is 5% of the spread, so 1 to 3 gains 0.1 at each end. Without a spread it is 5%
    // of the value's size plus 0.5: 1 for the value 10, 0.5 for 0, and 1.5 for -20. That keeps a
    // flat line from producing an axis of no height.
    const Case cases[] = {
        {"spread", {1, 2, 3}, {0.9, 3.1}},
        {"one value", {10, 10}, {9, 11}},
        {"zero", {0}, {-0.5, 0.5}},
        {"negative", {-20, -20}, {-21.5, -18.5}},
        {"gaps and infinities left out", {nan, 4, inf, 6, -inf}, {3.9, 6.1}},
    };
    for (const Case& c : cases) {
        zaqgui::RichTimeGraph graph;
        graph.setLines(lines_of({{"l", "", false}, {"hidden", "", false}, {"r", "", true}}));
        graph.setView(view_of(true, true, true, 100));
        for (std::size_t i = 0; i < c.left.size(); ++i) graph.addPoint(0, t0 + static_cast<double>(i), c.left[i]);
        // This reading and the hidden line's -1e6 are both huge, so taking either into the fit
        // would be obvious in the range.
        graph.addPoint(0, t0 - 1000, 1e6);  // kept, but left of the window
        graph.addPoint(1, t0, -1e6);
        graph.findChild<QCustomPlot*>()->graph(1)->setVisible(false);
        graph.addPoint(2, t0, 50);
        graph.addPoint(2, t0 + 1, 150);
        EXPECT_SOON(close(graph.plot()->yAxis->range(), c.fitted), 3000)
            << c.name << ": " << graph.plot()->yAxis->range().lower << " .. " << graph.plot()->yAxis->range().upper;
        // The right axis is fitted from its own line: 50 to 150 has a spread of 100, so 5 is added
        // at each end. The left line's values play no part.
        EXPECT_EQ(graph.plot()->yAxis2->range(), QCPRange(45, 155)) << c.name;
    }
}

// Auto Y carries its fit from tick to tick and looks only at the readings that left the window
// and those that came. Through spikes that leave, gaps, infinities, readings older than the
// newest, trims into the window, cleared and hidden lines, it is the fit of everything in view.
TEST(TrendGraph, AutoYStaysTheFitOfTheReadingsInViewAsTheWindowMovesOn) {
    zaqgui::RichTimeGraph graph;
    graph.setLines(lines_of({{"a", "", false}, {"b", "", false}, {"r", "", true}}));
    QCustomPlot* plot = graph.findChild<QCustomPlot*>();
    const auto expected = [&](QCPAxis* axis) {
        // Computes the fit afresh from every stored reading and carries nothing over between
        // steps, so it cannot share a mistake with the graph's incremental fit. Starting at
        // infinity and minus infinity lets the first finite value set both ends.
        double lo = inf, hi = -inf;
        const QCPRange time = plot->xAxis->range();
        for (int row = 0; row < plot->graphCount(); ++row) {
            QCPGraph* line = plot->graph(row);
            if (!line->visible() || line->valueAxis() != axis) continue;
            for (auto it = line->data()->constBegin(); it != line->data()->constEnd(); ++it)
                if (it->key >= time.lower && it->key <= time.upper && std::isfinite(it->value)) {
                    lo = std::min(lo, it->value);
                    hi = std::max(hi, it->value);
                }
        }
        // With nothing finite in view, lo and hi are still infinite and so is the margin. Both
        // ends then become infinity minus infinity, which is NaN.
        const double margin = lo < hi ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05 + 0.5, 1e-9);
        return QCPRange(lo - margin, hi + margin);
    };
    // A fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced. Unsigned arithmetic wraps by definition.
    unsigned seed = 7;
    const auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the remainder is taken.
        return (seed >> 8) % below;
    };
    View view = view_of(true, true, true, 50, 1000);
    graph.setView(view);
    double key = t0;
    for (int step = 0; step < 400; ++step) {
        for (int row = 0; row < 3; ++row) {
            double value = static_cast<double>(next(2001)) / 10.0 - 100.0;
            const unsigned pick = next(100);
            // About six readings in a hundred jump to between 1000 and 1999 in size, upwards for
            // odd picks and downwards for even ones. Ordinary values stay within 100 of zero, so a
            // spike alone sets one end of the fit until it leaves the 50 s window, and the end
            // must then fall back to the readings that remain.
            if (pick < 6) value = (pick % 2 ? 1.0 : -1.0) * (1000.0 + next(1000));  // a spike that leaves later
            if (pick == 6) value = nan;
            if (pick == 7) value = inf;
            if (pick == 8) value = -inf;
            graph.addPoint(row, key, value);
            // The late reading is up to 59 s old, so it can land inside the 50 s window or before
            // it. Doubling the value lets it push the fit outwards, which looking only at the
            // newest keys would miss.
            if (next(100) < 4) graph.addPoint(row, key - static_cast<double>(next(60)), value * 2);  // older
        }
        key += 1;
        const unsigned event = next(100);
        if (event < 3) view.points = view.points == 1000 ? 40 : 1000;  // 40 trims into the window
        if (event == 3) graph.clearLine(static_cast<int>(next(3)));
        if (event == 4) plot->graph(static_cast<int>(next(2)))->setVisible(next(2) == 0);
        // A view from the owner refreshes at once; one that keeps as many readings trims nothing.
        view.follow = event != 5;
        // Moves the limit between an even number and the odd one above it, such as 1000 and 1001.
        // In a step that did not pick a new limit, the view therefore differs from the last one
        // handed over.
        view.points += view.points % 2 ? -1 : 1;
        graph.setView(view);
        if (event == 5) {
            // Dragged back in time: the window's end moves before readings already looked at.
            plot->xAxis->setRange(key - 40, key - 20);
            view.points += view.points % 2 ? -1 : 1;
            graph.setView(view);
        }
        for (QCPAxis* axis : {plot->yAxis, plot->yAxis2}) {
            const QCPRange want = expected(axis);
            // Written as a negation so that a NaN range is skipped too. The range is NaN when the
            // axis has no finite reading in view, and there is then no fit to compare with.
            if (!(want.lower <= want.upper)) continue;
            ASSERT_TRUE(close(axis->range(), want))
                << "step " << step << (axis == plot->yAxis ? " left: " : " right: ") << axis->range().lower << " .. "
                << axis->range().upper << " for " << want.lower << " .. " << want.upper;
        }
    }
}

TEST(TrendGraph, ReadingsAreDrawnOnTheNextTickOnceHoweverManyArrive) {
    Shown shown;
    shown.graph.setLines(lines_of({{"a", "", false}}));
    QSignalSpy replots(shown.plot, &QCustomPlot::afterReplot);
    // Setting the lines causes a redraw of its own. It has to be over before counting starts, or
    // it would be taken for the one the readings cause.
    ASSERT_SOON(replots.count() >= 1, 3000) << "the layout's own refresh never drew";
    const auto before = replots.count();
    for (int i = 0; i < 1000; ++i) shown.graph.addPoint(0, t0 + i * 0.01, i);
    // The event loop has not run since the readings were added, so any replot counted here would
    // have been made inside addPoint itself.
    EXPECT_EQ(replots.count(), before);
    EXPECT_SOON(replots.count() == before + 1, 3000) << replots.count() - before << " replots";
    EXPECT_EQ(shown.plot->xAxis->range().upper, t0 + 9.99);
}

// More readings than pixel columns: each column still shows the line's lowest and highest
// there, and a stretch of missing values stays a gap rather than being bridged.
TEST(TrendGraph, ADenseLineShowsEveryColumnsExtremesAndKeepsItsGaps) {
    Shown shown;
    shown.graph.setLines(lines_of({{"a", "", false}}));
    // The limit is above the 36000 readings, so none are trimmed away. Auto Y is off so that the
    // range set by hand further down stays.
    shown.graph.setView(view_of(false, true, false, 600, 100000));
    // 60 readings a second for 600 s, swinging between 1 and -1 at every reading; a minute of
    // missing values in the middle.
    for (int i = 0; i < 36000; ++i) {
        // Readings 18000 to 21599 are missing, which at 60 a second is the stretch from 300 s to
        // 360 s.
        const bool missing = i >= 18000 && i < 21600;
        shown.graph.addPoint(0, t0 + i / 60.0, missing ? nan : (i % 2 ? 1.0 : -1.0));
    }
    // The value range is set and the picture taken after the axis has followed, so that the pixel
    // columns computed below belong to the final time range.
    ASSERT_SOON(shown.plot->xAxis->range().upper > t0 + 599, 3000) << "the time axis never followed";
    shown.plot->yAxis->setRange(-2, 2);
    shown.plot->replot();
    const QImage picture = shown.plot->toPixmap().toImage();
    const QColor colour = shown.plot->graph(0)->pen().color();
    // Looks one pixel up and down and accepts a summed colour difference below 60, since rounding
    // and smoothed edges can shift or blend the line slightly.
    const auto drawn = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor seen = picture.pixelColor(x, y + dy);
            if (std::abs(seen.red() - colour.red()) + std::abs(seen.green() - colour.green()) +
                    std::abs(seen.blue() - colour.blue()) <
                60)
                return true;
        }
        return false;
    };
    const int top = static_cast<int>(shown.plot->yAxis->coordToPixel(1));
    // No reading has the value 0, so colour at this height comes from the strokes that join the
    // highs and lows.
    const int middle = static_cast<int>(shown.plot->yAxis->coordToPixel(0));
    const int bottom = static_cast<int>(shown.plot->yAxis->coordToPixel(-1));
    const auto column = [&](double seconds) { return static_cast<int>(shown.plot->xAxis->coordToPixel(t0 + seconds)); };
    int full = 0, columns = 0, bridged = 0;
    // The plot is at most 900 px wide for 36000 readings, so each column covers 40 or more and
    // must reach both 1 and -1. The stretches checked stay 5 s away from the ends and from the
    // gap, where a column may be partly filled.
    for (int x = column(5); x <= column(295); ++x, ++columns)
        if (drawn(x, top) && drawn(x, middle) && drawn(x, bottom)) ++full;
    for (int x = column(305); x <= column(355); ++x) bridged += drawn(x, top) || drawn(x, middle) || drawn(x, bottom);
    EXPECT_EQ(full, columns) << "columns that lost the line's swing";
    EXPECT_EQ(bridged, 0) << "columns of the gap drawn over";
    int after = 0;
    for (int x = column(365); x <= column(595); ++x) after += drawn(x, top) && drawn(x, bottom);
    // The loop includes both end columns, hence the one added to their difference.
    EXPECT_EQ(after, column(595) - column(365) + 1) << "the line after the gap";
}

TEST(TrendGraph, LanesDrawEachLineAsAStepInItsOwnLane) {
    Shown shown;
    zaqgui::RichTimeGraph& graph = shown.graph;
    auto* autoY = graph.findChild<QPushButton*>("trend-auto-y");
    graph.setView(view_of(true, true, false));
    graph.setLines(lines_of({{"a", "", false}, {"b", "B", true}, {"c", "", false}}, true));
    // The key comes from the number of readings already stored, so the four values land at t0, t0
    // + 1, t0 + 2 and t0 + 3.
    for (double value : {5.0, 0.0, -3.0, nan}) graph.addPoint(2, t0 + graph.plot()->graph(2)->data()->size(), value);
    graph.addPoint(0, t0, 1);
    const std::vector<double> drawn = shown.values(2);
    ASSERT_EQ(drawn.size(), 4u);
    // A lane shows on or off, not size. Any value other than zero, negative ones included, is
    // drawn at the row plus 0.8, and zero at the row itself. In row 2 the values 5, 0 and -3
    // become 2.8, 2.0 and 2.8, while a missing value stays a gap.
    EXPECT_DOUBLE_EQ(drawn[0], 2.8);
    EXPECT_DOUBLE_EQ(drawn[1], 2.0);
    EXPECT_DOUBLE_EQ(drawn[2], 2.8);
    EXPECT_TRUE(std::isnan(drawn[3]));
    EXPECT_EQ(shown.plot->graph(2)->lineStyle(), QCPGraph::lsStepLeft);
    // A line meant for the second axis still gets its lane.
    EXPECT_EQ(shown.plot->graph(1)->valueAxis(), shown.plot->yAxis);
    EXPECT_FALSE(shown.plot->yAxis2->visible());
    // Lanes have a fixed range, so there is nothing for Auto Y to fit and its button cannot be
    // used.
    EXPECT_FALSE(autoY->isEnabled());
    EXPECT_FALSE(autoY->isChecked());

    auto lanes = shown.plot->yAxis->ticker().dynamicCast<QCPAxisTickerText>();
    ASSERT_TRUE(lanes);
    // Each label sits at the row plus 0.4, halfway up a step that runs from 0 to 0.8.
    EXPECT_EQ(lanes->ticks().keys(), (QList<double>{0.4, 1.4, 2.4}));
    EXPECT_EQ(lanes->ticks().values(), (QList<QString>{"a", "B", "c"}));
    EXPECT_FALSE(shown.plot->yAxis->subTicks());
    // The range starts 0.2 below the first lane and ends at the top of the last one's step, 2 +
    // 0.8.
    EXPECT_EQ(shown.plot->yAxis->range(), QCPRange(-0.2, 2.8));

    // Readings far outside the lanes' range never raise the range note.
    shown.plot->yAxis->setRange(5, 6);
    graph.setView(view_of(true, true, false, 60));  // refreshes at once
    EXPECT_FALSE(shown.note(false)->visible());

    graph.setLines(lines_of({}, true));
    // With no lanes the axis still gets a range with some height, since a plot cannot scale to an
    // empty one.
    EXPECT_EQ(shown.plot->yAxis->range(), QCPRange(-0.2, 1.0));
    // Going back to ordinary lines must undo everything lanes changed on the axis: the text
    // ticker, the missing sub-ticks and the disabled button.
    graph.setLines(lines_of({{"a", "", false}}));
    EXPECT_FALSE(shown.plot->yAxis->ticker().dynamicCast<QCPAxisTickerText>());
    EXPECT_TRUE(shown.plot->yAxis->subTicks());
    EXPECT_TRUE(autoY->isEnabled());
    EXPECT_FALSE(autoY->isChecked());  // the view's own Auto Y is off
    graph.setView(view_of(true, true, true));
    EXPECT_TRUE(autoY->isChecked());
}

TEST(TrendGraph, ANewLayoutKeepsReadingsByNameAndDrawsEachRowInItsColour) {
    zaqgui::RichTimeGraph graph;
    graph.setLines(lines_of({{"a", "", false}, {"b", "", false}, {"d", "", false}, {"d", "", false}}));
    const QCustomPlot* plot = graph.plot();
    // These share ownership of the stores, so the checks below can tell whether the same container
    // moved to its new row. Comparing values would also accept a copy.
    const auto a = plot->graph(0)->data();
    const auto b = plot->graph(1)->data();
    graph.addPoint(0, t0, 1);
    graph.addPoint(1, t0, 2);
    graph.addPoint(2, t0, 3);
    graph.addPoint(3, t0, 4);
    // Rows are matched by name, not by position or label: "b" moves from row 1 to row 0, gets a
    // new label and changes axis, yet keeps its readings. "c" is new and starts empty.
    Layout next = lines_of({{"b", "Bee", true}, {"c", "", false}, {"a", "", false}, {"d", "", false}});
    next.leftLabel = "°C";
    next.rightLabel = "%";
    graph.setLines(next);
    ASSERT_EQ(plot->graphCount(), 4);
    EXPECT_EQ(plot->graph(0)->data(), b);  // the same store, not a copy
    EXPECT_EQ(plot->graph(2)->data(), a);
    EXPECT_TRUE(plot->graph(1)->data()->isEmpty());
    EXPECT_EQ(plot->graph(3)->data()->at(0)->value, 4);  // of two lines named alike, the later
    EXPECT_EQ(plot->graph(0)->name(), "Bee");
    EXPECT_EQ(plot->graph(1)->name(), "c");
    EXPECT_EQ(plot->graph(0)->valueAxis(), plot->yAxis2);
    EXPECT_EQ(plot->graph(2)->valueAxis(), plot->yAxis);
    EXPECT_TRUE(plot->yAxis2->visible());
    EXPECT_EQ(plot->yAxis->label(), "°C");
    EXPECT_EQ(plot->yAxis2->label(), "%");
    EXPECT_EQ(plot->graph(0)->lineStyle(), QCPGraph::lsLine);

    Layout nine;
    // Nine lines are one more than there are colours, so row 8 takes the colour of row 0 again.
    for (int i = 0; i < 9; ++i) nine.lines.push_back({QString::number(i), "", false});
    graph.setLines(nine);
    EXPECT_FALSE(plot->yAxis2->visible());
    EXPECT_EQ(plot->graph(0)->pen().color(), QColor(79, 193, 255));
    EXPECT_EQ(plot->graph(7)->pen().color(), QColor(255, 159, 200));
    EXPECT_EQ(plot->graph(8)->pen().color(), QColor(79, 193, 255));
    EXPECT_EQ(plot->graph(3)->pen().width(), 1);
}

TEST(TrendGraph, TheRangeNoteNamesTheFirstVisibleLineWhoseNewestValueIsOffTheAxis) {
    Shown shown;
    zaqgui::RichTimeGraph& graph = shown.graph;
    graph.setLines(lines_of({{"inside", "", false}, {"gap", "", false}, {"temp", "T1", false}, {"low", "", true}}));
    // With Auto Y on, the axes would be refitted around the readings and no value could lie
    // outside them.
    graph.setView(view_of(true, true, false));
    shown.plot->yAxis->setRange(0, 10);
    shown.plot->yAxis2->setRange(0, 10);
    graph.addPoint(0, t0, 5);
    // The gap line has 99 far above the axis, but its newest reading is missing. The note goes by
    // the newest, so this line is passed over and T1 is named.
    graph.addPoint(1, t0, 99);
    graph.addPoint(1, t0 + 1, nan);
    graph.addPoint(2, t0, 12.5);
    // This line is on the right axis, so it is measured against that axis's range. It is off as
    // well, but T1 comes first in row order.
    graph.addPoint(3, t0, -0.25);
    QCPItemText* note = shown.note(false);
    EXPECT_SOON(note->text() == "T1 = 12.5 above the Y range ▲  (Auto Y)", 3000) << note->text().toStdString();
    EXPECT_TRUE(note->visible());
    shown.plot->graph(2)->setVisible(false);
    // The line was hidden on the plot itself, so another reading is added to bring on the refresh
    // that rewrites the note. With T1 hidden, the next line off its axis is named.
    graph.addPoint(0, t0 + 2, 5);
    EXPECT_SOON(note->text() == "low = -0.25 below the Y range ▼  (Auto Y)", 3000) << note->text().toStdString();
    graph.setView(view_of(true, true, true));  // fitted: nothing is off the axis
    EXPECT_FALSE(note->visible());
    EXPECT_TRUE(note->text().isEmpty());
    EXPECT_FALSE(shown.note(true)->visible());
}

TEST(TrendGraph, TheOwnersViewIsShownInTheListsWithoutAnySignal) {
    struct Case {
        const char* name;
        View view;
        QString span;
        QString depth;
        int spanItems;
        int depthItems;
    };
    // A value that is not in a list gets an entry of its own, so a span of 45 makes seven. A NaN
    // span shows the default 10 min and adds nothing. A limit of 0 is shown as an endless depth,
    // and that takes an extra entry too.
    const Case cases[] = {
        {"defaults", view_of(true, true, true), "10 min", "600", 6, 7},
        {"listed", view_of(true, true, true, 86400, 1000000), "24 h", "1M", 6, 7},
        {"a span of 45", view_of(true, true, true, 45), "45 s", "600", 7, 7},
        {"a fraction", view_of(true, true, true, 0.125), "0.125 s", "600", 7, 7},
        {"span 0", view_of(true, true, true, 0), "0 s", "600", 7, 7},
        {"a span that is not a number", view_of(true, true, true, nan), "10 min", "600", 6, 7},
        {"points 0", view_of(true, true, true, 600, 0), "10 min", "∞", 6, 8},
        {"points 1234", view_of(true, true, true, 600, 1234), "10 min", "1234", 6, 8},
    };
    for (const Case& c : cases) {
        zaqgui::RichTimeGraph graph;
        QSignalSpy edits(&graph, &zaqgui::RichTimeGraph::viewEdited);
        auto* span = graph.findChild<QComboBox*>("trend-span");
        auto* depth = graph.findChild<QComboBox*>("trend-depth");
        graph.setView(c.view);
        // Leaves for a view with an unlisted span and depth, which puts one further entry in each
        // list. The counts below allow for it.
        graph.setView(view_of(false, false, false, 7, 7));
        graph.setView(c.view);  // a second visit adds no second entry
        EXPECT_EQ(span->currentText(), c.span) << c.name;
        EXPECT_EQ(depth->currentText(), c.depth) << c.name;
        EXPECT_EQ(span->count(), c.spanItems + 1) << c.name;  // 7 s from the visit between
        EXPECT_EQ(depth->count(), c.depthItems + 1) << c.name;
        // An owner that writes viewEdited back to its settings would be answering its own change
        // if setView emitted it.
        EXPECT_EQ(edits.count(), 0) << c.name;
        const View shown = graph.view();
        // A NaN span makes two equal views compare unequal, so that case is checked by itself. The
        // view handed back still has the NaN, although the list shows 10 min.
        EXPECT_TRUE(shown == c.view || (std::isnan(shown.span) && std::isnan(c.view.span))) << c.name;
    }
}

TEST(TrendGraph, TheBarOffersItsToolsWithIconsAndItsListsWithTheirEntries) {
    zaqgui::RichTimeGraph graph;
    QStringList tips;
    for (auto* button : graph.findChildren<QToolButton*>()) {
        tips << button->toolTip();
        EXPECT_FALSE(button->icon().isNull()) << button->toolTip().toStdString();
        EXPECT_EQ(button->size(), QSize(26, 26));
        EXPECT_EQ(button->iconSize(), QSize(22, 22));
    }
    EXPECT_EQ(tips, (QStringList{"Back to the live view with Y fitted", "Zoom Y in", "Zoom Y out", "Export plot as PNG",
                                 "More: back to live, zoom Y, export, clear"}));
    const auto entries = [](QComboBox* list) {
        QStringList out;
        // The entry's data is the number behind its text: seconds for the span, readings for the
        // depth.
        for (int i = 0; i < list->count(); ++i) out << list->itemText(i) + "=" + list->itemData(i).toString();
        return out;
    };
    EXPECT_EQ(entries(graph.findChild<QComboBox*>("trend-span")),
              (QStringList{"10 s=10", "1 min=60", "10 min=600", "1 h=3600", "6 h=21600", "24 h=86400"}));
    EXPECT_EQ(entries(graph.findChild<QComboBox*>("trend-depth")),
              (QStringList{"600=600", "1k=1000", "3k=3000", "10k=10000", "30k=30000", "100k=100000", "1M=1000000"}));
    EXPECT_EQ(graph.findChild<QLabel*>("trend-time")->text(), "—");
    EXPECT_EQ(graph.findChild<QLabel*>("trend-value")->text(), "—");
    EXPECT_STREQ(graph.metaObject()->className(), "zaqgui::RichTimeGraph");
}

// However narrow the graph, what its bar shows is whole: words where they fit, else icons
// with tooltips, else icons with the way back to live, the zoom, the export and Clear
// behind a menu. Four graphs
// on the drive's face at the window's width read "scal", "cro", "uto" and "Kee".
TEST(TrendGraph, TheBarFitsItsWidthWithWordsThenIconsThenAMenu) {
    using Fit = zaqgui::RichTimeGraph::BarFit;
    zaqgui::RichTimeGraph graph;
    graph.show();
    // The bar is reached through one of its buttons, whose parent it is.
    QWidget* bar = graph.findChild<QPushButton*>("trend-scale")->parentWidget();
    auto* more = graph.findChild<QToolButton*>("trend-more");
    ASSERT_NE(more, nullptr);
    std::vector<Fit> fits;
    EXPECT_LE(graph.minimumSizeHint().width(), 280) << "a quarter of the drive's face at the window's width";
    // The widths narrow step by step and then return to 1000, which also checks that the words
    // come back when there is room.
    for (int width : {1000, 640, 480, 400, 330, 300, 280, 1000}) {
        graph.resize(width, 300);
        ASSERT_SOON(graph.width() == width && bar->width() <= width, 5000)
            << width << ": the graph is " << graph.width() << ", its bar " << bar->width() << " wide, at least "
            << graph.minimumSizeHint().width();
        // Layout changes can still be waiting as events when the width is right, so they are
        // handled before the buttons are measured.
        QApplication::processEvents();
        fits.push_back(graph.barFit());
        const std::string at = std::to_string(width) + " px";
        for (auto* button : bar->findChildren<QAbstractButton*>()) {
            // Buttons that have moved into the menu are hidden and keep an old geometry, so they
            // are not measured.
            if (!button->isVisible()) continue;
            const std::string name = button->objectName().toStdString() + " at " + at;
            if (button->text().isEmpty()) {
                EXPECT_FALSE(button->icon().isNull()) << name;
                EXPECT_FALSE(button->toolTip().isEmpty()) << name;
            } else {
                // A button narrower than its size hint cuts its text. Icon buttons are judged by
                // their icon and tooltip instead.
                EXPECT_GE(button->width(), button->sizeHint().width()) << name << ": its words are cut";
            }
            EXPECT_LE(button->geometry().right(), bar->width()) << name << " lies beyond the bar";
        }
        for (auto* label : bar->findChildren<QLabel*>()) {
            if (!label->isVisible()) continue;
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString() << " at " << at;
        }
        if (width <= 300) {
            EXPECT_NE(graph.barFit(), Fit::words) << at;
        }
    }
    EXPECT_EQ(fits.front(), Fit::words);
    EXPECT_EQ(fits.back(), Fit::words) << "room again brings the words back";
    // The last entry is left out because it is the return to 1000. This relies on the fits being
    // declared from words to menu, since the enumerators are compared by value.
    EXPECT_TRUE(std::is_sorted(fits.begin(), fits.end() - 1)) << "narrower never has more words";
    EXPECT_NE(std::find(fits.begin(), fits.end(), Fit::menu), fits.end());

    // The loop ended at full width, so the graph is narrowed again to get the menu back.
    graph.resize(280, 300);
    ASSERT_SOON(graph.barFit() == Fit::menu, 5000);
    QStringList entries;
    for (QAction* action : more->menu()->actions()) entries << action->text();
    EXPECT_EQ(entries, (QStringList{"Back to the live view with Y fitted", "Zoom Y in", "Zoom Y out",
                                    "Export plot as PNG", "Clear"}));
    graph.setLines(lines_of({{"a", "", false}}));
    graph.addPoint(0, t0, 1.0);
    ASSERT_EQ(graph.plot()->graph(0)->dataCount(), 1);
    // Clear is the last entry, and triggering it runs the same action as a click without opening
    // the menu.
    more->menu()->actions().back()->trigger();
    EXPECT_EQ(graph.plot()->graph(0)->dataCount(), 0) << "Clear from the menu clears";
}

TEST(TrendGraph, TheBarMovesBelowThePlotAndBack) {
    zaqgui::RichTimeGraph graph;
    QWidget* bar = graph.findChild<QPushButton*>("trend-scale")->parentWidget();
    auto* outer = qobject_cast<QVBoxLayout*>(graph.layout());
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->indexOf(bar), 0);
    graph.setBarPosition(zaqgui::RichTimeGraph::BarPosition::bottom);
    EXPECT_EQ(outer->indexOf(bar), 2);
    EXPECT_EQ(outer->indexOf(graph.findChild<QCustomPlot*>()), 1);
    graph.setBarPosition(zaqgui::RichTimeGraph::BarPosition::top);
    EXPECT_EQ(outer->indexOf(bar), 0);
    // The layout holds three items, and the plot stays in the middle while the bar changes ends. A
    // count still at three shows that moving the bar did not insert it twice.
    EXPECT_EQ(outer->count(), 3);
}

QPalette palette_of(QColor window, QColor text) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    // The highlight colour is unlike anything else in the palette, so a note drawn in it must have
    // taken it from there.
    palette.setColor(QPalette::Highlight, QColor(200, 20, 120));
    return palette;
}

TEST(TrendGraph, StylePlotTakesADarkOrLightLookFromThePalette) {
    struct Case {
        const char* name;
        QColor window;
        QColor text;
        int grid, subGrid, fade, legend;
    };
    // The window's lightness decides, with dark up to 127 and light from 128. The two middle cases
    // have the same black text, so a choice made from the text colour would give them the same
    // look.
    const Case cases[] = {
        {"dark", QColor(30, 30, 34), QColor(230, 230, 230), 90, 55, 22, 45},
        {"lightness 127", QColor(127, 127, 127), QColor(0, 0, 0), 90, 55, 22, 45},
        {"lightness 128", QColor(128, 128, 128), QColor(0, 0, 0), 190, 215, 220, 250},
        {"light", QColor(240, 240, 236), QColor(20, 20, 20), 190, 215, 220, 250},
    };
    for (const Case& c : cases) {
        QCustomPlot plot;
        // A hidden legend is not restyled, so it has to be shown before the call for the legend
        // checks to hold.
        plot.legend->setVisible(true);
        zaqgui::stylePlot(&plot, palette_of(c.window, c.text));
        for (QCPAxis* axis : {plot.xAxis, plot.yAxis, plot.yAxis2}) {
            const QPen base = axis->basePen();
            EXPECT_EQ(base.color(), c.text) << c.name;
            EXPECT_EQ(base.capStyle(), Qt::SquareCap) << c.name;
            EXPECT_EQ(base.joinStyle(), Qt::BevelJoin) << c.name;
            EXPECT_EQ(axis->tickPen().color(), c.text) << c.name;
            EXPECT_EQ(axis->subTickPen().color(), c.text) << c.name;
            EXPECT_EQ(axis->tickLabelColor(), c.text) << c.name;
            EXPECT_EQ(axis->labelColor(), c.text) << c.name;
            EXPECT_EQ(axis->grid()->pen().color(), QColor(c.grid, c.grid, c.grid)) << c.name;
            EXPECT_EQ(axis->grid()->pen().style(), Qt::DotLine) << c.name;
            EXPECT_EQ(axis->grid()->subGridPen().color(), QColor(c.subGrid, c.subGrid, c.subGrid)) << c.name;
            EXPECT_EQ(axis->grid()->subGridPen().style(), Qt::DotLine) << c.name;
            EXPECT_TRUE(axis->grid()->subGridVisible()) << c.name;
            EXPECT_EQ(axis->grid()->zeroLinePen().style(), Qt::NoPen) << c.name;
        }
        EXPECT_EQ(plot.toPixmap(300, 200).toImage().pixelColor(1, 1), c.window) << c.name;  // the margin
        // The brush is returned by value, but Qt brushes share their data, so the gradient stays
        // valid while the axis rect keeps its brush.
        const QGradient* fade = plot.axisRect()->backgroundBrush().gradient();
        ASSERT_NE(fade, nullptr) << c.name;
        ASSERT_EQ(fade->stops().size(), 2) << c.name;
        EXPECT_EQ(fade->stops()[0].second, c.window) << c.name;
        EXPECT_EQ(fade->stops()[1].second, QColor(c.fade, c.fade, c.fade)) << c.name;
        EXPECT_EQ(static_cast<const QLinearGradient*>(fade)->finalStop(), QPointF(0, 350)) << c.name;
        EXPECT_EQ(plot.legend->brush().color(), QColor(c.legend, c.legend, c.legend, 0xD2)) << c.name;
        EXPECT_EQ(plot.legend->textColor(), c.text) << c.name;
        EXPECT_EQ(plot.legend->borderPen().color(), QColor(c.grid, c.grid, c.grid)) << c.name;
    }
    QCustomPlot hidden;  // a hidden legend keeps its own look
    const QBrush before = hidden.legend->brush();
    zaqgui::stylePlot(&hidden, palette_of(QColor(10, 10, 10), Qt::white));
    EXPECT_EQ(hidden.legend->brush(), before);
    // A null plot is allowed and ignored. There is nothing to compare afterwards; the test passes
    // by getting past the call.
    zaqgui::stylePlot(nullptr, palette_of(QColor(10, 10, 10), Qt::white));
}

TEST(TrendGraph, APaletteChangeRestylesThePlotNotesAndHiddenLinesStayDimmed) {
    Shown shown;
    shown.graph.setLines(lines_of({{"a", "", false}, {"b", "", false}}));
    shown.graph.setPalette(palette_of(QColor(25, 25, 25), QColor(220, 220, 220)));
    EXPECT_EQ(shown.plot->xAxis->grid()->pen().color(), QColor(90, 90, 90));
    EXPECT_EQ(shown.note(true)->color(), QColor(200, 20, 120));
    EXPECT_EQ(shown.note(false)->color(), QColor(200, 20, 120));
    QCPGraph* b = shown.plot->graph(1);
    b->setVisible(false);
    // Dims the legend entry with an alpha of 90, as a hidden line's entry looks. The next palette
    // must change the colour and keep that alpha, or the line would look as if it were shown
    // again.
    shown.plot->legend->itemWithPlottable(b)->setTextColor(QColor(220, 220, 220, 90));
    shown.graph.setPalette(palette_of(QColor(245, 245, 245), QColor(10, 10, 10)));
    EXPECT_EQ(shown.plot->xAxis->grid()->pen().color(), QColor(190, 190, 190));
    EXPECT_EQ(shown.plot->legend->itemWithPlottable(shown.plot->graph(0))->textColor(), QColor(10, 10, 10));
    EXPECT_EQ(shown.plot->legend->itemWithPlottable(b)->textColor(), QColor(10, 10, 10, 90));
}

// Keeps what the graph logs while it lives, instead of letting it reach the test's output.
std::vector<std::string>* logged = nullptr;

// Qt takes a plain function as its handler, which cannot carry state, so the list is reached
// through the pointer above. Messages that arrive while it is null are dropped.
void keep_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (logged) logged->push_back(text.toStdString());
}

// Collects messages from construction to destruction and then puts the earlier handler back. Keep
// one alive at a time: the end of an inner one clears the shared pointer, and an outer one would
// collect nothing more.
struct Logged {
    std::vector<std::string> lines;
    QtMessageHandler before;
    Logged() : before(qInstallMessageHandler(keep_message)) { logged = &lines; }
    ~Logged() {
        // The handler goes back before the pointer is cleared, and both happen before the list is
        // destroyed, so no message can reach a list that is gone.
        qInstallMessageHandler(before);
        logged = nullptr;
    }
};

// Reads a picture's format and size the way any other program would.
QString picture_of(const QString& path) {
    QProcess python;
    python.start("/usr/bin/python3", {"-c",
                                      "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                      "print(im.format, im.size[0], im.size[1])",
                                      path});
    // A timeout returns a sentence rather than a size, so the comparison fails and the reason
    // appears in the test's output.
    if (!python.waitForFinished(20000)) return "python3 did not finish within 20 s";
    // Error output is appended, so a picture that cannot be opened shows Python's own message in
    // the failed comparison.
    return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
}

TEST(TrendGraph, ExportSavesThePlotAsPngUnderExactlyTheChosenName) {
    if (!QFile::exists("/usr/bin/python3"))
        GTEST_SKIP() << "Debian's python3-pil is needed (scripts/setup installs it)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Shown shown;
    shown.graph.setLines(lines_of({{"a", "", false}}));
    for (int i = 0; i < 50; ++i) shown.graph.addPoint(0, t0 + i, std::sin(i * 0.3));

    struct Asked {
        QWidget* parent;
        QString caption;
        QString filter;
    };
    std::vector<Asked> asked;
    QString answer;
    // The answer is captured by reference, so the test can change what the next click receives
    // without installing another chooser.
    shown.graph.setFileChooser([&](QWidget* parent, const QString& caption, const QString& filter) {
        asked.push_back({parent, caption, filter});
        return answer;
    });
    auto* exporter = [&]() -> QToolButton* {
        for (auto* button : shown.graph.findChildren<QToolButton*>())
            if (button->toolTip() == "Export plot as PNG") return button;
        return nullptr;
    }();
    ASSERT_NE(exporter, nullptr);

    QTest::mouseClick(exporter, Qt::LeftButton);  // cancelled
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].parent, &shown.graph);
    EXPECT_EQ(asked[0].caption, "Export plot");
    EXPECT_EQ(asked[0].filter, "PNG image (*.png)");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    const QString expected =
        QString("PNG %1 %2").arg(shown.plot->viewport().width()).arg(shown.plot->viewport().height());
    // The second name checks that no suffix is added: the picture must be found under the name
    // exactly as given.
    for (const QString& name : {QString("plot.png"), QString("no extension")}) {
        answer = dir.filePath(name);
        QTest::mouseClick(exporter, Qt::LeftButton);
        EXPECT_EQ(picture_of(answer), expected) << name.toStdString();
    }
    // Two exports must leave two files. A third would mean that a renamed or temporary copy had
    // been left beside them.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    Logged log;
    // The folder does not exist, so the save fails. The chooser is still asked, which makes four
    // times in all: once cancelled, twice saved and once failed.
    answer = dir.filePath("missing/folder/plot.png");
    QTest::mouseClick(exporter, Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(answer));
    EXPECT_EQ(asked.size(), 4u);
    // Nothing a reaction throws gets into the event loop.
    shown.graph.setFileChooser(
        [](QWidget*, const QString&, const QString&) -> QString { throw std::runtime_error("no file system today"); });
    QTest::mouseClick(exporter, Qt::LeftButton);
    // Both failures end up in the log in the order they happened, one for the path that could not
    // be written and one with the text of the exception.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"time graph: the plot could not be saved as " + answer.toStdString(),
                                                   "time graph: the export failed: no file system today"}));
}

}  // namespace trend_graph_test
