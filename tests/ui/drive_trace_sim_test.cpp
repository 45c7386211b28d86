// The drive's face on the simulator, as a person meets it: the Calibration choice shows a
// step, and Capture fills the Trace tab's two plots from the passes it captured.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <qcustomplot.h>

#include <string>
#include <vector>

#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "tests/zaqgui/support/widgets.hpp"
#include "ui/bldc_foc_panel.hpp"
#include "zaqgui/panels/array_view.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

// The base class brings the simulator, the console and the device; this one only names the run.
// The test drives them from a timer inside the application's event loop.
class DriveTraceSimulator : public console_sim::ConsoleSimulator {
protected:
    DriveTraceSimulator() : ConsoleSimulator("trace") {}
};

// The drive's face about the device, once it is open.
ui::BldcFocPanel* drive_face(const infra::path& device) {
    // The test does not know the id its panel gets, so the live panels are searched by device. The
    // cast passes over a panel of another kind about the same device.
    for (const std::string& id : infra::unchecked::list_names("/panels/live")) {
        zaqgui::NodePanel* panel = zaqgui::findPanel(infra::path("/panels/live") / id);
        if (panel && panel->about() == device)
            if (auto* face = dynamic_cast<ui::BldcFocPanel*>(panel->widget())) return face;
    }
    return nullptr;
}

TEST_F(DriveTraceSimulator, CaptureFillsTheTracePlotsAndCalibrationShowsAStep) {
    // Becomes null if the face is destroyed, so a later tick sees no face instead of a dangling
    // pointer.
    QPointer<ui::BldcFocPanel> drive;
    // Each tick runs the code of one stage. A return before the increment means not yet, and the
    // same stage is tried again on the next tick.
    int stage = 0;
    std::string seen;
    std::vector<int> points;
    const auto slotted = [&](const char* slot) { return tavrin_test::bound_to(drive.data(), slot); };
    // The points each trace plot holds on its first line.
    const auto traced = [&] {
        std::vector<int> points;
        // Without a face the list is empty, which equals neither {0, 0} nor {64, 64}, so a missing
        // face cannot pass for empty or filled plots.
        if (!drive) return points;
        for (QWidget* child : drive->findChildren<QWidget*>())
            if (auto* array = dynamic_cast<zaqgui::ArrayView*>(child))
                points.push_back(array->plot()->graphCount() > 0 ? array->plot()->graph(0)->dataCount() : 0);
        return points;
    };
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        switch (stage) {
        case 0:
            if (!bringUp("bldc-foc")) return;
            if (!infra::exists(device / "face" / "link") || !infra::exists(device / "capture" / "iA")) return;
            type(QString::fromStdString("panel bldc-foc " + device.str() + " --window"));
            ++stage;
            return;
        case 1: {
            drive = drive_face(device);
            auto* script = qobject_cast<QComboBox*>(slotted("choice-script"));
            auto* capture = qobject_cast<QPushButton*>(slotted("button-capture"));
            if (!ready() || !script || !capture) return;
            seen = script->currentText().toStdString();
            if (seen.empty() || !capture->isVisible() || !capture->isEnabled()) return;
            // Checked once, since the click and the next stage follow in the same tick.
            EXPECT_EQ(traced(), (std::vector<int>{0, 0})) << "nothing drawn before a capture";
            capture->click();
            ++stage;
            return;
        }
        case 2:
            points = traced();
            // The console's message and the plots may be ready on different ticks, so both are
            // awaited together.
            if (!ready() || !said("64 passes captured") || points != std::vector<int>{64, 64}) return;
            if (!stopSimulator()) return;
            ++stage;
            return;
        case 3:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        default: return;
        }
    });
    step.start(20);
    // Quitting early leaves stage below 4, which the check after the run reports along with the
    // transcript.
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });  // a bound for a broken run
    const int status = offer.run(0, nullptr);
    const std::string transcript = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stage, 4) << "stopped at step " << stage << "; the console said:\n" << transcript;
    EXPECT_EQ(seen, "wizard-01-poles") << "the Calibration choice shows the step Run runs";
    EXPECT_EQ(points, (std::vector<int>{64, 64})) << "the capture's passes on both trace plots";
}

}  // namespace
