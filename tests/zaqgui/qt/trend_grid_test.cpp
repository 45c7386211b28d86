// Trends in the room a face gives them: a trend at its least height still shows a plot area
// below its legend with the time axis under it, and a grid of trends lies them side by side
// while each has that room, folds them into one tab each while they do not, and unfolds them
// into the split they had.

#include <gtest/gtest.h>

#include <qcustomplot.h>
#include <QApplication>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/trend/trend_grid.hpp"

namespace {

using infra::path;

class TrendGridTest : public infra::testing::TreeTest {
protected:
    // A trend of `lines` values, its lines laid out.
    static zaqgui::TimeGraphView* trend(const std::string& name, int lines) {
        const path at = path("/mnt/mem") / name;
        EXPECT_TRUE(infra::unchecked::mkdirp(at / "src", nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkdirp(at / "ctrl", nullptr, true));
        for (int n = 0; n < lines; ++n) {
            const path value = at / ("v" + std::to_string(n));
            EXPECT_TRUE(infra::put(value, "1", nullptr));
            EXPECT_TRUE(infra::unchecked::symlink(value.str(), at / "src" / std::to_string(n), nullptr));
        }
        auto* view = new zaqgui::TimeGraphView(at);
        (void)view->sample(true);
        return view;
    }
    // What hides the readings as the trend is laid out now, or "".
    static std::string hidden(zaqgui::TimeGraphView& view) {
        auto* plot = const_cast<QCustomPlot*>(view.graph()->plot());
        plot->replot(QCustomPlot::rpImmediateRefresh);
        const int area = plot->axisRect()->rect().height();
        const int legend = plot->legend->outerRect().height();
        if (area < legend + 20)
            return "the legend (" + std::to_string(legend) + " px) covers the plot area (" + std::to_string(area) +
                   " px)";
        if (plot->axisRect()->outerRect().bottom() > plot->height()) return "the time axis is cut";
        const QRect inside = plot->axisRect()->rect();
        if (plot->legend->outerRect().right() > inside.right()) return "the legend is cut at the right";
        return "";
    }
};

TEST_F(TrendGridTest, ATrendAtItsLeastSizeShowsItsReadingsBelowItsLegendAndTheLegendWhole) {
    for (int lines : {1, 4, 8}) {
        std::unique_ptr<zaqgui::TimeGraphView> view(trend("alone-" + std::to_string(lines), lines));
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
        holder->setContentsMargins(0, 0, 0, 0);
        auto& grid = *new zaqgui::TrendGrid(c.orientation);
        holder->addWidget(&grid);
        auto* first = trend(std::string("first-") + c.what, 4);
        auto* second = trend(std::string("second-") + c.what, 3);
        grid.addTrend(first, "First");
        grid.addTrend(second, "Second");
        const QSize one = grid.minimumSizeHint();
        const auto along = [&](QSize size) { return c.orientation == Qt::Vertical ? size.height() : size.width(); };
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
        grid.splitter()->setSizes({2 * along(one), along(one)});
        const QList<int> split = grid.splitter()->sizes();

        sized(along(one));
        ASSERT_TRUE(grid.folded()) << c.what;
        ASSERT_EQ(grid.tabs()->count(), 2) << c.what;
        EXPECT_EQ(grid.tabs()->tabText(0), "First") << c.what;
        for (auto* shown : {first, second}) {
            grid.tabs()->setCurrentWidget(shown);
            QApplication::processEvents();
            EXPECT_TRUE(shown->isVisible()) << c.what;
            EXPECT_EQ(hidden(*shown), "") << c.what;
        }

        sized(3 * along(one));
        ASSERT_FALSE(grid.folded()) << c.what;
        EXPECT_EQ(grid.tabs()->count(), 0) << c.what;
        EXPECT_TRUE(first->isVisible() && second->isVisible()) << c.what << ": both back in the split";
        EXPECT_EQ(grid.splitter()->sizes(), split) << c.what << ": the split they had";
        EXPECT_EQ(grid.splitter()->indexOf(first), 0) << c.what;
    }
}

}  // namespace
