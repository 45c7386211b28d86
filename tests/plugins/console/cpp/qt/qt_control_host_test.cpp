/*
 * Checks how an agent gets control of the runtime in a windowed program and how it loses it.
 * acquire_local_control takes hold of /tty/control, veils the window, stops prompt input and puts
 * up a notice; releasing the guard undoes these. A person can ask for control back, which also
 * refuses agents until control is granted again. The fixture hooks into the window, the notice and
 * the console, so each test can compare what the tree says with what the person sees.
 */
#include "plugins/console/cpp/qt/qt_control_host.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

using namespace std::chrono_literals;

// True while the window wears the grey veil of exclusive mode.
bool veiled(const QWidget& window) {
    // The veil may not have been created yet, so a missing one counts as not veiled, just like a
    // hidden one.
    auto* veil = window.findChild<QWidget*>("exclusive-veil");
    return veil && !veil->isHidden();
}

// Plays the main window's part: it registers a window and handlers that record what they are told.
// The handlers capture this, so TearDown takes each one back by its token before the members are
// destroyed.
class QtControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.show();
        main_token = zaqgui::setMainWindow(&window);
        input_token = zaqgui::setPromptInputHandler([this](bool on) { prompt_input = on; });
        notice_token = zaqgui::setControlNoticeHandler(
            [this](const std::optional<zaqgui::ControlNotice>& n) { notice = n; });
    }
    void TearDown() override {
        zaqgui::clearMainWindow(main_token);
        zaqgui::clearPromptInputHandler(input_token);
        zaqgui::detail::controlNotice().clear(notice_token);
        console::clear_control_console(console_token);
        (void)console::grant_control_again();  // each test starts with no agent refused
    }

    // The second text says what the holder does and turns up in refusals. The callback runs when
    // the person asks for control back.
    infra::Result<console::ControlGuard> acquire(std::string holder, std::function<void()> back = {}) {
        return console::acquire_local_control(
            {std::move(holder), "MCP client controls this ZAQ runtime", std::move(back)});
    }
    // Reads the holder from the tree itself; empty means nobody has control.
    static std::string holder() { return infra::unchecked::read_or_empty("/tty/control"); }

    // Declared first, so the tree exists before the window and the console hook and is destroyed
    // after them.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    QWidget window;
    bool prompt_input = true;
    std::optional<zaqgui::ControlNotice> notice;
    std::uint64_t input_token = 0;
    std::uint64_t notice_token = 0;
    std::uint64_t main_token = 0;
    // A guard can be released on a worker thread, so said is written and read under this lock.
    std::mutex said_mutex;
    std::string said;  // what the window's console was told about control
    // Set after said and its mutex in declaration order, so both exist before the first text can
    // arrive.
    std::uint64_t console_token = console::set_control_console([this](std::string_view text) {
        std::lock_guard lock(said_mutex);
        said += text;
    });
    std::string console_said() {
        std::lock_guard lock(said_mutex);
        return said;
    }
};

TEST_F(QtControlTest, GrantVeilsTheWindowsAndReleaseFromAWorkerUndoesIt) {
    auto granted = acquire("/tty/a1");
    ASSERT_TRUE(granted.has_value()) << granted.error();
    EXPECT_EQ(holder(), "/tty/a1");
    EXPECT_TRUE(zaqgui::Exclusive::active());
    EXPECT_TRUE(veiled(window));
    EXPECT_FALSE(prompt_input);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->holder, "/tty/a1");
    EXPECT_FALSE(notice->waiting);

    auto second = acquire("/tty/a2");
    ASSERT_FALSE(second.has_value());
    // The refusal joins the holder's text and its address, and the first agent's notice stays up.
    EXPECT_EQ(second.error(), "/tty/control is held: MCP client controls this ZAQ runtime (/tty/a1)")
        << "the refusal names the agent that has control";
    EXPECT_EQ(notice->holder, "/tty/a1");

    // Releasing off the GUI thread needs that thread to lift the veil, so the test polls and lets
    // events run instead of blocking on the future.
    auto released = std::async(std::launch::async, [&] { granted->release(); });
    ASSERT_SOON(released.wait_for(0s) == std::future_status::ready, 10000) << "the release did not finish within 10 s";
    released.get();
    EXPECT_EQ(holder(), "");
    EXPECT_FALSE(zaqgui::Exclusive::active());
    EXPECT_FALSE(veiled(window));
    EXPECT_TRUE(prompt_input);
    EXPECT_FALSE(notice.has_value());
}

TEST_F(QtControlTest, ReleaseFreesControlEvenWhenTheGuiThreadDoesNotAnswer) {
    auto granted = acquire("/tty/a1");
    ASSERT_TRUE(granted.has_value()) << granted.error();
    // This time the wait below blocks the GUI thread, so the release cannot get its answer from
    // it.
    auto released = std::async(std::launch::async, [&] { granted->release(); });
    // The GUI thread is busy here: the release gives up waiting for it and frees the node.
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready) << "the release waited for the GUI thread";
    // The node is free while the veil is still up: another holder need not wait for a stuck
    // window. The unveiling stays queued and runs once events are processed again.
    EXPECT_EQ(holder(), "");
    EXPECT_TRUE(veiled(window));
    ASSERT_SOON(!veiled(window), 10000) << "the queued unveiling never ran";
    EXPECT_TRUE(prompt_input);
    EXPECT_FALSE(zaqgui::Exclusive::active());
}

TEST_F(QtControlTest, TakeBackAsksTheHolderOnce) {
    int asked = 0;
    auto granted = acquire("/tty/a1", [&] { ++asked; });
    ASSERT_TRUE(granted.has_value());
    // Copied out, because the first call replaces the notice with one that has no action. The copy
    // stands for a button pressed twice, or pressed too late.
    auto action = notice->takeBack;
    ASSERT_TRUE(action);
    action();
    // Asking does not end the grant; the notice shows the wait until the holder releases.
    EXPECT_TRUE(notice->waiting);
    EXPECT_FALSE(notice->takeBack);
    action();
    EXPECT_EQ(asked, 1);
    granted->release();
    action();  // after the grant ended: nothing
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(notice.has_value());
}

// The person takes control back from the window (the banner, Ctrl+C or the console's menu)
// and it stays with them: that agent's next acquire is refused until they grant it again.
// The console says each step, and a lapse as a take-back is said.
TEST_F(QtControlTest, ControlTakenBackStaysWithThePersonUntilGrantedAgain) {
    EXPECT_FALSE(console::take_back_control()) << "no agent holds control";
    EXPECT_EQ(console::control_line("control take"), "no agent holds control");
    int asked = 0;
    auto granted = acquire("/tty/a1", [&] { ++asked; });
    ASSERT_TRUE(granted.has_value()) << granted.error();
    EXPECT_TRUE(console::agent_holds_control());
    EXPECT_NE(console_said().find("/tty/a1 has control"), std::string::npos) << console_said();
    // Spaces around the command are ignored. An empty answer means the command was carried out and
    // has nothing more to print, since the console has been told already.
    EXPECT_EQ(console::control_line("  control take "), "");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(notice->waiting);
    // The refusal begins with the request, before the agent has let go, so it cannot release and
    // acquire again at once.
    EXPECT_TRUE(console::agents_refused_control());
    granted->release();
    EXPECT_FALSE(console::agent_holds_control());
    EXPECT_NE(console_said().find("asking /tty/a1 to give control back"), std::string::npos) << console_said();
    EXPECT_NE(console_said().find("/tty/a1 gave control back; it stays with you"), std::string::npos) << console_said();

    auto refused = acquire("/tty/a1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("took control back"), std::string::npos) << refused.error();
    // Nobody holds the node, so this refusal comes from the take-back alone.
    EXPECT_EQ(holder(), "");
    EXPECT_EQ(console::control_line("control grant"), "agents may acquire control again");
    // The first grant lifted the refusal, so a second finds nothing to undo.
    EXPECT_EQ(console::control_line("control grant"), "no agent was refused control");
    // No value means that this is not a control command and the line belongs to someone else,
    // unlike the empty answer above.
    EXPECT_EQ(console::control_line("ls /tty"), std::nullopt);
    auto again = acquire("/tty/a1");
    ASSERT_TRUE(again.has_value()) << again.error();

    // This call only reports the lapse; the guard is still held and is released below.
    console::local_control_lapsed("/tty/a1", "it made no request and held no stream for a minute");
    EXPECT_NE(console_said().find("control of /tty/a1 lapsed: it made no request"), std::string::npos)
        << console_said();
    again->release();
    EXPECT_FALSE(console::agents_refused_control()) << "a lapse refuses nobody";
}

TEST_F(QtControlTest, LocalModalWindowRefusesAGrant) {
    QWidget dialog;
    // Stands for a dialog of the program's own that already has the window to itself.
    auto floor = std::make_unique<zaqgui::Exclusive>(&dialog);
    EXPECT_TRUE(veiled(window));
    auto refused = acquire("/tty/a1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "local control is busy — a local operation already has the window");
    // A grant that fails for want of the window must not leave /tty/control taken.
    EXPECT_EQ(holder(), "");
    floor.reset();
    ASSERT_SOON(!veiled(window), 10000) << "the veil stayed after the exclusive window went";
}

TEST_F(QtControlTest, HoldWithoutAFloorIsRefusedByTheHoldLayer) {
    // The headless host holds the node without touching the window. The result is kept in a
    // variable because dropping the guard would give control up.
    auto headless = console::make_headless_control_host()->acquire({"/tty/x", "scripted", {}});
    ASSERT_TRUE(headless.has_value());
    auto refused = acquire("/tty/a1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "/tty/control is held: scripted (/tty/x)");
    // A refused grant leaves no exclusive mode behind.
    EXPECT_FALSE(zaqgui::Exclusive::active());
}

TEST_F(QtControlTest, TranscriptPanelOpensOncePerSessionUnlessSwitchedOff) {
    std::vector<std::pair<QWidget*, std::string>> tabs;
    // Stands in for the tab area: it notes each widget and the address of its panel. The widgets
    // are then the test's to delete.
    auto host = zaqgui::detail::panelTab().set(
        [&](QWidget* widget, const infra::path& address) { tabs.emplace_back(widget, address.str()); });
    console::ControlRequest request{"/tty/a1", "MCP client connected", {}};
    console::local_transcript(request);
    EXPECT_TRUE(tabs.empty());  // no transcript node yet
    ASSERT_TRUE(infra::unchecked::mkdirp("/tty/a1", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/tty/a1/transcript", "", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdirp("/settings/mcp/transcript", nullptr, true));
    // The transcript exists from here on, but the setting is 0, so still no tab may open.
    ASSERT_TRUE(infra::unchecked::mkvalue("/settings/mcp/transcript/show", "0", nullptr));
    console::local_transcript(request);
    EXPECT_TRUE(tabs.empty());
    ASSERT_TRUE(infra::unchecked::write("/settings/mcp/transcript/show", "1"));
    // The guard returned holds nothing: showing a transcript does not take control.
    EXPECT_FALSE(console::local_transcript(request).held());
    console::local_transcript(request);
    // Two calls for the same session give one tab.
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_NE(tabs[0].first, nullptr);
    // The window module's own lines view, of the session's transcript.
    EXPECT_EQ(infra::unchecked::read_or_empty(infra::path(tabs[0].second) / "about"), "/tty/a1/transcript\n");
    EXPECT_EQ(infra::unchecked::read_or_empty(infra::path(tabs[0].second) / "how"), "tab\n");
    delete tabs[0].first;  // the tab was closed: the panel goes with it
    EXPECT_FALSE(infra::exists(tabs[0].second));
    // With its panel gone the session counts as not shown, so a new tab opens. The vector keeps
    // the old entry, hence two.
    console::local_transcript(request);
    EXPECT_EQ(tabs.size(), 2u);
    delete tabs[1].first;
    // The handler captures the local tabs by reference, so it is taken back before the test
    // returns.
    zaqgui::detail::panelTab().clear(host);
}

}  // namespace
