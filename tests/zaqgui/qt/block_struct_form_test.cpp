// The struct form: which children get rows and how they are laid out, Reload around the
// field being typed in, Apply's order and its refusal, and write-through editing against
// a real device block whose commit refuses.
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

#include <stdexcept>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/callbacks.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")
#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/qt/soon.hpp"

namespace {

using infra::path;

class StructFormTest : public infra::testing::TreeTest {
protected:
    void SetUp() override { ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/p"), nullptr, true)); }
    void TearDown() override { zaqgui::detail::nodeWriter().clear(token); }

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
    EXPECT_EQ(rows[0].line->toolTip(), "<qt>how &lt;b&gt;fast&lt;/b&gt;<br>0 … 3000</qt>");
    auto apply = form.findChildren<QPushButton*>()[1];
    ASSERT_EQ(apply->text(), "Apply");

    // Nothing edited: nothing written.
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(form.statusText(), "Applied.");

    rows[0].line->setText("10");
    rows[1].line->setText("20");
    rows[2].line->setText("30");
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(writes, (std::vector<std::string>{"a=10", "b=20"}));
    EXPECT_EQ(form.statusText(), "b: you may not write this — it needs poweruser");
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/a")).value(), "10");
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/c")).value(), "3");
    EXPECT_EQ(rows[1].line->text(), "20");  // the refused edit stays for another try
    EXPECT_EQ(rows[2].line->text(), "30");

    // Reload while c is being typed in keeps what the user typed there.
    rows[2].line->setFocus();
    ASSERT_SOON(rows[2].line->hasFocus(), 5000);
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/p/b"), "22"));
    form.reload();
    EXPECT_EQ(rows[1].line->text(), "22");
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
    EXPECT_EQ(form.statusText(), "a: the writer broke; restart the console");
    EXPECT_EQ(form.rows()[0].line->text(), "5");
}

constexpr schema::FieldDescriptor form_test_fields[] = {
    {.name = "speed", .type = schema::FieldType::u16, .offset = 0, .size = 2},
    {.name = "armed", .type = schema::FieldType::boolean, .offset = 2, .size = 1, .storage = schema::FieldType::u8},
};
constexpr schema::StructDescriptor form_test_block = {.name = "Params", .size = 3, .fields = form_test_fields};

TEST_F(StructFormTest, WriteThroughShowsARefusalAndKeepsTheTypedText) {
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

    refusal = "the device refused the record; check the link";
    rows[0].line->setText("9");
    QTest::keyClick(rows[0].line, Qt::Key_Return);
    EXPECT_EQ(rows[0].line->text(), "9");
    EXPECT_NE(rows[0].line->toolTip().indexOf("the device refused the record"), -1)
        << rows[0].line->toolTip().toStdString();
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/block/speed")).value(), "7");

    refusal.clear();
    QTest::keyClick(rows[0].line, Qt::Key_Return);
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/p/block/speed")).value(), "9");
    EXPECT_EQ(rows[0].line->toolTip(), "");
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
