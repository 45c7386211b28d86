/*
 * Checks a form that turns a verb's arguments into editors and the editors into one command line.
 * The arguments are nodes in the directory named after the verb with ".in" added; one with
 * schema.values becomes a combo box, the numeric ones become spin boxes. The form finds its verb
 * through src/0, its live inputs through further src links and its settings below ctrl. Tests
 * change these nodes and wait for the form to follow, then compare commandLine(), the visible rows
 * and the button's state or tooltip.
 */
#include "zaqgui/bind/node_form.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

using zaqgui::NodeForm;

class WidgetsForm : public ::testing::Test {
protected:
    void SetUp() override {
        zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            // The line is recorded before the refusal is decided, so `lines` also holds refused
            // commands.
            lines.push_back(line);
            if (refuse) return infra::fail("go: the drive is busy");
            return {};
        });
        tavrin_test::make_console_level();
        ASSERT_TRUE(infra::unchecked::mkdirp("/x/bin/go.in", nullptr, true));
        tavrin_test::make_verb("/x/bin/go", "— go");
        // Speed is a whole number from 0 to 100. Mode pairs stored values with labels: its value 1
        // shows as "slow", and the quotes keep "very fast" one label.
        argument("speed", "5", {{"schema.min", "0"}, {"schema.max", "100"}, {"schema.kind", "u16"}});
        argument("mode", "1", {{"schema.values", "0=off 1=slow 2=\"very fast\""}});
        ASSERT_TRUE(infra::unchecked::mkdirp("/ui", nullptr, true));
    }
    void TearDown() override { zaqgui::setCommandDispatcher({}); }
    void argument(const std::string& name, const std::string& value, std::map<std::string, std::string> extra,
                  std::string caption = {}) {
        const infra::path at = infra::path("/x/bin/go.in") / name;
        // A repeated call for the same name leaves the node's value alone and sets just its
        // metadata, so the value passed then has no effect. Tests use this to redeclare an
        // argument, giving its schema entries in full again.
        if (!infra::exists(at)) {
            ASSERT_TRUE(infra::unchecked::mkvalue(at, value, nullptr));
        }
        infra::Meta meta;
        meta.caption = std::move(caption);
        meta.extra = std::move(extra);
        ASSERT_TRUE(infra::unchecked::set_meta(at, meta));
    }
    std::unique_ptr<NodeForm> form(const QString& label = {}) {
        // The verb is linked after the form exists; rebuild() makes the form read it now, so
        // callers need not wait for the rows.
        auto made = std::make_unique<NodeForm>("/ui/form", &owner, label);
        (void)infra::unchecked::symlink("/x/bin/go", "/ui/form/src/0", nullptr);
        made->rebuild();
        return made;
    }
    // Sums up a row as its name plus its visible parts: "speed+label+editor" in full,
    // "speed+editor" without its label, "mode" when both are hidden. The cast gives the two editor
    // pointer types a common one, which the conditional operator needs.
    static QStringList shown(const NodeForm& form) {
        QStringList out;
        for (const NodeForm::Row& row : form.rows())
            out << QString::fromStdString(row.name) + (row.label->isVisibleTo(&form) ? "+label" : "") +
                       ((row.choice ? static_cast<QWidget*>(row.choice) : row.number)->isVisibleTo(&form) ? "+editor"
                                                                                                          : "");
        return out;
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::Owner owner{"form test"};
    std::vector<std::string> lines;
    // Read by the dispatcher on each line, so a test can switch it between two clicks.
    bool refuse = false;
};

TEST_F(WidgetsForm, SendsTheVerbWithEveryValueAsOneQuotedWord) {
    auto made = form();
    NodeForm& f = *made;
    EXPECT_TRUE(f.isAvailable());
    EXPECT_EQ(f.button()->text(), "Send");
    EXPECT_EQ(infra::unchecked::read("/ui/form/ctrl/labels").value_or(""), "1");
    EXPECT_TRUE(infra::is_dir("/ui/form/ctrl/fixed"));
    EXPECT_TRUE(infra::is_dir("/ui/form/ctrl/defaults"));
    ASSERT_EQ(f.rows().size(), 2u);
    // Rows stand by name here, mode before speed, though speed was created first. Without a
    // caption the label comes from the node's name, "mode" giving "Mode".
    EXPECT_EQ(f.rows()[0].label->text(), "Mode");
    EXPECT_EQ(f.rows()[0].choice->currentText(), "slow") << "the value 1 found among the item data";
    EXPECT_EQ(f.rows()[1].number->decimals(), 0) << "an integer kind";
    // A choice is sent by its label, not by its stored value: mode holds 1 and the line says slow.
    EXPECT_EQ(f.commandLine(), "/x/bin/go slow 5");

    // A label with a blank stays one argument; nothing typed can start a second command.
    f.rows()[0].choice->setCurrentIndex(2);
    f.rows()[1].number->setValue(42);
    EXPECT_EQ(f.commandLine(), "/x/bin/go \"very fast\" 42");
    QSignalSpy ran(&f, &NodeForm::ran);
    f.button()->click();
    EXPECT_EQ(lines, std::vector<std::string>{"/x/bin/go \"very fast\" 42"});
    ASSERT_SOON_EQ(ran.count(), 1, 5000);
    refuse = true;
    f.button()->click();
    // A refused line is told on the button, once the answer came back.
    ASSERT_SOON_EQ(f.button()->toolTip(), QString("<qt>go: the drive is busy</qt>"), 5000);
    // The refused click adds nothing to ran; the one count comes from the accepted line before it.
    EXPECT_EQ(ran.count(), 1);
}

TEST_F(WidgetsForm, NumbersFollowTheirKindAndRange) {
    argument("gain", "2.5", {{"schema.kind", "f32"}, {"schema.step", "0.5"}});
    auto made = form();
    const NodeForm::Row* gain = nullptr;
    for (const NodeForm::Row& row : made->rows())
        if (row.name == "gain") gain = &row;
    ASSERT_TRUE(gain && gain->number);
    // A float kind gets 3 decimals where the integer kind of speed gets 0.
    EXPECT_EQ(gain->number->decimals(), 3);
    EXPECT_EQ(gain->number->minimum(), 0.0);
    EXPECT_EQ(gain->number->maximum(), 1e9) << "no declared range accepts 0 to 1e9";
    EXPECT_EQ(gain->number->singleStep(), 0.5);
    // The new argument sorts by name ahead of mode and speed, so its value comes first in the
    // command.
    EXPECT_EQ(made->commandLine(), "/x/bin/go 2.5 slow 5");
    // The argument's own value only clamps the editor.
    ASSERT_TRUE(infra::unchecked::write("/x/bin/go.in/speed", "150"));
    // Speed already exists, so the empty value is ignored and 150 stays in the node. The editor
    // stops at its maximum of 100 and the form remains usable, whereas the same 150 in
    // ctrl/defaults locks it, as the next test shows.
    argument("speed", "", {{"schema.min", "0"}, {"schema.max", "100"}, {"schema.kind", "u16"}, {"dev.order", "1"}});
    ASSERT_SOON(made->commandLine() == "/x/bin/go 2.5 slow 100", 5000);
    EXPECT_TRUE(made->button()->isEnabled());
}

TEST_F(WidgetsForm, FixedAndDefaultEntriesArePresetOrLockTheFormWithTheirProblem) {
    auto made = form();
    NodeForm& f = *made;
    ASSERT_TRUE(infra::unchecked::mkvalue("/ui/form/ctrl/fixed/mode", "2", nullptr));
    // A fixed argument keeps its row, but label and editor are hidden, so the user cannot change
    // what will be sent.
    ASSERT_SOON_EQ(shown(f), (QStringList{"mode", "speed+label+editor"}), 5000);
    EXPECT_EQ(f.commandLine(), "/x/bin/go \"very fast\" 5") << "a fixed value is sent by its label";

    struct Case {
        const char* dir;
        const char* name;
        const char* text;
        const char* problem;
    };
    // For speed, 150 and -1 lie outside 0 to 100, 2.5 is not whole and "fast" is not a number.
    // "turbo" is missing from mode's labels and values, and no argument is called colour.
    for (const Case& c :
         {Case{"defaults", "speed", "150", "Invalid number for speed; use the argument's declared range"},
          Case{"defaults", "speed", "-1", "Invalid number for speed; use the argument's declared range"},
          Case{"defaults", "speed", "2.5", "Invalid number for speed; use the argument's declared range"},
          Case{"defaults", "speed", "fast", "Invalid number for speed; use the argument's declared range"},
          Case{"fixed", "mode", "turbo", "Invalid choice for mode; use one of the argument's schema.values"},
          Case{"fixed", "colour", "red", "Unknown form argument: colour; correct ctrl/fixed or ctrl/defaults"}}) {
        const infra::path at = infra::path("/ui/form/ctrl") / c.dir / c.name;
        // Remembers what was there so the case can be undone. ctrl/fixed/mode still holds 2 from
        // above, so the turbo case overwrites it and later puts 2 back; the other entries are
        // created and then removed.
        const std::string before = infra::unchecked::read(at).value_or("");
        if (!infra::exists(at)) {
            ASSERT_TRUE(infra::unchecked::mkvalue(at, c.text, nullptr));
        } else {
            ASSERT_TRUE(infra::unchecked::write(at, c.text));
        }
        // The tooltip is rich text inside a qt tag, so the expected message is escaped the same
        // way.
        ASSERT_SOON_EQ(f.button()->toolTip(), QString("<qt>%1</qt>").arg(QString::fromUtf8(c.problem).toHtmlEscaped()),
                       5000);
        EXPECT_FALSE(f.button()->isEnabled()) << c.text;
        EXPECT_EQ(f.commandLine(), "") << c.text;
        QSignalSpy ran(&f, &NodeForm::ran);
        f.button()->click();
        EXPECT_EQ(ran.count(), 0);
        if (before.empty()) {
            ASSERT_TRUE(infra::unchecked::rm(at));
        } else {
            ASSERT_TRUE(infra::unchecked::write(at, before));
        }
        // Waiting for the form to recover keeps the cases apart. The four speed cases share one
        // message, so without this the next one could pass on the tooltip left by the last.
        ASSERT_SOON(f.button()->isEnabled(), 5000);
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(WidgetsForm, InputsFeedTheirArgumentsUntilTheUserHoldsTheEditor) {
    // Both arguments exist already, so these calls change just their metadata. The indexes reverse
    // the order by name, putting speed first and mode second, in step with src/1 and src/2 below.
    argument("mode", "", {{"schema.values", "0=off 1=slow 2=fast"}, {"schema.index", "2"}});
    argument("speed", "", {{"schema.min", "0"}, {"schema.max", "100"}, {"schema.kind", "u16"}, {"schema.index", "1"}});
    ASSERT_TRUE(infra::unchecked::mkdirp("/x/live", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/x/live/speed", "7", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/x/live/mode", "2", nullptr));
    auto made = form();
    NodeForm& f = *made;
    ASSERT_TRUE(infra::unchecked::symlink("/x/live/speed", "/ui/form/src/1", nullptr));
    ASSERT_TRUE(infra::unchecked::symlink("/x/live/mode", "/ui/form/src/2", nullptr));
    // The inputs override the arguments' own values: without them the line would carry 5 for speed
    // and the label of 1, slow, for mode.
    ASSERT_SOON_EQ(f.commandLine(), std::string("/x/bin/go 7 fast"), 5000);
    EXPECT_EQ(f.rows()[0].name, "speed") << "schema.index orders the rows";

    // A user's edit stays while the input holds the value last applied.
    f.rows()[0].number->setValue(30);
    ASSERT_TRUE(infra::unchecked::write("/x/live/mode", "1"));
    ASSERT_SOON_EQ(f.commandLine(), std::string("/x/bin/go 30 slow"), 5000);
    // The form last applied 7 for speed. The change of mode left that input at 7, so the typed 30
    // survived; 9 is a new input value and replaces it.
    ASSERT_TRUE(infra::unchecked::write("/x/live/speed", "9"));
    ASSERT_SOON_EQ(f.commandLine(), std::string("/x/bin/go 9 slow"), 5000);
}

TEST_F(WidgetsForm, LabelsHideOnRequestAndTheFormFollowsItsVerb) {
    auto made = form("Drive");
    NodeForm& f = *made;
    EXPECT_EQ(f.button()->text(), "Drive");
    EXPECT_EQ(infra::unchecked::read("/ui/form/ctrl/label").value_or(""), "Drive");
    ASSERT_TRUE(infra::unchecked::write("/ui/form/ctrl/labels", "0"));
    ASSERT_SOON_EQ(shown(f), (QStringList{"mode+editor", "speed+editor"}), 5000);
    EXPECT_FALSE(f.rows()[1].number->toolTip().isEmpty()) << "editors keep their tooltips";

    // Without its verb the form has no command to offer, so commandLine() is empty. Linking the
    // verb again restores the rows with the arguments' own values, 1 shown as slow and 5.
    ASSERT_TRUE(infra::unchecked::rm("/ui/form/src/0"));
    ASSERT_SOON(!f.isAvailable(), 5000);
    EXPECT_EQ(f.commandLine(), "");
    ASSERT_TRUE(infra::unchecked::symlink("/x/bin/go", "/ui/form/src/0", nullptr));
    ASSERT_SOON(f.isAvailable(), 5000);
    EXPECT_EQ(f.commandLine(), "/x/bin/go slow 5");

    // A verb the console may not run locks the form with the reason.
    infra::Access service;
    service.exec = infra::Privilege::poweruser;
    ASSERT_TRUE(infra::unchecked::set_access("/x/bin/go", service));
    f.rebuild();
    EXPECT_FALSE(f.button()->isEnabled());
    EXPECT_EQ(f.button()->toolTip(), "<qt>This action needs poweruser</qt>");
    // Raising the console's own privilege to the level the verb asks for unlocks the form. No
    // rebuild() is called here: the form has to notice this write by itself.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "poweruser\n"));
    ASSERT_SOON(f.button()->isEnabled(), 5000);
}

}  // namespace
