/*
 * Opens panels in several placements against a node tree and checks what appears under the panel's
 * address, in its widget and in the frame around it. Most tests take one path: createPanel gives
 * an address or an error text, probeOf turns the address into the widget, and the widget's
 * window() is the frame. Calls inside from_worker run on another thread while the GUI thread
 * serves them; the rest run directly on the test's thread. Removal that needs the event loop is
 * awaited with the bounded SOON macros, while deletion by hand is checked at once.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include "infra/tree/values.hpp"
#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/panels/frames.hpp"

namespace {

using panels_test::from_worker;
using panels_test::PanelTree;
using panels_test::ProbeWidget;
using zaqgui::How;

class PanelsCreate : public PanelTree {};

// The frame a panel's widget sits in, once placed.
QWidget* frame_of(ProbeWidget* probe) { return probe ? probe->window() : nullptr; }

// Each pass opens a panel, compares its nodes with the chosen placement, then deletes it, so no
// case sees the nodes or frames of the one before.
TEST_F(PanelsCreate, EveryPlacementFromAWorkerPublishesThePanelAndShowsIt) {
    // The tab cases need a host. Without this call createPanel refuses How::tab with the "no tab
    // host" message that the next test expects.
    hostTabs();
    struct Case {
        How how;
        const char* word;
    };
    // The cast value 9 is expected to behave as a tab: "how" reads "tab\n" and the widget lands in
    // the tab holder.
    for (Case c : {Case{How::tab, "tab\n"}, Case{How::window, "window\n"}, Case{How::modal, "modal\n"},
                   Case{How::exclusive, "exclusive\n"}, Case{static_cast<How>(9), "tab\n"}}) {
        auto opened = from_worker([&] { return zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", c.how, {}); });
        ASSERT_TRUE(opened) << c.word << opened.error();
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // the address has this prefix.
        EXPECT_EQ(opened->str().rfind("/panels/live/", 0), 0u) << opened->str();
        EXPECT_EQ(infra::unchecked::read_or_empty(*opened / "how"), c.word);
        EXPECT_EQ(infra::unchecked::read_or_empty(*opened / "info"), "panel: probe\n");
        EXPECT_TRUE(infra::exists(*opened / "shot"));
        EXPECT_TRUE(infra::exists(*opened / "result"));
        // The node is read-only in its metadata, yet the panel itself still fills it in: the close
        // button test below reads "closed" from it.
        EXPECT_TRUE(infra::unchecked::stat(*opened / "result").readonly);
        ProbeWidget* probe = probeOf(*opened);
        ASSERT_NE(probe, nullptr) << c.word;
        EXPECT_EQ(probe->label->text(), "/mnt/mem/dev/a");
        EXPECT_TRUE(probe->isVisible()) << c.word;
        QWidget* frame = frame_of(probe);
        // These three placements get a panel frame of their own, and of them only How::modal may
        // report isModal(). An exclusive panel must not, although it has a separate frame too.
        if (c.how == How::window || c.how == How::modal || c.how == How::exclusive) {
            EXPECT_TRUE(frame->property("zaqgui.panelFrame").toBool()) << c.word;
            EXPECT_EQ(frame->isModal(), c.how == How::modal) << c.word;
        } else {
            EXPECT_EQ(frame, tab_holder.window()) << c.word;
        }
        // The panel lives as long as its widget.
        delete probe;
        // No events are processed between the delete and this check, so the widget's destruction
        // itself has to withdraw the address.
        EXPECT_FALSE(infra::exists(*opened)) << c.word;
        // A frame outlives its probe and has to be deleted here. For the two tab cases the frame
        // is the fixture's tab_holder, a plain member that must not be deleted through a pointer.
        if (c.how != How::tab && c.how != static_cast<How>(9)) delete frame;
    }
    EXPECT_TRUE(live().empty());
    // Checked after the exclusive frame has been deleted: the exclusive state must end with it.
    EXPECT_FALSE(zaqgui::Exclusive::active());
}

// Whole messages are compared, so rewording one in the panel code means changing it here. The
// fixture's hostTabs() is deliberately not called, which is what makes the How::tab case fail.
TEST_F(PanelsCreate, FailuresSayWhatToDoAndLeaveNoHalfMadePanel) {
    const infra::path device("/mnt/mem/dev/a");
    struct Case {
        const char* name;
        std::string kind;
        How how;
        zaqgui::Wiring wiring;
        std::string message;
    };
    // Three wirings, each wrong in one way: a source node that does not exist, a parent name
    // containing a slash, and a well-formed name that no open panel has.
    zaqgui::Wiring missing_source;
    missing_source.sources = {"/mnt/mem/nope"};
    zaqgui::Wiring under_path;
    under_path.under = "a/b";
    zaqgui::Wiring under_nobody;
    under_nobody.under = "nobody";
    // For "test/hollow" the maker itself succeeds and returns a panel without a widget, so that
    // failure can be noticed only after the maker has run. It is the case that tests taking a
    // finished instance back.
    const std::vector<Case> cases{
        {"dialog",
         "test/probe",
         How::dialog,
         {},
         "test/probe: a modal panel is a question — ask it with `askPanelOf`, which waits and says what was pressed. "
         "This function returns an address, and a dialog's address is gone by the time it would be read"},
        {"no tab host",
         "test/probe",
         How::tab,
         {},
         "nothing in this build hosts panels — no window to put it in. A panel can still be opened as a window of its "
         "own, which needs no host: `--window`"},
        {"no widget", "test/hollow", How::window, {}, "test/hollow: could not build a panel for /mnt/mem/dev/a"},
        {"missing source", "test/probe", How::window, missing_source, "/mnt/mem/nope: no such node"},
        {"under a path", "test/probe", How::window, under_path, "an instance's name is one word, not a path"},
        {"under nobody", "test/probe", How::window, under_nobody, "--under nobody: no panel of that name is open"},
    };
    for (const Case& c : cases) {
        auto failed = from_worker([&] { return zaqgui::createPanel(c.kind, "", device, c.how, c.wiring); });
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.message) << c.name;
        // Checked after each case and not once at the end, so a leftover is reported under the
        // name of the case that caused it.
        EXPECT_TRUE(live().empty()) << c.name;
        EXPECT_TRUE(zaqgui::topWindows().empty()) << c.name;
    }
    // For an unregistered kind only the presence of some error text is required, not its wording.
    // This call comes straight from the test's thread.
    auto unknown = zaqgui::createPanel("test/none", "", device, How::window, {});
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().empty());
    EXPECT_TRUE(live().empty());
}

// The same Wiring is used for both children and only the placement differs: How::window is
// refused, How::modal is accepted.
TEST_F(PanelsCreate, APanelUnderAModalOneMustBeModalToo) {
    // The second argument names the instance, so this panel lives at /panels/live/parent and can
    // be found by the one word "parent".
    auto modal = zaqgui::createPanel("test/probe", "parent", "/mnt/mem/dev/a", How::modal, {});
    ASSERT_TRUE(modal) << modal.error();
    zaqgui::Wiring under;
    under.under = "parent";
    auto window = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, under);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(),
              "parent is modal, so what it opens must be too — a window it outlives is a window with no parent. Open "
              "this one modal, or open it from something that is not");
    auto child = zaqgui::createPanel("test/probe", "child", "/mnt/mem/dev/a", How::modal, under);
    ASSERT_TRUE(child) << child.error();
    // The relation is kept in the tree as a link called "under". If the link is missing, value_or
    // gives "/" and the comparison fails with a readable value.
    EXPECT_EQ(infra::link_target(*child / "under").value_or("/").str(), "/panels/live/parent");
    EXPECT_EQ(probeOf(*child)->window()->parentWidget(), nullptr);  // a modal frame stands alone
}

// Links under "src" are numbered from 0. The device comes first when there is one, and the wired
// sources follow in the order given.
TEST_F(PanelsCreate, WiringLinksTheSourcesAndRecordsTheAnswerAddress) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/x", "1", nullptr));
    // The link's target comes first in this call. Nothing creates /mnt/mem/gone, so the link
    // dangles, and createPanel must still take it as a source because the link node itself exists.
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/gone", "/mnt/mem/dangling", nullptr));
    zaqgui::Wiring wiring;
    wiring.sources = {"/mnt/mem/x", "/mnt/mem/dangling"};
    wiring.into = "/answers/a";
    auto with_device = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, wiring);
    ASSERT_TRUE(with_device) << with_device.error();
    EXPECT_EQ(infra::link_target(*with_device / "src/0").value_or("/").str(), "/mnt/mem/dev/a");
    EXPECT_EQ(infra::link_target(*with_device / "src/1").value_or("/").str(), "/mnt/mem/x");
    // The panel points at the dangling link, not at what that link points to: the address is
    // stored unresolved.
    EXPECT_EQ(infra::link_target(*with_device / "src/2").value_or("/").str(), "/mnt/mem/dangling");
    // The wiring holds "/answers/a" without a line end; the published value gains one.
    EXPECT_EQ(infra::unchecked::read_or_empty(*with_device / "ctrl/into"), "/answers/a\n");
    EXPECT_EQ(infra::unchecked::stat(*with_device / "ctrl/into").caption, "Where the answer goes");

    // The address "/" counts as no device, so it takes up no number and /mnt/mem/x moves from
    // src/1 to src/0.
    auto bare = zaqgui::createPanel("test/probe", "", "/", How::window, wiring);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(infra::link_target(*bare / "src/0").value_or("/").str(), "/mnt/mem/x");
    EXPECT_EQ(infra::link_target(*bare / "src/1").value_or("/").str(), "/mnt/mem/dangling");
}

TEST_F(PanelsCreate, AWindowsCloseButtonWritesClosedAndWithdrawsThePanel) {
    auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, {});
    ASSERT_TRUE(opened) << opened.error();
    const infra::path address = *opened;
    QWidget* frame = probeOf(address)->window();
    auto* box = frame->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    // click() runs the connected handlers before it returns, while the panel itself goes later
    // from the event loop. That gap is what lets the next line still read the result.
    box->button(QDialogButtonBox::Close)->click();
    EXPECT_EQ(infra::unchecked::read_or_empty(address / "result"), "closed");  // before the frame goes
    ASSERT_SOON(!infra::exists(address), 10000) << "the window did not close";

    // A widget that closes itself gets no Close button.
    auto again = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::modal, {});
    ASSERT_TRUE(again);
    ProbeWidget* probe = probeOf(*again);
    probe->setProperty("tavgui.closesItself", true);
    // Both extra frames use the same address and differ only in the property on their widget, so
    // the button box must depend on that property. It is set before openPanelWindow, which decides
    // on the buttons as it builds the frame.
    QWidget* window = zaqgui::openPanelWindow(new QLabel("x"), *again, nullptr);
    EXPECT_NE(window->findChild<QDialogButtonBox*>(), nullptr);
    auto* selfClosing = new QLabel("y");
    selfClosing->setProperty("tavgui.closesItself", true);
    QWidget* bare = zaqgui::openPanelWindow(selfClosing, *again, nullptr);
    EXPECT_EQ(bare->findChild<QDialogButtonBox*>(), nullptr);
    // Takes the widget inside the frame, not the frame. The panel's node is then awaited, since
    // closing may finish in the event loop.
    zaqgui::closePanelFrame(probe);
    ASSERT_SOON(!infra::exists(*again), 10000) << "closePanelFrame left the panel";
}

// A frame is as wide as its title with the program's name after it, which a window manager
// would otherwise cut ("Connection s…avrin-console").
TEST_F(PanelsCreate, AFrameIsAsWideAsItsTitle) {
    // The display name belongs to the whole application, so it is saved here and put back at the
    // end for the tests that follow.
    const QString before = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName("tavrin-console");
    auto* narrow = new QWidget;
    narrow->setWindowTitle("Connection select");
    narrow->resize(120, 80);
    zaqgui::fitTitle(narrow);
    // The expected width is measured in bold, which gives a wider text than the normal weight in
    // most fonts.
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int title = QFontMetrics(bold).horizontalAdvance(
        QString::fromUtf8("Connection select \u2014 tavrin-console"));
    // Strictly greater, so fitTitle has to leave some room beyond the bare text.
    EXPECT_GT(narrow->minimumWidth(), title);
    narrow->show();
    // The widget was resized to 120 pixels before; the new minimum must win over that size.
    EXPECT_GT(narrow->width(), title);
    // A frame wider than its title keeps its own width.
    narrow->setMinimumWidth(2000);
    // fitTitle may raise a minimum width but not lower it: 2000 must come back as 2000.
    zaqgui::fitTitle(narrow);
    EXPECT_EQ(narrow->minimumWidth(), 2000);
    delete narrow;
    QGuiApplication::setApplicationDisplayName(before);
}

// Kinds that say in their registration whether their windows show the control values.
void panels_create_controls_one(const infra::path& registration, infra::Owner& owner) {
    (void)infra::publish(registration / "window-controls", "1", &owner, {});
}
// The same digit with a line end after it. It is expected not to switch the controls on, so the
// value must be compared exactly, without trimming.
void panels_create_controls_line(const infra::path& registration, infra::Owner& owner) {
    (void)infra::publish(registration / "window-controls", "1\n", &owner, {});
}
void panels_create_controls_word(const infra::path& registration, infra::Owner& owner) {
    (void)infra::publish(registration / "window-controls", "true", &owner, {});
}

// The setting is read from the kind's registration node, not from the open panel. Of "1", "1\n"
// and "true" only the first may bring up a StructForm.
TEST_F(PanelsCreate, AWindowShowsItsControlsOnlyWhenTheKindSaysExactlyOne) {
    struct Case {
        const char* kind;
        infra::KindDefine define;
        bool shown;
    };
    const std::vector<Case> cases{{"test/controls-one", &panels_create_controls_one, true},
                                  {"test/controls-line", &panels_create_controls_line, false},
                                  {"test/controls-word", &panels_create_controls_word, false}};
    // Registration has to come before publish_kind_roots(), which makes the nodes under
    // /panels/registered that the loop below looks for.
    for (const Case& c : cases) infra::register_kind({"/panels", c.kind, c.define, &panels_test::make_probe});
    infra::publish_kind_roots();  // as the start-up does: each kind describes itself
    for (const Case& c : cases) {
        ASSERT_TRUE(infra::exists(infra::path("/panels/registered") / c.kind / "window-controls")) << c.kind;
        auto opened = zaqgui::createPanel(c.kind, "", "/mnt/mem/dev/a", How::window, {});
        ASSERT_TRUE(opened) << opened.error();
        QWidget* frame = probeOf(*opened)->window();
        // StructForm carries no meta-object of its own, so findChild would take any widget for it.
        bool form = false;
        for (QWidget* child : frame->findChildren<QWidget*>()) form = form || dynamic_cast<zaqgui::StructForm*>(child);
        EXPECT_EQ(form, c.shown) << c.kind;
        // The probe is inside the frame and goes with it, so the next kind starts without this
        // window.
        delete frame;
    }
}

TEST_F(PanelsCreate, AWindowsTitleFollowsItsNode) {
    auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, {});
    ASSERT_TRUE(opened) << opened.error();
    QWidget* frame = probeOf(*opened)->window();
    EXPECT_EQ(frame->windowTitle(), zaqgui::nodeTitle(*opened));
    // Makes sure the title is not already the new text; otherwise the wait below would pass
    // without any change having arrived.
    EXPECT_NE(frame->windowTitle(), "Pump status");
    // The metadata is read, changed in one field and written back whole, so the other fields keep
    // their values.
    infra::Meta meta = infra::unchecked::stat(*opened);
    meta.caption = "Pump status";
    ASSERT_TRUE(infra::unchecked::set_meta(*opened, meta));
    // The window learns of the new caption through the event loop, so the title is polled for up
    // to 5000 ms.
    ASSERT_SOON_EQ(frame->windowTitle(), QString("Pump status"), 5000);

    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/titled", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/titled/info", "Pump 7\r\n", nullptr));
    // With no caption set, the title comes from "info" with its line end removed, both characters
    // of "\r\n". A node that does not exist falls back to the last part of its address, as the
    // next line shows.
    EXPECT_EQ(zaqgui::nodeTitle("/mnt/mem/titled"), "Pump 7");
    EXPECT_EQ(zaqgui::nodeTitle("/mnt/mem/untitled-node"), "untitled-node");
}

// A QDialog rejects itself on Escape by default, which would take the panel away without an
// answer.
TEST_F(PanelsCreate, EscapeDoesNotEndAModalFrame) {
    auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::modal, {});
    ASSERT_TRUE(opened);
    QWidget* frame = probeOf(*opened)->window();
    // The title bar must not offer a close button either.
    EXPECT_FALSE(frame->windowFlags() & Qt::WindowCloseButtonHint);
    QTest::keyClick(frame, Qt::Key_Escape);
    // Lets a close that was only queued take effect before the checks.
    QApplication::processEvents();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(infra::exists(*opened));
}

// Ok gives 0, while Cancel and Escape both give 1.
TEST_F(PanelsCreate, AQuestionFromAWorkerWaitsForItsAnswer) {
    // NoButton stands for Escape.
    for (auto [button, expected] : {std::pair{QDialogButtonBox::Ok, 0}, std::pair{QDialogButtonBox::Cancel, 1},
                                    std::pair{QDialogButtonBox::NoButton, 1}}) {
        // The question runs its own event loop; the answer comes from a timer inside it.
        std::string how;
        // The timer belongs to the GUI thread, so it can fire while the worker is blocked in
        // askPanelOf. It tries again every 20 ms until the dialog is visible.
        QTimer answerer;
        answerer.setInterval(20);
        // The init-capture copies the button because a C++17 lambda cannot capture a structured
        // binding by name.
        QObject::connect(&answerer, &QTimer::timeout, [&, button = button] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* dialog = dynamic_cast<zaqgui::QuestionDialog*>(window);
                if (!dialog || !dialog->isVisible()) continue;
                // The placement has to be read before the answer is given, as the panel is
                // withdrawn afterwards.
                if (live().size() == 1)
                    how = infra::unchecked::read_or_empty(infra::path("/panels/live") / live().front() / "how");
                // Stopped before answering, so a later tick cannot answer a second time.
                answerer.stop();
                if (button == QDialogButtonBox::NoButton)
                    QTest::keyClick(dialog, Qt::Key_Escape);
                else
                    dialog->findChild<QDialogButtonBox*>()->button(button)->click();
                return;
            }
        });
        answerer.start();
        auto answer = from_worker([] { return zaqgui::askPanelOf("test/probe", "", "/mnt/mem/dev/a", {}); });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, expected);
        EXPECT_EQ(how, "dialog\n");
        EXPECT_SOON(live().empty(), 10000) << "the question's panel stayed";
    }
}

TEST_F(PanelsCreate, DroppingTheInstanceDeletesTheWidget) {
    auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, {});
    ASSERT_TRUE(opened);
    // QPointer turns null when the widget is destroyed, which lets the test watch for a deletion
    // it does not carry out itself.
    QPointer<ProbeWidget> probe = probeOf(*opened);
    ASSERT_TRUE(probe);
    // Released on a worker: the widget goes later, on the GUI thread.
    std::thread([id = live().front()] { (void)infra::release_instance("/panels", id); }).join();
    ASSERT_SOON(probe.isNull(), 10000) << "the widget outlived its panel";
    EXPECT_TRUE(zaqgui::topWindows().empty());
}

// Both handles claim one address and the later one wins the lookup. Destroying the older must not
// remove the newer one's entry.
TEST_F(PanelsCreate, TwoHandlesForOneAddressKeepTheNewerRegistered) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/p", nullptr, true));
    auto first = std::make_unique<zaqgui::NodePanel>("/mnt/mem/p", nullptr);
    auto second = std::make_unique<zaqgui::NodePanel>("/mnt/mem/p", nullptr);
    EXPECT_EQ(zaqgui::findPanel("/mnt/mem/p"), second.get());
    first.reset();
    EXPECT_EQ(zaqgui::findPanel("/mnt/mem/p"), second.get());
    // Without a widget attached nothing is deleted; a null widget after one only forgets it.
    QPointer<QLabel> label = new QLabel;
    second->setWidget(label);
    second->setWidget(nullptr);
    second.reset();
    QApplication::processEvents();
    EXPECT_FALSE(label.isNull());
    EXPECT_EQ(zaqgui::findPanel("/mnt/mem/p"), nullptr);
    // The panel gave up the label when its widget was set to null, so the test still has to delete
    // it.
    delete label.data();
}

}  // namespace
