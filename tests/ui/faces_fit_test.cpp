// The drive's and the evaporator's faces in the main window beside the console, at the sizes
// people's windows have: the face fits its tab without scrolling, every trend shows a plot
// area with its time axis below it (in a tab of its own where the face is too low or too
// narrow for all of them), and every button of the evaporator's bar and both status tables
// lie within the face. The test program runs itself again on the offscreen platform with a
// screen of the size asked for, and once at a scale factor of 2 on a 1920 x 1080 screen, where
// the window opens inside the screen with its status line in view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <qcustomplot.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "ui/bldc_foc_panel.hpp"
#include "ui/hvac_panels.hpp"
#include "ui/kinds.hpp"
#include "window/main_window.hpp"
#include "window/panel_tabs.hpp"
#include "window/status_line.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

namespace {

using infra::path;

// Tells a process which role it has. The parent run finds it unset and starts two children, with
// "sizes" and "scale"; each test of the fixture skips unless it finds its own word, and the parent
// test skips when it finds any, so a child never starts another.
constexpr const char* child_variable = "FACES_FIT_CHILD";

// The sources each trend of a face draws, as its profile links them.
enum class Lanes { no, yes };
// The slot is the directory under the panel's node where the sources are linked. The lines are
// numbered from 0 and must not outnumber the five values SetUp makes. Lanes::yes also writes 1 to
// the slot's ctrl/lanes.
struct Trend {
    const char* slot;
    int lines;
    Lanes lanes;
};
constexpr Trend drive_trends[] = {{"graph-speed", 3, Lanes::no},
                                  {"graph-current", 4, Lanes::no},
                                  {"graph-drive", 2, Lanes::no},
                                  {"graph-temp", 1, Lanes::no}};
// With five lines, graph-state uses every value from v0 to v4.
constexpr Trend evaporator_trends[] = {{"graph-trend", 2, Lanes::no}, {"graph-state", 5, Lanes::yes}};

// Holds one tree, one device with five values and one main window, into which open() puts faces
// one after another. The tests then measure real widgets after the event loop has laid them out.
class FacesFit : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::setOrganizationName("TORVELIN");
        QCoreApplication::setApplicationName("tavrin-console");
        // Must come before the window is made, so that settings opened from here on use the
        // temporary directory and not the account's own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        ui::register_bldc_foc_kinds();
        ui::register_virela_evap_kind();
        infra::publish_kind_roots();
        // A failed assertion in SetUp keeps the test body from running, but TearDown still runs;
        // made is then null, and resetting it does nothing.
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "status", nullptr, true));
        // Each named as long as the evaporator's longest lane.
        for (int n = 0; n < 5; ++n) {
            const path value = device / "status" / ("v" + std::to_string(n));
            ASSERT_TRUE(infra::put(value, "1", nullptr));
            infra::Meta meta;
            meta.caption = "Heater asked for air conditioning " + std::to_string(n);
            ASSERT_TRUE(infra::unchecked::set_meta(value, std::move(meta)));
        }
        // Written before the window is made, so that a remembered geometry does not stand in for
        // the sizes the cases ask for.
        ASSERT_TRUE(infra::put("/settings/window/remember-geometry", "0", nullptr));
        console = new QPlainTextEdit;
        console->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        made = std::make_unique<window::MainWindow>(console, "tavrin-console", "1.1.7", nullptr);
    }
    // The window goes while the tree, the owner and the held panels still exist.
    void TearDown() override { made.reset(); }

    // The face a kind's maker builds, its trends linked as the profile links them, in a tab.
    template <class Make, std::size_t N>
    QWidget* open(Make make, const Trend (&trends)[N]) {
        // The count rises with every call, giving face-1, face-2 and so on, so a new face never
        // shares a node with one whose tab was closed.
        const path at("/panels/live/face-" + std::to_string(++count_));
        EXPECT_TRUE(infra::unchecked::mkdirp(at, nullptr, true));
        EXPECT_TRUE(infra::put(at / "about", device.str(), nullptr));
        auto dir = infra::resolve(at);
        if (!dir) return nullptr;
        auto built = make(*dir, at, owner, std::vector<std::string>{});
        // The message is evaluated only when the check fails, so error() is not called on a good
        // result.
        EXPECT_TRUE(built) << built.error();
        if (!built) return nullptr;
        // Keeps what the maker returned alive until the fixture is destroyed, past the end of this
        // call.
        held.push_back(*built);
        // The maker's result is not the widget, so the panel is looked up by the path it was built
        // at.
        zaqgui::NodePanel* panel = zaqgui::findPanel(at);
        QWidget* face = panel ? panel->widget() : nullptr;
        if (!face) return nullptr;
        for (const Trend& trend : trends) {
            // For graph-speed with 3 lines this links src/0, src/1 and src/2 to v0, v1 and v2. All
            // trends draw from the same few values, as only the number and length of their names
            // matter here.
            for (int n = 0; n < trend.lines; ++n)
                EXPECT_TRUE(infra::unchecked::symlink((device / "status" / ("v" + std::to_string(n))).str(),
                                                      at / trend.slot / "src" / std::to_string(n), nullptr));
            if (trend.lanes == Lanes::yes) {
                EXPECT_TRUE(infra::put(at / trend.slot / "ctrl/lanes", "1", nullptr));
            }
        }
        // The links were made after the maker built the views, so each view binds again and takes
        // a sample now, before anything is measured.
        for (auto* view : face->findChildren<zaqgui::TimeGraphView*>()) {
            view->rebind();
            (void)view->sample(true);
        }
        made->tabs()->addPanel(face, at);
        return face;
    }

    // Brings the widget to the front of every tab widget around it.
    static void bringForward(QWidget* widget) {
        // Climbs from the widget to its window, so with nested tab widgets the inner and the outer
        // ones are all switched.
        for (QWidget* page = widget; page && page->parentWidget(); page = page->parentWidget()) {
            // A QTabWidget keeps its pages in a stacked widget of its own, so the tab widget is
            // the page's grandparent. A stacked widget used by itself fails the second cast and is
            // left alone.
            auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
            if (auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr)
                tabs->setCurrentWidget(page);
        }
    }

    // What is wrong with the trend as it shows now, or "".
    static std::string trendFault(zaqgui::TimeGraphView* view, QWidget* face) {
        // A grid brought in front folds or unfolds for the room it has then: a person picks the
        // trend's tab after that.
        for (int pass = 0; pass < 2; ++pass) {
            // If the first pass makes the grid fold, the view may land in a new tab; the second
            // pass brings that one forward.
            bringForward(view);
            QApplication::processEvents();
        }
        if (!view->isVisibleTo(face)) return "it does not show";
        // The graph hands out its plot as const, but drawing it again needs a mutable one.
        auto* plot = const_cast<QCustomPlot*>(view->graph()->plot());
        // Draws at once instead of queueing, so the rectangles read below belong to the present
        // size.
        plot->replot(QCustomPlot::rpImmediateRefresh);
        const QRect area = plot->axisRect()->rect();
        const QRect legend = plot->legend->outerRect();
        std::ostringstream out;
        out << "plot " << plot->width() << "x" << plot->height() << ", area " << area.height() << " high, legend "
            << legend.height() << " high";
        // The area must be at least 20 pixels higher than the legend: for a legend 60 high, 80
        // passes and 79 fails.
        if (area.height() < legend.height() + 20) return "its legend covers the plot area: " + out.str();
        if (legend.right() > area.right() || legend.left() < area.left()) return "its legend is cut: " + out.str();
        // The outer rectangle includes the margins that hold the axis labels, so its bottom shows
        // whether the time axis still fits. A plot squeezed below its own minimum height counts as
        // cut too.
        if (plot->axisRect()->outerRect().bottom() > plot->height() || plot->height() < plot->minimumHeight())
            return "its time axis is cut: " + out.str();
        return "";
    }

    // Members are destroyed in reverse order, so the held panels go before the owner, the owner
    // before the root, and this directory last.
    QTemporaryDir store;
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"faces-fit"};
    // A shared_ptr to void still runs the deleter of the real type, so results of different makers
    // can share one list.
    std::vector<std::shared_ptr<void>> held;
    path device{"/mnt/mem/drive"};
    QPlainTextEdit* console = nullptr;
    std::unique_ptr<window::MainWindow> made;
    int count_ = 0;
};

TEST_F(FacesFit, ChildShowsEachFaceAtTheSizesPeoplesWindowsHave) {
    if (qEnvironmentVariable(child_variable) != "sizes") GTEST_SKIP() << "runs from FacesFit.AtEverydaySizes";
    // A sized window must reach its size exactly; a maximised one may fall short by the frame.
    enum class Shown { sized, maximised };
    struct Case {
        const char* what;
        QSize window;
        bool drive;
        Shown shown;
    };
    // The screen is 1600 x 1000.
    const Case cases[] = {
        {"the evaporator at the window's own size", {980, 720}, false, Shown::sized},
        {"the evaporator at 1280 x 800", {1280, 800}, false, Shown::sized},
        {"the evaporator maximised at 1600 x 1000", {1600, 1000}, false, Shown::maximised},
        {"the drive at the window's own size", {980, 720}, true, Shown::sized},
        {"the drive at 1280 x 800", {1280, 800}, true, Shown::sized},
        {"the drive maximised at 1600 x 1000", {1600, 1000}, true, Shown::maximised},
    };
    // All cases share one window. Each opens a new face in it, and the end of the loop closes that
    // tab and hides the window again.
    for (const Case& c : cases) {
        QWidget* face = c.drive ? open(&ui::makeBldcFocPanel, drive_trends)
                                : open(&ui::makeVirelaEvapPanel, evaporator_trends);
        ASSERT_NE(face, nullptr) << c.what;
        // For 1600 x 1000, a width above 1580 and a height above 980 are enough.
        if (c.shown == Shown::maximised) {
            made->showMaximized();
            // The screen less the platform's frame.
            ASSERT_SOON(
                made->isVisible() && made->width() > c.window.width() - 20 && made->height() > c.window.height() - 20,
                5000)
                << c.what << ": the window is " << made->width() << "x" << made->height();
        } else {
            made->resize(c.window);
            made->show();
            ASSERT_SOON(made->isVisible() && made->size() == c.window, 5000)
                << c.what << ": the window is " << made->width() << "x" << made->height();
        }
        QApplication::processEvents();
        // The tab holds the face inside a scroll area, whose viewport is the room the face really
        // gets.
        auto* page = qobject_cast<QScrollArea*>(made->tabs()->currentWidget());
        ASSERT_NE(page, nullptr) << c.what;
        ASSERT_SOON(face->width() > 0, 5000);
        // A scroll bar's maximum is how far the content exceeds the viewport: a face that needs
        // 700 in a tab of 650 gives 50, and one that fits gives 0.
        EXPECT_EQ(page->verticalScrollBar()->maximum(), 0)
            << c.what << ": the face is " << face->minimumSizeHint().height() << " high in a tab of "
            << page->viewport()->height();
        EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0)
            << c.what << ": the face is " << face->minimumSizeHint().width() << " wide in a tab of "
            << page->viewport()->width();
        const auto views = face->findChildren<zaqgui::TimeGraphView*>();
        // A lower bound, because a face may hold views beyond the trends linked here.
        EXPECT_GE(views.size(), c.drive ? 4 : 2) << c.what;
        for (auto* view : views) {
            const std::string slot(view->address().name());
            // This slot is in neither list of trends, so open() gave it no sources to draw.
            if (slot == "graph-script") continue;
            EXPECT_EQ(trendFault(view, face), "") << c.what << ": " << slot;
        }
        if (!c.drive) {
            // Rows as the evaporator's, its longest names and values.
            for (auto* table : face->findChildren<zaqgui::StructTable*>())
                table->showDocument(
                    "struct: Evap status\nfields:\n"
                    "  - name: a\n    caption: Heater asked for air conditioning\n    type: f32\n"
                    "    unit: \"°C\"\n    format: .2f\n    value: 194.45\n"
                    "  - name: b\n    caption: Heat exchanger temperature\n    type: f32\n"
                    "    unit: ml/h\n    format: .2f\n    value: 250\n");
            // The last trend checked may have left another tab in front, and a table behind it
            // would not have its proper layout.
            bringForward(face->findChild<zaqgui::StructTable*>());
            QApplication::processEvents();
            for (auto* table : face->findChildren<zaqgui::StructTable*>()) {
                // Two fields make two rows. This shows that the document was taken in, without
                // which an empty table would pass the width check below.
                ASSERT_EQ(table->tableWidget()->rowCount(), 2) << c.what;
                EXPECT_EQ(table->tableWidget()->horizontalScrollBar()->maximum(), 0)
                    << c.what << ": a table " << table->width() << " wide cuts its values";
            }
            std::vector<QWidget*> whole;
            // Only buttons that carry a node are collected; others within the face are not
            // counted.
            for (auto* button : face->findChildren<QPushButton*>())
                if (!button->property("node").toString().isEmpty()) whole.push_back(button);
            for (auto* table : face->findChildren<zaqgui::StructTable*>()) whole.push_back(table);
            // The two status tables and five buttons. An exact count keeps the loop below from
            // passing because a widget was not found.
            EXPECT_EQ(whole.size(), 7U) << c.what;
            for (QWidget* widget : whole) {
                // Mapped into the viewport's coordinates, so a widget counts only if all of it is
                // in view: in a viewport 960 wide, a button 80 wide at x 900 ends at 980 and
                // fails.
                const QRect at(widget->mapTo(page->viewport(), QPoint(0, 0)), widget->size());
                EXPECT_TRUE(page->viewport()->rect().contains(at))
                    << c.what << ": " << widget->property("node").toString().toStdString() << " "
                    << widget->metaObject()->className() << " at " << at.x() << "+" << at.width() << " in "
                    << page->viewport()->width();
            }
        }
        made->tabs()->closeTab(made->tabs()->currentIndex());
        // The drive's first case follows a maximised one, so the window has to return to its
        // normal state before it is resized.
        made->showNormal();
        made->hide();
    }
}

TEST_F(FacesFit, ChildOpensInsideTheScreenAtTwiceTheScale) {
    if (qEnvironmentVariable(child_variable) != "scale") GTEST_SKIP() << "runs from FacesFit.AtEverydaySizes";
    ASSERT_NE(open(&ui::makeBldcFocPanel, drive_trends), nullptr);
    // At a scale factor of 2 the 1920 x 1080 screen offers 960 x 540 units, so the size asked for
    // cannot fit and the window has to open smaller.
    made->resize(980, 720);
    made->show();
    ASSERT_SOON(made->isVisible(), 5000);
    QApplication::processEvents();
    const QRect room = made->screen()->availableGeometry();
    // Includes the frame and title bar, which must lie on the screen as well.
    const QRect frame = made->frameGeometry();
    EXPECT_TRUE(room.contains(frame)) << frame.width() << "x" << frame.height() << " on " << room.width() << "x"
                                      << room.height();
    const QRect status(made->statusLine()->mapTo(made.get(), QPoint(0, 0)), made->statusLine()->size());
    EXPECT_TRUE(made->rect().contains(status)) << "the status line at " << status.y() << "+" << status.height()
                                               << " in a window " << made->height() << " high";
}

// Stands outside the fixture, so the parent builds no window of its own, and its suite name does
// not match the FacesFit filter given to the children.
TEST(FacesFitAt, EverydaySizes) {
    if (!qEnvironmentVariable(child_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    // The child field is the word put in the environment, and test is the name after the fixture's
    // in the filter. The width and height are the screen's, before scaling.
    struct Run {
        const char* child;
        const char* test;
        int width, height;
        const char* scale;
    };
    const Run runs[] = {{"sizes", "ChildShowsEachFaceAtTheSizesPeoplesWindowsHave", 1600, 1000, "1"},
                        {"scale", "ChildOpensInsideTheScreenAtTwiceTheScale", 1920, 1080, "2"}};
    for (const Run& run : runs) {
        // Lives until the end of this turn of the loop, so the screen description is still there
        // while the child runs.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString config = dir.filePath("screen.json");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The ratio in the file stays 1, so scaling comes only from QT_SCALE_FACTOR.
        file.write(QString(R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": %1, "height": %2,
                               "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                       .arg(run.width)
                       .arg(run.height)
                       .toUtf8());
        // Flushes the text to disk before the child reads it.
        file.close();
        ::setenv(child_variable, run.child, 1);
        ::setenv("QT_SCALE_FACTOR", run.scale, 1);
        // The child inherits both variables set just above. They are unset right after it, so
        // neither the next run nor a later test in this process sees them.
        const tavrin_test::ToolRun child = tavrin_test::run_tool(
            {tavrin_test::own_program(), std::string("--gtest_filter=FacesFit.") + run.test, "-platform",
             "offscreen:configfile=" + config.toStdString()},
            "", std::chrono::seconds(60));
        ::unsetenv("QT_SCALE_FACTOR");
        ::unsetenv(child_variable);
        // Status 0 alone is not enough, since a child whose test was skipped or matched no filter
        // also exits with 0. Only a test that really passed prints this line with a count of 1.
        EXPECT_TRUE(child.status == 0 && child.output.find("[  PASSED  ] 1 test") != std::string::npos)
            << run.child << " (status " << child.status << "):\n"
            << child.output;
    }
}

}  // namespace
