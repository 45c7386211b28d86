// A panel swept over a shipped simulator while the real console drives it: the console
// starts the simulated drive, raises itself to root, connects and probes at its prompt; a
// spin box commit reaches the simulator's own record, a verb button runs one of the drive's
// commands in the console's session and a state line follows the drive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "comm/registry.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/front.hpp"

namespace {

// The console's session is the one a probe and a commit run in; the messages of a failed
// step are in the transcript the assertion prints.
class BindSimulator : public comm::testing::CommTest {
protected:
    BindSimulator() {
        context.script = &engine;
        context.privilege->store(infra::Privilege::root);
        engine.attach(&context);
    }
    ~BindSimulator() override {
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
        name = "bind" + std::to_string(port);
        zaqgui::PromptOffer (*volatile maker)(zaqgui::PromptWanted const&) = &console::make_console_prompt;
        ASSERT_NE(maker, nullptr);
        offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
        ASSERT_TRUE(offer.console);
        widget = static_cast<console::ConsoleWidget*>(offer.console);
    }
    void TearDown() override { delete widget; }
    void type(const QString& line) {
        QTest::keyClicks(widget, line);
        QTest::keyClick(widget, Qt::Key_Return);
    }
    QString text() const { return widget->transcript()->toPlainText(); }
    bool said(const QString& words) const { return text().contains(words); }

    console::lua::Engine engine;
    zaqgui::PromptOffer offer;
    console::ConsoleWidget* widget = nullptr;
    int port = 0;
    std::string name;
};

TEST_F(BindSimulator, ASweptPanelSetsTheDriveAndFollowsItsStatus) {
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* limit = zaqgui::bind::setNode(new QDoubleSpinBox(&panel), "params/OverCurrent");
    auto* state = zaqgui::bind::setNode(new QLabel(&panel), "status/focState");
    auto* timing = zaqgui::bind::setNode(new QPushButton("Timing", &panel), "cmds/get_loop_timing");
    layout->addWidget(limit);
    layout->addWidget(state);
    layout->addWidget(timing);
    const std::string own = "/mnt/mem/sim/" + name + "/blocks/";
    const QString ported = QString::number(port);

    int stage = 0;
    infra::path device;
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        const bool ready = widget->inputActive() && widget->prompt() == "> ";
        switch (stage) {
        case 0:
            if (!ready) return;
            type(QString("sim start bldc-foc --name=%1 %2").arg(QString::fromStdString(name), ported));
            ++stage;
            return;
        case 1:  // a device's blocks are attached and written at root
            if (!ready || !said("on port " + ported)) return;
            type("su root");
            ++stage;
            return;
        case 2: {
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
        case 4: {  // what is on the cable: the drive, bound by its profile
            if (!ready || !said("connected to TCP")) return;
            const QString out = text();
            const qsizetype at = out.lastIndexOf("/conn/live/");
            type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
            ++stage;
            return;
        }
        case 5:
            for (const std::string& id : infra::list_names("/dev/live")) device = infra::path("/dev/live") / id;
            if (!ready || !infra::exists(device / "params/OverCurrent") || !infra::exists(device / "status/focState"))
                return;
            if (zaqgui::bind::sweep_over(&panel, device) != 3) ADD_FAILURE() << "the sweep did not bind all three";
            ++stage;
            return;
        case 6:
            if (!limit->isEnabled() || !timing->isEnabled() || !state->text().contains("idle")) return;
            if (!infra::text_or(device / "cmds/get_loop_timing.out/timing", "").empty())
                ADD_FAILURE() << "the drive's timing was there before the button ran";
            timing->click();
            limit->setValue(12.5);
            Q_EMIT limit->editingFinished();
            (void)infra::write(own + "status/targetVelocity", "1200");
            ++stage;
            return;
        case 7:
            if (infra::number_or(own + "params/OverCurrent", 0) != 12.5 || !state->text().contains("running") ||
                infra::text_or(device / "cmds/get_loop_timing.out/timing", "").empty())
                return;
            (void)infra::write(own + "status/targetVelocity", "0");
            ++stage;
            return;
        case 8:
            if (!ready || !state->text().contains("idle")) return;
            type(QString::fromStdString("sim stop " + name));
            ++stage;
            return;
        case 9:
            if (!ready || !said("stopped")) return;
            QCoreApplication::quit();
            ++stage;
            return;
        default:
            return;
        }
    });
    step.start(20);
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });  // a bound for a broken run
    EXPECT_EQ(offer.run(0, nullptr), 0);
    EXPECT_EQ(stage, 10) << "stopped at step " << stage << "; the console said:\n" << text().toStdString();
    EXPECT_EQ(infra::number_or(own + "params/OverCurrent", 0), 12.5);
}

}  // namespace
