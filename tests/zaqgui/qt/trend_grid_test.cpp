// Trends in the room a face gives them: a trend at its least height still shows a plot area
// below its legend with the time axis under it, and a grid of trends lies them side by side
// while each has that room, folds them into one tab each while they do not, and unfolds them
// into the split they had.

#include <gtest/gtest.h>

#include <qcustomplot.h>
#include <QApplication>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/trend/trend_grid.hpp"

namespace {

using infra::path;

// Judges trends by the geometry they end up with. trend() builds a view on nodes of its own, a
// test puts it in a window of a chosen size and runs the events, and hidden() then measures the
// plot and answers in words, so a failed comparison with "" prints what is wrong and by how many
// pixels.
class TrendGridTest : public infra::testing::TreeTest {
protected:
    // A trend of `lines` values, its lines laid out.
    static zaqgui::TimeGraphView* trend(const std::string& name, int lines) {
        const path at = path("/mnt/mem") / name;
        EXPECT_TRUE(infra::unchecked::mkdirp(at / "src", nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkdirp(at / "ctrl", nullptr, true));
        // For three lines this makes v0 to v2 and links src/0 to src/2 to them. The numbers run
        // from 0 without a gap because a view stops taking sources at the first missing one.
        for (int n = 0; n < lines; ++n) {
            const path value = at / ("v" + std::to_string(n));
            EXPECT_TRUE(infra::put(value, "1", nullptr));
            EXPECT_TRUE(infra::unchecked::symlink(value.str(), at / "src" / std::to_string(n), nullptr));
        }
        // Made without a parent, so the caller has to see to its ownership: a lone trend goes into
        // a unique_ptr, the others are handed to a grid.
        auto* view = new zaqgui::TimeGraphView(at);
        (void)view->sample(true);
        return view;
    }
    // What hides the readings as the trend is laid out now, or "".
    static std::string hidden(zaqgui::TimeGraphView& view) {
        auto* plot = const_cast<QCustomPlot*>(view.graph()->plot());
        // Lays the plot out at its present size before any rectangle is read; without it they
        // could date from an earlier size.
        plot->replot(QCustomPlot::rpImmediateRefresh);
        const int area = plot->axisRect()->rect().height();
        const int legend = plot->legend->outerRect().height();
        // Beyond the legend's height 20 px must stay free: a legend of 60 px needs an area of 80,
        // and 79 is reported.
        if (area < legend + 20)
            return "the legend (" + std::to_string(legend) + " px) covers the plot area (" + std::to_string(area) +
                   " px)";
        // The outer rectangle includes the margins that hold the tick labels, so it shows a cut
        // axis where the inner one would not.
        if (plot->axisRect()->outerRect().bottom() > plot->height()) return "the time axis is cut";
        const QRect inside = plot->axisRect()->rect();
        if (plot->legend->outerRect().right() > inside.right()) return "the legend is cut at the right";
        return "";
    }
};

TEST_F(TrendGridTest, ATrendAtItsLeastSizeShowsItsReadingsBelowItsLegendAndTheLegendWhole) {
    for (int lines : {1, 4, 8}) {
        std::unique_ptr<zaqgui::TimeGraphView> view(trend("alone-" + std::to_string(lines), lines));
        // Takes the larger of the hint and the set minimum in each direction: 300x120 and 200x150
        // give 300x150.
        view->resize(view->minimumSizeHint().expandedTo(view->minimumSize()));
        view->show();
        QApplication::processEvents();
        EXPECT_EQ(hidden(*view), "") << lines << " lines at " << view->height() << " px";
    }
}

TEST_F(TrendGridTest, TrendsFoldIntoTabsWhereTheyDoNotFitAndUnfoldIntoTheirSplit) {
    struct Case {
        const char* what;
        Qt::Orientation orientation;
    };
    const Case cases[] = {{"one above the other", Qt::Vertical}, {"side by side", Qt::Horizontal}};
    for (const Case& c : cases) {
        // In a face, as a face holds it: a window is held at its layout's least.
        QWidget face;
        auto* holder = new QVBoxLayout(&face);
        // Without margins the face's size is the grid's size, so the lengths below reach the grid
        // whole.
        holder->setContentsMargins(0, 0, 0, 0);
        auto& grid = *new zaqgui::TrendGrid(c.orientation);
        holder->addWidget(&grid);
        // The case's text in the name keeps the nodes of the two rounds apart in the tree.
        auto* first = trend(std::string("first-") + c.what, 4);
        auto* second = trend(std::string("second-") + c.what, 3);
        grid.addTrend(first, "First");
        grid.addTrend(second, "Second");
        // Read once both trends are in; its length along the split is the unit for the sizes
        // below.
        const QSize one = grid.minimumSizeHint();
        const auto along = [&](QSize size) { return c.orientation == Qt::Vertical ? size.height() : size.width(); };
        // Sets the length along the split and leaves room to spare across it, so only the tested
        // direction can be short. With a least size of 300x150, a vertical grid sized to 450 gets
        // a face of 500x450.
        const auto sized = [&](int length) {
            face.resize(c.orientation == Qt::Vertical ? QSize(one.width() + 200, length)
                                                      : QSize(length, one.height() + 100));
            QApplication::processEvents();
        };
        EXPECT_LT(along(one), along(first->minimumSizeHint()) + along(second->minimumSizeHint()))
            << c.what << ": the grid asks for one trend's room";
        face.show();
        sized(3 * along(one));
        ASSERT_FALSE(grid.folded()) << c.what;
        EXPECT_TRUE(first->isVisible() && second->isVisible()) << c.what;
        // An uneven split, two to one, so that a grid falling back to equal shares would fail the
        // comparison at the end. The splitter fits the request to its room, hence the sizes it
        // took are read back.
        grid.splitter()->setSizes({2 * along(one), along(one)});
        const QList<int> split = grid.splitter()->sizes();

        sized(along(one));
        ASSERT_TRUE(grid.folded()) << c.what;
        ASSERT_EQ(grid.tabs()->count(), 2) << c.what;
        EXPECT_EQ(grid.tabs()->tabText(0), "First") << c.what;
        // Only the current page of a tab widget is visible and laid out, so both trends are
        // brought to the front before they are measured.
        for (auto* shown : {first, second}) {
            grid.tabs()->setCurrentWidget(shown);
            QApplication::processEvents();
            EXPECT_TRUE(shown->isVisible()) << c.what;
            EXPECT_EQ(hidden(*shown), "") << c.what;
        }

        // The same length as before the fold, as the split can be compared pixel for pixel only
        // then.
        sized(3 * along(one));
        ASSERT_FALSE(grid.folded()) << c.what;
        EXPECT_EQ(grid.tabs()->count(), 0) << c.what;
        EXPECT_TRUE(first->isVisible() && second->isVisible()) << c.what << ": both back in the split";
        EXPECT_EQ(grid.splitter()->sizes(), split) << c.what << ": the split they had";
        EXPECT_EQ(grid.splitter()->indexOf(first), 0) << c.what;
    }
}

// A grid of pairs folds its rows into tabs while each pair still fits side by side, and where
// the pairs would fold too, shows one row of tabs with every trend, not tabs within tabs.
TEST_F(TrendGridTest, PairsInAFoldedGridLendTheirTrendsToOneRowOfTabs) {
    QWidget face;
    auto* holder = new QVBoxLayout(&face);
    holder->setContentsMargins(0, 0, 0, 0);
    auto* grid = new zaqgui::TrendGrid(Qt::Vertical);
    holder->addWidget(grid);
    std::vector<zaqgui::TimeGraphView*> trends;
    for (const char* row : {"top", "bottom"}) {
        auto* pair = new zaqgui::TrendGrid(Qt::Horizontal);
        for (const char* side : {"left", "right"}) {
            trends.push_back(trend(std::string(row) + "-" + side, 3));
            pair->addTrend(trends.back(), QString("%1 %2").arg(row, side));
        }
        // The pair goes in as one entry, so the outer grid has two entries even while it shows
        // four tabs.
        grid->addTrend(pair, row);
    }
    const QSize one = grid->minimumSizeHint();
    const QSize trendLeast = trends.front()->minimumSizeHint();
    EXPECT_LT(one.height(), 2 * trendLeast.height()) << "one trend under one row of tabs";
    face.show();
    struct Case {
        const char* what;
        QSize size;
        int tabs;
    };
    // The cases run on the same widgets in this order, so each starts from the layout the last one
    // left: 4 tabs, 2, none, then 4 again straight from the unfolded state.
    const Case cases[] = {
        {"low and narrow: every trend a tab", {one.width() + 20, one.height()}, 4},
        {"low and wide: a tab for each pair side by side", {4 * trendLeast.width(), one.height()}, 2},
        {"high and wide: all four at once", {4 * trendLeast.width(), 4 * trendLeast.height()}, 0},
        {"low and narrow again", {one.width() + 20, one.height()}, 4},
    };
    for (const Case& c : cases) {
        face.resize(c.size);
        QApplication::processEvents();
        EXPECT_EQ(grid->tabs()->count(), c.tabs) << c.what;
        for (auto* shown : trends) {
            // Climbs from the trend to the face and selects the page it passes through at any
            // level, so it works for a trend that is a tab itself and for one inside a pair.
            // QTabWidget keeps its pages in an inner QStackedWidget, hence the two steps up to
            // reach the tabs.
            for (QWidget* page = shown; page && page != &face; page = page->parentWidget()) {
                auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
                if (auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr)
                    tabs->setCurrentWidget(page);
            }
            QApplication::processEvents();
            EXPECT_TRUE(shown->isVisible()) << c.what << ": " << shown->address().str();
            EXPECT_EQ(hidden(*shown), "") << c.what << ": " << shown->address().str();
            // isVisible() also holds for a widget that reaches past the window's edge, so the
            // place in the face is checked as well.
            const QRect at(shown->mapTo(&face, QPoint(0, 0)), shown->size());
            EXPECT_TRUE(face.rect().contains(at)) << c.what << ": " << shown->address().str() << " lies outside";
        }
    }
}

}  // namespace
