/*
 * Tests the helpers that tie widgets to tree nodes and to QSettings: remembered tabs, scrolling
 * strips, lane colours, captions and trend controls. The tests on nodes first make the directories
 * a helper needs under /mnt/mem, then call it and read back the node's text and its metadata.
 * Where a change reaches a widget through the event loop, the test waits with the ASSERT_SOON
 * checks instead of looking at once. Nodes made on behalf of an infra::Owner can go away with it,
 * which the tab test uses to tell the live node from the saved setting.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>

#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "tests/zaqgui/support/settings.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/xvfb.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/strips.hpp"

namespace {

using panels_test::PanelTree;

class PanelsStrips : public PanelTree {};

// The ampersands are Qt mnemonic markers, one at the start of a title and one inside it, so a test
// can see that the stored titles come without them.
std::unique_ptr<QTabWidget> strips_tabs() {
    auto tabs = std::make_unique<QTabWidget>();
    tabs->addTab(new QLabel("1"), "&First");
    tabs->addTab(new QLabel("2"), "Se&cond");
    tabs->addTab(new QLabel("3"), "Third");
    return tabs;
}

// The first block plays one run and the second the next. The tab node is gone by the end of the
// first, so the page can come back only from QSettings under the key tabs-test.
TEST_F(PanelsStrips, TheOpenTabIsRememberedAcrossRunsAndFollowsCtrlTab) {
    tavrin_test::OwnSettings settings;
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/panel/ctrl", nullptr, true));
    {
        infra::Owner owner("first run");
        auto tabs = strips_tabs();
        zaqgui::rememberTabs(tabs.get(), "/mnt/mem/panel", owner, "tabs-test");
        EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/panel/ctrl/tab"), "First");
        const infra::Meta meta = infra::unchecked::stat("/mnt/mem/panel/ctrl/tab");
        EXPECT_EQ(meta.caption, "Open tab");
        EXPECT_EQ(meta.hint, "the page in front; writing one of: First Second Third");
        EXPECT_EQ(meta.extra.at("settings.choices"), "First Second Third");
        tabs->setCurrentIndex(1);
        EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/panel/ctrl/tab"), "Second");

        // A script writes a page's title: the page turns at the next tick; an unknown one changes nothing.
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/panel/ctrl/tab", "Third\n"));
        // The newline that ends the written text does not count as part of the title: "Third\n"
        // still selects index 2.
        ASSERT_SOON_EQ(tabs->currentIndex(), 2, 2000);
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/panel/ctrl/tab", "Fourth"));
        // There is no change to wait for when a title is ignored, so the event loop simply runs
        // for 450 ms before the page is checked.
        QTest::qWait(450);
        EXPECT_EQ(tabs->currentIndex(), 2);
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/panel/ctrl/tab", "Second"));
        ASSERT_SOON_EQ(tabs->currentIndex(), 1, 2000);
        owner.state()->close();
        // The node is gone with its owner: turning a page must not make it again.
        tabs->setCurrentIndex(0);
        // Page 1 was in front before the step to 0, and Qt emits currentChanged only when the
        // index really changes, so a lone call with 1 would test nothing. Ending here also leaves
        // Second as the page the next run expects.
        tabs->setCurrentIndex(1);
        EXPECT_FALSE(infra::exists("/mnt/mem/panel/ctrl/tab"));
    }
    QSettings().sync();
    {
        infra::Owner owner("second run");
        auto tabs = strips_tabs();
        zaqgui::rememberTabs(tabs.get(), "/mnt/mem/panel", owner, "tabs-test");
        EXPECT_EQ(tabs->currentIndex(), 1);
        EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/panel/ctrl/tab"), "Second");
    }
    // sync writes pending changes to disk, which matters here because a separate process is about
    // to read the file.
    QSettings().sync();
    // QSettings puts keys without a group into the General section of an INI file, so that is
    // where the script looks. It exits with 0 only when the stored page is Second.
    const std::string check =
        "import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
        "sys.exit(0 if c['General']['tabs-test']=='Second' else 1)";
    auto read_back = tavrin_test::run_tool({tavrin_test::system_python3(), "-c", check, settings.file().toStdString()},
                                           ":0");
    EXPECT_EQ(read_back.status, 0) << "the settings file does not hold the page: " << settings.file().toStdString();

    // A saved title no tab has leaves the first page in front.
    QSettings().setValue("tabs-other", "Nowhere");
    infra::Owner owner("third");
    auto tabs = strips_tabs();
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/other/ctrl", nullptr, true));
    zaqgui::rememberTabs(tabs.get(), "/mnt/mem/other", owner, "tabs-other");
    EXPECT_EQ(tabs->currentIndex(), 0);
}

TEST_F(PanelsStrips, AStripGrowsWithItsRowAndTheWheelMovesItSideways) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    // Thirty labels need far more than the 200 pixels the strip is given, so there is something to
    // scroll.
    for (int i = 0; i < 30; ++i) layout->addWidget(new QLabel(QString("control %1").arg(i)));
    std::unique_ptr<QScrollArea> strip(zaqgui::scrollingStrip(row));
    strip->resize(200, strip->height());
    strip->show();
    QApplication::processEvents();
    const int before = strip->height();
    // The strip is 8 pixels taller than the row's size hint; the same sum must hold again after
    // the row has grown.
    EXPECT_EQ(before, row->sizeHint().height() + 8);
    auto* tall = new QLabel("tall");
    tall->setMinimumHeight(before + 40);
    layout->addWidget(tall);
    // The new label raises the row's size hint, but the layout takes note of it through the event
    // loop, so the strip's height follows a little later.
    ASSERT_SOON(strip->height() >= before + 40, 2000);
    EXPECT_EQ(strip->height(), row->sizeHint().height() + 8);

    QScrollBar* bar = strip->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    const QPointF at(50, 5);
    // An angle delta of -120 is one notch of an ordinary wheel turned towards the user. The
    // vertical turn has to move the horizontal bar.
    QWheelEvent wheel(at, strip->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(strip->viewport(), &wheel);
    // One notch moves the bar by 120, or to its end if the range is shorter than that.
    EXPECT_EQ(bar->value(), std::min(120, bar->maximum()));
}

TEST_F(PanelsStrips, LaneColoursGreysAndTrimming) {
    QPalette light;
    light.setColor(QPalette::Base, Qt::white);
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    // The expected values fit a cycle of six colours that gets 25 points lighter with each round.
    // Lane 6 is the first colour in round 1, so 125; lane 13 is 2 * 6 + 1, the second colour at
    // 150. Lane 30 is round 5 but stays at 175, the factor round 3 would give. On a dark base even
    // lane 0 is lightened, to 150.
    EXPECT_EQ(zaqgui::laneColour(0, light), QColor(0x2e8b57));
    EXPECT_EQ(zaqgui::laneColour(6, light), QColor(0x2e8b57).lighter(125));
    EXPECT_EQ(zaqgui::laneColour(13, light), QColor(0x4169e1).lighter(150));
    EXPECT_EQ(zaqgui::laneColour(30, light), QColor(0x2e8b57).lighter(175));
    EXPECT_EQ(zaqgui::laneColour(0, dark), QColor(0x2e8b57).lighter(150));
    EXPECT_EQ(zaqgui::laneColour(6, light).hue(), zaqgui::laneColour(0, light).hue());
    EXPECT_EQ(zaqgui::paletteGrey(light), QColor(190, 190, 190));
    EXPECT_EQ(zaqgui::paletteGrey(dark), QColor(90, 90, 90));
    // Spaces, carriage returns and newlines are cut from the end, while a tab there is kept.
    EXPECT_EQ(zaqgui::trim_end("value \r\n"), "value");
    EXPECT_EQ(zaqgui::trim_end("a\tb\t"), "a\tb\t");
}

TEST_F(PanelsStrips, FacesDescribeThemselvesAndPanelsNameTheirDevice) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/kind", nullptr, true));
    infra::Owner owner("faces");
    // With an empty title the caption takes the description unchanged, whereas the info and for
    // nodes get their texts without the trailing newlines. The priority is stored as a line of its
    // own, so -100 reads back as "-100\n".
    zaqgui::describeFace("/mnt/mem/kind", owner, {"", "A probe\n\n", "tool: 1\n", -100});
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/kind").caption, "A probe\n\n");  // no title: the description as given
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/kind").section, "panels");
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/kind/info"), "A probe");
    EXPECT_TRUE(infra::unchecked::stat("/mnt/mem/kind/info").readonly);
    EXPECT_FALSE(infra::unchecked::stat("/mnt/mem/kind/for").readonly);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/kind/for"), "tool: 1");
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/kind/priority"), "-100\n");
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/view", nullptr, true));
    zaqgui::defineStandaloneTrend("/mnt/mem/view", owner);
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/view").caption, "trend");
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/view/info"), "Standalone trend view");

    struct Case {
        const char* info;  // null: no info record
        const char* caption;
    };
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/panel", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/b", nullptr, true));
    // The name goes into the caption, or the model when there is no name, followed by the serial
    // after a #. Each missing part is left out, so a serial alone gives "Status — #9" and no info
    // record gives the bare "Status".
    for (Case c : {Case{"name: Pump\nserial: 17\n", "Status — Pump #17"}, Case{"model: M\n", "Status — M"},
                   Case{"serial: 9\n", "Status — #9"}, Case{nullptr, "Status"}}) {
        (void)infra::unchecked::rm("/mnt/mem/dev/b/info");
        if (c.info) {
            ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/dev/b/info", c.info, nullptr));
        }
        zaqgui::captionPanel("/mnt/mem/panel", "Status", "/mnt/mem/dev/b");
        EXPECT_EQ(infra::unchecked::stat("/mnt/mem/panel").caption, c.caption);
        EXPECT_EQ(infra::unchecked::stat("/mnt/mem/panel").section, "panels");
    }
    // A section the panel already has is kept, so devices is not replaced by panels. The root path
    // as the device adds nothing to the caption.
    infra::Meta own;
    own.section = "devices";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/panel", own));
    zaqgui::captionPanel("/mnt/mem/panel", "Status", "/");
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/panel").section, "devices");
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/panel").caption, "Status");
}

TEST_F(PanelsStrips, ATrendControlKeepsItsValueAndTakesTheNewDescription) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/trend/ctrl", nullptr, true));
    infra::Meta meta;
    meta.caption = "Span";
    zaqgui::declareTrendControl("/mnt/mem/trend", "span", "600", meta);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/trend/ctrl/span"), "600");
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/trend/ctrl/span", "30"));
    meta.caption = "Window";
    // The second declaration finds the node holding 30: the default of 600 is not applied again,
    // while the new caption replaces the old one.
    zaqgui::declareTrendControl("/mnt/mem/trend", "span", "600", meta);
    EXPECT_EQ(infra::unchecked::read_or_empty("/mnt/mem/trend/ctrl/span"), "30");
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/trend/ctrl/span").caption, "Window");
    // The metadata passed in leaves the section empty, so Trend is filled in by
    // declareTrendControl.
    EXPECT_EQ(infra::unchecked::stat("/mnt/mem/trend/ctrl/span").section, "Trend");
}

}  // namespace
