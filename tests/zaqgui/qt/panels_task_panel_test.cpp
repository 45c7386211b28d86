// The task panel over task records: a table of records and what the panel shows for
// each, the button in each state (interrupt while running, a refused interrupt in the
// tooltip, close once ended or gone), a real task run cancelled from the panel, and the
// view/task panel kind in a tab and in a window.
#include "zaqgui/panels/task_panel.hpp"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/fake_runs.hpp"
#include "tests/zaqgui/qt/panels_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/views.hpp"

namespace {

using infra::path;

// The record the hand-made tests write to; without a script node the panel shows this same text as
// its title.
const char* const task_at = "/mnt/mem/task";

// Removes the directory with everything below it, as a task's record is cleaned away.
void remove_all(const path& at) {
    // Children are removed before their directory. A failed ASSERT returns from the current call
    // only, so the outer calls of the recursion still go on, with the test marked as failed.
    for (const std::string& name : infra::unchecked::list_names(at)) remove_all(at / name);
    ASSERT_TRUE(infra::unchecked::rm(at)) << at.str();
}

// One request to the node writer, kept as copies so that it can be checked after the click that
// caused it.
struct Written {
    std::string address;
    std::string text;
};

// A task record made by hand, a node writer that records what it is asked (and refuses
// when told to), and a panel over the record.
class TaskPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The interrupt node needs its ctrl directory first. State, step, error and progress are
        // left to each test, which adds them with put.
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/task/ctrl"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/task/ctrl/interrupt"), "", nullptr));
        // The request is recorded before the refusal is looked at, so a refused write shows up in
        // written too. Nothing reaches the tree through this writer: the interrupt node keeps its
        // empty text.
        token = zaqgui::setNodeWriter([this](const path& at, const std::string& text) -> infra::Result<void> {
            written.push_back({at.str(), text});
            if (refusal) return std::unexpected(*refusal);
            return {};
        });
    }
    // The writer captured this, so it is replaced by an empty one while written and refusal still
    // exist.
    void TearDown() override { zaqgui::setNodeWriter({}); }

    // Works whether or not the child is there yet, so a test can call it again to move the record
    // on.
    static void put(const char* child, const std::string& text) {
        ASSERT_TRUE(infra::put(path(task_at) / child, text, nullptr));
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::uint64_t token = 0;
    std::vector<Written> written;
    // While this is set, the writer fails with its text, which the panel is expected to show as
    // the button's tooltip.
    std::optional<std::string> refusal;
};

// The first four fields are written into the record and the others are what the panel must show
// for it. A minimum and maximum of 0 put a QProgressBar into its busy state, where the value says
// nothing and is skipped with -1.
struct Shown {
    const char* state;
    const char* progress;  // null: no progress node
    const char* step;
    const char* error;
    int minimum;
    int maximum;
    int value;  // -1: not looked at (a busy bar)
    const char* line;
    const char* button;
};

// An ended record without a usable number gets a bar from 0 to 1, full for done and empty for
// failed or killed. An error text is added after the state; killed without one reads as stopped.
// States are matched by exact case, so Done is not an end and is shown like a running task.
TEST_F(TaskPanelTest, TheRecordIsShownAsTitleBarLineAndButton) {
    // A running task's number is held within 0 to 100 and cut, not rounded: 150 gives 100, -5
    // gives 0 and 62.9 gives 62. Text that is no number, an empty node and a missing node all give
    // the busy bar.
    const Shown cases[] = {
        {"running", "40", "reading block 3", "", 0, 100, 40, "reading block 3", "Cancel"},
        {"running", "150", "", "", 0, 100, 100, "", "Cancel"},
        {"running", "-5", "", "", 0, 100, 0, "", "Cancel"},
        {"running", "62.9", "", "", 0, 100, 62, "", "Cancel"},
        {"running", "abc", "waiting", "", 0, 0, -1, "waiting", "Cancel"},
        {"running", "", "waiting", "", 0, 0, -1, "waiting", "Cancel"},
        {"running", nullptr, "waiting", "", 0, 0, -1, "waiting", "Cancel"},
        {"done", nullptr, "last step", "", 0, 1, 1, "done", "Close"},
        {"done", "abc", "", "", 0, 1, 1, "done", "Close"},
        {"done", "100", "", "", 0, 100, 100, "done", "Close"},
        {"failed", nullptr, "", "", 0, 1, 0, "failed", "Close"},
        {"failed", nullptr, "", "the link dropped", 0, 1, 0, "failed — the link dropped", "Close"},
        {"killed", nullptr, "", "", 0, 1, 0, "stopped", "Close"},
        {"killed", nullptr, "", "interrupted", 0, 1, 0, "killed — interrupted", "Close"},
        {"Done", nullptr, "x", "", 0, 0, -1, "x", "Cancel"},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + (c.progress ? c.progress : "(none)"));
        (void)infra::unchecked::rm(path("/mnt/mem/task/progress"));
        // The added newline must not keep the panel from recognising the state.
        put("state", std::string(c.state) + "\n");
        put("step", c.step);
        put("error", c.error);
        // The node left by the previous row was removed above, so a null here really means no
        // progress node, while "" makes a node with no text.
        if (c.progress) put("progress", c.progress);
        // The record is complete before the panel is built and nothing waits afterwards, so the
        // constructor itself has to read and show it.
        zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
        EXPECT_EQ(panel.bar()->minimum(), c.minimum);
        EXPECT_EQ(panel.bar()->maximum(), c.maximum);
        if (c.value >= 0) {
            EXPECT_EQ(panel.bar()->value(), c.value);
        }
        EXPECT_EQ(panel.line()->text().toStdString(), c.line);
        EXPECT_EQ(panel.button()->text().toStdString(), c.button);
        EXPECT_TRUE(panel.button()->isEnabled());
        EXPECT_EQ(panel.title()->text().toStdString(), task_at) << "no script: the record's address";
    }
    put("script", "/scripts/bin/nightly\n");
    zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
    EXPECT_EQ(panel.title()->text(), "/scripts/bin/nightly");
    // QLabel guesses the format by default and could take a path or step containing tags for rich
    // text; plain text shows it as written.
    EXPECT_EQ(panel.title()->textFormat(), Qt::PlainText);
    EXPECT_EQ(panel.line()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(panel.bar()->isTextVisible());
}

TEST_F(TaskPanelTest, ThePanelFollowsTheRecordAsItChangesGoesAndComesBack) {
    put("state", "running");
    put("step", "one");
    zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
    EXPECT_EQ(panel.line()->text(), "one");
    put("step", "two");
    // The progress node did not exist when the panel was built, so the panel must notice new
    // children as well as changed values.
    put("progress", "30");
    ASSERT_SOON_EQ(panel.line()->text(), QString("two"), 5000);
    ASSERT_SOON_EQ(panel.bar()->value(), 30, 5000);
    put("state", "done");
    ASSERT_SOON_EQ(panel.button()->text(), QString("Close"), 5000);

    // A record cleaned away leaves closing, enabled.
    remove_all(path(task_at));
    // The button already read Close for the done state, so it cannot tell when the removal was
    // noticed. The bar can: its maximum was 100 with a progress of 30 and drops to 0 when the
    // record is gone.
    ASSERT_SOON_EQ(panel.bar()->maximum(), 0, 5000);
    EXPECT_EQ(panel.button()->text(), "Close");
    EXPECT_TRUE(panel.button()->isEnabled());

    // A new task at the same address is shown again.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/task"), nullptr, true));
    put("state", "running");
    put("step", "again");
    ASSERT_SOON_EQ(panel.line()->text(), QString("again"), 5000);
    // The new record has no ctrl directory, so Cancel follows from the state alone.
    EXPECT_EQ(panel.button()->text(), "Cancel");
}

TEST_F(TaskPanelTest, TheButtonInterruptsWhileRunningAndClosesOnceEndedOrGone) {
    // Running: "1" through the node writer to the very interrupt node.
    put("state", "running");
    {
        zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
        panel.show();
        panel.button()->click();
        // click() runs the handler before it returns, so the request can be checked without
        // waiting.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].address, "/mnt/mem/task/ctrl/interrupt");
        EXPECT_EQ(written[0].text, "1");
        EXPECT_TRUE(panel.isVisible()) << "a running task's panel stays open";
        EXPECT_TRUE(panel.button()->toolTip().isEmpty());

        // Refused: the refusal is the tooltip and the button stays as it was.
        refusal = "you may not write this now — stopping is reserved (tty1 has it)";
        panel.button()->click();
        EXPECT_EQ(panel.button()->toolTip().toStdString(), *refusal);
        EXPECT_EQ(panel.button()->text(), "Cancel");
        EXPECT_TRUE(panel.button()->isEnabled());
        refusal.reset();
        panel.button()->click();
        EXPECT_TRUE(panel.button()->toolTip().isEmpty()) << "a later accepted interrupt clears the refusal";

        // No interrupt control: the click only refreshes.
        written.clear();
        ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/task/ctrl/interrupt")));
        put("step", "still going");
        // No event loop runs between the new step and the check below, so the new text can only
        // come from a refresh made by the click itself.
        panel.button()->click();
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(panel.line()->text(), "still going");
        EXPECT_TRUE(panel.isVisible());
    }

    // Ended since the last refresh: the click closes instead of interrupting.
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/task/ctrl/interrupt"), "", nullptr));
    // The interrupt control is back in place, so an empty written below shows that the panel chose
    // not to interrupt, not that it had nothing to write to.
    for (const char* state : {"done", "failed", "killed"}) {
        put("state", "running");
        zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
        panel.show();
        EXPECT_EQ(panel.button()->text(), "Cancel");
        // The panel gets no chance to notice this before the click, so its button still reads
        // Cancel. The handler must therefore read the state again and not go by its label, or it
        // would interrupt a task that has already ended.
        put("state", state);
        written.clear();
        panel.button()->click();
        EXPECT_TRUE(written.empty()) << state;
        EXPECT_FALSE(panel.isVisible()) << state << ": closed";
    }

    // Gone: closing too.
    put("state", "running");
    zaqgui::TaskPanel panel(path(task_at), path("/panels/live/1"));
    panel.show();
    remove_all(path(task_at));
    // Unlike in the loop above, the panel is given time to see the change, so the button reads
    // Close before it is clicked.
    ASSERT_SOON_EQ(panel.button()->text(), QString("Close"), 5000);
    written.clear();
    panel.button()->click();
    EXPECT_TRUE(written.empty());
    EXPECT_FALSE(panel.isVisible());
}

// A real task run, interrupted from its panel through a writer that writes the node.
class TaskPanelRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The run below reports into /mem/r, so the mem directory has to exist at the root.
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("mem", true));
        context.session = "/tty/console";
        zaqgui::setNodeWriter(
            [](const path& at, const std::string& text) { return infra::unchecked::write(at, text); });
    }
    // gtest calls TearDown before the fixture's members are destroyed, so the runs are released
    // and the tasks shut down while starter, context and root are still alive.
    void TearDown() override {
        zaqgui::setNodeWriter({});
        for (auto& run : starter.runs()) run->release();
        infra::tasks::shutdown_all();
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::testing::FakeStarter starter;
    infra::ExecContext context;
};

TEST_F(TaskPanelRunTest, CancelInterruptsTheRunningTaskAndThePanelsShowHowItEnded) {
    // One panel on the live record, which goes when the run ends, and one on the result
    // record the run was told to report into, which stays.
    auto run = infra::tasks::spawn_run("body", "/scripts/bin/nightly", {.into = path("/mem/r"), .parent = &context});
    ASSERT_TRUE(run) << run.error();
    const path live(infra::tasks::live_path((*run)->id()));
    // task.slot is the same metadata entry that TaskKindTest puts on its hand-made record.
    ASSERT_TRUE(infra::unchecked::stat(live).extra.contains("task.slot"));
    zaqgui::TaskPanel onLive(live, path("/panels/live/1"));
    zaqgui::TaskPanel onResult(path("/mem/r"), path("/panels/live/2"));
    for (zaqgui::TaskPanel* panel : {&onLive, &onResult}) {
        panel->show();
        EXPECT_EQ(panel->button()->text(), "Cancel");
        EXPECT_EQ(panel->bar()->maximum(), 0) << "no progress told: busy";
    }
    EXPECT_EQ(onLive.title()->text(), "/scripts/bin/nightly");
    EXPECT_EQ(onResult.title()->text(), "/mem/r") << "a result record names no script";
    // The click is made on the result record's panel, so this also shows that the interrupt
    // control under /mem/r reaches the run.
    onResult.button()->click();
    EXPECT_TRUE(onResult.button()->toolTip().isEmpty()) << onResult.button()->toolTip().toStdString();
    // The panels change only when the event loop runs again, so the end of the run is joined first
    // and their texts are waited for afterwards.
    ASSERT_TRUE((*run)->join());

    // The interrupted run ends as failed with the error interrupted, not as killed. It never told
    // any progress, hence the empty bar from 0 to 1 below.
    ASSERT_SOON_EQ(onResult.line()->text(), QString("failed — interrupted"), 5000);
    EXPECT_EQ(onResult.button()->text(), "Close");
    EXPECT_EQ(onResult.bar()->maximum(), 1);
    EXPECT_EQ(onResult.bar()->value(), 0);
    // The live record leaves with the run, so its panel can offer Close but has no final state to
    // show; only the result panel tells how the run ended.
    ASSERT_SOON_EQ(onLive.button()->text(), QString("Close"), 5000);
    EXPECT_FALSE(infra::exists(live));
    EXPECT_TRUE(onLive.button()->isEnabled()) << "a record that is gone can still be closed";
    for (zaqgui::TaskPanel* panel : {&onLive, &onResult}) {
        panel->button()->click();
        EXPECT_FALSE(panel->isVisible());
    }
}

class TaskKindTest : public panels_test::PanelTree {
protected:
    void SetUp() override {
        // The base fixture goes first, since publishing the panel kinds and making the record both
        // need its tree.
        PanelTree::SetUp();
        zaqgui::publishPanels();
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/jobs/7", nullptr, true));
        infra::Meta meta;
        // This entry marks the directory as a task record: the tests below get a panel for jobs/7
        // and are refused one for dev/a.
        meta.extra["task.slot"] = "7";
        ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/jobs/7", meta));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/jobs/7/state", "done", nullptr));
    }
};

TEST_F(TaskKindTest, TheTaskKindShowsTaskRecordsOnlyAndItsCloseEndsThePanel) {
    const infra::path kind = zaqgui::findPanelKind("task");
    // The short name is enough to find the kind, although it is registered below view.
    EXPECT_EQ(kind.str(), "/panels/registered/view/task");
    EXPECT_EQ(infra::unchecked::read_or_empty(kind / "info"), "Standalone task view");
    EXPECT_TRUE(infra::exists(kind / "bin/create"));

    auto plain = zaqgui::createPanelWidget("view/task", "/mnt/mem/dev/a", nullptr);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "view/task: could not build a panel for /mnt/mem/dev/a");
    // A refused request must not leave a half-made panel among the live ones.
    EXPECT_TRUE(live().empty());

    // In a tab: Close removes the widget, and the panel goes with it.
    hostTabs();
    auto tab = zaqgui::createPanel("view/task", "", "/mnt/mem/jobs/7", zaqgui::How::tab, {});
    ASSERT_TRUE(tab) << tab.error();
    ASSERT_EQ(tabs.size(), 1u);
    auto* panel = dynamic_cast<zaqgui::TaskPanel*>(tabs[0].data());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->line()->text(), "done");
    panel->button()->click();
    // The pointer turns null only when the widget is destroyed, so hiding it would not pass. From
    // here on panel points to a deleted object and must not be used.
    ASSERT_SOON(tabs[0].isNull(), 5000);
    ASSERT_SOON(live().empty(), 5000);

    // In a window: the frame adds no Close of its own, and the panel's closes the frame.
    auto window = zaqgui::createPanel("view/task", "", "/mnt/mem/jobs/7", zaqgui::How::window, {});
    ASSERT_TRUE(window) << window.error();
    auto* found = dynamic_cast<zaqgui::TaskPanel*>(zaqgui::findPanel(*window)->widget());
    ASSERT_NE(found, nullptr);
    // window() returns the top-level widget around the panel. The QPointer is taken before the
    // click so that the frame's destruction can be seen afterwards.
    QPointer<QWidget> frame = found->window();
    ASSERT_NE(frame.data(), found);
    EXPECT_EQ(frame->findChild<QDialogButtonBox*>(), nullptr);
    found->button()->click();
    ASSERT_SOON(frame.isNull(), 5000);
    ASSERT_SOON(live().empty(), 5000);
}

TEST_F(TaskKindTest, TheTaskWindowOpensForTaskRecordsOnly) {
    // For a record that is no task the call returns null and leaves no live panel behind.
    EXPECT_EQ(zaqgui::openTaskView("/mnt/mem/dev/a", "Not a task"), nullptr);
    EXPECT_TRUE(live().empty());
    QPointer<QWidget> window = zaqgui::openTaskView("/mnt/mem/jobs/7", "Nightly");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Nightly");
    EXPECT_EQ(window->size(), QSize(420, 160));
    // Here the window is the task panel itself, whereas createPanel with How::window places the
    // panel inside a separate frame.
    auto* panel = dynamic_cast<zaqgui::TaskPanel*>(window.data());
    ASSERT_NE(panel, nullptr);
    panel->button()->click();  // the task is done: Close
    // Closing has to destroy the window and end its live panel, not just hide it.
    ASSERT_SOON(window.isNull(), 5000);
    ASSERT_SOON(live().empty(), 5000);
}

}  // namespace
