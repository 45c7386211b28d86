// The progress face waits for its operation, shows the bar and Stop while it runs, and
// closes its frame when it has run and gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tools/progress_face.hpp"
#include "tools/verbs.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

// Drives a tools::ProgressFace through a real panel. The fixture builds a tree holding one
// operation, `what` and `percent` under /mnt/mem/job/progress, and open() creates a tool/progress
// panel about a given path and hands back its widget. One test opens it about the root, where it
// keeps waiting; the other opens it about the job and follows it from bar to Stop to closed frame.
// The face catches up with the tree some time after a change, so those checks wait with
// ASSERT_SOON instead of looking once.
class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        infra::publish_kind_roots();
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/job/progress", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/job/progress/what", "copying", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/job/progress/percent", "40", nullptr));
    }
    // A failed creation is recorded as a test failure and leaves `panel` at "/". The result is
    // null when no panel is found or its widget is of another class, so callers assert on it
    // before use.
    tools::ProgressFace* open(const infra::path& about, zaqgui::How how, infra::path& panel) {
        auto made = zaqgui::createPanel("tool/progress", "", about, how, zaqgui::Wiring{});
        EXPECT_TRUE(made) << made.error();
        panel = made.value_or(infra::path("/"));
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? dynamic_cast<tools::ProgressFace*>(found->widget()) : nullptr;
    }
    // Built with the fixture object, before SetUp runs, so there is a tree to publish the kinds
    // into.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(Progress, AboutNothingItWaitsAndStaysOpen) {
    const std::vector<std::string> tools = tools::listTools();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "progress"), tools.end()) << "progress is a tool";
    infra::path panel;
    tools::ProgressFace* face = open("/", zaqgui::How::window, panel);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(infra::unchecked::stat(panel).caption, "Progress");
    EXPECT_FALSE(face->isRunning());
    EXPECT_FALSE(face->waitingLabel()->isHidden());
    EXPECT_TRUE(face->stopButton()->isHidden());
    QWidget* frame = face->window();
    // Gives a face that would close itself the chance to do so before the frame is checked.
    QApplication::processEvents();
    EXPECT_TRUE(frame->isVisible());
}

TEST_F(Progress, ARunningOperationShowsItsBarAndStopWritesTheInterrupt) {
    infra::path panel;
    QPointer<tools::ProgressFace> face = open("/mnt/mem/job", zaqgui::How::window, panel);
    ASSERT_TRUE(face);
    ASSERT_SOON(face->isRunning(), 10000) << "the bar never showed the operation";
    EXPECT_TRUE(face->waitingLabel()->isHidden());
    EXPECT_TRUE(face->stopButton()->isHidden()) << "no interrupt node, no Stop";

    ASSERT_TRUE(infra::unchecked::mkdirp(panel / "ctrl", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(panel / "ctrl" / "interrupt", "", nullptr));
    ASSERT_SOON(!face->stopButton()->isHidden(), 10000) << "Stop did not appear";

    face->stopButton()->click();
    EXPECT_FALSE(face->stopButton()->toolTip().isEmpty()) << "with nobody to write, Stop says why";
    std::string written;
    // The callback holds `written` by reference, so it has to be cleared before this test's locals
    // go away.
    const auto writer = zaqgui::detail::nodeWriter().set(
        [&](const infra::path& address, const std::string& value, infra::Result<void>& outcome) {
            written = address.str() + "=" + value;
            outcome = infra::unchecked::write(address, value);
        });
    face->stopButton()->click();
    EXPECT_EQ(written, (panel / "ctrl" / "interrupt").str() + "=1");
    EXPECT_EQ(infra::unchecked::read(panel / "ctrl" / "interrupt").value_or("?"), "1");
    zaqgui::detail::nodeWriter().clear(writer);

    // A QPointer turns null if closing deletes the window, and the wait below counts that as
    // closed too.
    QPointer<QWidget> frame = face->window();
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/job/progress/what") &&
                infra::unchecked::rm("/mnt/mem/job/progress/percent") && infra::unchecked::rm("/mnt/mem/job/progress"));
    EXPECT_SOON(!frame || !frame->isVisible(), 10000) << "the frame stayed open after the operation ended";
}

}  // namespace
