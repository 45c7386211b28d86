/*
 * Checks Binding, which ties a widget to a tree node and keeps its caption, tooltip, enabled state
 * and visibility in step with it. The tests build nodes, attach a Binding either as a stage, whose
 * target is found through the link src/0, or directly to a node, then change the tree and look at
 * the widget. Changes that arrive through the event loop are awaited with the ASSERT_SOON macros,
 * while results right after construction, refresh() or whyDisabled() are read at once. Verbs and
 * writes are recorded by the fixture.
 */
#include "zaqgui/bind/binding.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/actions.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using zaqgui::bind::Acting;
using zaqgui::bind::Binding;

// The inherited KeptActions provides lines, writes and refusal: what buttons run or write is kept
// there for comparison, and a text in refusal is answered to a write as its error.
class BindBinding : public ::testing::Test, protected tavrin_test::KeptActions {
protected:
    BindBinding() : KeptActions(tavrin_test::Refused::writes) {}
    void SetUp() override { tavrin_test::make_console_level(); }
    void value(const infra::path& at, std::string_view text, infra::Meta meta = {}) {
        tavrin_test::make_value(at, text, std::move(meta));
    }
    // A control stage whose src/0 links to the target.
    void stage(const infra::path& at, const infra::path& target) {
        ASSERT_TRUE(infra::unchecked::mkdirp(at / "src", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(at / "ctrl", nullptr, true));
        ASSERT_TRUE(infra::unchecked::symlink(target, at / "src" / "0", nullptr));
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(BindBinding, VerbButtonTakesItsCaptionAndRunsTheVerbWithItsArguments) {
    infra::Meta meta;
    meta.caption = "Start pump";
    meta.hint = "starts the pump";
    value("/dev/p/go", "", meta);
    stage("/mnt/mem/ui/b", "/dev/p/go");
    // The trailing newline is not part of the arguments: the recorded line is the target's path,
    // one space and --fast 3.
    value("/mnt/mem/ui/b/ctrl/args", "--fast 3\n");
    QPushButton button;
    auto* binding = new Binding(&button, "/mnt/mem/ui/b", "verb", Binding::stageMode);
    // The button had no text of its own, so it takes the target's caption, and the property
    // records that the text was set this way.
    EXPECT_EQ(button.text(), "Start pump");
    EXPECT_TRUE(button.property("tavgui.auto-caption").toBool());
    EXPECT_TRUE(binding->isAvailable());
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), "<qt>starts the pump</qt>");
    // The spy is attached before the click. The recorded line is there as soon as click() returns,
    // while ran arrives later through the event loop.
    QSignalSpy ran(binding, &Binding::ran);
    button.click();
    EXPECT_EQ(lines, (std::vector<std::string>{"/dev/p/go --fast 3"}));
    ASSERT_SOON_EQ(ran.count(), 1, 5000);

    // ctrl/label wins; a caption change reaches a button whose text the binding set.
    value("/mnt/mem/ui/b/ctrl/label", "Go!\n");
    ASSERT_SOON(button.text() == QString("Go!"), 5000);
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/ui/b/ctrl/label"));
    meta.caption = "Run pump";
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/p/go", meta));
    ASSERT_SOON(button.text() == QString("Run pump"), 5000);
    // A hint is outside text: its markup is shown as written.
    meta.hint = "<b>hot</b>";
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/p/go", meta));
    ASSERT_SOON(button.toolTip() == QString("<qt>&lt;b&gt;hot&lt;/b&gt;</qt>"), 5000);

    // A button that already has text keeps it, although the target has a caption.
    QPushButton designed("Designer text");
    new Binding(&designed, "/mnt/mem/ui/b", "verb", Binding::stageMode);
    EXPECT_EQ(designed.text(), "Designer text");
}

TEST_F(BindBinding, AvailabilityFollowsTheTargetAndIsAnnouncedOncePerChange) {
    value("/dev/p/speed", "5");
    stage("/mnt/mem/ui/o", "/dev/p/speed");
    QWidget control;
    // A widget that was never shown is not visible anyway, so without this the later isVisible()
    // check would prove nothing.
    control.show();
    auto* binding = new Binding(&control, "/mnt/mem/ui/o", "observe", Binding::stageMode);
    EXPECT_TRUE(binding->isAvailable());
    // Attached after the first state is settled, so the counts start at 0: removing the node gives
    // change 1, making it again gives change 2.
    QSignalSpy changes(binding, &Binding::availabilityChanged);
    QSignalSpy refreshed(binding, &Binding::refreshed);
    ASSERT_TRUE(infra::unchecked::rm("/dev/p/speed"));
    ASSERT_SOON(changes.count() == 1, 5000);
    EXPECT_FALSE(changes.at(0).at(0).toBool());
    EXPECT_FALSE(control.isVisible());
    value("/dev/p/speed", "6");
    ASSERT_SOON(changes.count() == 2, 5000);
    EXPECT_TRUE(changes.at(1).at(0).toBool());
    EXPECT_GE(refreshed.count(), 2);
    // A value change refreshes without announcing anything new.
    const int before = refreshed.count();
    ASSERT_TRUE(infra::unchecked::write("/dev/p/speed", "7"));
    ASSERT_SOON(refreshed.count() > before, 5000);
    EXPECT_EQ(changes.count(), 2);

    // Mode 1 binds the node itself; a node the console may not see is not available.
    QWidget direct;
    auto* own = new Binding(&direct, "/dev/p/speed", "observe", Binding::nodeMode);
    EXPECT_TRUE(own->isAvailable());
    // Raising show leaves the node in place but hides it from a console below poweruser.
    infra::Access hidden;
    hidden.show = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access("/dev/p/speed", hidden));
    own->refresh();
    EXPECT_FALSE(own->isAvailable());
    // Raising the console's level is enough: the binding becomes available again without a call to
    // refresh().
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "poweruser"));
    ASSERT_SOON(own->isAvailable(), 5000);
}

TEST_F(BindBinding, WriteButtonWritesItsArgumentsAndShowsARefusal) {
    value("/dev/p/reset", "0");
    stage("/mnt/mem/ui/w", "/dev/p/reset");
    QPushButton button;
    auto* binding = new Binding(&button, "/mnt/mem/ui/w", "write", Binding::stageMode);
    QSignalSpy ran(binding, &Binding::ran);
    button.click();
    // No ctrl/args was made for this stage, and the value written is then 1.
    EXPECT_EQ(writes, (std::vector<std::string>{"/dev/p/reset=1"}));
    ASSERT_SOON_EQ(ran.count(), 1, 5000);  // the answer comes back through the event loop
    // A refused write shows its text as the tooltip and does not emit ran, so the count stays at
    // 1.
    refusal = "the device said no";
    button.click();
    ASSERT_SOON_EQ(button.toolTip().toStdString(), std::string("<qt>the device said no</qt>"), 5000);
    EXPECT_EQ(ran.count(), 1);

    // A write button whose link points nowhere stays visible and disabled; without src/0 it hides.
    QWidget box;
    auto* inner = new QPushButton("Reset", &box);
    box.show();
    stage("/mnt/mem/ui/dangling", "/dev/p/gone");
    new Binding(inner, "/mnt/mem/ui/dangling", "write", Binding::stageMode);
    EXPECT_TRUE(inner->isVisible());
    EXPECT_FALSE(inner->isEnabled());
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/ui/dangling/src/0"));
    ASSERT_SOON(!inner->isVisible(), 5000);
}

TEST_F(BindBinding, WhyDisabledGivesTheFirstReasonInOrder) {
    // prepare changes the tree after the binding exists, acting says what the user is about to do,
    // and an empty reason means that nothing stands in the way.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Acting acting;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"free", [] {}, Acting::write, ""},
        {"readonly",
         [] {
             infra::Meta meta = infra::unchecked::stat("/dev/q/x");
             meta.readonly = true;
             (void)infra::unchecked::set_meta("/dev/q/x", meta);
         },
         Acting::write, "This value is read-only"},
        {"readonly-run",
         [] {
             infra::Meta meta = infra::unchecked::stat("/dev/q/x");
             // Read-only stops a write but not a run.
             meta.readonly = true;
             (void)infra::unchecked::set_meta("/dev/q/x", meta);
         },
         Acting::run, ""},
        {"write-level",
         [] {
             infra::Access access;
             access.write = infra::Privilege::poweruser;
             (void)infra::unchecked::set_access("/dev/q/x", access);
         },
         Acting::write, "This action needs poweruser"},
        {"read-level",
         [] {
             infra::Access access;
             access.read = infra::Privilege::root;
             (void)infra::unchecked::set_access("/dev/q/x", access);
         },
         Acting::run, "The action is not visible at the current privilege"},
        {"state-matches",
         [] {
             infra::Meta meta = infra::unchecked::stat("/dev/q/x");
             // action.when is a list of accepted states separated by spaces. The state node holds
             // ready and a newline, which matches the second word.
             meta.extra = {{"action.when", "idle ready"}, {"action.state", "/dev/q/state"}};
             (void)infra::unchecked::set_meta("/dev/q/x", meta);
         },
         Acting::run, ""},
        {"state-differs",
         [] {
             infra::Meta meta = infra::unchecked::stat("/dev/q/x");
             meta.extra = {{"action.when", "running"}, {"action.state", "/dev/q/state"}};
             (void)infra::unchecked::set_meta("/dev/q/x", meta);
         },
         Acting::run, "Unavailable in the current device state"},
        {"state-missing",
         [] {
             infra::Meta meta = infra::unchecked::stat("/dev/q/x");
             // A state node that does not exist counts as a state that does not match, not as a
             // missing condition.
             meta.extra = {{"action.when", "idle"}, {"action.state", "/dev/q/nothing"}};
             (void)infra::unchecked::set_meta("/dev/q/x", meta);
         },
         Acting::run, "Unavailable in the current device state"},
        {"gone", [] { (void)infra::unchecked::rm("/dev/q/x"); }, Acting::run, "The action is no longer available"},
    };
    for (const Case& c : cases) {
        // Each case gets a new tree, so a mark or a removal from one case cannot reach the next.
        // The console level is kept in the tree too, hence the repeated SetUp.
        root = std::make_unique<infra::Root>();
        SetUp();
        value("/dev/q/x", "0");
        value("/dev/q/state", "ready\n");
        QWidget widget;
        auto* binding = new Binding(&widget, "/dev/q/x", "observe", Binding::nodeMode);
        c.prepare();
        // No event loop runs between prepare and this call, so the reason has to come from the
        // tree as it is now, not from a refresh still in the queue.
        EXPECT_EQ(binding->whyDisabled(c.acting), c.reason) << c.name;
    }
}

// A node with locks owns controls of the same device by name while its value is on: homing covers
// homing-speed under /dev/m, but not speed.
TEST_F(BindBinding, ALockOnTheDeviceOwnsTheControlsNamedForIt) {
    infra::Meta flag;
    flag.locks = {"homing"};
    value("/dev/m/state/busy", "0", flag);
    value("/dev/m/axis/homing-speed", "3");
    value("/dev/m/axis/speed", "3");
    QWidget a, b;
    auto* owned = new Binding(&a, "/dev/m/axis/homing-speed", "observe", Binding::nodeMode);
    auto* free = new Binding(&b, "/dev/m/axis/speed", "observe", Binding::nodeMode);
    EXPECT_EQ(owned->whyDisabled(Acting::write), "");
    ASSERT_TRUE(infra::unchecked::write("/dev/m/state/busy", "1"));
    EXPECT_EQ(owned->heldLocks(), (std::vector<std::string>{"homing"}));
    EXPECT_EQ(owned->whyDisabled(Acting::write), "The instrument is doing something that owns this — stop that first");
    EXPECT_EQ(free->whyDisabled(Acting::write), "");
}

// Bindings under one device share its listing of lock flags: a flag made after they were
// bound is found once for all of them, each flag change re-decides every one, and a binding
// that goes or moves to another device leaves the others following theirs.
TEST_F(BindBinding, BindingsOfOneDeviceShareItsLockFlags) {
    value("/dev/m/axis/homing-speed", "3");
    value("/dev/m/axis/homing-accel", "4");
    value("/dev/n/axis/homing-speed", "5");
    QSpinBox first, second;
    auto other = std::make_unique<QSpinBox>();
    auto* a = new Binding(&first, "/dev/m/axis/homing-speed", "setpoint", Binding::nodeMode);
    auto* b = new Binding(&second, "/dev/m/axis/homing-accel", "setpoint", Binding::nodeMode);
    new Binding(other.get(), "/dev/m/axis/homing-speed", "setpoint", Binding::nodeMode);
    EXPECT_TRUE(a->lockedNodes().empty());
    EXPECT_TRUE(first.isEnabled());

    infra::Meta flag;
    flag.locks = {"homing"};
    value("/dev/m/state/busy", "0", flag);
    // lockedNodes lists the flags that could own the control, so busy shows up while it is still
    // 0; it takes the value 1 to disable anything.
    ASSERT_SOON_EQ(a->lockedNodes(), std::vector<infra::path>{"/dev/m/state/busy"}, 5000);
    EXPECT_EQ(b->lockedNodes(), a->lockedNodes());
    other.reset();  // one of them goes; the rest still follow the flag
    ASSERT_TRUE(infra::unchecked::write("/dev/m/state/busy", "1"));
    ASSERT_SOON(!first.isEnabled() && !second.isEnabled(), 5000);
    EXPECT_EQ(first.toolTip(), "<qt>The instrument is doing something that owns this — stop that first</qt>");
    ASSERT_TRUE(infra::unchecked::write("/dev/m/state/busy", "0"));
    ASSERT_SOON(first.isEnabled() && second.isEnabled(), 5000);

    // A stage binding moved to another device takes that device's flags.
    stage("/mnt/mem/ui/s", "/dev/m/axis/homing-speed");
    QSpinBox staged;
    auto* moved = new Binding(&staged, "/mnt/mem/ui/s", "setpoint", Binding::stageMode);
    EXPECT_EQ(moved->lockedNodes(), a->lockedNodes());
    // The link is replaced in two steps, removed and made again, so the binding has to cope with
    // having no target for a moment.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/ui/s/src/0"));
    ASSERT_TRUE(infra::unchecked::symlink("/dev/n/axis/homing-speed", "/mnt/mem/ui/s/src/0", nullptr));
    ASSERT_SOON(moved->lockedNodes().empty(), 5000);
    ASSERT_TRUE(infra::unchecked::write("/dev/m/state/busy", "1"));
    // Waiting for first to be disabled shows that the flag's change has been delivered; checking
    // staged sooner would prove nothing.
    ASSERT_SOON(!first.isEnabled(), 5000);
    EXPECT_TRUE(staged.isEnabled()) << "another device's flag does not own it";
}

TEST_F(BindBinding, ProgressShowsTheRunningEntriesAndAMarqueeWithoutPercent) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/jobs", nullptr, true));
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* bar = new QProgressBar;
    auto* label = new QLabel;
    // The binding is given just the panel; the bar and this label are found inside it, the label
    // by its object name.
    label->setObjectName("tavgui.progress-text");
    layout->addWidget(bar);
    layout->addWidget(label);
    panel.show();
    auto* binding = new Binding(&panel, "/mnt/mem/jobs", "progress", Binding::nodeMode);
    EXPECT_FALSE(binding->isAvailable());
    EXPECT_FALSE(panel.isVisible());

    // Three jobs: a has a percent, b has -1 in its place, and c has none at all. The bar shows a's
    // 40, the label counts the other two as (+2), and the tooltip's three lines are joined by two
    // breaks.
    value("/mnt/mem/jobs/a/what", "copy");
    value("/mnt/mem/jobs/a/percent", "40");
    value("/mnt/mem/jobs/b/what", "scan");
    value("/mnt/mem/jobs/b/percent", "-1");
    value("/mnt/mem/jobs/c/what", "sort");
    binding->refresh();
    EXPECT_TRUE(binding->isAvailable());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(bar->value(), 40);
    EXPECT_TRUE(label->text().endsWith("  (+2)")) << label->text().toStdString();
    EXPECT_EQ(bar->toolTip().count("<br>"), 2);

    // Now no job has a usable percent, so the busy strip replaces the number and the empty format
    // removes its text.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/jobs/a/percent"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/jobs/a/percent", "-1", nullptr));
    binding->refresh();
    auto* marquee = bar->findChild<QWidget*>("zaqgui.progress-busy");
    ASSERT_NE(marquee, nullptr);
    EXPECT_TRUE(marquee->isVisible());
    EXPECT_EQ(bar->format(), "");
    // The values are removed one by one, not the job directories; a job without them no longer
    // counts as running.
    for (const char* job : {"/mnt/mem/jobs/a", "/mnt/mem/jobs/b", "/mnt/mem/jobs/c"})
        for (const char* child : {"what", "percent"}) (void)infra::unchecked::rm(infra::path(job) / child);
    binding->refresh();
    EXPECT_FALSE(binding->isAvailable());
    EXPECT_FALSE(marquee->isVisible());
    // The format is put back, so the next job with a percent can show its number.
    EXPECT_EQ(bar->format(), "%p%");
    EXPECT_EQ(label->text(), "");
}

}  // namespace
