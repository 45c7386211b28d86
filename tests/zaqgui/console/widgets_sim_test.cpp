// The node widgets of a panel over a shipped simulator while the real console drives it:
// the console starts the simulated drive, raises itself to root, connects and probes at
// its prompt; a verb bar over the drive's commands runs one of them in the console's
// session, a node state line follows the drive's state, and an array view draws its Hall
// table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <qcustomplot.h>

#include "comm/registry.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/widgets/array_view.hpp"
#include "zaqgui/widgets/node_state.hpp"
#include "zaqgui/widgets/verb_bar.hpp"

namespace {

using infra::path;

// Drives a console prompt from a timer and watches node widgets react, with the fixture holding
// the console, script engine, port and simulator name. The test's stage counter sets the order: a
// tick looks at the transcript, the prompt or the widgets, returns if the current stage's
// condition does not hold yet, and otherwise acts once and moves on. Stages 0 to 5 bring the drive
// up and build the widgets, 6 and 7 run it, 8 and 9 stop it and leave the event loop.
class WidgetsSimulator : public comm::testing::CommTest {
protected:
    WidgetsSimulator() {
        context.script = &engine;
        context.privilege->store(infra::Privilege::root);
        engine.attach(&context);
    }
    // The engine is a member here while the context is inherited and outlives it, so the engine is
    // detached before its own destruction, after the pumps are stopped and the links closed.
    ~WidgetsSimulator() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        // The start-up hooks the program runs: among them the probe of every new link.
        infra::run_startups(infra::Startup::boot);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        port = comm::testing::free_port();
        name = "widgets" + std::to_string(port);
        // Reading the address through a volatile pointer keeps the compiler from dropping the
        // reference to make_console_prompt, so the linker has to bring that function in; the call
        // to wantPrompt below does not name it.
        zaqgui::PromptOffer (*volatile maker)(zaqgui::PromptWanted const&) = &console::make_console_prompt;
        ASSERT_NE(maker, nullptr);
        offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
        ASSERT_TRUE(offer.console);
        widget = static_cast<console::ConsoleWidget*>(offer.console);
        ASSERT_TRUE(infra::mkdirp(path("/mnt/mem/panel"), nullptr, true));
    }
    // widget is still null if SetUp stopped early, and deleting null does nothing.
    void TearDown() override { delete widget; }
    void type(const QString& line) {
        QTest::keyClicks(widget, line);
        QTest::keyClick(widget, Qt::Key_Return);
    }
    QString text() const { return widget->transcript()->toPlainText(); }
    bool said(const QString& words) const { return text().contains(words); }
    static QPushButton* button(const zaqgui::VerbBar& bar, const QString& name) {
        for (QPushButton* b : bar.buttons())
            if (b->text() == name) return b;
        return nullptr;
    }

    console::lua::Engine engine;
    zaqgui::PromptOffer offer;
    console::ConsoleWidget* widget = nullptr;
    int port = 0;
    std::string name;
    infra::Owner owner{"widgets-sim-test"};
};

TEST_F(WidgetsSimulator, AVerbBarRunsTheDrivesCommandAndTheStateLineAndArrayFollowTheDrive) {
    // For port 5000 the name is widgets5000 and this is /mnt/mem/sim/widgets5000/blocks/, under
    // which the test sets the target velocity directly instead of typing at the prompt.
    const std::string own = "/mnt/mem/sim/" + name + "/blocks/";
    const QString ported = QString::number(port);
    std::unique_ptr<zaqgui::VerbBar> bar;
    std::unique_ptr<zaqgui::NodeState> state;
    std::unique_ptr<zaqgui::ArrayView> hall;
    const auto drawn = [&] {
        return hall && hall->plot()->graphCount() == 1 ? hall->plot()->graph(0)->data()->size() : -1;
    };

    int stage = 0;
    path device;
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        const bool ready = widget->inputActive() && widget->prompt() == "> ";
        switch (stage) {
        case 0:
            if (!ready) return;
            type(QString("sim start bldc-foc --name=%1 %2").arg(QString::fromStdString(name), ported));
            ++stage;
            return;
        case 1:  // a device's blocks are attached at root
            // A free prompt alone does not show that the command worked, so the transcript must
            // also name the port.
            if (!ready || !said("on port " + ported)) return;
            type("su root");
            ++stage;
            return;
        case 2: {
            // Null until an input dialog is the active modal widget; the stage then simply tries
            // again on the next tick.
            auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!pin) return;
            pin->setTextValue("0000");
            pin->accept();
            ++stage;
            return;
        }
        case 3:
            if (!ready || !said("privilege: root")) return;
            type("connect net 127.0.0.1 " + ported);
            ++stage;
            return;
        case 4: {
            if (!ready || !said("connected to TCP")) return;
            const QString out = text();
            // The last mention is taken, as the latest one in the transcript. Found at 200 with
            // the line ending at 213, mid(200, 13) gives /conn/live/ and a two-character id.
            const qsizetype at = out.lastIndexOf("/conn/live/");
            type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
            ++stage;
            return;
        }
        case 5:
            // Looked up anew on each tick of this stage: device keeps its default value while the
            // directory is empty, and the last name listed wins.
            for (const std::string& id : infra::list_names("/dev/live")) device = path("/dev/live") / id;
            if (!ready || !infra::exists(device / "cmds/get_loop_timing") || !infra::exists(device / "status/focState") ||
                !infra::exists(device / "params/HallTable"))
                return;
            bar = std::make_unique<zaqgui::VerbBar>(device / "cmds");
            state = std::make_unique<zaqgui::NodeState>(path("/mnt/mem/panel/state"), &owner);
            hall = std::make_unique<zaqgui::ArrayView>(path("/mnt/mem/panel/hall"), &owner);
            if (!infra::symlink(device / "status/focState", path("/mnt/mem/panel/state/src/0"), nullptr) ||
                !infra::symlink(device / "params/HallTable", path("/mnt/mem/panel/hall/src/0"), nullptr))
                ADD_FAILURE() << "the panel's stages could not be linked";
            ++stage;
            return;
        case 6:
            if (!state->isAvailable() || !state->label()->text().contains("idle") || drawn() != 8) return;
            if (!button(*bar, "get_loop_timing")) {
                ADD_FAILURE() << "no button for the drive's get_loop_timing";
                // No case matches 99, so the next tick falls to the default branch and quits.
                stage = 99;
                return;
            }
            if (!infra::text_or(device / "cmds/get_loop_timing.out/timing", "").empty())
                ADD_FAILURE() << "the drive's timing was there before the button ran";
            // The command goes through the console's session, while the velocity is written
            // straight to the simulator's node, so the two do not compete for the prompt.
            button(*bar, "get_loop_timing")->click();
            (void)infra::write(own + "status/targetVelocity", "1200");
            ++stage;
            return;
        case 7:
            if (!ready || !state->label()->text().contains("running") ||
                infra::text_or(device / "cmds/get_loop_timing.out/timing", "").empty())
                return;
            (void)infra::write(own + "status/targetVelocity", "0");
            ++stage;
            return;
        case 8:
            if (!ready || !state->label()->text().contains("idle")) return;
            type(QString::fromStdString("sim stop " + name));
            ++stage;
            return;
        case 9:
            if (!ready || !said("stopped")) return;
            // quit only asks the event loop to end, so the increment after it still runs and a
            // complete run leaves stage at 10.
            QCoreApplication::quit();
            ++stage;
            return;
        default:
            QCoreApplication::quit();
            return;
        }
    });
    step.start(20);
    // Running out of time quits with code 0 just as a finished run does, so the stage check below
    // is what tells them apart.
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });  // a bound for a broken run
    EXPECT_EQ(offer.run(0, nullptr), 0);
    EXPECT_EQ(stage, 10) << "stopped at step " << stage << "; the console said:\n" << text().toStdString();
    EXPECT_TRUE(said("> " + QString::fromStdString((device / "cmds/get_loop_timing").str()) + "\n"))
        << "the click went to the console as a line of its own";
    // An assertion that ends the test, since the next line dereferences hall and its graph 0, and
    // -1 here can mean that either is absent.
    ASSERT_EQ(drawn(), 8);
    EXPECT_EQ(hall->plot()->graph(0)->name(), "Hall sector table");
    bar.reset();
    state.reset();
    hall.reset();
}

}  // namespace
