// The main window's rows on their own: the toolbar from its settings entries, the status
// line over a device and a session, the panel tabs and the control banner.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "tests/window/qt/window_fixture.hpp"
#include "window/control_banner.hpp"
#include "window/panel_tabs.hpp"
#include "window/status_line.hpp"
#include "window/toolbar.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using window_test::rows;

// Fixture for the tests below that need a settings tree. It installs a command dispatcher that
// records each line and reports success, so a click on a button or menu entry can be checked by
// the text it sent and nothing is run.
class Rows : public window_test::WindowTree {
protected:
    void SetUp() override {
        // The lambda captures this and writes to a member, so it must not outlive the fixture; the
        // returned token is what TearDown needs to remove it again.
        dispatcher = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            dispatched.push_back(line);
            return {};
        });
    }
    void TearDown() override { zaqgui::detail::commandDispatcher().clear(dispatcher); }
    // Writes one setting per field: entry("11-a", {{"caption", "A"}}) sets
    // window/toolbar/11-a/caption to A. The tests call it before they build the Toolbar.
    void entry(const std::string& name, std::map<std::string, std::string> fields) {
        for (const auto& [field, text] : fields) setting("window/toolbar/" + name + "/" + field, text);
    }
    // The caption the tree shows for the node, the rest of its description kept.
    static void caption(const infra::path& at, const char* text) {
        // Reads the whole description first because set_meta is given a complete Meta; starting
        // from an empty one would lose the other fields.
        infra::Meta meta = infra::unchecked::stat(at);
        meta.caption = text;
        // A failed ASSERT returns from this helper but not from the test that called it, which
        // goes on and fails at its own expectations.
        ASSERT_TRUE(infra::unchecked::set_meta(at, meta)) << at.str();
    }
    // Finds a button by its exact text, ellipsis included, and gives nullptr when none matches. A
    // caller that uses the result unchecked crashes instead of failing if the caption is wrong.
    static QPushButton* button(window::Toolbar& bar, const QString& caption) {
        for (QPushButton* found : bar.findChildren<QPushButton*>())
            if (found->text() == caption) return found;
        return nullptr;
    }

    std::uint64_t dispatcher = 0;
    // The lines in the order they were dispatched, so a test can check sequence as well as
    // content.
    std::vector<std::string> dispatched;
};

TEST_F(Rows, ToolbarPlacesEntriesByNameAndSideAndRunsTheirCommands) {
    entry("11-a", {{"caption", "A"}, {"command", "run-a"}});
    entry("12-b", {{"caption", "B"}, {"command", "run-b"}, {"align", "right"}});
    entry("13-c", {{"caption", "C"}, {"command", "run-c"}});
    // This entry has no command and the next has an empty caption. Neither may show up in the
    // lists expected below, so each lacks just one of the two things an entry needs.
    entry("14-mute", {{"caption", "Mute"}});
    entry("15-blank", {{"caption", ""}, {"command", "x"}});
    window::Toolbar bar(nullptr);
    // With true the list also holds entries hidden at this level: Settings is in it although no
    // privilege is set, while captions(false) in the next test leaves it out.
    EXPECT_EQ(bar.captions(true),
              (std::vector<std::string>{"Connect\u2026", "A", "B", "C", "Disconnect", "Settings\u2026", "Quit"}));
    // a at the left; one stretch, then b, c and everything after them at the right end.
    std::vector<QString> order;
    // A layout item without a widget is the stretch and is written as "|". Every other item is
    // taken to be a push button; a different widget here would make the cast give null.
    for (QWidget* row : rows(bar.layout())) order.push_back(row ? qobject_cast<QPushButton*>(row)->text() : "|");
    // B asks for the right side, so the stretch comes just before it. C asks for no side and still
    // lands on the right, because the order by name is kept and there is one stretch.
    EXPECT_EQ(order,
              (std::vector<QString>{"Connect\u2026", "A", "|", "B", "C", "Disconnect", "Settings\u2026", "Quit"}));
    // The dispatcher is called within click(), so the recorded lines can be compared at once
    // without waiting.
    button(bar, "C")->click();
    button(bar, "Quit")->click();
    EXPECT_EQ(dispatched, (std::vector<std::string>{"run-c", "exit"}));
}

TEST_F(Rows, ToolbarShowsAnEntryOnlyAtItsLevelAndWhileItsNodeExists) {
    dir("/mnt/mem/cond");
    value("/mnt/mem/cond/there", "1");
    // Settings now depends on two conditions, the level and this node. The steps below change one
    // at a time, so a wrong result points to the condition that was missed.
    setting("window/toolbar/80-settings/visible-when", "/mnt/mem/cond/there");
    window::Toolbar bar(nullptr);
    // A lambda, so that each check asks the toolbar for its state at that moment and not for a
    // copy taken before the change.
    auto visible = [&] { return bar.captions(false); };
    const std::vector<std::string> plain{"Connect\u2026", "Disconnect", "Quit"};
    const std::vector<std::string> all{"Connect\u2026", "Disconnect", "Settings\u2026", "Quit"};
    EXPECT_EQ(visible(), plain) << "no privilege node counts as user";
    privilege("poweruser");
    ASSERT_SOON_EQ(visible(), all, 5000);
    privilege("user");
    ASSERT_SOON_EQ(visible(), plain, 5000);
    privilege("root");
    ASSERT_SOON_EQ(visible(), all, 5000);
    // The level is still root here, so the entry can disappear for no other reason than the
    // missing node.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/cond/there"));
    ASSERT_SOON_EQ(visible(), plain, 5000);
}

TEST_F(Rows, ToolbarMenusOfferWhatThisLevelMaySeeThreeLevelsDeep) {
    // Counted from the menu's root, deep is level one, two is level two, three is level three and
    // leaf is level four, one deeper than a menu reaches.
    dir("/mnt/mem/menu");
    dir("/mnt/mem/menu/empty");
    dir("/mnt/mem/menu/deep");
    dir("/mnt/mem/menu/deep/two");
    dir("/mnt/mem/menu/deep/two/three");
    value("/mnt/mem/menu/deep/two/three/leaf", "x");
    entry("50-tools", {{"caption", "Tools"}, {"command", "tool"}, {"menu", "/mnt/mem/menu"}});
    window::Toolbar bar(nullptr);
    // Tells whether the Tools button is visible. A toolbar entry with a menu is expected to hide
    // while that menu would have nothing to offer.
    auto shown = [&] {
        const auto captions = bar.captions(false);
        return std::find(captions.begin(), captions.end(), "Tools") != captions.end();
    };
    EXPECT_FALSE(shown()) << "empty directories and a leaf four levels down offer nothing";

    value("/mnt/mem/menu/deep/two/hidden", "x");
    infra::Access secret;
    // No privilege node is set in this test, which counts as user, so a leaf shown from poweruser
    // upwards is out of reach.
    secret.show = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/menu/deep/two/hidden", secret));
    // A check made right after the write would pass even if the toolbar were about to show the
    // button wrongly, so the test waits before it looks.
    QTest::qWait(200);  // time for a wrong offer to show
    EXPECT_FALSE(shown()) << "a leaf this level may not see offers nothing";

    // Two leaves that may be offered: browse at level three, the deepest one allowed, and edit at
    // level one, which brings its own caption and command.
    value("/mnt/mem/menu/deep/two/browse", "x");
    value("/mnt/mem/menu/edit", "x");
    infra::Meta own;
    own.caption = "Edit a node";
    own.extra["menu.command"] = "edit-ui /settings";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/menu/edit", own));
    ASSERT_SOON(shown(), 5000);

    QPushButton* tools = button(bar, "Tools");
    ASSERT_NE(tools, nullptr);
    QMenu* menu = tools->menu();
    ASSERT_NE(menu, nullptr);
    // Emitted by hand to do what opening the menu does, without a popup on the screen. The
    // submenus are read below without a signal of their own, so this one must fill them too.
    emit menu->aboutToShow();
    std::vector<QString> top;
    for (QAction* action : menu->actions()) top.push_back(action->text());
    // The empty directory gets no submenu, and the edit node appears under its caption instead of
    // its node name.
    EXPECT_EQ(top, (std::vector<QString>{"deep", "Edit a node"}));
    // This node's menu.command is sent whole, as "edit-ui /settings"; the entry's own command
    // "tool" is not put before it.
    menu->actions().at(1)->trigger();
    QMenu* deep = menu->actions().at(0)->menu();
    ASSERT_NE(deep, nullptr);
    QMenu* two = deep->actions().at(0)->menu();
    ASSERT_NE(two, nullptr);
    std::vector<QString> inner;
    for (QAction* action : two->actions()) inner.push_back(action->text());
    // Of the three children of two, hidden needs a higher level and three holds nothing but the
    // leaf at level four, so browse is left alone.
    EXPECT_EQ(inner, (std::vector<QString>{"browse"})) << "the hidden leaf and the fourth level stay out";
    two->actions().at(0)->trigger();
    // A leaf without its own command sends the entry's command and the leaf's name, not its path:
    // "tool" and browse give "tool browse".
    EXPECT_EQ(dispatched, (std::vector<std::string>{"edit-ui /settings", "tool browse"}));

    // Asked directly, buildMenu returns false for a directory with nothing to offer.
    QMenu nothing;
    EXPECT_FALSE(bar.buildMenu(&nothing, infra::path("/mnt/mem/menu/empty"), "tool", 0));
}

// Adds two devices, a link that makes the first one current, and a session with a progress
// directory and a busy node. Tests switch devices by removing the link and making it anew, then
// wait for the status line to follow.
class StatusRow : public Rows {
protected:
    void SetUp() override {
        // Must run, because the inherited TearDown clears the dispatcher token that is set there.
        Rows::SetUp();
        dir("/mnt/mem/dev");
        dir("/mnt/mem/dev/a");
        // Info nodes hold one "key: value" pair per line; the identity setting reaches a value as
        // {info#key}. Device b has no serial, which the tests use to see a part drop out.
        value("/mnt/mem/dev/a/info", "name: Pump\nserial: 17\n");
        dir("/mnt/mem/dev/b");
        value("/mnt/mem/dev/b/info", "name: Fan\n");
        ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/dev/a", "/mnt/mem/dev/current", nullptr));
        dir("/mnt/mem/tty");
        dir("/mnt/mem/tty/progress");
        value("/mnt/mem/tty/busy", "0");
    }
    // Only the progress path is handed over. The line finds the session's busy node from it:
    // /mnt/mem/tty/progress leads to /mnt/mem/tty/busy.
    std::unique_ptr<window::StatusLine> line(const char* progress = "/mnt/mem/tty/progress") {
        return std::make_unique<window::StatusLine>(infra::path("/mnt/mem/dev/current"), "1.1.7", nullptr,
                                                    infra::path(progress));
    }
    // Relies on child order: label 0 is the identity and label 1, used further down, is the
    // progress text. A new label created before them in StatusLine would shift both.
    static QString text(window::StatusLine& row) { return row.findChildren<QLabel*>().at(0)->text(); }
    static QLabel* busy(window::StatusLine& row) { return row.findChild<QLabel*>("session-busy"); }
    static QPushButton* stop(window::StatusLine& row) { return row.findChild<QPushButton*>("session-interrupt"); }
};

TEST_F(StatusRow, TheIdentityFollowsTheLinkAndTheSettings) {
    // The bar separates parts, which the line joins with a middle dot. A part whose reference is
    // empty is dropped with its fixed text, so device b, without a serial, reads "Fan" and not
    // "Fan  ·  S/N".
    setting("window/status-bar/identity", "{info#name}|S/N {info#serial}");
    auto row = line();
    EXPECT_EQ(text(*row), QString::fromUtf8("Pump  \u00b7  S/N 17"));
    EXPECT_EQ(row->findChild<QLabel*>("build-version")->text(), "1.1.7");
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/current"));
    ASSERT_SOON_EQ(text(*row), QString("No device connected."), 5000);
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/dev/b", "/mnt/mem/dev/current", nullptr));
    ASSERT_SOON_EQ(text(*row), QString("Fan"), 5000);
    // Set while b is current, then the link moves to a. The fallback shows the address the link
    // points to, /mnt/mem/dev/a, not the path of the link.
    setting("window/status-bar/identity", "{nothing}");
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/current"));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/dev/a", "/mnt/mem/dev/current", nullptr));
    // Every reference empty: the address itself.
    ASSERT_SOON_EQ(text(*row), QString("/mnt/mem/dev/a"), 5000);
}

// With no device current the line says whether any is connected, and how to make one current.
TEST_F(StatusRow, NoDeviceConnectedOnlyWhenNoneIs) {
    setting("window/status-bar/identity", "{info#name}");
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/current"));
    auto row = line();
    EXPECT_EQ(text(*row), QString("No device connected."));
    // The live directory sits beside the current link and appears after the line was built, so the
    // line has to notice both the directory and the entries added to it.
    dir("/mnt/mem/dev/live");
    dir("/mnt/mem/dev/live/x1");
    // With one device the hint is a complete command carrying its name, x1. With several it shows
    // a placeholder and lists the names to choose from.
    ASSERT_SOON_EQ(text(*row),
                   QString::fromUtf8("1 device connected, none current — make it current: /dev/bin/current x1"), 5000);
    dir("/mnt/mem/dev/live/x2");
    dir("/mnt/mem/dev/live/x3");
    ASSERT_SOON_EQ(text(*row),
                   QString::fromUtf8("3 devices connected, none current — make one current: /dev/bin/current <gid> "
                                     "(x1, x2, x3)"),
                   5000);
    // The three live entries are still there: a current device takes precedence over the count.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/dev/b", "/mnt/mem/dev/current", nullptr));
    ASSERT_SOON_EQ(text(*row), QString("Fan"), 5000);
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/current"));
    // Removes the entries but leaves the live directory, so an empty directory has to read the
    // same as a missing one.
    for (const char* gone : {"/mnt/mem/dev/live/x1", "/mnt/mem/dev/live/x2", "/mnt/mem/dev/live/x3"})
        ASSERT_TRUE(infra::unchecked::rm(gone));
    ASSERT_SOON_EQ(text(*row), QString("No device connected."), 5000);
}

// What the instrument says of itself after an upgrade reaches the line without another device.
TEST_F(StatusRow, TheIdentityFollowsTheDevicesInfo) {
    setting("window/status-bar/identity", "{info#name}|FW {info#firmware}");
    // Replaces the fixture's info before the line is built, so the first check already has a
    // firmware value to show.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/info", "name: Pump\nfirmware: 1.0.0\n"));
    auto row = line();
    EXPECT_EQ(text(*row), QString::fromUtf8("Pump  \u00b7  FW 1.0.0"));
    // The link stays as it is; only the content of the node behind it changes, so watching the
    // link alone would miss this.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/info", "name: Pump\nfirmware: 7.41.3\n"));
    ASSERT_SOON_EQ(text(*row), QString::fromUtf8("Pump  \u00b7  FW 7.41.3"), 5000);
}

// A Modbus unit bound by hand has no name in its info: the line names it as the tree does.
TEST_F(StatusRow, ADeviceWithoutANameInItsInfoIsNamedByItsCaption) {
    setting("window/status-bar/identity", "{info#name}|unit {info#unit}");
    dir("/mnt/mem/dev/c");
    value("/mnt/mem/dev/c/info", "protocol: modbus\nunit: 1\n");
    caption("/mnt/mem/dev/c", "Modbus unit 1 on /conn/live/3");
    auto row = line();
    // The link still points to a, whose info has no unit, so the second part is dropped and the
    // name stands alone.
    EXPECT_EQ(text(*row), QString("Pump")) << "a device named in its info keeps its line";
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/current"));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/dev/c", "/mnt/mem/dev/current", nullptr));
    // The node's caption takes the place of the empty {info#name}, while the unit still comes from
    // info.
    ASSERT_SOON_EQ(text(*row), QString::fromUtf8("Modbus unit 1 on /conn/live/3  \u00b7  unit 1"), 5000);
}

TEST_F(StatusRow, OnlyTheTextOneIsBusyAndStopTellsWhyItCouldNotWrite) {
    auto row = line();
    EXPECT_TRUE(busy(*row)->isHidden());
    EXPECT_FALSE(stop(*row)->isEnabled());
    // Only the exact text "1" means busy: neither "true" nor a "1" with a trailing space counts.
    for (const char* idle : {"true", "1 ", "0"}) {
        // Goes busy before each idle text, so the check that follows sees a real change and cannot
        // pass on the state left by the round before.
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/tty/busy", "1"));
        ASSERT_SOON(!busy(*row)->isHidden(), 5000);
        EXPECT_TRUE(stop(*row)->isEnabled());
        ASSERT_TRUE(infra::unchecked::write("/mnt/mem/tty/busy", idle));
        ASSERT_SOON(busy(*row)->isHidden(), 5000) << idle;
        // Checked without waiting: once the busy label is hidden, the stop button must already be
        // disabled.
        EXPECT_FALSE(stop(*row)->isEnabled());
    }
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/tty/busy", "1"));
    ASSERT_SOON(stop(*row)->isEnabled(), 5000);
    stop(*row)->click();
    // The tip normally starts with "Interrupt", so a different start shows that the failed click
    // replaced it.
    EXPECT_FALSE(stop(*row)->toolTip().startsWith("Interrupt")) << "no node writer: the reason is the tip";
}

TEST_F(StatusRow, WithoutAProgressDirectoryThereIsNoBarNoBusyAndNoStop) {
    // The root path stands for having no progress directory. The busy node written next must then
    // have no effect, although it exists and says "1".
    auto row = line("/");
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/tty/busy", "1"));
    // Makes progress under the device a plain node and not a directory, which must not bring up
    // the bar either.
    value("/mnt/mem/dev/a/progress", "");
    QApplication::processEvents();
    EXPECT_TRUE(busy(*row)->isHidden());
    EXPECT_FALSE(stop(*row)->isEnabled());
    EXPECT_TRUE(row->findChild<QProgressBar*>()->isHidden());
}

TEST_F(StatusRow, TheBarShowsTheFirstItemAndTheTipEveryOne) {
    auto row = line();
    auto* bar = row->findChild<QProgressBar*>();
    EXPECT_TRUE(bar->isHidden());
    // Created after the line was built. The device's item is listed before the session's, which is
    // why "reading" is the one shown on the bar.
    dir("/mnt/mem/dev/a/progress");
    value("/mnt/mem/dev/a/progress/what", "reading");
    value("/mnt/mem/dev/a/progress/percent", "40");
    value("/mnt/mem/tty/progress/what", "copying");
    ASSERT_SOON(!bar->isHidden(), 5000);
    ASSERT_SOON_EQ(bar->maximum(), 100, 5000);
    EXPECT_EQ(bar->value(), 40);
    QLabel* label = row->findChildren<QLabel*>().at(1);
    // The number in brackets counts the items not shown: two items give "(+1)".
    ASSERT_SOON_EQ(label->text(), QString("reading  (+1)"), 5000);
    // One line per item; the session's item has no percent, so its line is the bare text.
    EXPECT_EQ(label->toolTip(), QString("reading  40%\ncopying"));
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/dev/a/progress/percent"));
    // No percent: a busy indicator.
    ASSERT_SOON_EQ(bar->maximum(), 0, 5000);
}

// A transfer says its counts in its own units, and once it ended the line lets it go after
// a few seconds ("Done" with a full bar stayed until the program ended).
TEST_F(StatusRow, ATransferShowsItsUnitsAndAFinishedOneGoesAfterAFewSeconds) {
    dir("/mnt/mem/dev/a/progress");
    value("/mnt/mem/dev/a/progress/state", "running");
    value("/mnt/mem/dev/a/progress/what", "Writing");
    // Sizes are divided by 1024: 20480 gives 20.0 and 40000 gives 39.06, shown as 39.1.
    value("/mnt/mem/dev/a/progress/done", "20480");
    value("/mnt/mem/dev/a/progress/total", "40000");
    value("/mnt/mem/dev/a/progress/percent", "51");
    // Names a session directory that this test does not create, so the device's transfer is the
    // only item and no "(+1)" joins the text.
    auto row = line("/mnt/mem/tty/none");
    auto* bar = row->findChild<QProgressBar*>();
    QLabel* label = row->findChildren<QLabel*>().at(1);
    ASSERT_SOON_EQ(label->text(), QString("Writing 20.0 kB of 39.1 kB"), 5000);
    EXPECT_FALSE(bar->isHidden());
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/progress/what", "Done"));
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/progress/done", "40000"));
    // The state is written last, after the final text and count, so the wait below is for the
    // finished transfer with its full numbers.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/progress/state", "done"));
    ASSERT_SOON_EQ(label->text(), QString("Done 39.1 kB of 39.1 kB"), 5000);
    EXPECT_FALSE(bar->isHidden()) << "the end is shown first";
    // The limit is well above the few seconds for which a finished transfer stays visible.
    ASSERT_SOON(bar->isHidden() && label->isHidden(), 10000) << "the finished transfer stayed";
    // The next transfer shows again.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/progress/state", "running"));
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/dev/a/progress/what", "Erasing"));
    ASSERT_SOON(!bar->isHidden(), 5000);
    // Neither done nor total was reset, so the restarted transfer shows the old counts beside its
    // new text.
    ASSERT_SOON_EQ(label->text(), QString("Erasing 39.1 kB of 39.1 kB"), 5000);
}

// The default identity starts with the device, the cable after it.
TEST_F(StatusRow, TheDefaultIdentityStartsWithTheDevice) {
    // No identity setting is made here, so the default applies. The address comes from link/conn
    // below the device, one level deeper than info.
    dir("/mnt/mem/dev/a/link");
    value("/mnt/mem/dev/a/link/conn", "NETW/127.0.0.1/47001/1000");
    auto row = line();
    EXPECT_EQ(text(*row), QString::fromUtf8("Pump  \u00b7  S/N 17  \u00b7  NETW/127.0.0.1/47001/1000"));
}

// A writer on another thread streaming percents in two bursts, the second after the bar
// showed the first: the bar follows at most once per 100 ms and ends on the last value.
TEST_F(StatusRow, StreamsOfProgressWritesRefreshAtMostTenTimesASecondAndEndOnTheLast) {
    dir("/mnt/mem/dev/a/progress");
    value("/mnt/mem/dev/a/progress/what", "reading");
    value("/mnt/mem/dev/a/progress/percent", "0");
    auto row = line();
    auto* bar = row->findChild<QProgressBar*>();
    // Counts what the bar really displayed. Many writes between two refreshes add at most one
    // change.
    int changes = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, [&] { ++changes; });
    // The loop ends on 99, because 19999 % 100 is 99, and then the last value is written. A bar
    // left at 99 would mean that the final write was lost.
    auto burst = [](const char* last) {
        for (int i = 0; i < 20000; ++i)
            (void)infra::unchecked::write("/mnt/mem/dev/a/progress/percent", std::to_string(i % 100));
        (void)infra::unchecked::write("/mnt/mem/dev/a/progress/percent", last);
    };
    struct Case {
        const char* what;
        const char* last;
        int shown;
    };
    const Case bursts[] = {{"the first burst", "33", 33}, {"the second burst", "77", 77}};
    const auto start = std::chrono::steady_clock::now();
    // Set by the writer thread and polled by the test's thread, hence atomic.
    std::atomic<bool> done{false};
    for (const Case& c : bursts) {
        SCOPED_TRACE(c.what);
        // Cleared before the thread starts; otherwise the second round would see the first round's
        // true and stop waiting at once.
        done = false;
        // If an assertion leaves the test early, the jthread's destructor still joins, so the
        // locals captured by reference outlive the writer.
        std::jthread writer([&] {
            burst(c.last);
            done = true;
        });
        ASSERT_SOON(done.load(), 60000) << c.what << " did not finish within 60 s";
        writer.join();
        ASSERT_SOON_EQ(bar->value(), c.shown, 5000);
    }
    // Covers both bursts and the waits after them, the same span in which the changes are counted.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               start);
    // One refresh per 100 ms with three to spare: over 2500 ms at most 28 changes pass, against
    // about 40000 writes.
    EXPECT_LE(changes, elapsed.count() / 100 + 3) << "refreshes over " << elapsed.count() << " ms";
}

TEST_F(Rows, PanelTabsFollowTheirPanelsAndPublishTheOneInFront) {
    // Parent of /panels/current, where the tabs publish the path of the panel in front.
    ASSERT_TRUE(infra::unchecked::mkdirp("/panels", nullptr, true));
    dir("/mnt/mem/live");
    dir("/mnt/mem/live/p1");
    dir("/mnt/mem/live/p1/src");
    dir("/mnt/mem/pump");
    value("/mnt/mem/pump/info", "name: Pump\n");
    // The link under src is what tells the tab its subject: the title "Pump" comes from the info
    // of the node it points to.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/pump", "/mnt/mem/live/p1/src/0", nullptr));
    dir("/mnt/mem/live/p2");
    window::PanelTabs tabs(infra::path("/mnt/mem/live"), nullptr);
    // The node exists and is empty before any tab is added, and it is read-only to others from the
    // start.
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "");
    EXPECT_TRUE(infra::unchecked::stat("/panels/current").readonly);

    // A QPointer turns null when its widget is deleted, which lets the test see that closing a tab
    // destroys the page.
    QPointer<QWidget> first = new QWidget;
    QPointer<QWidget> second = new QWidget;
    // Goes through the handler that the PanelTabs constructor registered. The new tab comes to the
    // front, so the published path changes with each call.
    ASSERT_TRUE(zaqgui::detail::panelTab().invoke(first, infra::path("/mnt/mem/live/p1")));
    EXPECT_EQ(tabs.tabText(0), "Pump") << "the device's own name";
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "/mnt/mem/live/p1");
    ASSERT_TRUE(zaqgui::detail::panelTab().invoke(second, infra::path("/mnt/mem/live/p2")));
    EXPECT_EQ(tabs.tabText(1), "Panel") << "about nothing and of no kind, but never its number";
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "/mnt/mem/live/p2");
    tabs.setCurrentIndex(0);
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "/mnt/mem/live/p1");

    // Indexes past the end and below zero are ignored; both tabs must still be there afterwards.
    tabs.closeTab(7);
    tabs.closeTab(-1);
    EXPECT_EQ(tabs.count(), 2);
    tabs.setExclusive(true);
    EXPECT_FALSE(tabs.tabBar()->isEnabled());
    EXPECT_TRUE(tabs.widget(0)->isEnabled()) << "the page itself stays usable";
    tabs.setExclusive(false);
    EXPECT_TRUE(tabs.tabBar()->isEnabled());

    // Removing a panel's node closes its tab and deletes the page. This arrives by way of the
    // tree, hence the wait, while closeTab below acts at once.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/live/p2"));
    ASSERT_SOON(second.isNull(), 5000);
    EXPECT_EQ(tabs.count(), 1);
    tabs.closeTab(0);
    EXPECT_TRUE(first.isNull());
    // With the last tab gone the published path returns to empty and does not keep the closed
    // panel.
    EXPECT_EQ(infra::unchecked::read_or_empty("/panels/current"), "");
}

// A tab says what the panel is and what it is about, from the panel's own nodes.
TEST_F(Rows, ATabsTitleIsItsKindAndItsSubject) {
    dir("/mnt/mem/drive");
    value("/mnt/mem/drive/info", "name: k512 BLDC-FOC\nserial: FC512001\n");
    dir("/mnt/mem/unit");
    value("/mnt/mem/unit/info", "protocol: modbus\n");
    caption("/mnt/mem/unit", "Modbus unit 1");
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/drive", "/mnt/mem/current", nullptr));
    value("/mnt/mem/script", "print(1)");
    // A unit bound by hand with its profile attached.
    dir("/mnt/mem/bound");
    value("/mnt/mem/bound/info", "protocol: modbus\nunit: 1\n");
    // The trailing newline must not reach the title: this profile and unit 1 give "dvr-36 unit 1".
    value("/mnt/mem/bound/profile", "dvr-36\n");
    caption("/mnt/mem/bound", "Modbus unit 1 on /conn/live/49");
    struct Case {
        const char* what;
        const char* caption;  // the panel's, which its kind gives it
        const char* info;     // the kind's description
        const char* about;
        const char* title;
    };
    // The kind is the panel's caption, or else the part of its description before the dash, or
    // else "Panel". The subject is the name in info, then profile and unit, then the node's
    // caption, then its path. A caption that already identifies the device gets nothing added.
    const Case cases[] = {
        {"a face about a device", "Firmware", "Firmware \u2014 what is in the instrument", "/mnt/mem/drive",
         "Firmware \u2014 k512 BLDC-FOC"},
        {"a kind without a caption names itself in its description", "",
         "Script Editor \u2014 one node, and a place to type in it", "/mnt/mem/script",
         "Script Editor \u2014 /mnt/mem/script"},
        {"a device without a name in its info", "Generic device frame", "", "/mnt/mem/unit",
         "Generic device frame \u2014 Modbus unit 1"},
        {"a unit with a profile and no name", "Generic device frame", "", "/mnt/mem/bound",
         "Generic device frame — dvr-36 unit 1"},
        {"about the current device's link", "BLDC-FOC drive", "", "/mnt/mem/current",
         "BLDC-FOC drive \u2014 k512 BLDC-FOC"},
        {"about nothing", "Namespace Browser", "", "", "Namespace Browser"},
        {"a caption that names its device already", "Firmware \u2014 k512 #FC512001", "", "/mnt/mem/drive",
         "Firmware \u2014 k512 #FC512001"},
        {"nothing at all", "", "panel: x", "", "Panel"},
    };
    dir("/mnt/mem/panels");
    int n = 0;
    for (const Case& c : cases) {
        // Panels are numbered from 1, and no expected title contains that number, even when
        // nothing else is known.
        const infra::path panel = infra::path("/mnt/mem/panels") / std::to_string(++n);
        dir(panel.str());
        caption(panel, c.caption);
        // An empty field leaves the node out altogether, so those cases test a missing node and
        // not an empty one.
        if (*c.info) value((panel / "info").str(), std::string(c.info) + "\n");
        if (*c.about) value((panel / "about").str(), c.about);
        EXPECT_EQ(window::PanelTabs::titleOf(panel), c.title) << c.what;
    }
}

TEST_F(Rows, ASecondTabWidgetTakesTheHandlerAndTheFirstLeavesItThere) {
    // Held by pointer so that it can be destroyed while the second widget lives. Its destructor
    // must not clear the handler that the second has since registered.
    auto first = std::make_unique<window::PanelTabs>(infra::path("/panels/live"), nullptr);
    window::PanelTabs second(infra::path("/panels/live"), nullptr);
    first.reset();
    // The tab widget takes over the bare new widget as its page and deletes it later, so the test
    // keeps no pointer.
    ASSERT_TRUE(zaqgui::detail::panelTab().invoke(new QWidget, infra::path("/panels/live/x")));
    EXPECT_EQ(second.count(), 1);
}

TEST(Banner, ShowsWhoHoldsControlAndTakesItBackOnce) {
    window::ControlBanner banner(nullptr);
    auto* label = banner.findChild<QLabel*>("remote-control-holder");
    auto* button = banner.findChild<QPushButton*>("remote-take-back");
    EXPECT_TRUE(banner.isHidden());
    struct Case {
        zaqgui::ControlNotice notice;
        QString text;
        bool enabled;
    };
    int taken = 0;
    // The values are the holder, what it is doing, whether the take-back is already pending, and
    // the action. The button is enabled only with an action and nothing pending; when pending, the
    // waiting text replaces the holder.
    const std::vector<Case> cases{
        {{"agent-7", "", false, [&] { ++taken; }}, "Remote control: agent-7", true},
        {{"agent-7", "writing /dev/0", false, [&] { ++taken; }},
         QString::fromUtf8("Remote control: agent-7 \u2014 writing /dev/0"),
         true},
        {{"", "", false, {}}, "Remote control: ", false},
        {{"agent-7", "x", true, [&] { ++taken; }},
         QString::fromUtf8("Waiting for the remote operation to finish\u2026"),
         false},
        {{"<b>bold</b>", "", false, {}}, "Remote control: <b>bold</b>", false},
    };
    // One banner receives all the notices in turn, so each must fully replace the text and button
    // state of the one before.
    for (const Case& c : cases) {
        banner.setNotice(c.notice);
        EXPECT_FALSE(banner.isHidden());
        EXPECT_EQ(label->text(), c.text);
        EXPECT_EQ(button->isEnabled(), c.enabled) << c.text.toStdString();
    }
    // Without plain text QLabel would detect the tags in the last case and render a holder's name
    // as bold.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    banner.setNotice(zaqgui::ControlNotice{"agent-7", "", false, [&] { ++taken; }});
    button->click();
    // The first click disables the button, and click() on a disabled button does nothing, so the
    // action runs once.
    button->click();
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(label->text(), QString::fromUtf8("Waiting for the remote operation to finish\u2026"));
    banner.setNotice(zaqgui::ControlNotice{"agent-7", "", false, [&] { ++taken; }});
    banner.setNotice(std::nullopt);
    EXPECT_TRUE(banner.isHidden());
    EXPECT_EQ(taken, 1) << "an empty notice drops the action without calling it";
    banner.setNotice(zaqgui::ControlNotice{"agent-7", "", false, [] { throw std::runtime_error("gone"); }});
    button->click();  // caught and logged, not thrown into the event loop
    // The banner keeps the waiting text even though the action threw; the failure does not bring
    // back the holder.
    EXPECT_EQ(label->text(), QString::fromUtf8("Waiting for the remote operation to finish\u2026"));
}

}  // namespace
