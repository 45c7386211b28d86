// The parameter form: the editor each field shape gets, the texts read back from the
// editors, the marks of touched fields, and parameter text applied to the form.
#include "zaqgui/block/params_form.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/QTest>

#include <limits>
#include <optional>
#include <string>

#include "tests/zaqgui/support/marks.hpp"

namespace {

using schema::FieldType;
using schema::RichDoc;
using schema::RichField;

// Leaves the bounds unset and the count at 1, so a test adds only what its case is about.
RichField params_field(std::string name, FieldType type, std::string value, std::uint64_t count = 1) {
    RichField field;
    field.name = std::move(name);
    field.type = type;
    field.value = std::move(value);
    field.count = count;
    return field;
}

// The flag has to be set with the number, otherwise the bound would not count as declared. The
// field is taken by value and returned, so these helpers nest, as in
// params_with_min(params_with_max(f, 10), 0).
RichField params_with_max(RichField field, double max) {
    field.has_max = true;
    field.max = max;
    return field;
}

RichField params_with_min(RichField field, double min) {
    field.has_min = true;
    field.min = min;
    return field;
}

RichDoc params_doc(std::vector<RichField> fields) {
    RichDoc doc;
    doc.name = "P";
    doc.fields = std::move(fields);
    return doc;
}

RichField params_with_values(RichField field, std::vector<schema::EnumEntry> values) {
    field.values = std::move(values);
    return field;
}

// An integer gets a spin box only if its range fits an int: a maximum of 2147483647 does,
// 2147483648 and an open u32 do not and get a text line. An f32 needing more than 4 decimals gets
// a line too, so no digit is lost. Unreadable text gives 0 for the float "1.5x", but 12 for the
// integer "12abc".
TEST(ParamsForm, EachFieldShapeGetsItsEditorAndReadsBackItsText) {
    RichField read_only = params_field("locked", FieldType::u16, "5");
    read_only.readonly = true;
    // Arrays are filled up to their count, so "[1, 2]" with count 4 reads back as "[1, 2, 0, 0]".
    // A range with its ends reversed has the high one raised, 5-3 to 5-5, and a missing pair
    // starts at the minimum, here 3-3. In "-5-3" the first minus is a sign and the second
    // separates the ends.
    struct Case {
        RichField field;
        // The exact class name from Qt's meta object, so a subclass does not match its base. For
        // arrays and ranges it is a plain QWidget that holds the single editors.
        const char* editor;
        // Empty where the form gives no text for the field: byte strings, arrays of booleans and
        // read-only fields. Such fields are also missing from the form's texts.
        std::optional<std::string> text;
    } cases[] = {
        {params_field("gain", FieldType::f32, "1.5"), "zaqgui::NumberBox", "1.5"},
        {params_field("fine", FieldType::f32, "1.23456"), "QLineEdit", "1.23456"},  // beyond 4 decimals
        {params_field("bad", FieldType::f32, "1.5x"), "zaqgui::NumberBox", "0"},
        {params_field("n", FieldType::i16, "12abc"), "QSpinBox", "12"},
        {params_with_max(params_field("small", FieldType::u32, "7"), 2147483647.0), "QSpinBox", "7"},
        {params_with_max(params_field("wide", FieldType::u32, "4000000000"), 2147483648.0), "QLineEdit", "4000000000"},
        {params_field("open", FieldType::u32, "4000000000"), "QLineEdit", "4000000000"},
        {params_field("ratio", FieldType::f64, "0.1234567"), "QLineEdit", "0.1234567"},
        {params_field("big", FieldType::i64, "-9000000000"), "QLineEdit", "-9000000000"},
        {params_field("on", FieldType::boolean, "1"), "QCheckBox", "true"},
        {params_field("off", FieldType::boolean, "yes"), "QCheckBox", "false"},
        {params_with_values(params_field("mode", FieldType::enumeration, "-5"),
                            {{.value = 0, .label = "a"}, {.value = -5, .label = "b"}}),
         "QComboBox", "-5"},
        {params_with_values(params_field("other", FieldType::enumeration, "9"),
                            {{.value = 3, .label = "a"}, {.value = 4, .label = "b"}}),
         "QComboBox", "3"},  // not listed: the first
        {params_with_values(params_field("word", FieldType::text, "free"), {{.value = 0, .label = "x"}}), "QComboBox",
         "free"},
        {params_field("note", FieldType::text, "hello", 8), "QLineEdit", "hello"},
        {params_field("mac", FieldType::bytes, "0a0b"), "QLabel", std::nullopt},
        {params_field("ip", FieldType::u8, "[192, 168, 0, 1]", 4), "QLineEdit", "192.168.0.1"},
        {params_field("bits", FieldType::boolean, "[1, 0]", 2), "QLineEdit", std::nullopt},
        {params_field("arr", FieldType::i16, "[1, 2]", 4), "QWidget", "[1, 2, 0, 0]"},
        {params_field("reals", FieldType::f32, "[0.5, x]", 2), "QWidget", "[0.5, 0]"},
        {params_field("window", FieldType::range, "[10-20, 30-40]", 2), "QWidget", "[10-20, 30-40]"},
        {params_field("one", FieldType::range, "[5-3]", 1), "QWidget", "[5-5]"},
        {params_with_min(params_field("neg", FieldType::range, "[-5-3]", 1), -10), "QWidget", "[-5-3]"},
        {params_with_min(params_field("short", FieldType::range, "[5-6]", 2), 3), "QWidget", "[5-6, 3-3]"},
        {params_field("band", FieldType::range_f32, "[0.5..2, 3..4]", 2), "QWidget", "[0.5..2, 3..4]"},
        {params_field("none", FieldType::range, "[1-2]", 0), "QWidget", "[]"},
        {params_with_min(params_with_max(params_field("huge", FieldType::i32, "5"), 1e30), -1e30), "QSpinBox", "5"},
        {read_only, "QSpinBox", std::nullopt},
    };
    std::vector<RichField> fields;
    for (const auto& c : cases) fields.push_back(c.field);
    zaqgui::ParamsForm form(params_doc(fields));
    ASSERT_EQ(form.fieldCount(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < form.fieldCount(); ++i) {
        const auto& c = cases[i];
        EXPECT_STREQ(form.entry(i).editor->metaObject()->className(), c.editor) << c.field.name;
        EXPECT_EQ(form.valueText(i), c.text) << c.field.name;
    }
    // The read-only case must stay last and the huge one just before it, because both are found by
    // counting back from the end.
    EXPECT_FALSE(form.entry(form.fieldCount() - 1).editor->isEnabled());
    auto* huge = static_cast<QSpinBox*>(form.entry(form.fieldCount() - 2).editor);
    // Bounds of 1e30 either way have to be cut to the int limits before conversion, since
    // converting a double that does not fit an int is undefined in C++.
    EXPECT_EQ(huge->minimum(), std::numeric_limits<int>::min());
    EXPECT_EQ(huge->maximum(), std::numeric_limits<int>::max());
    // Nothing is touched by building the form.
    EXPECT_FALSE(form.isModified());
    // Some editors already show something other than their starting value, such as 0 for "1.5x" or
    // 5-5 for 5-3. That is not a change: a field counts only once it is edited or set by text.
    EXPECT_EQ(form.changedText(), "");
    EXPECT_NE(form.allText().find("gain: 1.5\nfine: 1.23456\n"), std::string::npos);
    EXPECT_EQ(form.allText().find("locked"), std::string::npos);
    EXPECT_EQ(form.tabs(), nullptr);
}

// Tabs stand in the order their sections first appear. Field b has no section and goes under
// "General", while a and c share "Drive" although b lies between them.
TEST(ParamsForm, SectionsBecomeTabsAndEditsMarkTheirFieldAndTab) {
    RichField a = params_field("a", FieldType::u16, "1");
    a.section = "Drive";
    RichField b = params_field("b", FieldType::f64, "2.5");
    RichField c = params_field("c", FieldType::range, "[1-2]");
    c.section = "Drive";
    c.description = "low <high>\nboth";
    zaqgui::ParamsForm form(params_doc({a, b, c}));
    ASSERT_NE(form.tabs(), nullptr);
    EXPECT_EQ(form.tabs()->count(), 2);
    EXPECT_EQ(form.tabs()->tabText(0), "Drive");
    EXPECT_EQ(form.tabs()->tabText(1), "General");
    // The description is escaped before it goes into the rich-text tip, so its angle brackets show
    // as text, and its line break becomes a br tag.
    EXPECT_EQ(form.entry(2).label->toolTip(), "<qt>low &lt;high&gt;<br>both</qt>");
    EXPECT_EQ(form.entry(2).label->text(), "c:");

    QSignalSpy changes(&form, &zaqgui::ParamsForm::valueChanged);
    // Typing the starting text back still counts as a change.
    auto* line = static_cast<QLineEdit*>(form.entry(1).editor);
    // The text goes from 2.5 to "2." and back to 2.5, so a comparison with the starting value
    // would find no change. The mark follows the touch and not the value.
    QTest::keyClick(line, Qt::Key_Backspace);
    QTest::keyClicks(line, "5");
    EXPECT_TRUE(form.entry(1).changed);
    EXPECT_EQ(form.changedText(), "b: 2.5");
    EXPECT_TRUE(test_marks::marked(*form.entry(1).label, "changed", QColor(224, 160, 48)));
    EXPECT_TRUE(form.entry(1).label->font().bold());
    EXPECT_TRUE(test_marks::unmarked(*form.entry(0).label));
    // Only the tab that holds b is coloured. Drive stays plain until c is edited below.
    EXPECT_EQ(form.tabs()->tabBar()->tabTextColor(1), QColor(224, 160, 48));
    EXPECT_NE(form.tabs()->tabBar()->tabTextColor(0), QColor(224, 160, 48));

    // The low end set above the high one carries the high end with it.
    static_cast<QSpinBox*>(form.entry(2).parts[0])->setValue(9);
    EXPECT_EQ(static_cast<QSpinBox*>(form.entry(2).parts[1])->value(), 9);
    EXPECT_EQ(form.valueText(2), "[9-9]");
    EXPECT_EQ(form.changedText(), "b: 2.5, c: [9-9]");
    // Two key presses and one spin box change make three. It is a lower bound because the high
    // end, moved along with the low one, may signal as well.
    EXPECT_GE(changes.count(), 3);
    EXPECT_EQ(form.tabs()->tabBar()->tabTextColor(0), QColor(224, 160, 48));
}

TEST(ParamsForm, ParameterTextSetsTheFieldsItNames) {
    RichField locked = params_field("locked", FieldType::u16, "5");
    locked.readonly = true;
    zaqgui::ParamsForm form(params_doc({
        params_field("x", FieldType::f32, "2"),
        params_with_values(params_field("mode", FieldType::enumeration, "0"),
                           {{.value = 0, .label = "a"}, {.value = 1, .label = "b"}}),
        params_field("count", FieldType::u16, "1"),
        params_field("ratio", FieldType::f64, "1"),
        locked,
        params_field("span", FieldType::range, "[1-2, 3-4]", 2),
        params_field("on", FieldType::boolean, "0"),
        params_field("mac", FieldType::bytes, "00"),
    }));
    QSignalSpy changes(&form, &zaqgui::ParamsForm::valueChanged);
    // An unknown name and a line starting with "#" set nothing, so the count is 0 and no signal is
    // sent.
    EXPECT_EQ(form.applyText("nothing: 1\n# x: 9"), 0);
    EXPECT_EQ(changes.count(), 0);

    // An unreadable number keeps the value but the field still counts; an unlisted enum value does not.
    EXPECT_EQ(form.applyText("x: 1.5x, mode: 7, count=300\nratio \"0.25\", locked: 9, span: [7-3], on: true, mac: ff"),
              5);
    EXPECT_EQ(form.valueText(0), "2");
    EXPECT_TRUE(form.entry(0).changed);
    EXPECT_TRUE(test_marks::marked(*form.entry(0).label, "changed", QColor(224, 160, 48)));
    EXPECT_EQ(form.valueText(1), "0");
    EXPECT_FALSE(form.entry(1).changed);
    EXPECT_EQ(form.valueText(2), "300");
    EXPECT_EQ(form.valueText(3), "0.25");
    EXPECT_EQ(form.valueText(4), std::nullopt);
    EXPECT_FALSE(form.entry(4).changed);
    // The text gives one pair for a field of two. The pair 7-3 is put in order as 7-7, and the
    // second keeps its 3-4.
    EXPECT_EQ(form.valueText(5), "[7-7, 3-4]");
    EXPECT_EQ(form.valueText(6), "true");
    EXPECT_FALSE(form.entry(7).changed);
    EXPECT_EQ(form.changedText(), "x: 2, count: 300, ratio: 0.25, span: [7-7, 3-4], on: true");
    EXPECT_TRUE(form.isModified());
    // The same field that ignored 7 takes 1, because 1 is among its listed values.
    EXPECT_EQ(form.applyText("mode: 1"), 1);
    EXPECT_EQ(form.valueText(1), "1");
}

}  // namespace
