// A new user's road in the real window under Xvfb: the program's main window with its
// console, a simulated drive started from the console, Connect… in the toolbar, the target
// typed into the connection window, the drive's face opening by itself as a tab while the
// keyboard stays in the console, the face asked for again and brought to the front, Firmware…
// from the face (twice: one firmware face), and the simulator stopped. The
// test program runs itself again under a private Xvfb on the xcb platform, once at the
// window's own size and once at QT_SCALE_FACTOR=2, and keeps a picture of the window at
// each step (ROAD_XVFB_KEEP names a folder to keep them in).
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>
#include <chrono>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "infra/plugins/startup.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "tests/zaqgui/support/self_shot.hpp"
#include "window/panel_tabs.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

using infra::path;

constexpr const char* shots_variable = "ROAD_XVFB_SHOTS";

class Road : public console_sim::ConsoleSimulator {
protected:
    Road() : ConsoleSimulator("road-", console_sim::HostFiles::mounted) {}
    // The window's own picture, as the person sees it, into the folder the parent reads.
    void keep(QWidget* window, const char* name) {
        window->grab().save(qEnvironmentVariable(shots_variable) + "/" + name + ".png", "PNG");
    }
    template <class W>
    static W* named(QWidget* in, const QString& text) {
        if (!in) return nullptr;
        for (W* found : in->findChildren<W*>())
            if (found->text() == text && found->isVisible()) return found;
        return nullptr;
    }
    // The field of a typed target that follows the label naming it ("host", "port").
    static QLineEdit* field(QLayout* layout, const QString& word) {
        if (!layout) return nullptr;
        QLabel* label = nullptr;
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QLayout* inner = item->layout())
                if (QLineEdit* found = field(inner, word)) return found;
            QWidget* widget = item->widget();
            if (auto* editor = qobject_cast<QLineEdit*>(widget);
                editor && label && label->text().contains(word, Qt::CaseInsensitive))
                return editor;
            if (auto* group = qobject_cast<QGroupBox*>(widget); group && group->isVisible())
                if (QLineEdit* found = field(group->layout(), word)) return found;
            label = qobject_cast<QLabel*>(widget);
        }
        return nullptr;
    }
    static QLineEdit* field(QWidget* in, const QString& word) {
        for (auto* group : in->findChildren<QGroupBox*>())
            if (group->isVisible())
                if (QLineEdit* found = field(group->layout(), word)) return found;
        return nullptr;
    }
};

TEST_F(Road, ChildWalksFromConnectToTheFirmwareFace) {
    if (qEnvironmentVariable(shots_variable).isEmpty())
        GTEST_SKIP() << "runs under Xvfb from Road.ANewUserConnectsASimulatorAndMeetsItsFace";
    ASSERT_EQ(QApplication::platformName(), "xcb");
    QCoreApplication::setOrganizationName("TORVELIN");
    QCoreApplication::setApplicationName("tavrin-console");
    QTemporaryDir store;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    ASSERT_TRUE(infra::put("/runtime/frontend", "qt", nullptr));
    // The program's init pass starts the protocols' watch, which probes a cable once it is
    // connected: here that one init script, as a task of its own as the pass starts it.
    const std::string init = infra::unchecked::text_or("/scripts/init/10-protocols", "");
    ASSERT_FALSE(init.empty());
    auto watching = infra::tasks::spawn_run(init, "/scripts/init/10-protocols",
                                            {.args = {"/scripts/init/10-protocols"}});
    ASSERT_TRUE(watching) << watching.error();
    infra::run_startups(infra::Startup::frontend);
    console::ConsoleWidget* console = widget;
    QWidget* window = zaqgui::makeWindow(offer.console, "tavrin-console", "1.1.7");
    ASSERT_NE(window, nullptr) << "the window module's maker";
    zaqgui::setHostWindow(window);
    window->show();
    console->setFocus(Qt::OtherFocusReason);
    auto* tabs = window->findChild<window::PanelTabs*>();
    ASSERT_NE(tabs, nullptr);

    const QString sim = QString::fromStdString(name);
    int stage = 0;
    std::string failure;
    std::string waiting;
    const auto fail = [&](std::string why) {
        failure = std::move(why);
        QCoreApplication::quit();
    };
    const int ran = runSteps(std::chrono::seconds(90), [&] {
        switch (stage) {
        case 0:  // the person starts a simulated drive, as the panel area's start text says
            waiting = "the console's prompt";
            if (!ready()) return;
            keep(window, "0-start");
            type(QString("sim start bldc-foc --name=%1 %2").arg(sim).arg(port));
            ++stage;
            return;
        case 1: {
            waiting = "the simulator's port";
            if (!ready() || !said(QString("on port %1").arg(port))) return;
            QPushButton* connect = named<QPushButton>(window, QString::fromUtf8("Connect\u2026"));
            if (!connect) return fail("no Connect\u2026 in the toolbar");
            connect->click();
            ++stage;
            return;
        }
        case 2: {  // the connection window: the target typed into its net page
            waiting = "the connection window";
            zaqgui::ConnectionDialog* dialog = nullptr;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* found = dynamic_cast<zaqgui::ConnectionDialog*>(top); found && found->isVisible())
                    dialog = found;
            if (!dialog || !dialog->selectTransport("net")) return;
            QLineEdit* host = field(dialog, "host");
            QLineEdit* number = field(dialog, "port");
            waiting = "the net page's host and port fields";
            if (!host || !number) return;
            for (auto [editor, typed] :
                 {std::pair{host, QString("127.0.0.1")}, std::pair{number, QString::number(port)}}) {
                editor->selectAll();
                QTest::keyClicks(editor, typed);
            }
            keep(dialog, "1-connect");
            QPushButton* go = named<QPushButton>(dialog, "Connect");
            if (!go) return fail("the connection window has no Connect button");
            go->click();
            ++stage;
            return;
        }
        case 3: {  // the face opens by itself, and the keyboard stays in the console
            waiting = "the drive's face as a tab";
            if (tabs->count() == 0) return;
            const QString title = tabs->tabText(0);
            waiting = "the face's title with the device's name (" + title.toStdString() + ")";
            if (!title.contains("k512")) return;
            if (!title.startsWith("BLDC-FOC drive")) return fail("the face that opened is " + title.toStdString());
            // The window's keyboard: where keys go while it is active (no window manager here
            // gives it back its activation once the connection window closed).
            QWidget* keys = window->focusWidget();
            if (keys != console)
                return fail("the keyboard left the console for " +
                            std::string(keys ? keys->metaObject()->className() : "nothing"));
            waiting = "the face's Firmware… button";
            QPushButton* firmware = nullptr;
            for (auto* button : tabs->widget(0)->findChildren<QPushButton*>())
                if (button->property("node").toString() == "button-firmware") firmware = button;
            if (!ready() || !firmware || !firmware->isEnabled()) return;
            keep(window, "2-face");
            // Typed without a click: the keys go where the keyboard is.
            QTest::keyClicks(keys, "cat /panels/current");
            QTest::keyClick(keys, Qt::Key_Return);
            ++stage;
            return;
        }
        case 4:  // the answer to what was typed; then the face asked for by name, as `panel list` leads
            waiting = "the console's answer to what was typed";
            if (!ready() || !said("\n/panels/live/bldc-foc")) return;
            type("panel bldc-foc");
            ++stage;
            return;
        case 5: {  // the open face is brought to the front, not opened again; then Firmware… from it
            waiting = "the console's word that the face is open already";
            if (!ready() || !said("is open already")) return;
            if (tabs->count() != 1)
                return fail("`panel bldc-foc` opened a face beside the open one: " + std::to_string(tabs->count()) +
                            " tabs");
            keep(window, "2-again");
            for (auto* button : tabs->widget(0)->findChildren<QPushButton*>())
                if (button->property("node").toString() == "button-firmware") {
                    button->click();
                    ++stage;
                }
            return;
        }
        case 6: {
            waiting = "the firmware face as the second tab";
            if (tabs->count() < 2) return;
            const QString title = tabs->tabText(tabs->count() - 1);
            if (!title.startsWith(QString::fromUtf8("Firmware \u2014 k512")))
                return fail("the firmware face's tab is " + title.toStdString());
            waiting = "the console's prompt";
            if (!ready()) return;
            // Firmware… again from the drive's face: the firmware face comes back to the front.
            tabs->setCurrentIndex(0);
            for (auto* button : tabs->widget(0)->findChildren<QPushButton*>())
                if (button->property("node").toString() == "button-firmware") {
                    button->click();
                    ++stage;
                }
            return;
        }
        case 7:
            waiting = "the firmware face back in front";
            // A second firmware face would come in front as a third tab.
            if (tabs->currentIndex() == 0) return;
            if (tabs->count() != 2 || tabs->currentIndex() != 1)
                return fail("Firmware… again left " + std::to_string(tabs->count()) + " tabs with tab " +
                            std::to_string(tabs->currentIndex()) + " in front");
            waiting = "the console's prompt";
            if (!ready()) return;
            keep(window, "3-firmware");
            type("sim stop " + sim);
            ++stage;
            return;
        case 8:
            waiting = "the simulator stopped";
            if (!ready() || !said(sim + " stopped")) return;
            keep(window, "4-stopped");
            QCoreApplication::quit();
            ++stage;
            return;
        default: return;
        }
    });
    EXPECT_EQ(ran, 0);
    const std::string transcript = finish();
    // The console holds the process's output while it lives: what went wrong goes beside the
    // pictures too, where the parent reads it.
    std::ofstream(qEnvironmentVariable(shots_variable).toStdString() + "/walk.txt")
        << "stage " << stage << " waiting for " << waiting << "\n"
        << failure << "\n"
        << transcript << "\ndevices: " << testing::PrintToString(infra::unchecked::list_names("/dev/live")) << "\n"
        << infra::unchecked::read_or_empty("/log/devices") << infra::unchecked::read_or_empty("/log/panels");
    EXPECT_EQ(failure, "") << "the console said:\n" << transcript;
    EXPECT_EQ(stage, 9) << "stopped at step " << stage << " waiting for " << waiting << "; the console said:\n"
                        << transcript;
    zaqgui::setHostWindow(nullptr);
    delete window;
}

TEST(RoadXvfb, ANewUserConnectsASimulatorAndMeetsItsFace) {
    if (!qEnvironmentVariable(shots_variable).isEmpty()) GTEST_SKIP() << "the child does not start another";
    if (!tavrin_test::have_tool("Xvfb")) FAIL() << "Xvfb is needed (scripts/setup installs it)";
    struct Run {
        const char* scale;
        const char* screen;
        QSize window;
    };
    // At twice the scale the screen is twice as large, so the window fits as it does at one.
    for (const Run& run : {Run{"1", "1280x800x24", QSize(980, 720)}, Run{"2", "2560x1600x24", QSize(1960, 1440)}}) {
        tavrin_test::XvfbServer server;
        std::string error;
        ASSERT_TRUE(server.start(error, run.screen)) << error;
        QTemporaryDir shots;
        ASSERT_TRUE(shots.isValid());
        const QString kept = qEnvironmentVariable("ROAD_XVFB_KEEP");
        const QString folder = kept.isEmpty() ? shots.path() : kept + "/scale-" + run.scale;
        std::filesystem::create_directories(folder.toStdString());
        ::setenv(shots_variable, folder.toUtf8().constData(), 1);
        ::setenv("QT_SCALE_FACTOR", run.scale, 1);
        const tavrin_test::ToolRun child = tavrin_test::run_tool(
            {tavrin_test::own_program(), "--gtest_filter=Road.ChildWalksFromConnectToTheFirmwareFace", "-platform",
             "xcb"},
            server.display(), std::chrono::seconds(120));
        ::unsetenv("QT_SCALE_FACTOR");
        ::unsetenv(shots_variable);
        std::ifstream said(folder.toStdString() + "/walk.txt");
        const std::string walk((std::istreambuf_iterator<char>(said)), {});
        ASSERT_TRUE(child.status == 0 && child.output.find("[  PASSED  ] 1 test") != std::string::npos)
            << "at scale " << run.scale << " the walk did not pass (status " << child.status << "):\n"
            << child.output << "\n"
            << walk;
        // The window's own size until a face asks for more height than it has; never past the screen.
        const QSize screen(run.window.width() * 1280 / 980, run.window.height() * 800 / 720);
        for (const char* name : {"0-start", "2-face", "2-again", "3-firmware", "4-stopped"}) {
            const QImage picture(folder + "/" + name + ".png");
            ASSERT_FALSE(picture.isNull()) << name << " at scale " << run.scale;
            EXPECT_EQ(picture.width(), run.window.width()) << name << " at scale " << run.scale;
            EXPECT_GE(picture.height(), run.window.height()) << name << " at scale " << run.scale;
            EXPECT_LE(picture.height(), screen.height()) << name << " at scale " << run.scale;
        }
        EXPECT_EQ(QImage(folder + "/0-start.png").size(), run.window) << "at scale " << run.scale;
        EXPECT_FALSE(QImage(folder + "/1-connect.png").isNull()) << "the connection window at scale " << run.scale;
    }
}

}  // namespace
