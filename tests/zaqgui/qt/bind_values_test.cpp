// The binding vocabulary, the state line and the value roles of a binding over a real tree.
#include "zaqgui/bind/binding.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/actions.hpp"
#include "tests/zaqgui/support/marks.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/widgets/state_line.hpp"

namespace {

using zaqgui::bind::Acting;
using zaqgui::bind::Binding;

// What a widget sends is kept for checking: value writes as "path=text" in writes, command lines
// in lines. A nonempty refusal makes the next action fail with that text. Writes made directly
// through infra::unchecked are not recorded, so tests use them to play the device.
class BindValues : public ::testing::Test, protected tavrin_test::KeptActions {
protected:
    BindValues() : KeptActions(tavrin_test::Refused::writes_and_lines) {}
    void SetUp() override { tavrin_test::make_console_level(); }
    void value(const infra::path& at, std::string_view text, infra::Meta meta = {}) {
        tavrin_test::make_value(at, text, std::move(meta));
    }
    // Lays out a stage as a stage-mode binding expects it: a ctrl directory for settings and the
    // inputs linked as src/0, src/1 and so on, in the order given. Where a verb and a value are
    // both given, the verb comes first.
    void stage(const infra::path& at, std::vector<infra::path> inputs) {
        ASSERT_TRUE(infra::unchecked::mkdirp(at / "src", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(at / "ctrl", nullptr, true));
        for (std::size_t i = 0; i < inputs.size(); ++i)
            ASSERT_TRUE(infra::unchecked::symlink(inputs[i], at / "src" / std::to_string(i), nullptr));
    }
    static infra::Meta extra(std::map<std::string, std::string> entries, std::string unit = {}) {
        infra::Meta meta;
        meta.extra = std::move(entries);
        meta.unit = std::move(unit);
        return meta;
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST(BindVocabulary, RoleWordsAndTheRoleOfEachClass) {
    // Numbers outside the known roles, including 0 and negative ones, give an empty word and not
    // an error.
    EXPECT_STREQ(zaqgui::bind::roleName(0), "");
    EXPECT_STREQ(zaqgui::bind::roleName(16), "");
    EXPECT_STREQ(zaqgui::bind::roleName(-1), "");
    EXPECT_STREQ(zaqgui::bind::roleName(4), "setpoint");
    EXPECT_STREQ(zaqgui::bind::roleName(15), "tabs");

    QTabWidget tabs;
    QPushButton push;
    QToolButton tool;
    QCheckBox check;
    QComboBox combo;
    QDoubleSpinBox real;
    QSpinBox whole;
    QLineEdit edit;
    QLabel label;
    QGroupBox group;
    QWidget plain;
    // With no node-kind set, the class of the widget decides its role. The plain QWidget ends up
    // as form, which is the fallback.
    const std::pair<QObject*, const char*> classes[] = {
        {&tabs, "tabs"},    {&push, "verb"},     {&tool, "verb"},      {&check, "flag"},
        {&combo, "choice"}, {&real, "setpoint"}, {&whole, "setpoint"}, {&edit, "text"},
        {&label, "state"},  {&group, "group"},   {&plain, "form"},
    };
    for (auto [widget, role] : classes) EXPECT_EQ(zaqgui::bind::kindOf(widget), role) << role;

    // A word that is no role is ignored and the class decides again.
    plain.setProperty("node-kind", "statsu");
    EXPECT_EQ(zaqgui::bind::kindOf(&plain), "form");
    // A role given by number wins over the class: the label would be state, but 12 makes it write.
    zaqgui::bind::setNodeProperties(&label, "motor/speed", 12);
    EXPECT_EQ(label.property("node").toString(), "motor/speed");
    EXPECT_EQ(zaqgui::bind::kindOf(&label), "write");
    EXPECT_EQ(zaqgui::bind::setNode(&edit, "a/b"), &edit);
    EXPECT_EQ(edit.property("node").toString(), "a/b");
    // setNode records only the path and returns its widget, so the role is still left to the
    // class.
    EXPECT_FALSE(edit.property("node-kind").isValid());
}

TEST(BindVocabulary, SpinTextWhenListsAndChoiceSelections) {
    QDoubleSpinBox real;
    real.setDecimals(2);
    real.setValue(12.5);
    // The text carries the box's own number of decimals, so 12.5 with two decimals becomes
    // "12.50".
    EXPECT_EQ(zaqgui::bind::spinText(&real), "12.50");
    QSpinBox whole;
    whole.setValue(-7);
    whole.setMinimum(-10);
    // The value is set again because a QSpinBox starts with a minimum of 0, which turned the first
    // -7 into 0. Only after the minimum is lowered does -7 hold.
    whole.setValue(-7);
    EXPECT_EQ(zaqgui::bind::spinText(&whole), "-7");

    // An empty list accepts every value, as x shows. Otherwise the value must equal one whole
    // word, so "ru" fails against run and "run pause" fails although both of its words are listed.
    const std::tuple<const char*, const char*, bool> when[] = {
        {"run", "run pause", true}, {"ru", "run pause", false},   {"x", "", true},
        {"", "run", false},         {"pause", "run pause", true}, {"run pause", "run pause", false},
    };
    for (auto [value, words, listed] : when)
        EXPECT_EQ(zaqgui::bind::listHasWord(value, words), listed) << value << " in " << words;

    // Names may be separated by commas, spaces or tabs, but not by semicolons. The selections
    // "all" and "1" pick every name, while "0" and an empty selection pick none.
    const std::tuple<const char*, const char*, bool> chosen[] = {
        {"a, b c", "a", true}, {"a, b c", "b", true}, {"a, b c", "c", true}, {"a, b c", "a,b", false},
        {"all", "x", true},    {"1", "x", true},      {"0", "x", false},     {"", "x", false},
        {"a\tb", "b", true},   {"a;b", "a", false},
    };
    for (auto [selection, name, picked] : chosen)
        EXPECT_EQ(zaqgui::bind::choiceSelected(selection, name), picked) << selection << " / " << name;
}

TEST_F(BindValues, ChoicesAreTheEntriesADeviceSends) {
    // Only entries whose metadata carries dev.sends are offered, so params is left out below
    // although it sits in the same directory.
    infra::Meta sends = extra({{"dev.sends", "1"}});
    value("/dev/d/status", "", sends);
    value("/dev/d/params", "");
    value("/dev/d/trace", "", sends);
    EXPECT_EQ(zaqgui::bind::collectChoices("/dev/d"), (std::vector<std::string>{"status", "trace"}));
    EXPECT_TRUE(zaqgui::bind::collectChoices("/").empty());
}

TEST_F(BindValues, StateLineShowsValuesAndLamps) {
    value("/dev/s/volts", "12.5\n", extra({}, "V"));
    value("/dev/s/empty", "");
    // The style is looked up by the raw value: 2 gives ok and so green, while 3 gives error and so
    // red after the later write. The line shows the raw text 2 and not the label run.
    value("/dev/s/mode", "2", extra({{"schema.values", "1=idle 2=run 3=fault"}, {"schema.styles", "2=ok 3=error"}}));
    infra::Meta lamp = extra({{"schema.kind", "flag"}});
    // The angle brackets check that captions are escaped before they enter the rich text.
    // Unescaped, <on> would be taken as a tag and vanish.
    lamp.caption = "Pump <on>";
    value("/dev/s/pump", "1", lamp);
    value("/dev/s/heater", "0", extra({{"schema.kind", "bool"}}));
    value("/dev/s/fan", "true\n", extra({{"schema.kind", "bool"}}));
    // A single target shows its value alone, while several targets put a name before each. An
    // empty value is dropped but its target still counts, so volts keeps the prefix "Volts:"
    // beside the empty node. Without a caption the name comes from the path with a capital first
    // letter, as in Heater.
    const std::vector<std::pair<std::vector<infra::path>, QString>> cases{
        {{"/dev/s/volts"}, "<span style='color:#9e9e9e'>12.5 V</span>"},
        {{"/dev/s/volts", "/dev/s/empty"}, "<span style='color:#9e9e9e'>Volts: 12.5 V</span>"},
        {{"/dev/s/mode"}, "<span style='color:#4caf50'>2</span>"},
        {{"/dev/s/pump"}, "<span style='color:#4caf50;font-weight:bold'>&#9679; Pump &lt;on&gt;</span>"},
        {{"/dev/s/heater"}, "<span style='color:#9e9e9e'>&#9675; Heater</span>"},
        // Every true flag word lights the lamp, as the flag binding reads it.
        {{"/dev/s/fan"}, "<span style='color:#4caf50;font-weight:bold'>&#9679; Fan</span>"},
        {{"/dev/s/volts", "/dev/s/mode"},
         "<span style='color:#9e9e9e'>Volts: 12.5 V</span>  &#183;  <span style='color:#4caf50'>Mode: 2</span>"},
    };
    for (const auto& [targets, html] : cases) EXPECT_EQ(zaqgui::stateHtml(targets), html) << targets.front().str();
    ASSERT_TRUE(infra::unchecked::write("/dev/s/mode", "3"));
    EXPECT_EQ(zaqgui::stateHtml({"/dev/s/mode"}), "<span style='color:#e57373'>3</span>");

    QLabel label;
    // The binding becomes a child of its widget and is deleted with it, so no one keeps the
    // pointer. This holds for the bare new expressions in the other tests too.
    new Binding(&label, "/dev/s/volts", "state", Binding::nodeMode);
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_EQ(label.text(), "<span style='color:#9e9e9e'>12.5 V</span>");
    ASSERT_TRUE(infra::unchecked::write("/dev/s/volts", "13"));
    ASSERT_SOON(label.text() == QString("<span style='color:#9e9e9e'>13 V</span>"), 5000);
}

TEST_F(BindValues, WhyDisabledFollowsTheConsolePrivilegeAndLeases) {
    value("/dev/q/x", "0");
    infra::Access access;
    // Write and exec get different levels so that the table can show the two being decided
    // separately: poweruser may write the node but not run it.
    access.write = infra::Privilege::poweruser;
    access.exec = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/dev/q/x", access));
    QWidget widget;
    auto* binding = new Binding(&widget, "/dev/q/x", "observe", Binding::nodeMode);
    struct Case {
        const char* privilege;
        Acting acting;
        const char* reason;
    };
    const Case cases[] = {
        {"user", Acting::write, "This action needs poweruser"},
        {"user", Acting::run, "This action needs root"},
        {"poweruser", Acting::write, ""},
        {"poweruser", Acting::run, "This action needs root"},
        {"root", Acting::write, ""},
        {"root", Acting::run, ""},
    };
    for (const Case& c : cases) {
        // The console's privilege is itself a node. The binding looks at it when asked, so the
        // reason is right directly after the write, with no wait.
        ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", c.privilege));
        EXPECT_EQ(binding->whyDisabled(c.acting), c.reason) << c.privilege;
    }

    auto node = infra::resolve("/dev/q/x");
    ASSERT_TRUE(node);
    // The lease counts only while this token lives. The lease does not keep the token alive
    // itself, which is why resetting it below ends the reservation.
    auto alive = std::make_shared<int>(0);
    // The last case left the console at root, so any reason given from here on comes from the
    // lease and not from the privilege.
    ASSERT_TRUE(
        infra::swap_lease(**node, std::make_shared<infra::Lease>(infra::Lease{"/tty/3", "calibrating", alive})));
    EXPECT_EQ(binding->whyDisabled(Acting::write), "calibrating");
    // Without a purpose text the reason falls back to naming the holder. With one, as above, the
    // purpose alone is shown.
    ASSERT_TRUE(infra::swap_lease(**node, std::make_shared<infra::Lease>(infra::Lease{"/tty/3", "", alive})));
    EXPECT_EQ(binding->whyDisabled(Acting::write), "Reserved by /tty/3");
    alive.reset();
    EXPECT_EQ(binding->whyDisabled(Acting::write), "");
}

TEST_F(BindValues, AFlagWritesItsOnAndOffTexts) {
    value("/dev/f/pump", "Off", extra({{"schema.values", "0=Off 1=On"}}));
    value("/dev/f/plain", "0");
    QCheckBox labelled;
    new Binding(&labelled, "/dev/f/pump", "flag", Binding::nodeMode);
    EXPECT_FALSE(labelled.isChecked());
    labelled.setChecked(true);
    // With 0=Off 1=On, ticking the box sends the label On and not the key 1.
    EXPECT_EQ(writes, (std::vector<std::string>{"/dev/f/pump=On"}));
    QCheckBox plain;
    new Binding(&plain, "/dev/f/plain", "flag", Binding::nodeMode);
    plain.setChecked(true);
    // With no schema.values to take texts from, the flag sends plain 1.
    EXPECT_EQ(writes.back(), "/dev/f/plain=1");
    // Any true flag word shows as checked; the binding's own display writes nothing.
    writes.clear();
    // These writes come from the tree's side, so the box follows them later. If that update were
    // sent back as a user's action, writes would not stay empty.
    ASSERT_TRUE(infra::unchecked::write("/dev/f/plain", "no"));
    ASSERT_SOON(!plain.isChecked(), 5000);
    ASSERT_TRUE(infra::unchecked::write("/dev/f/plain", "yes"));
    ASSERT_SOON(plain.isChecked(), 5000);
    EXPECT_TRUE(writes.empty());

    // A verb in src/0 and the value in src/1: the toggle runs a command line, quoted.
    value("/dev/f/bin/set pump", "");
    value("/dev/f/state", "stopped");
    // The verb's path contains a space, so the command line has to quote it to keep it one word.
    stage("/mnt/mem/ui/f", {"/dev/f/bin/set pump", "/dev/f/state"});
    // The stage's own on and off texts are used here. The trailing newline is trimmed, both when
    // "stopped" is compared and when "running" is sent.
    value("/mnt/mem/ui/f/ctrl/on", "running\n");
    value("/mnt/mem/ui/f/ctrl/off", "stopped\n");
    QCheckBox staged;
    new Binding(&staged, "/mnt/mem/ui/f", "flag", Binding::stageMode);
    EXPECT_FALSE(staged.isChecked());
    staged.setChecked(true);
    EXPECT_EQ(lines, (std::vector<std::string>{"\"/dev/f/bin/set pump\" running"}));
    // When src/0 is a verb, the toggle goes out as a line and the value node is never written
    // directly.
    EXPECT_TRUE(writes.empty());
}

TEST_F(BindValues, AComboOffersTheLabelsAndSendsOnlyWhenPrimed) {
    // Quotes keep "Auto mode" as one label, so three items result. The items show the labels,
    // while the node holds and receives the keys: choosing On writes 1.
    value("/dev/c/mode", "2", extra({{"schema.values", "0=Off 1=On 2=\"Auto mode\""}}));
    QComboBox box;
    auto* binding = new Binding(&box, "/dev/c/mode", "choice", Binding::nodeMode);
    ASSERT_EQ(box.count(), 3);
    EXPECT_EQ(box.currentText(), "Auto mode");
    EXPECT_TRUE(binding->isPrimed());
    box.setCurrentIndex(1);
    EXPECT_EQ(writes, (std::vector<std::string>{"/dev/c/mode=1"}));
    // An unprimed binding lets the box change without sending. The count of writes therefore stays
    // at one although the index moved.
    binding->setPrimed(false);
    box.setCurrentIndex(0);
    EXPECT_EQ(writes.size(), 1u);

    // A value that names no item shows no selection; a box with items keeps them.
    zaqgui::bind::fillChoiceBox(binding, &box, "/dev/c/mode", "9");
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_EQ(box.count(), 3);

    // The double space between b and c does not make an empty item. These words have no separate
    // labels, so the chosen word itself is written.
    value("/dev/c/port", "b", extra({{"settings.choices", "a b  c"}}));
    QComboBox words;
    new Binding(&words, "/dev/c/port", "choice", Binding::nodeMode);
    ASSERT_EQ(words.count(), 3);
    EXPECT_EQ(words.currentText(), "b");
    words.setCurrentIndex(2);
    EXPECT_EQ(writes.back(), "/dev/c/port=c");
}

TEST_F(BindValues, ALineEditCommitsChangedTextAndKeepsARefusalAsItsTooltip) {
    value("/dev/l/name", "pump-1\n");
    QLineEdit edit;
    new Binding(&edit, "/dev/l/name", "text", Binding::nodeMode);
    EXPECT_EQ(edit.text(), "pump-1");
    // Leaving the field without a change must send nothing. The text was shown without the node's
    // trailing newline, and that difference does not count as a change.
    Q_EMIT edit.editingFinished();
    EXPECT_TRUE(writes.empty());
    edit.setText("pump-2");
    Q_EMIT edit.editingFinished();
    EXPECT_EQ(writes, (std::vector<std::string>{"/dev/l/name=pump-2"}));

    // From here on every write is refused, until the text is cleared.
    refusal = "the device said no; try again when it is idle";
    edit.setText("pump-3");
    Q_EMIT edit.editingFinished();
    ASSERT_SOON_EQ(edit.toolTip().toStdString(), std::string("<qt>the device said no; try again when it is idle</qt>"),
                   5000);
    EXPECT_EQ(edit.text(), "pump-2");  // the node's value again

    // Only the metadata changes, not the value. The binding has to follow that as well and replace
    // the old refusal with the read-only reason.
    infra::Meta locked;
    locked.readonly = true;
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/l/name", locked));
    ASSERT_SOON(edit.isReadOnly(), 5000);
    EXPECT_EQ(edit.toolTip(), "<qt>This value is read-only</qt>");
}

TEST_F(BindValues, ASetPointTakesTheSchemaRangeAndSendsOnlyAChange) {
    value("/dev/p/speed", "120", extra({{"schema.max", "500"}}, "rpm"));
    QSpinBox whole;
    auto* binding = new Binding(&whole, "/dev/p/speed", "setpoint", Binding::nodeMode);
    // Only schema.max is given, so the minimum opens to the lowest int. It is written as a
    // subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(whole.minimum(), -2147483647 - 1);
    EXPECT_EQ(whole.maximum(), 500);
    EXPECT_EQ(whole.suffix(), " rpm");
    EXPECT_EQ(whole.value(), 120);
    // The signal is sent by hand without a new value, so nothing may go out. After 300 is set, the
    // same signal sends once.
    Q_EMIT whole.editingFinished();
    EXPECT_TRUE(writes.empty());
    whole.setValue(300);
    Q_EMIT whole.editingFinished();
    EXPECT_EQ(writes, (std::vector<std::string>{"/dev/p/speed=300"}));
    // A value write keeps the target set: the box stays primed and nothing is rebuilt.
    const std::uint64_t generation = binding->generation();
    // This write comes from outside, so the box picks it up and shows it. An unchanged generation
    // proves that it was only refreshed and not built anew.
    ASSERT_TRUE(infra::unchecked::write("/dev/p/speed", "250"));
    ASSERT_SOON(whole.value() == 250, 5000);
    EXPECT_EQ(binding->generation(), generation);

    QDoubleSpinBox real;
    real.setDecimals(2);
    // The node has no range of its own, so the one set here by the caller survives the binding.
    real.setRange(0, 100);
    value("/dev/p/volts", "12.5");
    new Binding(&real, "/dev/p/volts", "setpoint", Binding::nodeMode);
    EXPECT_EQ(real.minimum(), 0.0);
    EXPECT_EQ(real.maximum(), 100.0);
    real.setValue(20);
    Q_EMIT real.editingFinished();
    // The number goes out with the box's two decimals, as 20.00.
    EXPECT_EQ(writes.back(), "/dev/p/volts=20.00");

    // No range is set on this box. Unlike the one above, it is opened to nearly the whole double
    // range, since Qt's default limits would otherwise cut off values from the node.
    QDoubleSpinBox fresh;
    fresh.setDecimals(1);
    new Binding(&fresh, "/dev/p/volts", "setpoint", Binding::nodeMode);
    EXPECT_LT(fresh.minimum(), -1e300);
}

// A face's spin box, made with the face's own range, takes the range, step, decimals and unit
// of the node it is bound to, and a number typed past that range is refused in the node's terms.
TEST_F(BindValues, AFacesSpinBoxTakesTheNumberSpecOfItsNode) {
    enum class Box { number, real, whole };
    // One row gives the node's metadata and what the box must look like after binding. The limits
    // are doubles so that one row type serves both the integer and the floating-point boxes.
    struct Case {
        const char* what;
        Box box;
        infra::Meta meta;
        double low, high, step;
        int decimals;
        const char* suffix;
        const char* refusal;  // of "999999", where the box says one
    };
    // The rule the rows trace is that each part of the spec comes from the node if it is given
    // there and from the box otherwise. The bar row has only a maximum: its upper end becomes 50,
    // while the lower end 0, the step 0.5 and the three decimals stay as the box had them. An
    // integer kind such as i16 drops the decimals to 0.
    const Case cases[] = {
        {"a face's number box over a set-point with its range and unit", Box::number,
         extra({{"schema.min", "0"}, {"schema.max", "5000"}, {"schema.kind", "f32"}}, "rpm"), 0, 5000, 1, 2, " rpm",
         "999999 is out of range — type a number from 0 to 5000 rpm"},
        {"an integer kind takes no decimals and its step", Box::number,
         extra({{"schema.min", "-10"}, {"schema.max", "10"}, {"schema.step", "2"}, {"schema.kind", "i16"}}), -10, 10, 2,
         0, "", "999999 is out of range — type a number from -10 to 10"},
        {"a node without a description leaves the face's range",
         Box::number,
         {},
         0,
         100000,
         1,
         2,
         "",
         "999999 is out of range — type a number from 0 to 100000"},
        {"a designer's box keeps its decimals", Box::real, extra({{"schema.max", "50"}}, "bar"), 0, 50, 0.5, 3, " bar",
         nullptr},
        {"a whole-number box takes the step", Box::whole,
         extra({{"schema.min", "1"}, {"schema.max", "247"}, {"schema.step", "3"}}, "ms"), 1, 247, 3, 0, " ms", nullptr},
    };
    int made = 0;
    for (const Case& c : cases) {
        // Each row gets a node of its own, point-1 to point-5, so no metadata carries over from
        // the row before.
        const infra::path at("/dev/face/point-" + std::to_string(++made));
        value(at, "4", c.meta);
        QWidget face;
        QAbstractSpinBox* box = nullptr;
        if (c.box == Box::number) {
            // The range up to 100000 is the face's own. It stays only where the node gives none,
            // as the row without metadata shows.
            box = zaqgui::numberEditor({.low = 0, .high = 100000}, &face);
        } else if (c.box == Box::real) {
            auto* real = new QDoubleSpinBox(&face);
            real->setDecimals(3);
            real->setRange(0, 1000);
            real->setSingleStep(0.5);
            box = real;
        } else {
            box = new QSpinBox(&face);
        }
        new Binding(box, at, "setpoint", Binding::nodeMode);
        // The number editor must pass this cast too, since the other branch insists on a QSpinBox.
        if (auto* real = qobject_cast<QDoubleSpinBox*>(box)) {
            EXPECT_EQ(real->minimum(), c.low) << c.what;
            EXPECT_EQ(real->maximum(), c.high) << c.what;
            EXPECT_EQ(real->singleStep(), c.step) << c.what;
            EXPECT_EQ(real->decimals(), c.decimals) << c.what;
            EXPECT_EQ(real->suffix().toStdString(), c.suffix) << c.what;
            EXPECT_EQ(real->value(), 4) << c.what;
        } else {
            auto* whole = qobject_cast<QSpinBox*>(box);
            ASSERT_NE(whole, nullptr) << c.what;
            EXPECT_EQ(whole->minimum(), c.low) << c.what;
            EXPECT_EQ(whole->maximum(), c.high) << c.what;
            EXPECT_EQ(whole->singleStep(), c.step) << c.what;
            EXPECT_EQ(whole->suffix().toStdString(), c.suffix) << c.what;
            EXPECT_EQ(whole->value(), 4) << c.what;
        }
        // Only the number editor can word a refusal, so the rows for the two Qt boxes hold a null
        // text that is never compared.
        if (auto* number = qobject_cast<zaqgui::NumberBox*>(box)) {
            EXPECT_EQ(number->refusalOf(QStringLiteral("999999")).toStdString(), c.refusal) << c.what;
        }
    }
}

TEST_F(BindValues, AVerbButtonQuotesEachArgumentAndShowsARefusal) {
    value("/dev/v/bin/go", "");
    stage("/mnt/mem/ui/v", {"/dev/v/bin/go"});
    // The text is split by quoting rules into --speed, 12 rpm and a;b, and each argument is then
    // quoted again only if it needs it. That is why 12 rpm gets quotes in the line and a;b does
    // not.
    value("/mnt/mem/ui/v/ctrl/args", "--speed \"12 rpm\" 'a;b'\n");
    QPushButton button;
    auto* binding = new Binding(&button, "/mnt/mem/ui/v", "verb", Binding::stageMode);
    ASSERT_TRUE(button.isEnabled()) << button.toolTip().toStdString();
    // The signal stands for a line that went through. The refused second click further down must
    // leave the count at one.
    QSignalSpy ran(binding, &Binding::ran);
    button.click();
    EXPECT_EQ(lines, (std::vector<std::string>{"/dev/v/bin/go --speed \"12 rpm\" a;b"}));
    ASSERT_SOON_EQ(ran.count(), 1, 5000);

    refusal = "another session holds this device; wait or ask it to let go";
    button.click();
    ASSERT_SOON_EQ(button.toolTip(), "<qt>another session holds this device; wait or ask it to let go</qt>", 5000);
    EXPECT_EQ(ran.count(), 1);

    // Arguments the splitter refuses disable the button with the splitter's message.
    refusal.clear();
    lines.clear();
    // The node is removed and made again, so the binding has to notice a new node at the same path
    // and not only a new value in the old one.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/ui/v/ctrl/args"));
    value("/mnt/mem/ui/v/ctrl/args", "\"open");
    ASSERT_SOON(!button.isEnabled(), 5000);
    EXPECT_TRUE(button.toolTip().startsWith("<qt>/mnt/mem/ui/v/ctrl/args: ")) << button.toolTip().toStdString();
    // Calls the action past the disabled button. The binding checks the arguments itself, so still
    // no line goes out.
    binding->runVerb();
    EXPECT_TRUE(lines.empty());
}

// The console runs a widget's line later; what it says of the line comes back to the widget.
class WidgetLines : public BindValues {
protected:
    void SetUp() override {
        // The base setup comes first and this runner is set after it, so lines now wait here
        // instead of being answered at once.
        BindValues::SetUp();
        runner = zaqgui::setLineRunner([this](const std::string& line, zaqgui::LineDone done) -> infra::Result<void> {
            lines.push_back(line);
            waiting.push_back(std::move(done));
            // An empty result says only that the line was taken. Its outcome arrives later through
            // the stored callback.
            return {};
        });
    }
    void TearDown() override {
        // The runner captures this fixture, so it has to be taken out before the fixture is
        // destroyed.
        zaqgui::setLineRunner({});
        BindValues::TearDown();
    }
    // Answers the oldest line from a thread of its own, as the console's loop does.
    void answer(infra::Result<void> outcome) {
        ASSERT_FALSE(waiting.empty());
        // The callback is moved out of the queue before it is called, so the oldest entry is used
        // up exactly once. The immediate join lets the thread refer to both local variables.
        zaqgui::LineDone done = std::move(waiting.front());
        waiting.erase(waiting.begin());
        std::thread([&done, &outcome] { done(std::move(outcome)); }).join();
    }

    std::uint64_t runner = 0;
    // Callbacks of lines taken but not yet answered, oldest first.
    std::vector<zaqgui::LineDone> waiting;
};

TEST_F(WidgetLines, ARefusedVerbSaysWhyAtTheComboUntilTheNextPick) {
    const std::string why = "ExtCtrlMode changes the instrument and needs poweruser — su poweruser";
    value("/dev/d/bin/set-owner", "");
    value("/dev/d/owner", "off", extra({{"settings.choices", "off comm analog"}}));
    // With a verb in src/0 and the value in src/1, a pick runs the verb with the chosen word and
    // the combo shows what the second node holds.
    stage("/mnt/mem/ui/owner", {"/dev/d/bin/set-owner", "/dev/d/owner"});
    QComboBox box;
    auto* binding = new Binding(&box, "/mnt/mem/ui/owner", "choice", Binding::stageMode);
    ASSERT_EQ(box.count(), 3);
    QSignalSpy ran(binding, &Binding::ran);

    box.setCurrentIndex(box.findText("comm"));
    EXPECT_EQ(lines, (std::vector<std::string>{"/dev/d/bin/set-owner comm"}));
    answer(infra::fail("{}", why));
    // The answer was given on another thread and has to reach the widget on this one, so the mark
    // is waited for.
    ASSERT_SOON(box.property("zaqgui.refused").toBool(), 5000);
    EXPECT_TRUE(test_marks::marked(box, "refused", QColor(0xe5, 0x73, 0x73)));
    EXPECT_EQ(box.toolTip(), QString::fromStdString("<qt>" + why + "</qt>"));
    // The pick of comm was only a request. Once it is refused, the combo goes back to the node's
    // value.
    EXPECT_EQ(box.currentText(), "off") << "the combo shows what the instrument holds";
    EXPECT_EQ(ran.count(), 0);
    // A refresh (the value changes meanwhile) keeps the reason on the combo.
    ASSERT_TRUE(infra::unchecked::write("/dev/d/owner", "analog"));
    ASSERT_SOON_EQ(box.currentText(), QString("analog"), 5000);
    EXPECT_EQ(box.toolTip(), QString::fromStdString("<qt>" + why + "</qt>"));

    // The next pick takes the mark off; a line that ran is heard as such.
    box.setCurrentIndex(box.findText("comm"));
    // The mark is gone as soon as the new pick is made, while its line is still unanswered.
    EXPECT_FALSE(box.property("zaqgui.refused").toBool());
    EXPECT_TRUE(test_marks::unmarked(box));
    answer({});
    ASSERT_SOON_EQ(ran.count(), 1, 5000);
    EXPECT_FALSE(box.property("zaqgui.refused").toBool());
    EXPECT_NE(box.toolTip(), QString::fromStdString("<qt>" + why + "</qt>"));
}

TEST_F(WidgetLines, AnAnswerForAWidgetThatWentIsDropped) {
    value("/dev/d/bin/set-owner", "");
    value("/dev/d/owner", "off", extra({{"settings.choices", "off comm"}}));
    stage("/mnt/mem/ui/owner", {"/dev/d/bin/set-owner", "/dev/d/owner"});
    auto box = std::make_unique<QComboBox>();
    new Binding(box.get(), "/mnt/mem/ui/owner", "choice", Binding::stageMode);
    box->setCurrentIndex(1);
    // The line is out and its callback is stored, so the answer can be given after the widget is
    // gone.
    ASSERT_EQ(waiting.size(), 1u);
    // Deletes the combo and with it the binding that asked. The answer after this must be dropped
    // without touching either.
    box.reset();
    answer(infra::fail("too late"));

    // The hand-off itself: an answer reaches a live context on the GUI thread, and none
    // reaches one that went.
    int heard_live = 0;
    int heard_gone = 0;
    QThread* heard_on = nullptr;
    QObject live;
    // Held by a pointer so that it can be destroyed between sending the line and answering it.
    auto gone = std::make_unique<QObject>();
    zaqgui::runLineLater("/dev/d/bin/set-owner comm", &live, [&](infra::Result<void> outcome) {
        ++heard_live;
        heard_on = QThread::currentThread();
        EXPECT_FALSE(outcome);
    });
    zaqgui::runLineLater("/dev/d/bin/set-owner off", gone.get(), [&](infra::Result<void>) { ++heard_gone; });
    ASSERT_EQ(waiting.size(), 2u);
    // The context goes before any answer is given, and it alone decides whether the callback runs.
    // The callback's own captures are still alive.
    gone.reset();
    // Answers go oldest first, so the refusal belongs to the live context and the success to the
    // one that went.
    answer(infra::fail("refused"));
    answer({});
    ASSERT_SOON_EQ(heard_live, 1, 5000);
    // answer() calls back from a thread of its own, so this shows that the handler was moved over
    // to the GUI thread.
    EXPECT_EQ(heard_on, QCoreApplication::instance()->thread());
    // One more pass over the event queue, so that a call wrongly queued for the lost context would
    // be counted before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(heard_gone, 0);
}

// A line nobody takes is answered with why, later all the same.
TEST_F(BindValues, ALineNoRunnerTakesIsAnsweredWithTheDispatchersWord) {
    // The fixture's runner refuses the line itself, so no outcome would ever come back from a run.
    refusal = "the console is not ready";
    QObject context;
    // Stays empty until the handler runs, which tells "not answered yet" apart from an answer that
    // is an error.
    std::optional<infra::Result<void>> heard;
    zaqgui::runLineLater("/dev/d/bin/go", &context, [&](infra::Result<void> outcome) { heard = std::move(outcome); });
    EXPECT_FALSE(heard) << "answered later, not inside the call";
    ASSERT_SOON(heard.has_value(), 5000);
    ASSERT_FALSE(*heard);
    EXPECT_EQ(heard->error(), "the console is not ready");
}

TEST_F(BindValues, AGroupShowsWhileAChildIsAvailableAndEnablesByItsWhenList) {
    value("/dev/g/state", "run");
    value("/dev/g/speed", "3");
    stage("/mnt/mem/ui/g", {"/dev/g/state"});
    // The group is enabled while the value of src/0 is one of these words. This is separate from
    // being shown, which depends on the widgets inside.
    value("/mnt/mem/ui/g/ctrl/when", "run pause\n");
    QGroupBox box;
    auto* field = new QLineEdit(&box);
    box.show();
    // The child is bound before the group, so the group finds an available child when it first
    // decides whether to show.
    auto* child = new Binding(field, "/dev/g/speed", "text", Binding::nodeMode);
    auto* group = new Binding(&box, "/mnt/mem/ui/g", "group", Binding::stageMode);
    EXPECT_TRUE(group->isAvailable());
    EXPECT_TRUE(box.isEnabled());
    // The word stop is not in the list, so the box is disabled but stays available. The later
    // pause is listed and enables it again.
    ASSERT_TRUE(infra::unchecked::write("/dev/g/state", "stop"));
    ASSERT_SOON(!box.isEnabled(), 5000);
    ASSERT_TRUE(infra::unchecked::write("/dev/g/state", "pause"));
    ASSERT_SOON(box.isEnabled(), 5000);

    ASSERT_TRUE(infra::unchecked::rm("/dev/g/speed"));
    ASSERT_SOON(!child->isAvailable(), 5000);
    // Makes the group look at its children again now, so the checks below need no wait.
    group->refresh();
    EXPECT_FALSE(group->isAvailable());
    EXPECT_FALSE(box.isVisible());

    // A group with no bound widget inside counts as available. Hiding applies only when there are
    // bound children and none of them is available.
    QGroupBox lonely;
    auto* alone = new Binding(&lonely, "/mnt/mem/ui/g", "group", Binding::stageMode);
    EXPECT_TRUE(alone->isAvailable());
}

TEST_F(BindValues, ANamesMenuTicksWhatTheSelectionHolds) {
    infra::Meta sends = extra({{"dev.sends", "1"}});
    value("/dev/d/status", "", sends);
    value("/dev/d/params", "");
    value("/dev/d/trace", "", sends);
    // The selection sits inside the device's own directory. The names offered come from that
    // device, and "all" ticks each of them.
    value("/dev/d/ui/show", "all\n");
    QPushButton button("Show");
    new Binding(&button, "/dev/d/ui/show", "names", Binding::nodeMode);
    ASSERT_NE(button.menu(), nullptr);
    QMenu* menu = button.menu();
    const auto entries = [&] {
        // The menu is brought up to date when it is about to show. Calling entries() before a tick
        // therefore also makes sure the actions match the node's current state.
        Q_EMIT menu->aboutToShow();
        std::vector<std::string> shown;
        for (QAction* action : menu->actions()) {
            std::string text = action->isSeparator() ? "-" : action->text().toStdString();
            if (action->isChecked()) text += " [x]";
            if (!action->isEnabled()) text += " (off)";
            shown.push_back(text);
        }
        return shown;
    };
    // Triggers an action by its visible text, as a click would. A text that is not in the menu
    // does nothing, and the check that follows would fail.
    const auto tick = [&](const char* text) {
        for (QAction* action : menu->actions())
            if (action->text() == text) action->trigger();
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(entries(), (Texts{"Status [x]", "Trace [x]", "-", "Show all", "Show none"}));
    tick("Trace");
    // From "all", taking out Trace leaves one name, so the write spells out status instead of
    // "all".
    EXPECT_EQ(writes, (Texts{"/dev/d/ui/show=status"}));
    EXPECT_EQ(entries(), (Texts{"Status [x]", "Trace", "-", "Show all", "Show none"}));
    tick("Status");
    // With the last name unticked, 0 is written and not an empty text. Show all writes 1 in the
    // same way.
    EXPECT_EQ(writes.back(), "/dev/d/ui/show=0");
    entries();
    tick("Show all");
    EXPECT_EQ(writes.back(), "/dev/d/ui/show=1");

    refusal = "the selection is locked; unlock it first";
    entries();
    tick("Show none");
    ASSERT_SOON_EQ(button.toolTip().toStdString(), std::string("<qt>the selection is locked; unlock it first</qt>"),
                   5000);
    // The refused write never reached the node, which still holds the 1 from Show all.
    EXPECT_EQ(infra::unchecked::read("/dev/d/ui/show").value_or("?"), "1");

    // settings.choices narrows the offer and drops the show-all entries.
    refusal.clear();
    infra::Meta narrowed = extra({{"settings.choices", "trace"}});
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/d/ui/show", narrowed));
    // The node still holds 1, which selects whatever is offered, so the one name left is ticked.
    EXPECT_EQ(entries(), (Texts{"Trace [x]"}));
    narrowed.extra["settings.choices"] = "0";
    ASSERT_TRUE(infra::unchecked::set_meta("/dev/d/ui/show", narrowed));
    // Choices of "0" offer no name at all. The menu then holds one disabled line and is not left
    // empty.
    EXPECT_EQ(entries(), (Texts{"(nothing sent yet) (off)"}));
}

// A device's verb that anyone may start but whose command needs poweruser where it goes out
// (its record says verb.needs) is refused at its button at user, as a refused write is.
TEST_F(BindValues, AVerbsDeclaredLevelRefusesItsButtonBelowIt) {
    // The level is declared only in the node's metadata. The access rights are not touched, so the
    // refusal must come from verb.needs.
    value("/dev/v/bin/restart", "", extra({{"verb.needs", "poweruser"}}));
    value("/dev/v/bin/reboot", "", extra({{"verb.needs", "root"}}));
    value("/dev/v/bin/look", "");
    struct Case {
        const char* what;
        const char* privilege;
        const char* verb;
        const char* reason;  // empty: the button runs it
    };
    // One verb is tried below and at its level, one stays out of reach even for poweruser, and one
    // declares nothing and is open at user.
    const Case cases[] = {
        {"declared poweruser, at user", "user", "/dev/v/bin/restart", "This action needs poweruser"},
        {"declared poweruser, at poweruser", "poweruser", "/dev/v/bin/restart", ""},
        {"declared root, at poweruser", "poweruser", "/dev/v/bin/reboot", "This action needs root"},
        {"declared nothing, at user", "user", "/dev/v/bin/look", ""},
    };
    for (const Case& c : cases) {
        // The privilege is set before the binding is made, so the button is right from the start
        // and needs no wait.
        ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", c.privilege)) << c.what;
        QPushButton button;
        auto* binding = new Binding(&button, c.verb, "verb", Binding::nodeMode);
        EXPECT_EQ(binding->whyDisabled(Acting::run), c.reason) << c.what;
        EXPECT_EQ(button.isEnabled(), std::string_view(c.reason).empty()) << c.what;
        // Enabled buttons are left out, because their tooltip need not be empty.
        if (*c.reason) {
            EXPECT_EQ(button.toolTip(), QString("<qt>%1</qt>").arg(c.reason)) << c.what;
        }
    }
}

TEST_F(BindValues, APrivilegeChangeReDecidesEveryBinding) {
    infra::Access poweruser;
    poweruser.write = infra::Privilege::poweruser;
    // Write covers the four value widgets and exec the verb button, so both have to be raised for
    // all five to change together.
    poweruser.exec = infra::Privilege::poweruser;
    for (const char* name : {"speed", "pump", "name", "mode"}) {
        value(infra::path("/dev/k/") / name, "1", extra({{"schema.values", "0=Off 1=On"}}));
        ASSERT_TRUE(infra::unchecked::set_access(infra::path("/dev/k/") / name, poweruser));
    }
    value("/dev/k/bin/start", "");
    ASSERT_TRUE(infra::unchecked::set_access("/dev/k/bin/start", poweruser));
    // The console starts at the needed level so that all widgets begin enabled and the drop to
    // user is a visible change.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "poweruser"));

    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* spin = new QSpinBox;
    auto* check = new QCheckBox("Pump");
    auto* edit = new QLineEdit;
    auto* combo = new QComboBox;
    auto* button = new QPushButton;
    // Adding them to the layout makes the panel their parent, which is why they are created
    // without one.
    for (QWidget* w : std::initializer_list<QWidget*>{spin, check, edit, combo, button}) layout->addWidget(w);
    new Binding(spin, "/dev/k/speed", "setpoint", Binding::nodeMode);
    new Binding(check, "/dev/k/pump", "flag", Binding::nodeMode);
    new Binding(edit, "/dev/k/name", "text", Binding::nodeMode);
    new Binding(combo, "/dev/k/mode", "choice", Binding::nodeMode);
    new Binding(button, "/dev/k/bin/start", "verb", Binding::nodeMode);
    panel.resize(240, 200);
    panel.show();
    ASSERT_EXPOSED(&panel);
    // The line edit is judged by read-only and not by enabled. Comparing each widget with the same
    // flag makes all(false) mean that every one is blocked, not merely that some are.
    const auto all = [&](bool may) {
        return spin->isEnabled() == may && check->isEnabled() == may && edit->isReadOnly() == !may &&
               combo->isEnabled() == may && button->isEnabled() == may;
    };
    EXPECT_TRUE(all(true));

    // No bound node changes here, only the console's level. Each binding has to watch that level
    // itself to decide again.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "user"));
    ASSERT_SOON(all(false), 5000);
    const QString needs = "<qt>This action needs poweruser</qt>";
    for (QWidget* w : std::initializer_list<QWidget*>{spin, check, edit, combo, button})
        EXPECT_EQ(w->toolTip(), needs) << w->metaObject()->className();
    // With BIND_SHOT set to a file path, the blocked panel is saved as a picture there. The test's
    // result does not depend on it.
    if (const char* shot = std::getenv("BIND_SHOT")) panel.grab().save(QString::fromUtf8(shot));

    // The levels are ordered, so root passes where poweruser is asked for.
    ASSERT_TRUE(infra::unchecked::write("/tty/0/ctrl/privilege", "root"));
    ASSERT_SOON(all(true), 5000);
}

}  // namespace

// A number typed past the node's range is not sent: the box is marked refused with the reason,
// and the next number it takes clears the mark.
TEST_F(BindValues, AFacesNumberBoxSaysWhyItDidNotSendANumberPastItsRange) {
    const infra::path at("/dev/face/speed");
    value(at, "4", extra({{"schema.min", "0"}, {"schema.max", "5000"}, {"schema.kind", "f32"}}, "rpm"));
    QWidget face;
    // The face allows up to 100000, so 99999 would fit its own range. Only the node's limit of
    // 5000 can refuse it.
    zaqgui::NumberBox* box = zaqgui::numberEditor({.low = 0, .high = 100000}, &face);
    new Binding(box, at, "setpoint", Binding::nodeMode);

    // Selecting everything first makes the typed keys replace the 4 that is shown instead of
    // adding to it.
    box->selectAll();
    QTest::keyClicks(box, "99999");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(test_marks::marked(*box, "refused", zaqgui::statusQColour(zaqgui::StatusRole::fault)));
    // The text names the node's limits and unit, not those the face gave the box.
    EXPECT_EQ(box->toolTip().toStdString(), "<qt>99999 is out of range — type a number from 0 to 5000 rpm</qt>");
    EXPECT_TRUE(writes.empty()) << writes.front();

    box->selectAll();
    QTest::keyClicks(box, "1500");
    QTest::keyClick(box, Qt::Key_Return);
    // The kind f32 keeps the editor's two decimals, so 1500 is sent as 1500.00. It is also the
    // only write, so the refused 99999 was not sent late.
    ASSERT_SOON_EQ(writes, (std::vector<std::string>{"/dev/face/speed=1500.00"}), 5000);
    EXPECT_TRUE(test_marks::unmarked(*box));
}
