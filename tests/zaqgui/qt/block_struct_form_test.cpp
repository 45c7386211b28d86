// The struct form: which children get rows and how they are laid out, Reload around the
// field being typed in, Apply's order and its refusal, write-through editing against a real
// device block whose commit refuses, numbers with a range as spin boxes that refuse what
// lies outside it, marks on changed and refused fields, and writes that wait for the
// instrument off the GUI thread.
#include "zaqgui/block/struct_form.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <QDoubleSpinBox>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/callbacks.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")
#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/marks.hpp"
#include "tests/zaqgui/support/soon.hpp"

namespace {

using infra::path;

class StructFormTest : public infra::testing::TreeTest {
protected:
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/p"), nullptr, true)); }
    void TearDown() override {
        zaqgui::detail::nodeWriter().clear(token);
        zaqgui::detail::stagedNodeWriter().clear(staged);
    }

    // A value under /mnt/mem/p with its description.
    static void value(const std::string& name, const std::string& text, infra::Meta meta = {}) {
        ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/p") / name, text, nullptr));
        ASSERT_TRUE(infra::unchecked::set_meta(path("/mnt/mem/p") / name, std::move(meta)));
    }
    static infra::Meta meta(std::string section, std::map<std::string, std::string> extra = {}) {
        infra::Meta out;
        out.section = std::move(section);
        out.extra = std::move(extra);
        return out;
    }
    // Records every write, refuses the names in `refuse` and writes the rest into the tree.
    void recordWrites(std::vector<std::string> refuse = {}) {
        token = zaqgui::setNodeWriter([this, refuse](const path& at, const std::string& text) -> infra::Result<void> {
            writes.push_back(std::string(at.name()) + "=" + text);
            if (std::find(refuse.begin(), refuse.end(), std::string(at.name())) != refuse.end())
                return infra::fail("you may not write this — it needs poweruser");
            return infra::unchecked::write(at, text);
        });
    }

    std::vector<std::string> writes;
    std::uint64_t token = 0;
    std::uint64_t staged = 0;
};

TEST_F(StructFormTest, RowsFollowTheMetadataAndTheOptions) {
    infra::Meta fixed = meta("A");
    fixed.readonly = true;
    value("a1", "0", meta("A", {{"settings.choices", "1 0"}}));
    value("a2", "x", meta("A", {{"settings.choices", "0 1 2"}}));
    value("a3", "00", meta("A", {{"schema.values", "0=0 1=1"}}));
    value("fixed", "9", fixed);
    value("b1", "t", meta("B"));
    value("b2", "u", meta("B"));
    value("gone", "g", meta("B"));
    value("plain", "p", meta(""));

    zaqgui::StructForm::Options options;
    options.hidden = {"gone"};
    options.order = {"b2"};
    options.layout = 1;
    zaqgui::StructForm grid(path("/mnt/mem/p"), options);
    EXPECT_EQ(grid.fieldNames(), (std::vector<std::string>{"a1", "a2", "a3", "b2", "b1", "plain"}));
    const auto& rows = grid.rows();
    EXPECT_TRUE(rows[0].check);
    EXPECT_FALSE(rows[0].check->isChecked());  // "0"
    EXPECT_TRUE(rows[1].combo);
    EXPECT_TRUE(rows[2].check);
    EXPECT_TRUE(rows[2].check->isChecked());  // "00" is not "0"
    EXPECT_TRUE(rows[3].line);
    EXPECT_EQ(rows[3].line->text(), "u");
    // A's header fills grid row 0, its three fields row 1; B's header row 2, its fields row 3;
    // the field without a section has no header and follows.
    auto* layout = grid.findChild<QGridLayout*>();
    ASSERT_NE(layout, nullptr);
    auto at = [&](int r, int c) {
        auto* item = layout->itemAtPosition(r, c);
        return item && item->widget() ? item->widget() : nullptr;
    };
    EXPECT_EQ(qobject_cast<QLabel*>(at(0, 0))->text(), "A");
    EXPECT_EQ(at(1, 5), rows[2].check);
    EXPECT_EQ(qobject_cast<QLabel*>(at(2, 0))->text(), "B");
    EXPECT_EQ(at(3, 1), rows[3].line);
    EXPECT_EQ(at(3, 5), rows[5].line);  // no header for it: the counter goes on

    zaqgui::StructForm one(path("/mnt/mem/p"), std::vector<std::string>{"B"});
    EXPECT_EQ(one.fieldNames(), (std::vector<std::string>{"b1", "b2", "gone"}));
    EXPECT_TRUE(one.findChildren<QLabel*>(QString(), Qt::FindChildrenRecursively).size() >= 3);
    for (QLabel* label : one.findChildren<QLabel*>()) EXPECT_NE(label->text(), "B");  // one section: no header
}

TEST_F(StructFormTest, ReloadLeavesTheFieldBeingTypedInAndApplyWritesOnlyEdits) {
    infra::Meta ranged = meta("");
    ranged.hint = "how <b>fast</b>";
    ranged.unit = "rpm";
    ranged.extra = {{"schema.min", "0"}, {"schema.max", "3000"}};
    value("a", "1", ranged);
    value("b", "2");
    value("c", "3");
    recordWrites({"b"});
    zaqgui::StructForm form(path("/mnt/mem/p"));
    form.show();
    QApplication::setActiveWindow(&form);
    const auto& rows = form.rows();
    ASSERT_TRUE(rows[0].number);
    EXPECT_EQ(rows[0].number->toolTip(), "<qt>how &lt;b&gt;fast&lt;/b&gt;<br>0 … 3000</qt>");
    auto apply = form.findChildren<QPushButton*>()[1];
    ASSERT_EQ(apply->text(), "Apply");

    // Nothing edited: nothing written, and the form does not say it applied anything.
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(form.statusText(), "Nothing to apply: no field was changed.");

    rows[0].number->setValue(10);
    rows[1].line->setText("20");
    rows[2].line->setText("30");
    QTest::mouseClick(apply, Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("b: you may not write this — it needs poweruser"),
                   5000);
    EXPECT_EQ(writes, (std::vector<std::string>{"a=10", "b=20"}));
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/a")).value(), "10");
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/c")).value(), "3");
    // The refused field shows what stands there, the reason on it; the edit after it waits.
    EXPECT_EQ(rows[1].line->text(), "2");
    EXPECT_TRUE(rows[1].line->property("zaqgui.refused").toBool());
    EXPECT_EQ(rows[2].line->text(), "30");
    EXPECT_TRUE(apply->isEnabled());

    // Reload while c is being typed in keeps what the user typed there.
    rows[2].line->setFocus();
    ASSERT_SOON(rows[2].line->hasFocus(), 5000);
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/p/b"), "22"));
    form.reload();
    EXPECT_EQ(rows[1].line->text(), "22");
    EXPECT_FALSE(rows[1].line->property("zaqgui.refused").toBool());
    EXPECT_EQ(rows[2].line->text(), "30");
    EXPECT_EQ(form.statusText(), "");
    rows[1].line->setFocus();
    ASSERT_SOON(!rows[2].line->hasFocus(), 5000);
    form.reload();
    EXPECT_EQ(rows[2].line->text(), "3");
}

TEST_F(StructFormTest, AWriterThatThrowsIsReportedNotLetIntoTheEventLoop) {
    value("a", "1");
    token = zaqgui::setNodeWriter([](const path&, const std::string&) -> infra::Result<void> {
        throw std::runtime_error("the writer broke; restart the console");
    });
    zaqgui::StructForm form(path("/mnt/mem/p"));
    form.rows()[0].line->setText("5");
    QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("a: the writer broke; restart the console"), 5000);
    EXPECT_EQ(form.rows()[0].line->text(), "1");
}

// A number with a range is a spin box with its unit and description; a number typed past
// its range is refused at the field, with the range, and the box keeps what it held.
TEST_F(StructFormTest, ARangedNumberIsASpinBoxThatRefusesWhatLiesOutside) {
    infra::Meta velocity = meta("");
    velocity.caption = "Velocity limit";
    velocity.hint = "the highest speed the loop asks for";
    velocity.unit = "rad/s";
    velocity.extra = {{"schema.min", "0"}, {"schema.max", "10000"}, {"schema.kind", "f32"}};
    value("VelMax", "1500", velocity);
    infra::Meta poles = meta("");
    poles.extra = {{"schema.min", "1"}, {"schema.max", "64"}, {"schema.kind", "u8"}};
    value("Poles", "7", poles);
    recordWrites();
    zaqgui::StructForm form(path("/mnt/mem/p"));
    form.show();
    QApplication::setActiveWindow(&form);
    const auto& rows = form.rows();
    ASSERT_TRUE(rows[1].number);
    EXPECT_EQ(rows[1].number->suffix(), " rad/s");
    EXPECT_EQ(rows[1].number->text(), "1500 rad/s");
    EXPECT_EQ(rows[1].number->maximum(), 10000);
    EXPECT_EQ(rows[1].label->text(), "Velocity limit");  // the unit stands in the box
    EXPECT_NE(rows[1].number->toolTip().indexOf("the highest speed the loop asks for"), -1);
    ASSERT_TRUE(rows[0].number);
    EXPECT_EQ(rows[0].number->decimals(), 0);

    rows[1].number->setFocus();
    ASSERT_SOON(rows[1].number->hasFocus(), 5000);
    rows[1].number->selectAll();
    QTest::keyClicks(rows[1].number, "99999");
    QTest::keyClick(rows[1].number, Qt::Key_Return);
    EXPECT_EQ(form.statusText(), "Velocity limit: 99999 is out of range — type a number from 0 to 10000 rad/s");
    EXPECT_TRUE(rows[1].number->property("zaqgui.refused").toBool());
    EXPECT_EQ(rows[1].number->value(), 1500);
    // Apply sends nothing and says why, an edit of another field with it.
    QApplication::processEvents();
    rows[0].number->setValue(8);
    QPushButton* apply = form.findChildren<QPushButton*>()[1];
    QTest::mouseClick(apply, Qt::LeftButton);
    const QString refused =
        "Nothing applied — Velocity limit: 99999 is out of range — type a number from 0 to 10000 rad/s";
    EXPECT_EQ(form.statusText(), refused);
    EXPECT_TRUE(writes.empty()) << "nothing was taken, so nothing is written";
    EXPECT_TRUE(rows[1].number->property("zaqgui.refused").toBool());

    rows[1].number->selectAll();
    QTest::keyClicks(rows[1].number, "2500.5");
    QTest::keyClick(rows[1].number, Qt::Key_Return);
    EXPECT_FALSE(rows[1].number->property("zaqgui.refused").toBool());
    EXPECT_NE(test_marks::markOf(*rows[1].label), "fault");
    EXPECT_NE(test_marks::painted(*rows[1].label), QColor(0xe5, 0x73, 0x73));
    QTest::mouseClick(apply, Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("Applied."), 5000);
    EXPECT_EQ(writes, (std::vector<std::string>{"Poles=8", "VelMax=2500.5"}));
    EXPECT_TRUE(test_marks::unmarked(*rows[1].label));

    // The old number typed again is taken too: its refusal goes with it.
    rows[1].number->selectAll();
    QTest::keyClicks(rows[1].number, "20000");
    QTest::keyClick(rows[1].number, Qt::Key_Return);
    ASSERT_TRUE(rows[1].number->property("zaqgui.refused").toBool());
    rows[1].number->selectAll();
    QTest::keyClicks(rows[1].number, "2500.5");
    QTest::keyClick(rows[1].number, Qt::Key_Return);
    EXPECT_FALSE(rows[1].number->property("zaqgui.refused").toBool());
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(form.statusText(), "Nothing to apply: no field was changed.");

    // A number still in the box when Apply is pressed without taking the focus is judged too.
    rows[1].number->selectAll();
    QTest::keyClicks(rows[1].number, "12000");
    apply->setFocusPolicy(Qt::NoFocus);
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(form.statusText(),
              "Nothing applied — Velocity limit: 12000 is out of range — type a number from 0 to 10000 rad/s");
    EXPECT_EQ(writes.size(), 2u);
}

// A field edited and not yet applied is marked; Apply or Reload takes the mark away.
TEST_F(StructFormTest, ChangedFieldsAreMarkedUntilApplied) {
    value("a", "1");
    value("b", "x", meta("", {{"settings.choices", "x y"}}));
    recordWrites();
    zaqgui::StructForm form(path("/mnt/mem/p"));
    const auto& rows = form.rows();
    EXPECT_FALSE(form.isChanged(0));
    EXPECT_TRUE(test_marks::unmarked(*rows[0].label));
    QTest::keyClicks(rows[0].line, "2");
    rows[1].combo->setCurrentText("y");
    EXPECT_TRUE(form.isChanged(0));
    EXPECT_TRUE(form.isChanged(1));
    EXPECT_TRUE(test_marks::marked(*rows[0].label, "changed", QColor(0xe0, 0xa0, 0x30)));
    EXPECT_TRUE(test_marks::marked(*rows[1].label, "changed", QColor(0xe0, 0xa0, 0x30)));
    QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("Applied."), 5000);
    EXPECT_EQ(writes, (std::vector<std::string>{"a=12", "b=y"}));
    EXPECT_FALSE(form.isChanged(0));
    EXPECT_TRUE(test_marks::unmarked(*rows[0].label));
    EXPECT_TRUE(test_marks::unmarked(*rows[1].label));
}

// The instrument's refusal names the field's caption once, however the error begins, marks
// the field and leaves it showing the instrument's value.
TEST_F(StructFormTest, ARefusalNamesTheCaptionOnceAndMarksTheField) {
    infra::Meta ki = meta("");
    ki.caption = "Velocity Ki";
    value("PidVelocityKi", "0.5", ki);
    staged = zaqgui::setStagedNodeWriter(
        [](const path& at, const std::string& text) -> infra::Result<zaqgui::NodeWrite> {
            return zaqgui::NodeWrite([at, text]() -> infra::Result<void> {
                return infra::fail("{}: {}: the instrument refused {} — error 2", at.str(), at.name(), text);
            });
        });
    zaqgui::StructForm form(path("/mnt/mem/p"));
    const auto& rows = form.rows();
    rows[0].line->setText("5");
    QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("Velocity Ki: the instrument refused 5 — error 2"),
                   5000);
    EXPECT_EQ(rows[0].line->text(), "0.5");
    EXPECT_TRUE(rows[0].line->property("zaqgui.refused").toBool());
    EXPECT_NE(rows[0].line->toolTip().indexOf("the instrument refused 5"), -1);
    EXPECT_TRUE(test_marks::marked(*rows[0].label, "fault", QColor(0xe5, 0x73, 0x73)));

    // Once the field is taken its mark goes.
    zaqgui::detail::stagedNodeWriter().clear(staged);
    recordWrites();
    QTest::keyClicks(rows[0].line, "7");
    QTest::mouseClick(form.findChildren<QPushButton*>()[1], Qt::LeftButton);
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("Applied."), 5000);
    EXPECT_FALSE(rows[0].line->property("zaqgui.refused").toBool());
    EXPECT_TRUE(test_marks::unmarked(*rows[0].label));
}

// An instrument that takes its time answers off the GUI thread: the event loop turns while
// the write waits, Apply cannot be pressed twice, and the answer comes back to the form.
TEST_F(StructFormTest, ASlowInstrumentDoesNotHoldTheWindow) {
    value("a", "1");
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        bool entered = false;
    };
    auto gate = std::make_shared<Gate>();
    staged = zaqgui::setStagedNodeWriter(
        [gate](const path& at, const std::string& text) -> infra::Result<zaqgui::NodeWrite> {
            return zaqgui::NodeWrite([gate, at, text]() -> infra::Result<void> {
                std::unique_lock lock(gate->mutex);
                gate->entered = true;
                // Bounded: a test that never opens the gate fails on its own wait, not here.
                gate->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
                return infra::unchecked::write(at, text);
            });
        });
    zaqgui::StructForm form(path("/mnt/mem/p"));
    form.rows()[0].line->setText("2");
    auto* apply = form.findChildren<QPushButton*>()[1];
    QTest::mouseClick(apply, Qt::LeftButton);
    auto entered = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->entered;
    };
    ASSERT_SOON(entered(), 5000);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    ASSERT_SOON(ticks >= 5, 5000);
    EXPECT_TRUE(form.isApplying());
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(form.statusText(), "Applying…");
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/a")).value(), "1");
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_SOON_EQ(form.statusText().toStdString(), std::string("Applied."), 5000);
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/a")).value(), "2");
}

constexpr schema::FieldDescriptor form_test_fields[] = {
    {.name = "speed", .type = schema::FieldType::u16, .offset = 0, .size = 2},
    {.name = "armed", .type = schema::FieldType::boolean, .offset = 2, .size = 1, .storage = schema::FieldType::u8},
};
constexpr schema::StructDescriptor form_test_block = {.name = "Params", .size = 3, .fields = form_test_fields};

TEST_F(StructFormTest, WriteThroughShowsARefusalAtTheFieldAndTheInstrumentsValue) {
    std::string refusal;
    int commits = 0;
    auto block = std::make_shared<dev::StructNode>(form_test_block,
                                                   [&](std::span<const std::byte>) -> infra::Result<void> {
                                                       ++commits;
                                                       if (!refusal.empty()) return infra::fail(refusal);
                                                       return {};
                                                   });
    std::vector<std::byte> record(3, std::byte{0});
    record[0] = std::byte{7};
    ASSERT_TRUE(block->write_raw(record));
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/p/block"), block, nullptr));
    recordWrites();

    zaqgui::StructForm::Options options;
    options.live = true;
    zaqgui::StructForm form(path("/mnt/mem/p/block"), options);
    EXPECT_TRUE(form.statusLabel()->parentWidget()->isHidden());
    EXPECT_TRUE(form.findChildren<QPushButton*>().isEmpty());
    const auto& rows = form.rows();
    ASSERT_EQ(form.fieldNames(), (std::vector<std::string>{"speed", "armed"}));
    ASSERT_TRUE(rows[0].line);
    EXPECT_EQ(rows[0].line->text(), "7");
    EXPECT_TRUE(writes.empty());  // showing the block wrote nothing back
    EXPECT_EQ(commits, 0);

    // Return writes even an unchanged text.
    form.show();
    rows[0].line->setFocus();
    ASSERT_SOON(rows[0].line->hasFocus(), 5000);
    QTest::keyClick(rows[0].line, Qt::Key_Return);
    EXPECT_EQ(writes, std::vector<std::string>{"speed=7"});
    ASSERT_SOON(commits == 1, 5000);

    refusal = "the device refused the record; check the link";
    rows[0].line->setText("9");
    QTest::keyClick(rows[0].line, Qt::Key_Return);
    ASSERT_SOON(rows[0].line->property("zaqgui.refused").toBool(), 5000);
    EXPECT_EQ(rows[0].line->text(), "7") << "the field shows what the block holds";
    EXPECT_NE(rows[0].line->toolTip().indexOf("the device refused the record"), -1)
        << rows[0].line->toolTip().toStdString();
    EXPECT_FALSE(form.statusLabel()->parentWidget()->isHidden()) << "a live form says why in its status";
    EXPECT_NE(form.statusText().indexOf("speed: "), -1) << form.statusText().toStdString();
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/block/speed")).value(), "7");

    refusal.clear();
    rows[0].line->setText("9");
    QTest::keyClick(rows[0].line, Qt::Key_Return);
    ASSERT_SOON_EQ(infra::unchecked::read(path("/mnt/mem/p/block/speed")).value(), std::string("9"), 5000);
    ASSERT_SOON(form.statusLabel()->parentWidget()->isHidden(), 5000);
    EXPECT_EQ(rows[0].line->toolTip(), "");
    EXPECT_FALSE(rows[0].line->property("zaqgui.refused").toBool());
}

TEST_F(StructFormTest, ALiveCheckBoxWritesOneOrZero) {
    value("on", "1", meta("", {{"settings.choices", "0 1"}}));
    value("mode", "a", meta("", {{"settings.choices", "a b"}}));
    recordWrites();
    zaqgui::StructForm::Options options;
    options.live = true;
    zaqgui::StructForm form(path("/mnt/mem/p"), options);
    const auto& rows = form.rows();
    ASSERT_TRUE(rows[0].combo);
    ASSERT_TRUE(rows[1].check);
    EXPECT_TRUE(rows[1].check->isChecked());
    EXPECT_TRUE(writes.empty());
    rows[1].check->setChecked(false);
    rows[0].combo->setCurrentText("b");
    rows[1].check->setChecked(true);
    EXPECT_EQ(writes, (std::vector<std::string>{"on=0", "mode=b", "on=1"}));
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/mode")).value(), "b");
}

}  // namespace
