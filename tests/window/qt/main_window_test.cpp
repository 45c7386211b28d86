// The main window laid out from /settings/window and put back together when those settings
// change, and the two window verbs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTabBar>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "tests/window/qt/window_fixture.hpp"
#include "tests/zaqgui/support/settings.hpp"
#include "window/main_window.hpp"
#include "window/module.hpp"
#include "window/panel_tabs.hpp"
#include "window/status_line.hpp"
#include "window/toolbar.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/exclusive.hpp"

namespace {

using window_test::rows;

// Builds the main window from the settings tree round a plain text edit as console, then checks
// its rows, splitter shares, verbs, panel tabs and place on the screen. A test writes a setting
// and polls until the window has followed, while a direct rebuild or a verb is checked at once.
// Remembered geometry is switched off before the window is built, so sizes start from the same
// point; the test that needs it switches it on over a settings store of its own. The last test
// does without the fixture and gives the window no console.
class Window : public window_test::WindowTree {
protected:
    void SetUp() override {
        setting("window/remember-geometry", "0");
        console = new QPlainTextEdit;
        made.reset(new window::MainWindow(console, "tavrin-console", "1.1.7", nullptr));
        made->resize(980, 720);
    }
    void TearDown() override { made.reset(); }
    // Found by object name at each call, so no test holds a splitter pointer across a rebuild.
    QSplitter* splitter() const { return made->findChild<QSplitter*>("console-split"); }
    std::vector<QWidget*> shape() const { return rows(made->layout()); }

    QPlainTextEdit* console = nullptr;
    std::unique_ptr<window::MainWindow> made;
};

TEST_F(Window, TopToBottomToolbarSplitterStatusLineAndTheHiddenBanner) {
    const auto shape_now = shape();
    // The hidden banner still takes a row, so the count is four although three rows are seen.
    ASSERT_EQ(shape_now.size(), 4U);
    EXPECT_EQ(shape_now[0], made->toolbar());
    EXPECT_EQ(shape_now[1], splitter());
    EXPECT_EQ(shape_now[2], made->statusLine());
    EXPECT_EQ(shape_now[3]->objectName(), "remote-control-banner");
    EXPECT_TRUE(shape_now[3]->isHidden());
    EXPECT_EQ(made->consoleOrientation(), Qt::Vertical);
    // The panel area is index 0 and the console index 1; later tests read and set splitter sizes
    // in this order.
    EXPECT_EQ(splitter()->widget(0), made->tabs());
    EXPECT_EQ(splitter()->widget(1), console);
    EXPECT_GE(console->minimumHeight(), 8 * console->fontMetrics().lineSpacing()) << "eight lines, above the 48 px";
    EXPECT_TRUE(made->tabs()->tabsClosable());
    EXPECT_EQ(made->windowTitle(), "tavrin-console");
}

TEST_F(Window, WritingTheSettingsRestylesTheWindow) {
    setting("window/layout", "console-right");
    ASSERT_SOON_EQ(made->consoleOrientation(), Qt::Horizontal, 5000);
    EXPECT_EQ(console->minimumWidth(), 48);
    // The layout word is matched with its case, so this spelling counts as unknown and falls back
    // to the console below. Having waited for the horizontal layout first, the test knows the
    // change back is a real one.
    setting("window/layout", "Console-Right");
    ASSERT_SOON_EQ(made->consoleOrientation(), Qt::Vertical, 5000);

    setting("window/console/hidden", "1");
    ASSERT_SOON(made->consoleHidden(), 5000);
    setting("window/console/hidden", "0");
    ASSERT_SOON(!made->consoleHidden(), 5000);

    setting("window/status-bar/enabled", "0");
    // With the status line switched off the accessor returns null, so callers have to check it.
    ASSERT_SOON(made->statusLine() == nullptr, 5000);
    const auto shape_now = shape();
    ASSERT_EQ(shape_now.size(), 3U);
    EXPECT_EQ(shape_now.back()->objectName(), "remote-control-banner") << "the banner stays the last row";

    setting("window/console/collapsible", "0");
    ASSERT_SOON(!splitter()->childrenCollapsible(), 5000);
    setting("window/tabs/closable", "0");
    ASSERT_SOON(!made->tabs()->tabsClosable(), 5000);
}

TEST_F(Window, ExclusiveModeTakesTheToolbarAndTheTabBarAway) {
    {
        // Exclusive mode lasts as long as this object; the closing brace ends it before the next
        // rebuild.
        zaqgui::Exclusive floor(nullptr);
        // A rebuild in the middle must leave the toolbar disabled and not bring it back to life.
        made->rebuild();
        EXPECT_FALSE(made->toolbar()->isEnabled()) << "a rebuild during exclusive mode";
    }
    made->rebuild();
    EXPECT_TRUE(made->toolbar()->isEnabled());
    // Here the handler is called directly, without a rebuild, so it has to reach the existing
    // toolbar and tab bar itself, in both directions.
    ASSERT_TRUE(zaqgui::applyExclusiveHandler(true));
    EXPECT_FALSE(made->toolbar()->isEnabled());
    EXPECT_FALSE(made->tabs()->tabBar()->isEnabled());
    ASSERT_TRUE(zaqgui::applyExclusiveHandler(false));
    EXPECT_TRUE(made->toolbar()->isEnabled());
    EXPECT_TRUE(made->tabs()->tabBar()->isEnabled());
}

TEST_F(Window, ControlNoticesReachTheBanner) {
    // A notice with a value shows the banner, and an empty optional hides it again.
    ASSERT_TRUE(zaqgui::showControlNotice(zaqgui::ControlNotice{"agent-7", "", false, {}}));
    EXPECT_FALSE(shape().back()->isHidden());
    ASSERT_TRUE(zaqgui::showControlNotice(std::nullopt));
    EXPECT_TRUE(shape().back()->isHidden());
}

TEST_F(Window, TheConsoleVerbTogglesHidesAndRefusesOtherWords) {
    window::publishVerbs(*made);
    // Without a word the verb toggles. The state is read with no wait, so the verb must have made
    // its change by the time it returns.
    EXPECT_EQ(from_worker("/plugins/window/bin/console").status, 0);
    EXPECT_TRUE(made->consoleHidden());
    EXPECT_EQ(infra::unchecked::read_or_empty("/settings/window/console/hidden"), "1")
        << "so it stays hidden after a restart";
    EXPECT_EQ(from_worker("/plugins/window/bin/console").status, 0);
    EXPECT_FALSE(made->consoleHidden());
    EXPECT_EQ(from_worker("/plugins/window/bin/console hide").status, 0);
    EXPECT_TRUE(made->consoleHidden());
    // Words are matched with their case: "Show" is refused with status 1, and the console stays
    // hidden as the call before left it.
    const auto refused = from_worker("/plugins/window/bin/console Show");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, "Show: say show, hide or toggle");
    EXPECT_TRUE(made->consoleHidden());
    // The verb logs its result at debug level, so the level is set before the call whose line is
    // read back.
    setting("log/level", "debug");
    EXPECT_EQ(from_worker("/plugins/window/bin/console show").status, 0);
    const auto lines = logged("window");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[debug] console shown");
}

TEST_F(Window, TheRebuildVerbReportsWhatItBuilt) {
    window::publishVerbs(*made);
    EXPECT_EQ(from_worker("/plugins/window/bin/rebuild").status, 0);
    ASSERT_FALSE(logged("window").empty());
    EXPECT_EQ(logged("window").back(), "[info] rebuilt: 3 toolbar button(s), console bottom, status bar on");
    setting("window/status-bar/enabled", "0");
    setting("window/layout", "console-right");
    // Both settings were written just before and nothing was awaited, so the rebuild has to read
    // them itself for its report to say right and off.
    EXPECT_EQ(from_worker("/plugins/window/bin/rebuild").status, 0);
    EXPECT_EQ(logged("window").back(), "[info] rebuilt: 3 toolbar button(s), console right, status bar off");
    made.reset();
    // The verb stays published after its window is destroyed, so it must notice the loss and
    // answer with an error rather than reach for the window.
    const auto gone = from_worker("/plugins/window/bin/rebuild");
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.error, "the main window is gone — nothing to show, hide or rebuild");
}

// A window with no stored split opens on a console a third of the splitter, with eight lines
// of text at the least however small the window; a stored split still wins.
TEST_F(Window, WithoutAStoredSplitTheConsoleGetsAThirdAndEightLines) {
    const int eight = 8 * console->fontMetrics().lineSpacing();
    made->show();
    // Heights mean nothing until the shown window has been laid out, hence the wait before any
    // share is measured.
    ASSERT_SOON(splitter()->height() > 500, 5000);
    // A splitter 600 px high should give the console 200, and anything from 192 to 208 passes.
    ASSERT_SOON(std::abs(console->height() - splitter()->height() / 3) <= 8, 5000)
        << console->height() << " of " << splitter()->height();
    // At this height a third of the splitter is under 100 px, so the minimum of eight lines
    // decides instead.
    made->resize(980, 300);
    ASSERT_SOON(splitter()->height() < 300, 5000);
    EXPECT_GE(console->height(), eight) << "a short window keeps eight lines of console";
    // Asks for a console of 10 px; the splitter does not go below the widget's minimum height.
    splitter()->setSizes({splitter()->height(), 10});
    EXPECT_GE(console->height(), eight) << "dragging stops at eight lines";
}

// While a panel is open the console keeps its least height and gives the panel the rest; a
// click in it takes its third back until another panel comes in front, and the last panel
// closing gives it back too.
TEST_F(Window, WhileAPanelIsOpenTheConsoleMakesRoomUntilItIsClicked) {
    made->show();
    ASSERT_SOON(splitter()->height() > 500, 5000);
    ASSERT_SOON(std::abs(console->height() - splitter()->height() / 3) <= 8, 5000);
    // Both heights are taken before any panel opens; the rest of the test expects the console to
    // move between them.
    const int third = console->height();
    const int least = console->minimumHeight();
    for (const char* panel : {"/panels/live/one", "/panels/live/two"})
        ASSERT_TRUE(infra::unchecked::mkdirp(panel, nullptr, true));
    made->tabs()->addPanel(new QWidget, infra::path("/panels/live/one"));
    ASSERT_SOON_EQ(console->height(), least, 5000);

    // A text edit receives its mouse events through the viewport, so the click is sent there and
    // not to the console widget.
    QTest::mouseClick(console->viewport(), Qt::LeftButton);
    ASSERT_SOON_EQ(console->height(), third, 5000);
    made->resize(980, 700);
    ASSERT_SOON(splitter()->height() < 700, 5000);
    EXPECT_GT(console->height(), least) << "a window resized keeps what the click took back";

    // The share taken back by the click lasts only until this second panel comes in front.
    made->tabs()->addPanel(new QWidget, infra::path("/panels/live/two"));
    ASSERT_SOON_EQ(console->height(), least, 5000);
    const int given = splitter()->sizes().at(0);
    while (made->tabs()->count() > 0) made->tabs()->closeTab(0);
    // Compared with the least height and not with the earlier third, because the window is 20 px
    // shorter by now and its third has changed.
    ASSERT_SOON(console->height() > least, 5000) << "the last panel gone, the console has its share back";
    EXPECT_LT(splitter()->sizes().at(0), given);
}

// Until a panel is open the panel area says how to connect and how to start a simulator;
// the first tab covers it and closing the last brings it back.
TEST_F(Window, AnEmptyPanelAreaSaysHowToStart) {
    made->show();
    // The one label is kept for the whole test: tabs cover and uncover it, and it is not made
    // anew.
    auto* start = made->tabs()->findChild<QLabel*>("panel-start");
    ASSERT_NE(start, nullptr);
    ASSERT_SOON(start->isVisible(), 5000);
    // As rich text, "<port>" would be taken for a tag and vanish from the instructions.
    EXPECT_EQ(start->textFormat(), Qt::PlainText);
    const std::string text = start->text().toStdString();
    for (const char* words :
         {"Connect\u2026", "`connect`", "`sim start hvac`", "port", "`connect net 127.0.0.1 <port>`"})
        EXPECT_NE(text.find(words), std::string::npos) << words << " in: " << text;
    EXPECT_GE(start->width(), made->tabs()->width() - 2) << "it fills the panel area";

    auto* panel = new QWidget;
    made->tabs()->addPanel(panel, infra::path("/panels/live/1"));
    EXPECT_FALSE(start->isVisible()) << "a tab covers the start";
    // closeTab takes an index, so the panel's own position is asked for instead of assuming 0.
    made->tabs()->closeTab(made->tabs()->indexOf(panel));
    EXPECT_TRUE(start->isVisible()) << "the last tab closed brings it back";

    setting("window/toolbar/10-connect/caption", "Open link\u2026");
    // Opening and closing another panel brings the start back into view before its text is read
    // for the new caption.
    made->tabs()->addPanel(new QWidget, infra::path("/panels/live/2"));
    made->tabs()->closeTab(0);
    EXPECT_NE(start->text().toStdString().find("Open link\u2026 in the toolbar"), std::string::npos)
        << "it names the button as the toolbar calls it";
}

// Each orientation keeps the share the person gave the console, in the store of the test's own.
TEST_F(Window, EachOrientationGetsBackTheSplitItsStoreHolds) {
    // Declared before any setting is stored, so the QSettings writes below go to the test's own
    // store.
    const tavrin_test::OwnSettings store;
    setting("window/remember-geometry", "1");
    made->show();
    made->rebuild();
    ASSERT_SOON(splitter()->height() > 500, 10000);
    splitter()->setSizes({400, 250});
    // Setting sizes from code does not emit the splitter's moved signal, so the test stores the
    // state itself, under the key of the orientation in use and before the layout changes.
    QSettings().setValue("mainWindow/split-bottom", splitter()->saveState());
    setting("window/layout", "console-right");
    ASSERT_SOON_EQ(made->consoleOrientation(), Qt::Horizontal, 5000);
    splitter()->setSizes({600, 300});
    QSettings().setValue("mainWindow/split-right", splitter()->saveState());
    // Going back and then right again proves the restore: each share was set in one orientation
    // and is read only after the other has been in place.
    setting("window/layout", "console-bottom");
    ASSERT_SOON_EQ(made->consoleOrientation(), Qt::Vertical, 5000);
    ASSERT_SOON(std::abs(console->height() - 250) <= 4, 5000);
    setting("window/layout", "console-right");
    ASSERT_SOON_EQ(made->consoleOrientation(), Qt::Horizontal, 5000);
    ASSERT_SOON(std::abs(console->width() - 300) <= 4, 5000);
    // Ends the window while the store is still in scope, so that anything it saves on closing
    // stays out of other settings.
    made.reset();
}

// The window shows inside its screen's available area: at a scale factor of 2 the 980 x 720
// default outgrows a 1600 x 1000 screen, and a geometry restored from a larger screen may
// lie beyond this one's edges.
TEST_F(Window, ItShowsInsideItsScreenWhateverItWasGiven) {
    const QRect room = made->screen()->availableGeometry();
    struct Case {
        const char* what;
        QRect asked;
    };
    const Case cases[] = {
        {"twice the screen", QRect(room.topLeft(), room.size() * 2)},
        {"beyond the right and bottom edges", QRect(room.bottomRight() - QPoint(100, 100), QSize(400, 300))},
        {"left of and above the screen", QRect(room.topLeft() - QPoint(500, 400), QSize(400, 300))},
        {"inside already", QRect(room.topLeft() + QPoint(10, 10), QSize(400, 300))},
    };
    for (const Case& c : cases) {
        // Each case gets a new window, since the placement is tested on showing; the fixture's own
        // window only supplies the screen.
        auto shown = std::make_unique<window::MainWindow>(new QPlainTextEdit, "t", "", nullptr);
        shown->setGeometry(c.asked);
        shown->show();
        ASSERT_SOON(shown->isVisible(), 5000);
        // The frame includes the title bar and borders, so a window whose contents fit could still
        // fail here.
        const QRect frame = shown->frameGeometry();
        EXPECT_TRUE(room.contains(frame))
            << c.what << ": " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // Holds only for the last case, as the other three rectangles reach outside the room. On a
        // 1600 x 1000 room at 0,0, the second starts at 1499,899 and would end 299 px past the
        // right edge.
        if (room.contains(c.asked)) {
            EXPECT_EQ(shown->geometry(), c.asked) << c.what << ": a window that fits is left where it is";
        }
    }
}

// A face taller than the room (its minimum and the console's eight lines beyond the screen,
// as the drive's at a scale factor of 2) scrolls in its tab; the window stays inside its
// screen with the console and the status line in view. A face that fits fills its tab.
TEST_F(Window, AFaceTallerThanTheScreenScrollsAndTheWindowStaysInside) {
    const QRect room = made->screen()->availableGeometry();
    made->show();
    ASSERT_SOON(made->isVisible(), 5000);
    const QSize before = made->size();
    for (const char* panel : {"/panels/live/small", "/panels/live/tall"})
        ASSERT_TRUE(infra::unchecked::mkdirp(panel, nullptr, true));

    // Closing a tab can delete its panel, so both panels are held by pointers that turn null when
    // that happens.
    QPointer<QWidget> small = new QWidget;
    small->setMinimumSize(300, 200);
    made->tabs()->addPanel(small, infra::path("/panels/live/small"));
    // The current widget is the scrolling page round the panel, not the panel itself; panelAt
    // gives the panel.
    auto* page = qobject_cast<QScrollArea*>(made->tabs()->currentWidget());
    ASSERT_NE(page, nullptr) << "a panel's tab is a scroll area";
    EXPECT_EQ(made->tabs()->panelAt(made->tabs()->currentIndex()), small.data());
    // Growing past its 200 px minimum to the viewport's height shows that the page stretches a
    // small face.
    ASSERT_SOON(small->height() == page->viewport()->height() && small->height() > 200, 5000);
    EXPECT_FALSE(page->verticalScrollBar()->isVisible()) << "a face that fits does not scroll";
    EXPECT_EQ(made->size(), before) << "and moves nothing";

    QPointer<QWidget> tall = new QWidget;
    // No window on this screen can hold this minimum, so the page has to scroll; passing the
    // minimum on would push the window beyond the screen.
    tall->setMinimumSize(400, room.height() + 400);
    auto* foot = new QLabel("foot", tall);
    // Ends 10 px above the face's lower edge: in a room 1000 high the face needs 1400 and the
    // label covers 1360 to 1390.
    foot->setGeometry(0, room.height() + 360, 100, 30);
    made->tabs()->addPanel(tall, infra::path("/panels/live/tall"));
    auto* tall_page = qobject_cast<QScrollArea*>(made->tabs()->currentWidget());
    ASSERT_NE(tall_page, nullptr);
    ASSERT_SOON(tall_page->verticalScrollBar()->maximum() > 0, 5000);
    const QRect frame = made->frameGeometry();
    EXPECT_TRUE(room.contains(frame)) << frame.width() << "x" << frame.height() << " on " << room.width() << "x"
                                      << room.height();
    EXPECT_GE(console->height(), 8 * console->fontMetrics().lineSpacing()) << "the console keeps its eight lines";
    // Mapped into the window's coordinates, since a widget's own geometry is relative to its
    // parent.
    const QRect status(made->statusLine()->mapTo(made.get(), QPoint(0, 0)), made->statusLine()->size());
    EXPECT_TRUE(made->rect().contains(status)) << "the status line in view";
    tall_page->ensureWidgetVisible(foot);
    // Measured against the viewport after scrolling, because only what lies inside it can be seen.
    const QPoint seen = foot->mapTo(tall_page->viewport(), QPoint(0, 0));
    EXPECT_TRUE(tall_page->viewport()->rect().contains(QRect(seen, foot->size()))) << "the face's foot by scrolling";

    made->tabs()->closeTab(made->tabs()->indexOf(tall.data()));
    // Checked without a wait, so the panel must be deleted during closeTab and not at a later turn
    // of the loop.
    EXPECT_TRUE(tall.isNull()) << "closing the tab closes the panel";
    EXPECT_EQ(made->tabs()->count(), 1);
    // The opposite direction: the panel is deleted from outside and the tab follows, which may
    // take a turn of the loop.
    delete small.data();
    ASSERT_SOON(made->tabs()->count() == 0, 5000) << "a panel that goes takes its tab along";
}

TEST(WindowWithoutConsole, AnswersFromTheSettingAndTheSplitter) {
    commands::testing::Ran unused;
    (void)unused;
    // Made before the window and so destroyed after it, which keeps the settings tree there for
    // the window's whole life.
    auto root = std::make_unique<infra::Root>();
    window::MainWindow made(nullptr, "t", "", nullptr);
    EXPECT_FALSE(made.consoleHidden());
    // With no console widget to hide, the answer has to come from what this call recorded.
    made.setConsoleHidden(true);
    EXPECT_TRUE(made.consoleHidden());
    EXPECT_EQ(made.consoleOrientation(), Qt::Vertical);
    EXPECT_EQ(made.statusLine()->findChild<QWidget*>("build-version"), nullptr) << "no build text, no label";
}

}  // namespace
