// Where the window's keys go. The console is the window's main input: a click on a face's
// button, a choice, a panel's tab or the toolbar leaves the keyboard in the console, and a
// dialog or a menu that closes over the window hands it back; a face's spin box keeps the
// keys while it is typed into.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/result.hpp"
#include "tests/window/qt/window_fixture.hpp"
#include "window/main_window.hpp"
#include "window/panel_tabs.hpp"
#include "window/toolbar.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

// Runs a real main window round a plain text edit standing in for the console, with a panel that
// holds a button, a choice and a spin box, and checks which widget has the keyboard after a click
// or a closing dialog. Settings and menu nodes are written before the window is built, and each
// test starts only once the window is active and the console focused. Typed keys go to whatever
// has the focus, so a misplaced focus shows as a pressed button, a changed choice or a dispatched
// line instead of console text.
class WindowKeys : public window_test::WindowTree {
protected:
    void SetUp() override {
        setting("window/remember-geometry", "0");
        // Toolbar lines are recorded here and answered with success instead of being run. The
        // lambda captures the fixture, so the returned number is kept to withdraw it in TearDown.
        dispatcher = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            dispatched.push_back(line);
            return {};
        });
        dir("/mnt/mem/menu");
        // The toolbar menu lists this node's name, and choosing it dispatches the button's command
        // followed by that name: "tool pick".
        value("/mnt/mem/menu/pick", "x");
        for (const auto& [field, text] :
             {std::pair{"caption", "Tools"}, {"command", "tool"}, {"menu", "/mnt/mem/menu"}})
            setting(std::string("window/toolbar/50-tools/") + field, text);

        console = new QPlainTextEdit;
        made = std::make_unique<window::MainWindow>(console, "tavrin-console", "1.1.7", nullptr);
        made->resize(980, 720);
        for (const char* panel : {"/panels/live/face", "/panels/live/other"})
            ASSERT_TRUE(infra::unchecked::mkdirp(panel, nullptr, true));
        // This panel goes in first so that the face is the last tab, which the click test selects
        // with count() - 1.
        made->tabs()->addPanel(new QWidget, infra::path("/panels/live/other"));
        auto* face = new QWidget;
        auto* row = new QHBoxLayout(face);
        restart = new QPushButton("Restart", face);
        QObject::connect(restart, &QPushButton::clicked, [this] { ++presses; });
        choice = new QComboBox(face);
        choice->addItems({"idle", "lock", "stop"});
        setpoint = new QDoubleSpinBox(face);
        setpoint->setRange(0, 1000);
        for (QWidget* widget : std::initializer_list<QWidget*>{restart, choice, setpoint}) row->addWidget(widget);
        made->tabs()->addPanel(face, infra::path("/panels/live/face"));
        made->show();
        made->activateWindow();
        // A widget reports hasFocus() only inside the active window, so activation is awaited
        // before the console is given the keys. If either wait fails, the test body is skipped but
        // TearDown still runs.
        ASSERT_SOON(QApplication::activeWindow() == made.get(), 5000);
        console->setFocus(Qt::OtherFocusReason);
        ASSERT_SOON(console->hasFocus(), 5000);
    }
    void TearDown() override {
        // The window goes before the dispatcher it was built under, and the dispatcher before the
        // fixture its lambda points to.
        made.reset();
        zaqgui::detail::commandDispatcher().clear(dispatcher);
    }

    // As a keyboard types: each key to whatever has the keys when it comes.
    void typeLine(const QString& line) {
        for (const QChar key : line) {
            // The focus is looked up again for each key because the key before may have moved it;
            // the window itself gets the key when nothing has the focus.
            QWidget* keys = QApplication::focusWidget();
            QTest::keyClick(keys ? keys : made.get(), key.toLatin1());
        }
        QWidget* keys = QApplication::focusWidget();
        // In the console this Return adds the newline that the expected text ends with.
        QTest::keyClick(keys ? keys : made.get(), Qt::Key_Return);
    }
    QPushButton* toolbarButton(const QString& caption) const {
        // The text must match exactly, and hidden buttons are passed over; the result is null when
        // none is left.
        for (QPushButton* found : made->toolbar()->findChildren<QPushButton*>())
            if (found->text() == caption && found->isVisible()) return found;
        return nullptr;
    }
    static QString focusName() {
        QWidget* keys = QApplication::focusWidget();
        return keys ? QString(keys->metaObject()->className()) + " " + keys->objectName() : QString("nothing");
    }

    QPlainTextEdit* console = nullptr;
    std::unique_ptr<window::MainWindow> made;
    QPushButton* restart = nullptr;
    QComboBox* choice = nullptr;
    QDoubleSpinBox* setpoint = nullptr;
    // Counts the clicked signals of the face's button, whether a mouse or a space key caused them.
    int presses = 0;
    std::uint64_t dispatcher = 0;
    std::vector<std::string> dispatched;
};

// Each case takes the counts right after its click and compares them again once a line has been
// typed. The line is chosen to do damage in the wrong place: its space would press a focused
// button, and its first letter, l, would move the choice from "idle" to "lock", index 0 to 1.
TEST_F(WindowKeys, ALineTypedAfterAClickGoesToTheConsoleAndPressesNothingAgain) {
    struct Case {
        const char* what;
        std::function<void()> click;
    };
    const Case cases[] = {
        {"a face's button", [&] { QTest::mouseClick(restart, Qt::LeftButton); }},
        {"a face's choice, its list closed",
         [&] {
             QTest::mouseClick(choice, Qt::LeftButton);
             // Closing the list without a pick leaves the index at 0, so a later change can only
             // come from typed letters.
             if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
         }},
        {"a panel's tab",
         [&] {
             // The click lands on the tab already in front, so no panel changes and only the focus
             // is at stake.
             QTabBar* bar = made->tabs()->tabBar();
             QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(made->tabs()->currentIndex()).center());
         }},
        {"the toolbar's Connect…", [&] { QTest::mouseClick(toolbarButton("Connect\u2026"), Qt::LeftButton); }},
        {"the toolbar's menu, a pick from it",
         [&] {
             QPushButton* tools = toolbarButton("Tools");
             ASSERT_NE(tools, nullptr);
             // The menu runs its own loop while it is open: the pick is made from inside it.
             QObject::connect(
                 tools->menu(), &QMenu::aboutToShow, tools->menu(),
                 [menu = tools->menu()] {
                     // aboutToShow comes before the menu is on screen, so the pick waits for a
                     // zero timer that fires inside the menu's loop. Closing the menu there is
                     // what lets that loop end.
                     QTimer::singleShot(0, menu, [menu] {
                         if (!menu->actions().isEmpty()) menu->actions().front()->trigger();
                         menu->close();
                     });
                 },
                 Qt::SingleShotConnection);
             QTest::mouseClick(tools, Qt::LeftButton);
         }},
    };
    for (const Case& c : cases) {
        console->clear();
        presses = 0;
        dispatched.clear();
        choice->setCurrentIndex(0);
        made->tabs()->setCurrentIndex(made->tabs()->count() - 1);
        console->setFocus(Qt::OtherFocusReason);
        c.click();
        // The click itself may count: the first case leaves 1 here, and typing must leave it at 1,
        // not 0.
        const int pressed = presses;
        const std::vector<std::string> ran = dispatched;
        // A menu that closed hands the keys back at the next turn of the loop.
        EXPECT_SOON(QApplication::focusWidget() == console, 2000)
            << c.what << ": the keys are with " << focusName().toStdString();
        typeLine("ls /dev/live");
        EXPECT_EQ(console->toPlainText(), "ls /dev/live\n") << c.what;
        EXPECT_EQ(presses, pressed) << c.what << ": a space pressed the button again";
        EXPECT_EQ(dispatched, ran) << c.what << ": a key ran a toolbar line";
        EXPECT_EQ(choice->currentIndex(), 0) << c.what << ": a letter changed the choice";
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << c.what << ": a key opened a menu";
    }
    EXPECT_EQ(presses, 0) << "the last case clicked no face button";
    // The list is cleared at the start of each case, so this holds only what the menu pick ran.
    EXPECT_EQ(dispatched, (std::vector<std::string>{"tool pick"}));
}

TEST_F(WindowKeys, ASpinBoxKeepsTheKeysItIsTypedInto) {
    QTest::mouseClick(setpoint, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), setpoint) << focusName().toStdString();
    // With the old text selected, the digits replace it instead of being inserted into it; 125
    // lies inside the 0 to 1000 range.
    setpoint->selectAll();
    typeLine("125");
    EXPECT_DOUBLE_EQ(setpoint->value(), 125.0);
    EXPECT_EQ(console->toPlainText(), "");
}

TEST_F(WindowKeys, ADialogThatClosesOverTheWindowHandsTheKeysToTheConsole) {
    struct Case {
        const char* what;
        std::function<void(QDialog&)> close;
    };
    const Case cases[] = {
        {"accepted", [](QDialog& dialog) { dialog.accept(); }},
        {"rejected", [](QDialog& dialog) { dialog.reject(); }},
        {"deleted while open", [](QDialog& dialog) { delete &dialog; }},
    };
    for (const Case& c : cases) {
        // The keys were on the face's button before the dialog came, as after a click by a
        // program that gave it them.
        restart->setFocus(Qt::OtherFocusReason);
        auto* dialog = new QDialog(made.get());
        auto* field = new QLineEdit(dialog);
        (void)new QHBoxLayout(dialog);
        dialog->layout()->addWidget(field);
        dialog->show();
        dialog->activateWindow();
        // The keys must really be in the dialog before it closes, or the console could pass
        // without any handover.
        field->setFocus(Qt::OtherFocusReason);
        ASSERT_SOON(field->hasFocus(), 5000) << c.what;
        // Turns null when the case deletes the dialog itself, so the delete below does nothing
        // then; after accept or reject the dialog is only hidden and still has to be freed.
        QPointer<QDialog> alive = dialog;
        c.close(*dialog);
        ASSERT_SOON(console->hasFocus(), 5000) << c.what << ": the keys are with " << focusName().toStdString();
        delete alive.data();
    }
}

// Guards the limit of the handover: a top-level window that is not the main one must not lose its
// focus to the console.
TEST_F(WindowKeys, AWindowOfItsOwnKeepsItsKeysWhenADialogOverItCloses) {
    QWidget own;
    auto* field = new QLineEdit(&own);
    own.show();
    own.activateWindow();
    ASSERT_SOON(QApplication::activeWindow() == &own, 5000);
    field->setFocus(Qt::OtherFocusReason);
    auto* dialog = new QDialog(&own);
    dialog->show();
    dialog->activateWindow();
    ASSERT_SOON(QApplication::activeWindow() == dialog, 5000);
    dialog->accept();
    delete dialog;
    own.activateWindow();
    ASSERT_SOON(QApplication::activeWindow() == &own, 5000);
    // What the window does once a dialog is gone it does at the next turn of the loop.
    QCoreApplication::processEvents();
    // There is no change to wait for when nothing should happen, so two turns are run to let work
    // posted during the first one finish before the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(field->hasFocus()) << "the keys are with " << focusName().toStdString();
}

}  // namespace
