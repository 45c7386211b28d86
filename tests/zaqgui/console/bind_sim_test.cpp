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

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"

namespace {

using namespace std::chrono_literals;

// The console's session is the one a probe and a commit run in; the messages of a failed
// step are in the transcript the assertion prints.
class BindSimulator : public console_sim::ConsoleSimulator {
protected:
    BindSimulator() : ConsoleSimulator("bind") { context.privilege->store(infra::Privilege::root); }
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

    int stage = 0;
    const int status = runSteps(60s, [&] {
        switch (stage) {
        case 0:
            if (!bringUp("bldc-foc") || !infra::exists(device / "params/OverCurrent") ||
                !infra::exists(device / "status/focState"))
                return;
            if (zaqgui::bind::sweep_over(&panel, device) != 3) ADD_FAILURE() << "the sweep did not bind all three";
            ++stage;
            return;
        case 1:
            if (!limit->isEnabled() || !timing->isEnabled() || !state->text().contains("idle")) return;
            if (!loopTiming().empty()) ADD_FAILURE() << "the drive's timing was there before the button ran";
            timing->click();
            limit->setValue(12.5);
            Q_EMIT limit->editingFinished();
            driveTo("1200");
            ++stage;
            return;
        case 2:
            if (infra::unchecked::number_or(own + "params/OverCurrent", 0) != 12.5 ||
                !state->text().contains("running") || loopTiming().empty())
                return;
            driveTo("0");
            ++stage;
            return;
        case 3:
            if (!state->text().contains("idle") || !stopSimulator()) return;
            ++stage;
            return;
        case 4:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        default: return;
        }
    });
    const std::string transcript = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stage, 5) << "stopped at step " << stage << "; the console said:\n" << transcript;
    EXPECT_EQ(infra::unchecked::number_or(own + "params/OverCurrent", 0), 12.5);
}

}  // namespace
