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

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "zaqgui/bind/node_state.hpp"
#include "zaqgui/panels/array_view.hpp"
#include "zaqgui/widgets/verb_bar.hpp"

namespace {

using namespace std::chrono_literals;

using infra::path;

// Steps a panel of node widgets through a simulated drive's start, run and stop, one stage at a
// time in the callback given to runSteps. A stage returns until what it waits for has shown up,
// then acts once and moves the count on, so waiting never blocks the event loop that the console
// and widgets need. The base fixture brings the console, the road to a bound device and the drive
// controls; the fixture here adds the tree directory and the owner used to build the widgets.
class WidgetsSimulator : public console_sim::ConsoleSimulator {
protected:
    WidgetsSimulator() : ConsoleSimulator("widgets") { context.privilege->store(infra::Privilege::root); }
    void SetUp() override {
        ConsoleSimulator::SetUp();
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/panel"), nullptr, true));
    }
    static QPushButton* button(const zaqgui::VerbBar& bar, const QString& name) {
        for (QPushButton* b : bar.buttons())
            if (b->text() == name) return b;
        return nullptr;
    }
    infra::Owner owner{"widgets-sim-test"};
};

TEST_F(WidgetsSimulator, AVerbBarRunsTheDrivesCommandAndTheStateLineAndArrayFollowTheDrive) {
    std::unique_ptr<zaqgui::VerbBar> bar;
    std::unique_ptr<zaqgui::NodeState> state;
    std::unique_ptr<zaqgui::ArrayView> hall;
    // -1 stands for no view yet, or a graph count other than one, which keeps it apart from a
    // single graph that holds no points.
    const auto drawn = [&] {
        return hall && hall->plot()->graphCount() == 1 ? hall->plot()->graph(0)->data()->size() : -1;
    };

    int stage = 0;
    const int status = runSteps(60s, [&] {
        switch (stage) {
        case 0:
            // bringUp takes at most one step a call and stays false until the probe has bound a
            // device; the short circuit keeps the node checks from running while device is still
            // the root path.
            if (!bringUp("bldc-foc") || !infra::exists(device / "cmds/get_loop_timing") ||
                !infra::exists(device / "status/focState") || !infra::exists(device / "params/HallTable"))
                return;
            bar = std::make_unique<zaqgui::VerbBar>(device / "cmds");
            state = std::make_unique<zaqgui::NodeState>(path("/mnt/mem/panel/state"), &owner);
            hall = std::make_unique<zaqgui::ArrayView>(path("/mnt/mem/panel/hall"), &owner);
            if (!infra::unchecked::symlink(device / "status/focState", path("/mnt/mem/panel/state/src/0"), nullptr) ||
                !infra::unchecked::symlink(device / "params/HallTable", path("/mnt/mem/panel/hall/src/0"), nullptr))
                ADD_FAILURE() << "the panel's stages could not be linked";
            ++stage;
            return;
        case 1:
            if (!state->isAvailable() || !state->label()->text().contains("idle") || drawn() != 8) return;
            if (!button(*bar, "get_loop_timing")) {
                ADD_FAILURE() << "no button for the drive's get_loop_timing";
                // 99 has no case of its own, so the next tick quits, and the check for stage 5
                // fails as well.
                stage = 99;
                return;
            }
            // Checked before the click, so that the output stage 2 waits for can be put down to
            // the button.
            if (!loopTiming().empty()) ADD_FAILURE() << "the drive's timing was there before the button ran";
            button(*bar, "get_loop_timing")->click();
            driveTo("1200");
            ++stage;
            return;
        case 2:
            if (!ready() || !state->label()->text().contains("running") || loopTiming().empty()) return;
            driveTo("0");
            ++stage;
            return;
        case 3:
            if (!state->label()->text().contains("idle") || !stopSimulator()) return;
            ++stage;
            return;
        case 4:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        default: QCoreApplication::quit(); return;
        }
    });
    // finish copies the transcript before it deletes the console, so the checks below work on the
    // copy and their messages are printed once the console has let go of the output.
    const std::string transcript = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stage, 5) << "stopped at step " << stage << "; the console said:\n" << transcript;
    EXPECT_NE(transcript.find("> " + (device / "cmds/get_loop_timing").str() + "\n"), std::string::npos)
        << "the click went to the console as a line of its own";
    ASSERT_EQ(drawn(), 8);
    EXPECT_EQ(hall->plot()->graph(0)->name(), "Hall sector table");
    bar.reset();
    state.reset();
    hall.reset();
}

}  // namespace
