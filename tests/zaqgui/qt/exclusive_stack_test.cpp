/*
 * Checks the exclusive floor: while a holder stands on the stack, the main window and the panels
 * other than the floor wear a veil and clicks do not reach their buttons, and when the stack
 * empties the veils go. A floor comes either from createPanel with How::exclusive or directly from
 * Exclusive objects and pushExclusive. The fixture registers a main window and a handler, keeps
 * their tokens to undo both, and records in told what the handler hears. The tests compare click
 * counts, veil children and active() as floors come and go in different orders.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/frames.hpp"

namespace {

using panels_test::PanelTree;
using panels_test::ProbeWidget;
using zaqgui::How;

// Looks at direct children only, so a veil on a panel is not reported for the frame around it.
// isHidden() asks whether the veil itself was hidden, so one whose parent is not on screen still
// counts.
bool exclusive_veiled(const QWidget* widget) {
    for (QObject* child : widget->children())
        if (auto* veil = qobject_cast<QWidget*>(child);
            veil && veil->objectName() == "exclusive-veil" && !veil->isHidden())
            return true;
    return false;
}

class ExclusiveStack : public PanelTree {
protected:
    void SetUp() override {
        PanelTree::SetUp();
        main.resize(400, 300);
        mainButton = new QPushButton("main", &main);
        QObject::connect(mainButton, &QPushButton::clicked, [this] { ++mainClicks; });
        main.show();
        mainToken = zaqgui::setMainWindow(&main);
        handlerToken = zaqgui::setExclusiveHandler([this](bool on) { told.push_back(on); });
    }
    // Both registrations refer to members of this fixture, so they are withdrawn here, before
    // those members are destroyed.
    void TearDown() override {
        zaqgui::clearExclusiveHandler(handlerToken);
        zaqgui::clearMainWindow(mainToken);
        PanelTree::TearDown();
    }
    // On failure the test is marked failed and null comes back, so a caller must check the pointer
    // before using it.
    ProbeWidget* openWindow() {
        auto opened = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::window, {});
        EXPECT_TRUE(opened) << opened.error();
        return opened ? probeOf(*opened) : nullptr;
    }

    QWidget main;
    QPushButton* mainButton = nullptr;
    int mainClicks = 0;
    std::uint64_t mainToken = 0;
    std::uint64_t handlerToken = 0;
    // What the handler was told, in order: one entry per call, true when exclusivity begins and
    // false when it ends.
    std::vector<bool> told;
};

TEST_F(ExclusiveStack, AFlooredFrameVeilsEverythingElseAndSwallowsItsInput) {
    ProbeWidget* window = openWindow();
    ASSERT_NE(window, nullptr);
    auto exclusive = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::exclusive, {});
    ASSERT_TRUE(exclusive) << exclusive.error();
    ProbeWidget* floor = probeOf(*exclusive);
    EXPECT_TRUE(zaqgui::Exclusive::active());
    EXPECT_TRUE(exclusive_veiled(&main));
    EXPECT_TRUE(exclusive_veiled(window));             // the panel widget, not its frame
    EXPECT_FALSE(exclusive_veiled(window->window()));  // so the frame's Close stays usable
    EXPECT_FALSE(exclusive_veiled(floor));
    // Two widgets are veiled but the handler heard one call: it reports the change of state, not
    // each veil.
    EXPECT_EQ(told, (std::vector<bool>{true}));

    QTest::mouseClick(mainButton, Qt::LeftButton);
    QTest::mouseClick(window->button, Qt::LeftButton);
    QTest::mouseClick(floor->button, Qt::LeftButton);
    EXPECT_EQ(mainClicks, 0);
    EXPECT_EQ(window->presses, 0);
    EXPECT_EQ(floor->presses, 1);

    // A veil follows its window's size.
    main.resize(520, 410);
    // Lets pending events of the resize run before the veil's geometry is read.
    QApplication::processEvents();
    auto* veil = main.findChild<QWidget*>("exclusive-veil");
    ASSERT_NE(veil, nullptr);
    EXPECT_EQ(veil->geometry(), QRect(0, 0, 520, 410));

    // The frame is deleted outright, not closed, so the floor must be given back by the
    // destruction alone.
    delete floor->window();
    EXPECT_FALSE(zaqgui::Exclusive::active());
    EXPECT_FALSE(exclusive_veiled(&main));
    EXPECT_FALSE(exclusive_veiled(window));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    QTest::mouseClick(mainButton, Qt::LeftButton);
    EXPECT_EQ(mainClicks, 1);
}

// A floored panel that does not end itself gets a Close the person can reach: the frame has
// no title-bar close and takes no Escape. The frame opens at its layout's size.
TEST_F(ExclusiveStack, AFlooredPanelCanBeClosedFromItsFrame) {
    auto exclusive = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::exclusive, {});
    ASSERT_TRUE(exclusive) << exclusive.error();
    QWidget* frame = probeOf(*exclusive)->window();
    // The panel has to sit in a separate frame, otherwise the size checks and the search for Close
    // below would look at the probe itself.
    ASSERT_NE(frame, probeOf(*exclusive));
    EXPECT_GE(frame->width(), frame->sizeHint().width());
    EXPECT_GE(frame->height(), frame->sizeHint().height());
    QPushButton* close = nullptr;
    // Button texts may carry a mnemonic mark, so "&Close" has to compare equal to "Close".
    for (QPushButton* button : frame->findChildren<QPushButton*>())
        if (button->text().remove('&') == "Close") close = button;
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(exclusive_veiled(frame));
    // The QPointer turns null when the frame is destroyed, which may happen only once the event
    // loop runs; hence the wait of up to 5000 ms instead of a direct check.
    QPointer<QWidget> gone = frame;
    QTest::mouseClick(close, Qt::LeftButton);
    ASSERT_SOON(!gone, 5000);
    EXPECT_FALSE(zaqgui::Exclusive::active());
}

TEST_F(ExclusiveStack, NestedFloorsHandTheFloorBackInEitherOrder) {
    ProbeWidget* window = openWindow();
    ASSERT_NE(window, nullptr);
    QWidget a, b;
    auto* aButton = new QPushButton("a", &a);
    int aClicks = 0;
    QObject::connect(aButton, &QPushButton::clicked, [&] { ++aClicks; });
    a.show();
    b.show();
    {
        // Held by pointers so that either can end first; plain locals would always end in reverse
        // order of creation.
        auto first = std::make_unique<zaqgui::Exclusive>(&a);
        auto second = std::make_unique<zaqgui::Exclusive>(&b);
        QTest::mouseClick(aButton, Qt::LeftButton);
        EXPECT_EQ(aClicks, 1);  // a is neither main window nor panel: never veiled, though not the floor
        // The top entry goes and the one below takes the floor again, so the veils have to stay.
        second.reset();
        EXPECT_TRUE(zaqgui::Exclusive::active());
        EXPECT_TRUE(exclusive_veiled(&main));
        EXPECT_TRUE(exclusive_veiled(window));
        // The other order: the bottom one goes first, the top keeps the floor.
        second = std::make_unique<zaqgui::Exclusive>(&b);
        first.reset();
        EXPECT_TRUE(zaqgui::Exclusive::active());
        EXPECT_TRUE(exclusive_veiled(&main));
        second.reset();
    }
    EXPECT_FALSE(zaqgui::Exclusive::active());
    EXPECT_FALSE(exclusive_veiled(&main));
    EXPECT_FALSE(exclusive_veiled(window));
    EXPECT_EQ(told.back(), false);
}

TEST_F(ExclusiveStack, ANullFloorVeilsEveryWindowAndAGoneWidgetIsPruned) {
    ProbeWidget* window = openWindow();
    {
        // With no floor widget, no panel is exempt. This entry counts as active although it has no
        // widget, unlike the entry further down whose widget was deleted.
        zaqgui::Exclusive everything(nullptr);
        EXPECT_TRUE(exclusive_veiled(&main));
        EXPECT_TRUE(exclusive_veiled(window));
        QTest::mouseClick(window->button, Qt::LeftButton);
        EXPECT_EQ(window->presses, 0);
    }
    EXPECT_FALSE(zaqgui::Exclusive::active());

    // A holder whose widget went before its pop: the stack lets the dead entry go.
    auto* doomed = new QWidget;
    zaqgui::ExclusiveHolder holder;
    zaqgui::pushExclusive(holder, doomed);
    EXPECT_TRUE(zaqgui::Exclusive::active());
    delete doomed;
    EXPECT_FALSE(zaqgui::Exclusive::active());
    // The holder is still popped after its entry has gone, and this must neither fail nor bring a
    // veil back.
    zaqgui::popExclusive(holder);
    EXPECT_FALSE(exclusive_veiled(&main));
}

TEST_F(ExclusiveStack, APanelInsideTheMainWindowWearsOnlyTheMainWindowsVeil) {
    // Stands in for the program's tab area: the panel becomes a child of the main window instead
    // of a window of its own, so a second veil would darken the same spot twice.
    tab_token = zaqgui::detail::panelTab().set([this](QWidget* widget, const infra::path&) {
        widget->setParent(&main);
        widget->show();
    });
    auto tab = zaqgui::createPanel("test/probe", "", "/mnt/mem/dev/a", How::tab, {});
    ASSERT_TRUE(tab) << tab.error();
    ProbeWidget* inside = probeOf(*tab);
    zaqgui::Exclusive everything(nullptr);
    EXPECT_TRUE(exclusive_veiled(&main));
    EXPECT_FALSE(exclusive_veiled(inside));
}

TEST_F(ExclusiveStack, AStaleTokenLeavesTheNewerMainWindow) {
    QWidget newer;
    const std::uint64_t newerToken = zaqgui::setMainWindow(&newer);
    // The token is older than the current registration, so the call has to change nothing.
    // TearDown passes the same token once more, which is harmless for the same reason.
    zaqgui::clearMainWindow(mainToken);
    EXPECT_EQ(zaqgui::mainWindow(), &newer);
    zaqgui::clearMainWindow(newerToken);
    EXPECT_EQ(zaqgui::mainWindow(), nullptr);
}

}  // namespace
