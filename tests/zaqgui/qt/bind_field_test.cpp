/*
 * Drives real field and group widgets over a node tree that the fixture builds afresh for each
 * test, then checks the editors, command lines and visibility that result. A field learns what it
 * works on from symlinks below its own address: src/0 leads to the verb, src/1 onward to the
 * values it sends. Whatever the widgets dispatch lands in the fixture's `lines`. The helper calls
 * rebuild() so that new links count at once; tests that alter the tree later mostly wait with
 * ASSERT_SOON, because the widget then has to notice the change by itself.
 */
#include "zaqgui/bind/node_field.hpp"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using zaqgui::NodeField;
using zaqgui::NodeGroup;

class WidgetsField : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this fixture, so TearDown has to put an empty dispatcher in its
        // place before the fixture is destroyed.
        zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            lines.push_back(line);
            return {};
        });
        tavrin_test::make_console_level();
        ASSERT_TRUE(infra::unchecked::mkdirp("/dev/x/bin", nullptr, true));
        tavrin_test::make_verb("/dev/x/bin/set", "— set");
        // The two values differ on purpose: speed carries a caption, a unit and a maximum,
        // torque-limit just a format, so tests see both declared settings and their fallbacks.
        infra::Meta speed;
        speed.caption = "Motor speed";
        speed.unit = "rpm";
        speed.extra = {{"schema.max", "3000"}};
        value("/dev/x/speed", "1.5", speed);
        infra::Meta torque;
        torque.format = ".1f";
        value("/dev/x/torque-limit", "20", torque);
        ASSERT_TRUE(infra::unchecked::mkdirp("/ui", nullptr, true));
    }
    void TearDown() override { zaqgui::setCommandDispatcher({}); }
    // A failing ASSERT in this void helper returns from the helper alone; the calling test goes on
    // unless it checks for the failure.
    void value(const infra::path& at, const std::string& text, infra::Meta meta = {}) {
        ASSERT_TRUE(infra::unchecked::mkvalue(at, text, nullptr));
        if (!meta.empty()) {
            ASSERT_TRUE(infra::unchecked::set_meta(at, meta));
        }
    }
    // A field at the address whose src/0 is the verb and src/1 ... the values.
    std::unique_ptr<NodeField> field(const infra::path& at, std::vector<infra::path> values, const QString& label = {},
                                     const std::string& verb = "/dev/x/bin/set") {
        // The widget exists before its links do, so the rebuild() below is what lets callers use
        // the editors without waiting. The symlink results are dropped because ASSERT macros
        // cannot be used in a function that returns a value.
        auto made = std::make_unique<NodeField>(at, &owner, label);
        (void)infra::unchecked::symlink(verb, at / "src/0", nullptr);
        // Shifted by one because src/0 is the verb: values[0] goes to src/1, values[1] to src/2.
        for (std::size_t i = 0; i < values.size(); ++i)
            (void)infra::unchecked::symlink(values[i], at / "src" / std::to_string(i + 1), nullptr);
        made->rebuild();
        return made;
    }

    // Members are destroyed in reverse order, so the root outlives the owner. Fields are locals of
    // the tests and go before both.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"field test"};
    std::vector<std::string> lines;
};

TEST_F(WidgetsField, TheLabelRuleNamesOneValueAndEachOfSeveral) {
    struct Case {
        const char* label;
        const char* caption;
        bool shown;
    };
    int n = 0;
    // An empty label takes the value's caption, "-" hides the caption, and other text replaces it.
    // Each case gets its own address, /ui/f0 to /ui/f2, so none meets nodes left by the one
    // before.
    for (const Case& c : {Case{"", "Motor speed", true}, Case{"-", "", false}, Case{"Speed", "Speed", true}}) {
        const infra::path at = infra::path("/ui") / ("f" + std::to_string(n++));
        auto f = field(at, {"/dev/x/speed"}, c.label);
        ASSERT_EQ(f->editorCount(), 1u) << c.label;
        // The field itself is never shown, so isVisible() would be false throughout; isVisibleTo()
        // asks whether the label would appear if the field did.
        EXPECT_EQ(f->caption(0)->isVisibleTo(f.get()), c.shown) << c.label;
        if (c.shown) {
            EXPECT_EQ(f->caption(0)->text(), c.caption);
        }
        // The stored label is the text as passed, "-" and the empty one included, not the caption
        // worked out from it.
        EXPECT_EQ(infra::unchecked::read(at / "ctrl/label").value_or("?"), c.label);
    }
    // With two values the given label "Speed" names neither of them; otherwise both editors would
    // read the same.
    auto two = field("/ui/two", {"/dev/x/speed", "/dev/x/torque-limit"}, "Speed");
    ASSERT_EQ(two->editorCount(), 2u);
    EXPECT_EQ(two->caption(0)->text(), "Motor speed");
    EXPECT_EQ(two->caption(1)->text(), "20") << "without a caption the single-line value names it";
}

TEST_F(WidgetsField, RangesAndDecimalsComeFromTheNodeAndTheControlValues) {
    auto f = field("/ui/f", {"/dev/x/speed", "/dev/x/torque-limit"});
    QDoubleSpinBox* speed = f->spin(0);
    QDoubleSpinBox* torque = f->spin(1);
    // Speed takes 3000 from schema.max and, having no format, 3 decimals. Torque has no maximum
    // and falls back to 1e6.
    EXPECT_EQ(speed->maximum(), 3000.0);
    EXPECT_EQ(speed->suffix(), " rpm");
    EXPECT_EQ(speed->decimals(), 3);
    EXPECT_EQ(torque->decimals(), 1) << "the format .1f";
    EXPECT_EQ(torque->maximum(), 1e6);

    // Starts without links or settings, so the field has to pick them up itself. src/1 is linked
    // last: when the editor appears, the settings are already in place. They win over the node:
    // ctrl/decimals over the format .1f, ctrl/max over the 1e6 seen above.
    auto g = std::make_unique<NodeField>("/ui/g", &owner, QString());
    ASSERT_TRUE(infra::unchecked::mkvalue("/ui/g/ctrl/decimals", "9", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/ui/g/ctrl/max", "50", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/bin/set", "/ui/g/src/0", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/torque-limit", "/ui/g/src/1", nullptr));
    ASSERT_SOON(g->editorCount() == 1, 5000);
    EXPECT_EQ(g->spin(0)->decimals(), 6) << "clamped to 6";
    EXPECT_EQ(g->spin(0)->maximum(), 50.0);
    EXPECT_EQ(g->spin(0)->minimum(), 0.0);
}

TEST_F(WidgetsField, SetSendsTheQuotedVerbAndEveryNumberAndKeepsWhatWasTyped) {
    auto f = field("/ui/f", {"/dev/x/speed", "/dev/x/torque-limit"});
    EXPECT_TRUE(f->isAvailable());
    EXPECT_EQ(f->value(0), 1.5);
    QSignalSpy ran(f.get(), &NodeField::ran);
    f->button()->click();
    EXPECT_EQ(lines, std::vector<std::string>{"/dev/x/bin/set 1.5 20"});
    // The dispatcher runs inside click(), so `lines` can be checked straight away, while ran
    // arrives later and has to be waited for.
    ASSERT_SOON_EQ(ran.count(), 1, 5000);

    f->spin(0)->setValue(250);
    ASSERT_TRUE(infra::unchecked::write("/dev/x/speed", "900"));
    f->rebuild();
    EXPECT_EQ(f->value(0), 250.0) << "a value changing on the instrument leaves the typed number";

    // The blank in the path forces quotes around the verb. The line also keeps the path src/0
    // points to, although that is itself a link to /dev/x/bin/set.
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev/my dev/bin", nullptr, true));
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/bin/set", "/dev/my dev/bin/set", nullptr));
    auto spaced = field("/ui/s", {"/dev/x/torque-limit"}, {}, "/dev/my dev/bin/set");
    EXPECT_EQ(spaced->commandLine(), "\"/dev/my dev/bin/set\" 20");

    // A verb the console may not run: the button says why and sends nothing.
    infra::Access service;
    service.exec = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access("/dev/x/bin/set", service));
    f->rebuild();
    EXPECT_FALSE(f->button()->isEnabled());
    EXPECT_EQ(f->button()->toolTip(), "<qt>This action needs poweruser</qt>");
    lines.clear();
    // click() does nothing on a disabled button, so the signal is emitted directly to prove that
    // the handler refuses as well.
    Q_EMIT f->button()->clicked();
    EXPECT_TRUE(lines.empty());
}

TEST_F(WidgetsField, AFieldHidesWithoutVerbOrValuesAndComesBack) {
    auto f = field("/ui/f", {"/dev/x/speed"});
    ASSERT_TRUE(f->isAvailable());
    // The verb stays linked at src/0; losing the last value is enough to make the field
    // unavailable.
    ASSERT_TRUE(infra::unchecked::rm("/ui/f/src/1"));
    ASSERT_SOON(!f->isAvailable(), 5000);
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/speed", "/ui/f/src/1", nullptr));
    ASSERT_SOON(f->isAvailable(), 5000);
}

TEST_F(WidgetsField, AGroupShowsWhileAControlIsAvailableAndEnablesByItsCondition) {
    auto* first = new NodeField("/ui/a", &owner, {});
    auto* second = new NodeField("/ui/b", &owner, {});
    NodeGroup group("Drive", {first, second}, {});
    EXPECT_TRUE(group.isHidden()) << "no control available";
    // Just the second control is linked; one available control is enough to show the group.
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/bin/set", "/ui/b/src/0", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/dev/x/speed", "/ui/b/src/1", nullptr));
    ASSERT_SOON(!group.isHidden(), 5000);

    NodeGroup holder("Notes", {}, {new QLabel("note")});
    EXPECT_FALSE(holder.isHidden()) << "other widgets keep a group shown";

    ASSERT_TRUE(infra::unchecked::mkvalue("/dev/x/state", "running\n", nullptr));
    // The word "run" accepts the value "running\n", so a word need not equal the whole value;
    // "stopped" matches neither word.
    group.enableWhen("/dev/x/state", {"run", "idle"});
    EXPECT_TRUE(group.isEnabled());
    ASSERT_TRUE(infra::unchecked::write("/dev/x/state", "stopped"));
    ASSERT_SOON(!group.isEnabled(), 5000);
    ASSERT_TRUE(infra::unchecked::rm("/dev/x/state"));
    ASSERT_SOON(group.isEnabled(), 5000) << "a missing condition does not lock";
    ASSERT_TRUE(infra::unchecked::mkvalue("/dev/x/other", "idle", nullptr));
    // A new call replaces the earlier condition and takes effect at once, hence no waiting here.
    // An empty word list disables the group, unlike a missing node, which leaves it enabled.
    group.enableWhen("/dev/x/other", {});
    EXPECT_FALSE(group.isEnabled()) << "no words accept nothing";
    group.enableWhen("/dev/x/other", {"run", "idle"});
    EXPECT_TRUE(group.isEnabled());
}

}  // namespace
