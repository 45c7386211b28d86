// The time graph as the person drives it: the bar's buttons and lists, drags and the wheel over
// the plot, legend clicks and the pointer readout.
#include "zaqgui/trend/rich_time_graph.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include "tests/zaqgui/support/soon.hpp"

namespace trend_controls_test {

using View = zaqgui::RichTimeGraph::View;
using Layout = zaqgui::RichTimeGraph::Layout;

// Seconds since the epoch. Readings lie whole seconds apart, which a double holds exactly at this
// size, so the tests can compare time ranges with ==.
constexpr double t0 = 1.7e9;
// Stands for a span that is no number. It is unequal even to itself, which is why same() treats it
// separately.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// By default a window of 600 seconds, shown as "10 min", and 600 kept points.
View view_of(bool scroll, bool follow, bool autoY, double span = 600, int points = 600) {
    return View{scroll, follow, autoY, span, points};
}

// Two views with a NaN span count as equal here; a plain == on the spans would fail every such row
// of the table.
bool same(const View& a, const View& b) {
    return a.scroll == b.scroll && a.follow == b.follow && a.autoY == b.autoY && a.points == b.points &&
           (a.span == b.span || (std::isnan(a.span) && std::isnan(b.span)));
}

std::string text_of(const View& v) {
    // One operand must be a std::string, since two character pointers cannot be added.
    return (v.scroll ? "scroll" : "scale") + std::string(v.follow ? " live" : " stopped") +
           (v.autoY ? " autoY " : " manualY ") + std::to_string(v.span) + " s " + std::to_string(v.points);
}

// A shown graph with a left and a right line holding a minute of readings.
struct Driven {
    zaqgui::RichTimeGraph graph;
    // Owned by the graph and looked up among its children once the graph is shown.
    QCustomPlot* plot = nullptr;
    // Each view announced by viewEdited, in order. Changes made by the program must not appear
    // here.
    std::vector<View> edits;

    explicit Driven(bool lanes = false) {
        graph.resize(1000, 520);
        Layout layout;
        // The last field puts a line on the right axis. An empty label leaves the name to be
        // shown, so the notes say "temp" but "Duty".
        layout.lines = {{"temp", "", false}, {"duty", "Duty", true}};
        layout.lanes = lanes;
        graph.setLines(layout);
        // 61 readings per line, both ends included: temp climbs from 20 to 26, duty alternates
        // between 0 and 1.
        for (int i = 0; i <= 60; ++i) {
            graph.addPoint(0, t0 + i, 20 + i * 0.1);
            graph.addPoint(1, t0 + i, i % 2);
        }
        // Connected after the lines and readings are in, so edits records nothing of the
        // preparation.
        QObject::connect(&graph, &zaqgui::RichTimeGraph::viewEdited, [this](const View& v) { edits.push_back(v); });
        graph.show();
        EXPECT_EXPOSED(&graph);
        plot = graph.findChild<QCustomPlot*>();
        // Added readings reach the axis later, not inside addPoint, so the constructor waits until
        // the right edge stands at the last one.
        EXPECT_SOON(plot->xAxis->range().upper == t0 + 60, 3000) << "the readings never showed";
        plot->replot();  // lays out the axis rect
    }
    template <class T>
    T* named(const char* name) const {
        return graph.findChild<T*>(name);
    }
    // Finds a button by its exact tooltip, so a changed wording gives null here and the test that
    // uses it breaks.
    QToolButton* tool(const char* tip) const {
        for (auto* button : graph.findChildren<QToolButton*>())
            if (button->toolTip() == tip) return button;
        return nullptr;
    }
    // A point as fractions of the axis rect, with y counted downwards from the top. Values below 0
    // or above 1 land in the margins on purpose.
    QPoint inside(double x = 0.5, double y = 0.5) const {
        const QRect rect = plot->axisRect()->rect();
        return QPoint(rect.left() + static_cast<int>(rect.width() * x),
                      rect.top() + static_cast<int>(rect.height() * y));
    }
    // button is the one that changed and held are those still down: a move has no changed button
    // but the left one held, a release the reverse. sendEvent returns after the plot has handled
    // the event.
    void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(at), plot->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(plot, &event);
    }
    // Press, two moves and release along a horizontal line. The two moves let a test see that one
    // drag does not announce the view twice.
    void drag(int dx) {
        const QPoint from = inside();
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, from + QPoint(dx / 2, 0), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseMove, from + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, from + QPoint(dx, 0), Qt::LeftButton, Qt::NoButton);
    }
    // A delta of 120 is one notch of an ordinary wheel; the sign gives the direction, positive
    // zooming in.
    void wheel(int delta, QPoint at) {
        QWheelEvent event(QPointF(at), plot->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(plot, &event);
    }
    void click_legend(int row) {
        // The row is the index of the line in the layout. The item's rect is known only after a
        // replot, which the constructor has done.
        QCPPlottableLegendItem* item = plot->legend->itemWithPlottable(plot->graph(row));
        QTest::mouseClick(plot, Qt::LeftButton, {}, item->rect().center());
    }
    // Both notes are found by the order in which they were added to the plot, so another item
    // added before them would shift these indexes.
    QCPItemText* rangeNote() const { return qobject_cast<QCPItemText*>(plot->item(1)); }
    QCPItemText* offscreenNote() const { return qobject_cast<QCPItemText*>(plot->item(0)); }
};

// What a person does with the keyboard on a list: the entry above the wanted one, then Down.
void pick(QComboBox* list, int index) {
    // The first entry has none above it, so it is reached from entry 1 with Up. For entry 3 the
    // list is set to 2 and Down does the rest; only the key press counts as the person's pick.
    list->setCurrentIndex(index == 0 ? 1 : index - 1);
    QTest::keyClick(list, index == 0 ? Qt::Key_Up : Qt::Key_Down);
}

enum class Act { scale, scroll, autoY, window, keep, live, zoomIn, zoomOut };

TEST(TrendControls, EachControlFromEachViewGivesItsViewAndItsSignals) {
    struct Case {
        const char* name;
        View start;
        Act act;
        // In the window list 0 is 10 s, 2 is 10 min and 3 is 1 h; in the depth list 0 is 600 and 3
        // is 10k.
        int entry;  // for the lists
        View end;
        // How many times viewEdited fires, 0 or 1. An action that leaves the view as it was stays
        // silent.
        int edits;
        // A mode button is checked only while that mode is live, so a stopped view shows neither.
        // The window list follows the scroll mode alone and stays enabled when stopped.
        bool scaleChecked, scrollChecked, autoYChecked, windowEnabled;
        // The text in the window list. A span that is not one of the entries, such as 45, is still
        // shown, as "45 s".
        QString span;
        QString depth;
    };
    // Scale, Scroll and a picked window all resume the live view, and the live button also turns
    // Auto Y back on. With a NaN span the view never equals itself, so pressing Scale or the live
    // button announces an edit although start and end look the same, and the list shows "10 min".
    // A depth of 0 is the ∞ entry. Zooming Y while fitted turns Auto Y off; zooming a manual view
    // changes nothing in it.
    const Case cases[] = {
        {"Scale from live scroll", view_of(true, true, true), Act::scale, 0, view_of(false, true, true), 1, true, false,
         true, false, "10 min", "600"},
        {"Scale when live scale", view_of(false, true, true), Act::scale, 0, view_of(false, true, true), 0, true, false,
         true, false, "10 min", "600"},
        {"Scale from stopped scale", view_of(false, false, false), Act::scale, 0, view_of(false, true, false), 1, true,
         false, false, false, "10 min", "600"},
        {"Scale with a span that is no number", view_of(false, true, true, nan), Act::scale, 0,
         view_of(false, true, true, nan), 1, true, false, true, false, "10 min", "600"},
        {"Scroll from stopped scroll", view_of(true, false, true), Act::scroll, 0, view_of(true, true, true), 1, false,
         true, true, true, "10 min", "600"},
        {"Scroll when live scroll", view_of(true, true, false, 60), Act::scroll, 0, view_of(true, true, false, 60), 0,
         false, true, false, true, "1 min", "600"},
        {"Scroll from live scale", view_of(false, true, true, 45), Act::scroll, 0, view_of(true, true, true, 45), 1,
         false, true, true, true, "45 s", "600"},
        {"Auto Y off", view_of(true, true, true), Act::autoY, 0, view_of(true, true, false), 1, false, true, false,
         true, "10 min", "600"},
        {"Auto Y on when stopped", view_of(false, false, false), Act::autoY, 0, view_of(false, false, true), 1, false,
         false, true, false, "10 min", "600"},
        {"Window 1 h when stopped", view_of(true, false, true), Act::window, 3, view_of(true, true, true, 3600), 1,
         false, true, true, true, "1 h", "600"},
        {"Window 10 s over a span of 45", view_of(true, true, true, 45), Act::window, 0, view_of(true, true, true, 10),
         1, false, true, true, true, "10 s", "600"},
        {"Window picked again", view_of(true, true, true), Act::window, 2, view_of(true, true, true), 0, false, true,
         true, true, "10 min", "600"},
        {"Keep 10k", view_of(false, true, true), Act::keep, 3, view_of(false, true, true, 600, 10000), 1, true, false,
         true, false, "10 min", "10k"},
        {"Keep 600 over ∞", view_of(true, true, true, 600, 0), Act::keep, 0, view_of(true, true, true, 600, 600), 1,
         false, true, true, true, "10 min", "600"},
        {"Back to live from a stopped manual view", view_of(false, false, false), Act::live, 0,
         view_of(false, true, true), 1, true, false, true, false, "10 min", "600"},
        {"Back to live when live and fitted", view_of(true, true, true, 60), Act::live, 0,
         view_of(true, true, true, 60), 0, false, true, true, true, "1 min", "600"},
        {"Back to live with a span that is no number", view_of(true, true, true, nan), Act::live, 0,
         view_of(true, true, true, nan), 1, false, true, true, true, "10 min", "600"},
        {"Zoom Y in while fitted", view_of(true, true, true), Act::zoomIn, 0, view_of(true, true, false), 1, false,
         true, false, true, "10 min", "600"},
        {"Zoom Y out while manual", view_of(true, false, false), Act::zoomOut, 0, view_of(true, false, false), 0, false,
         false, false, true, "10 min", "600"},
    };
    for (const Case& c : cases) {
        // A new graph for each row, so neither the edits nor the ranges of one case reach the
        // next.
        Driven driven;
        driven.graph.setView(c.start);
        // Setting the view from the program must not be announced; otherwise the counts below
        // would include it.
        ASSERT_TRUE(driven.edits.empty()) << c.name;
        switch (c.act) {
        case Act::scale: QTest::mouseClick(driven.named<QPushButton>("trend-scale"), Qt::LeftButton); break;
        case Act::scroll: QTest::mouseClick(driven.named<QPushButton>("trend-scroll"), Qt::LeftButton); break;
        case Act::autoY: QTest::mouseClick(driven.named<QPushButton>("trend-auto-y"), Qt::LeftButton); break;
        case Act::window: pick(driven.named<QComboBox>("trend-span"), c.entry); break;
        case Act::keep: pick(driven.named<QComboBox>("trend-depth"), c.entry); break;
        case Act::live: QTest::mouseClick(driven.tool("Back to the live view with Y fitted"), Qt::LeftButton); break;
        case Act::zoomIn: QTest::mouseClick(driven.tool("Zoom Y in"), Qt::LeftButton); break;
        case Act::zoomOut: QTest::mouseClick(driven.tool("Zoom Y out"), Qt::LeftButton); break;
        }
        EXPECT_TRUE(same(driven.graph.view(), c.end)) << c.name << ": " << text_of(driven.graph.view());
        ASSERT_EQ(static_cast<int>(driven.edits.size()), c.edits) << c.name;
        if (c.edits) {
            // Only looked at when an edit is expected, since back() needs a non-empty vector. The
            // announced view must match the one the graph now reports.
            EXPECT_TRUE(same(driven.edits.back(), c.end)) << c.name << ": " << text_of(driven.edits.back());
        }
        EXPECT_EQ(driven.named<QPushButton>("trend-scale")->isChecked(), c.scaleChecked) << c.name;
        EXPECT_EQ(driven.named<QPushButton>("trend-scroll")->isChecked(), c.scrollChecked) << c.name;
        EXPECT_EQ(driven.named<QPushButton>("trend-auto-y")->isChecked(), c.autoYChecked) << c.name;
        EXPECT_EQ(driven.named<QComboBox>("trend-span")->isEnabled(), c.windowEnabled) << c.name;
        EXPECT_EQ(driven.named<QComboBox>("trend-span")->currentText(), c.span) << c.name;
        EXPECT_EQ(driven.named<QComboBox>("trend-depth")->currentText(), c.depth) << c.name;
    }
}

TEST(TrendControls, TheListsReactOnlyToThePersonsPickAndTheWindowOnlyInScroll) {
    Driven driven;
    auto* span = driven.named<QComboBox>("trend-span");
    auto* depth = driven.named<QComboBox>("trend-depth");
    // Moves both lists from the program, to entries other than the shown ones, which must neither
    // announce an edit nor change the view.
    span->setCurrentIndex(4);
    depth->setCurrentIndex(5);
    EXPECT_TRUE(driven.edits.empty());
    // Also pins down the view a new graph starts with: live scroll, Y fitted, 600 seconds and 600
    // points.
    EXPECT_TRUE(same(driven.graph.view(), view_of(true, true, true)));

    driven.graph.setView(view_of(false, true, true));
    // The list is disabled because the view is in scale mode.
    pick(span, 3);  // disabled: the key goes nowhere
    EXPECT_TRUE(driven.edits.empty());
    EXPECT_EQ(driven.graph.view().span, 600);
}

TEST(TrendControls, TheZoomButtonsScaleBothShownValueAxesAboutTheirCentre) {
    struct Case {
        const char* name;
        bool right;
        QCPRange left, rightAxis;
    };
    // Zooming in halves a range about its centre: 0 to 10 has its centre at 5 and becomes 2.5 to
    // 7.5, and -50 to 150 has it at 50 and becomes 0 to 100. A hidden right axis keeps its range.
    const Case cases[] = {
        {"with a right axis", true, {2.5, 7.5}, {0, 100}},
        {"right axis hidden", false, {2.5, 7.5}, {-50, 150}},
    };
    for (const Case& c : cases) {
        Driven driven;
        // With only a left line in the layout the right axis is hidden.
        if (!c.right) driven.graph.setLines(Layout{{{"temp", "", false}}, "", "", false});
        // Stopped and with Auto Y off, so nothing refits the ranges set by hand below.
        driven.graph.setView(view_of(true, false, false));
        driven.plot->yAxis->setRange(0, 10);
        driven.plot->yAxis2->setRange(-50, 150);
        QTest::mouseClick(driven.tool("Zoom Y in"), Qt::LeftButton);
        EXPECT_EQ(driven.plot->yAxis->range(), c.left) << c.name;
        EXPECT_EQ(driven.plot->yAxis2->range(), c.rightAxis) << c.name;
        QTest::mouseClick(driven.tool("Zoom Y out"), Qt::LeftButton);
        // Zooming out doubles the range about the same centre and so undoes the step exactly.
        EXPECT_EQ(driven.plot->yAxis->range(), QCPRange(0, 10)) << c.name;
        // The value range is not part of the view; with Auto Y already off there is nothing to
        // announce.
        EXPECT_TRUE(driven.edits.empty()) << c.name;
    }
}

TEST(TrendControls, DraggingTimeStopsTheLiveViewOnceAndScrollBringsItBack) {
    Driven driven;
    const QCPRange live = driven.plot->xAxis->range();
    // A live scroll window ends at the newest reading, here 60 seconds after t0, and reaches one
    // span back.
    EXPECT_EQ(live, QCPRange(t0 + 60 - 600, t0 + 60));
    driven.drag(-120);  // towards later times
    EXPECT_GT(driven.plot->xAxis->range().upper, live.upper);
    // One edit for the whole drag: the first change stops the live view, and further moves find it
    // stopped already.
    ASSERT_EQ(driven.edits.size(), 1u);
    EXPECT_TRUE(same(driven.edits[0], view_of(true, false, true)));
    EXPECT_FALSE(driven.named<QPushButton>("trend-scale")->isChecked());
    EXPECT_FALSE(driven.named<QPushButton>("trend-scroll")->isChecked());
    // Partly back again, a net shift of 80 pixels to the left. The view is stopped already, so no
    // second edit follows.
    driven.drag(40);
    EXPECT_EQ(driven.edits.size(), 1u);
    const double right = driven.plot->xAxis->range().upper;
    // The reading added below has to lie past both the edge and the old readings.
    ASSERT_GT(right, t0 + 60);

    // Newer readings land beyond the right edge: the note says so.
    EXPECT_FALSE(driven.offscreenNote()->visible());
    driven.graph.addPoint(0, right + 1, 25);
    EXPECT_SOON(driven.offscreenNote()->visible(), 3000) << "no off-screen note";
    // A stopped view stays where the person left it, even when newer readings arrive.
    EXPECT_EQ(driven.plot->xAxis->range().upper, right);
    QTest::mouseClick(driven.named<QPushButton>("trend-scroll"), Qt::LeftButton);
    ASSERT_EQ(driven.edits.size(), 2u);
    EXPECT_TRUE(same(driven.edits[1], view_of(true, true, true)));
    // Checked without waiting: the click itself has to hide the note and move the axis.
    EXPECT_FALSE(driven.offscreenNote()->visible());
    // The window now ends at the reading that was off screen, at right + 1.
    EXPECT_EQ(driven.plot->xAxis->range(), QCPRange(right + 1 - 600, right + 1));
    EXPECT_TRUE(driven.named<QPushButton>("trend-scroll")->isChecked());
}

TEST(TrendControls, TheWheelZoomsBothValueAxesAndTurnsAutoYOffOutsideLanes) {
    struct Case {
        const char* name;
        bool lanes;
        int edits;
        bool autoY;
    };
    // With lanes the wheel still zooms, but Auto Y stays on and no edit is announced.
    const Case cases[] = {{"analog", false, 1, false}, {"lanes", true, 0, true}};
    for (const Case& c : cases) {
        Driven driven(c.lanes);
        const QCPRange left = driven.plot->yAxis->range();
        const QCPRange right = driven.plot->yAxis2->range();
        driven.wheel(120, driven.inside(0.5, 0.5));
        EXPECT_LT(driven.plot->yAxis->range().size(), left.size()) << c.name;
        EXPECT_LT(driven.plot->yAxis2->range().size(), right.size()) << c.name;
        EXPECT_EQ(static_cast<int>(driven.edits.size()), c.edits) << c.name;
        EXPECT_EQ(driven.graph.view().autoY, c.autoY) << c.name;
        // One notch back. Auto Y went off with the first notch, so the count of edits does not
        // grow.
        driven.wheel(-120, driven.inside(0.5, 0.5));
        EXPECT_EQ(static_cast<int>(driven.edits.size()), c.edits) << c.name;
        // Zooming in and out multiplies by factors that need not cancel to the last bit, hence the
        // relative tolerance.
        EXPECT_NEAR(driven.plot->yAxis->range().size(), left.size(), left.size() * 1e-9) << c.name;
        EXPECT_EQ(driven.plot->xAxis->range(), QCPRange(t0 + 60 - 600, t0 + 60)) << c.name;  // time stays live
    }
    // A turn of the wheel is drawn on the next tick like every other change, not inside the event.
    Driven driven;
    QSignalSpy replots(driven.plot, &QCustomPlot::afterReplot);
    driven.graph.setView(view_of(true, true, false));
    // The redraw caused by setView has to be over before the count is taken, or it could be
    // mistaken for the wheel's.
    ASSERT_SOON(replots.count() >= 1, 3000) << "the new view was never drawn";
    const auto before = replots.count();
    const QCPRange left = driven.plot->yAxis->range();
    // Two pixels below the top edge of the widget, outside the axis rect.
    driven.wheel(120, QPoint(driven.plot->width() / 2, 2));  // over the margin too
    driven.wheel(120, driven.inside(0.2, 0.9));
    EXPECT_LT(driven.plot->yAxis->range().size(), left.size());
    // No event loop runs between the wheel events and this line, so the range has changed already
    // while the drawing is still to come.
    EXPECT_EQ(replots.count(), before);
    EXPECT_SOON(replots.count() > before, 3000) << "the zoom was never drawn";
    EXPECT_TRUE(driven.edits.empty());
}

TEST(TrendControls, ALegendClickHidesOrShowsItsLineAndTheRangeNoteFollows) {
    Driven driven;
    driven.graph.setView(view_of(true, true, false));
    // Both ranges are set so that the next readings fall above them: 30 over an upper end of 10,
    // and 1 over 0.5.
    driven.plot->yAxis->setRange(0, 10);
    driven.plot->yAxis2->setRange(0, 0.5);
    driven.graph.addPoint(0, t0 + 61, 30);
    driven.graph.addPoint(1, t0 + 61, 1);
    // Both lines are out of range, yet the note names only the first; Duty gets its turn once temp
    // is hidden.
    EXPECT_SOON(driven.rangeNote()->text() == "temp = 30 above the Y range ▲  (Auto Y)", 3000)
        << driven.rangeNote()->text().toStdString();
    // Kept from before the first click, as the reference for the dimmed and the restored colour.
    const QColor text = driven.plot->legend->textColor();
    QCPPlottableLegendItem* temp = driven.plot->legend->itemWithPlottable(driven.plot->graph(0));

    driven.click_legend(0);
    EXPECT_FALSE(driven.plot->graph(0)->visible());
    // The entry of a hidden line keeps its colour and only drops to an alpha of 90, so it can
    // still be read and clicked.
    EXPECT_EQ(temp->textColor(), QColor(text.red(), text.green(), text.blue(), 90));
    EXPECT_EQ(driven.plot->graph(0)->data()->size(), 62);  // hidden, not emptied
    EXPECT_SOON(driven.rangeNote()->text() == "Duty = 1 above the Y range ▲  (Auto Y)", 3000)
        << driven.rangeNote()->text().toStdString();
    driven.click_legend(1);
    // With both lines hidden no reading is left to warn about, and the note goes away.
    EXPECT_SOON(!driven.rangeNote()->visible(), 3000) << driven.rangeNote()->text().toStdString();
    driven.click_legend(0);
    EXPECT_TRUE(driven.plot->graph(0)->visible());
    EXPECT_EQ(temp->textColor(), text);
    // Showing the line again brings its note back without a new reading.
    EXPECT_SOON(driven.rangeNote()->text().startsWith("temp = 30"), 3000);
    // Which lines are shown is not part of the view, so legend clicks announce nothing.
    EXPECT_TRUE(driven.edits.empty());
}

TEST(TrendControls, TheReadoutShowsTimeAndValuesUnderThePointerAndDashesOutsideTheAxisRect) {
    struct Case {
        const char* name;
        bool right;
        double x, y;
        bool inside;
    };
    // The last two points lie just outside the axis rect, -0.02 of its width to the left and 0.05
    // of its height below.
    const Case cases[] = {
        {"both axes", true, 0.25, 0.5, true},
        {"left axis only", false, 0.75, 0.2, true},
        {"left margin", true, -0.02, 0.5, false},
        {"below the axis rect", true, 0.5, 1.05, false},
    };
    for (const Case& c : cases) {
        Driven driven;
        if (!c.right) driven.graph.setLines(Layout{{{"temp", "", false}}, "", "", false});
        // A stopped view with Auto Y off keeps the ranges set below, on which the expected numbers
        // rest.
        driven.graph.setView(view_of(true, false, false));
        // With 100 seconds across, a fraction of the width gives the time directly: 0.25 stands
        // for t0 + 25.
        driven.plot->xAxis->setRange(t0, t0 + 100);
        driven.plot->yAxis->setRange(0, 10);
        driven.plot->yAxis2->setRange(0, 1000);
        // Draws at once, so that the axis rect used by inside() fits the new ranges.
        driven.plot->replot();
        auto* time = driven.named<QLabel>("trend-time");
        auto* value = driven.named<QLabel>("trend-value");
        const QPoint at = driven.inside(c.x, c.y);
        QTest::mouseMove(driven.plot, at);  // hovering, no button held
        if (!c.inside) {
            EXPECT_SOON(time->text() == "—", 3000) << c.name << ": " << time->text().toStdString();
            EXPECT_EQ(value->text(), "—") << c.name;
            continue;
        }
        ASSERT_SOON(time->text() != "—", 3000) << c.name << ": the readout never moved";
        // Within a pixel or two of where the pointer is.
        const QTime expected = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((t0 + 100 * c.x) * 1000)).time();
        const QTime shown = QTime::fromString(time->text(), "HH:mm:ss.zzz");
        ASSERT_TRUE(shown.isValid()) << c.name << ": " << time->text().toStdString();
        // On a plot not quite 1000 pixels wide, 100 seconds make a little over 100 ms per pixel,
        // so 250 ms allows about two pixels.
        EXPECT_LE(std::abs(expected.msecsTo(shown)), 250) << c.name << ": " << time->text().toStdString();
        const QStringList parts = value->text().split(" | ");
        // The left value comes first; a hidden right axis leaves out both its value and the
        // separator.
        ASSERT_EQ(parts.size(), c.right ? 2 : 1) << c.name << ": " << value->text().toStdString();
        // Fractions run downwards and values upwards: at 0.2 from the top, a range of 0 to 10
        // reads 8.
        EXPECT_NEAR(parts[0].toDouble(), 10 * (1 - c.y), 0.05) << c.name;
        if (c.right) {
            EXPECT_NEAR(parts[1].toDouble(), 1000 * (1 - c.y), 5) << c.name;
        }
        // The pointer gone from the plot, the readout says nothing of where it was.
        QEvent left(QEvent::Leave);
        // The event is handled before sendEvent returns, so the dashes are expected without
        // waiting.
        QCoreApplication::sendEvent(driven.plot, &left);
        EXPECT_EQ(time->text(), "—") << c.name;
        EXPECT_EQ(value->text(), "—") << c.name;
    }
}

}  // namespace trend_controls_test
