// The struct table over a real device block: sections, captions, coloured values,
// following a stage's source, rebuilding on a write, and the row menu.
#include "zaqgui/block/struct_table.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTableWidget>
#include <QtTest/QTest>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")
#include "infra/tree/result.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/presentation.hpp"

namespace {

using infra::path;
using schema::FieldDescriptor;
using schema::FieldType;
using schema::Style;
using schema::ValueLabel;

// The three values carry three different styles, so a cell's colour tells which entry was matched.
// The value 7, used further down, is left out of the list on purpose.
constexpr ValueLabel table_test_states[] = {{0, "idle", Style::idle}, {1, "run", Style::ok}, {2, "trip", Style::error}};
// The section order Drive, Drive, Cooling, none, Cooling, Cooling yields three section rows and
// six field rows: sections at rows 0, 3 and 6, fields at 1, 2, 4, 5, 7 and 8. The tests index rows
// by these numbers, so adding or moving a field shifts them. Fields without a caption are listed
// under their name.
constexpr FieldDescriptor table_test_fields[] = {
    {.name = "speed",
     .caption = "Speed",
     .section = "Drive",
     .unit = "rpm",
     .type = FieldType::u16,
     .offset = 0,
     .size = 2},
    {.name = "state",
     .caption = "State",
     .section = "Drive",
     .type = FieldType::enumeration,
     .offset = 2,
     .size = 1,
     .values = table_test_states,
     .storage = FieldType::u8},
    {.name = "temp",
     .section = "Cooling",
     .description = "coolant <in>",
     .type = FieldType::i16,
     .offset = 3,
     .size = 2},
    {.name = "spare", .type = FieldType::u8, .offset = 5, .size = 1},
    {.name = "curve", .section = "Cooling", .type = FieldType::u8, .offset = 6, .size = 4, .count = 4},
    {.name = "tag", .section = "Cooling", .type = FieldType::text, .offset = 10, .size = 4, .count = 4},
};
// The fields lie end to end without gaps, and the last one ends at 10 + 4 = 14, which is the block
// size. A field added at the end raises this size too.
constexpr schema::StructDescriptor table_test_block = {
    .name = "Motor", .caption = "Motor status", .role = schema::Role::status, .size = 14, .fields = table_test_fields};

// Gives the registered kind a factory of the right signature. The menu test reads the spectrum
// entry's text without triggering it, so failing is enough here.
infra::Result<std::shared_ptr<void>> table_test_no_panel(const infra::NodeRef&, const infra::path&, infra::Owner&,
                                                         const std::vector<std::string>&) {
    return infra::fail("no spectrum in this test");
}

class StructTableTest : public infra::testing::TreeTest {
protected:
    // The steps depend on each other: the directory has to exist before the block is inserted, and
    // the block has to be in the tree before its fields can be written by path. Speed becomes 1500
    // and state becomes 2, the "trip" entry.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/dev"), nullptr, true));
        block = dev::StructNode::construct_device_side(table_test_block);
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/dev/status"), block, nullptr));
        for (auto [field, text] : {std::pair{"speed", "1500"}, {"state", "2"}}) {
            auto written = infra::unchecked::write(path("/mnt/mem/dev/status") / field, text);
            ASSERT_TRUE(written) << field << ": " << written.error();
        }
    }

    // Collects one column from top to bottom. A cell without an item gives "-", which keeps it
    // apart from an item whose text is empty.
    std::vector<QString> column(const zaqgui::StructTable& table, int col) {
        std::vector<QString> out;
        for (int row = 0; row < table.rowCount(); ++row) {
            auto* item = table.tableWidget()->item(row, col);
            out.push_back(item ? item->text() : QStringLiteral("-"));
        }
        return out;
    }

    std::shared_ptr<dev::StructNode> block;
};

TEST_F(StructTableTest, ShowsSectionsCaptionsAndStyledValues) {
    zaqgui::StructTable table(path("/mnt/mem/dev/status"));
    EXPECT_EQ(table.headingText(), "Motor status");
    EXPECT_TRUE(table.headingShown());
    // Drive, Cooling, (none: no row), Cooling again gets a row of its own.
    EXPECT_EQ(column(table, 0),
              (std::vector<QString>{"Drive", "Speed", "State", "Cooling", "temp", "spare", "Cooling", "curve", "tag"}));
    // Section rows are left out here, so a position in this list is not a row number: "state" is
    // at index 1 but sits in row 2.
    EXPECT_EQ(table.fieldNames(), (std::vector<std::string>{"speed", "state", "temp", "spare", "curve", "tag"}));
    EXPECT_EQ(table.valueText(1), "1500 rpm");
    EXPECT_EQ(table.valueText(2), "trip");
    EXPECT_EQ(table.valueText(0), "");  // a section row has no value cell
    // The stored 2 matches the "trip" entry, whose error style gives this red.
    EXPECT_EQ(table.tableWidget()->item(2, 1)->foreground().color(), QColor(0xe5, 0x73, 0x73));
    // Speed has no value list and so no style. No brush is set, and the text keeps the widget's
    // default colour.
    EXPECT_EQ(table.tableWidget()->item(1, 1)->foreground().style(), Qt::NoBrush);
    // The description is escaped before it goes between the qt tags. Otherwise "<in>" would be
    // parsed as a tag and vanish from the tool tip.
    EXPECT_EQ(table.tableWidget()->item(4, 0)->toolTip(), "<qt>coolant &lt;in&gt;</qt>");
    // The section caption stretches over both the caption and the value column.
    EXPECT_EQ(table.tableWidget()->columnSpan(0, 0), 2);
    // Enabled is the only flag, so a section row can be neither selected nor edited.
    EXPECT_EQ(table.tableWidget()->item(0, 0)->flags(), Qt::ItemIsEnabled);
    EXPECT_TRUE(table.tableWidget()->item(0, 0)->font().bold());

    // A value its entries do not list keeps the default colour.
    schema::RichDoc doc = zaqgui::describeBlock(path("/mnt/mem/dev/status"));
    ASSERT_EQ(doc.fields[1].name, "state");
    // Changes only the described document, not the block. The state cell was red until now, so the
    // check after the fill also shows that the old colour does not linger.
    doc.fields[1].value = "7";
    table.fill(doc);
    EXPECT_EQ(table.valueText(2), "7");
    EXPECT_EQ(table.tableWidget()->item(2, 1)->foreground().style(), Qt::NoBrush);
}

TEST_F(StructTableTest, RebuildsAfterAWriteToTheBlock) {
    zaqgui::StructTable table(path("/mnt/mem/dev/status"));
    ASSERT_EQ(table.valueText(1), "1500 rpm");
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/status/speed"), "42"));
    // The table catches up with a write some time after the call returns, so the test waits for
    // the new text instead of comparing at once.
    ASSERT_SOON_EQ(table.valueText(1), std::string("42 rpm"), 5000);
    // Kept only to compare addresses later. If a write replaced the row's items, the caption cell
    // would be a different object afterwards.
    QTableWidgetItem* caption = table.tableWidget()->item(2, 0);
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/status/state"), "1"));
    ASSERT_SOON_EQ(table.valueText(2), std::string("run"), 5000);
    EXPECT_EQ(table.tableWidget()->item(2, 1)->foreground().color(), QColor(0x4c, 0xaf, 0x50));
    EXPECT_EQ(table.tableWidget()->item(2, 0), caption);  // a write changes the value cells it touched
    EXPECT_EQ(table.valueText(1), "42 rpm");
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/status/state"), "0"));
    ASSERT_SOON_EQ(table.valueText(2), std::string("idle"), 5000);
    EXPECT_EQ(table.tableWidget()->item(2, 1)->foreground().color(), QColor(0x9e, 0x9e, 0x9e));
    // Still six fields and three sections: three writes have added no rows.
    EXPECT_EQ(table.rowCount(), 9);
}

constexpr ValueLabel table_test_modes[] = {{0, "off", Style::idle}, {1, "on", Style::ok}, {2, "pwm", Style::none}};
// For a bits field the number in each entry is a bit position, not a whole value: a stored 2 has
// bit 1 set and reads "open load".
constexpr ValueLabel table_test_faults[] = {{0, "overcurrent", Style::error}, {1, "open load", Style::error}};
// For an array, size covers all elements: four duties of two bytes make 8, from offset 4 to 12. No
// field names a section, so there are no section rows and row numbers equal field positions.
constexpr FieldDescriptor table_test_outputs[] = {
    {.name = "IoMode",
     .caption = "Output modes",
     .type = FieldType::enumeration,
     .offset = 0,
     .size = 4,
     .count = 4,
     .values = table_test_modes,
     .storage = FieldType::u8},
    {.name = "IoDuty",
     .caption = "Output duties",
     .unit = "‰",
     .type = FieldType::u16,
     .offset = 4,
     .size = 8,
     .count = 4},
    {.name = "Faults",
     .caption = "Faults",
     .type = FieldType::bits,
     .offset = 12,
     .size = 4,
     .values = table_test_faults,
     .storage = FieldType::u32},
};
constexpr schema::StructDescriptor table_test_outputs_block = {
    .name = "Outputs", .role = schema::Role::status, .size = 16, .fields = table_test_outputs};

// Arrays show a word or a value per channel and an empty fault set a dash, as the console
// shows them, never "[4 values]", a bracket list or an empty cell.
TEST_F(StructTableTest, ArraysShowTheirChannelsAndNoFaultADash) {
    auto outputs = dev::StructNode::construct_device_side(table_test_outputs_block);
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/dev/outputs"), outputs, nullptr));
    // An array is written as one text with its elements separated by spaces. "1 0 1 2" is looked
    // up element by element and shows as "on off on pwm".
    for (auto [field, text] : {std::pair{"IoMode", "1 0 1 2"}, {"IoDuty", "1000 0 1000 500"}, {"Faults", "0"}}) {
        auto written = infra::unchecked::write(path("/mnt/mem/dev/outputs") / field, text);
        ASSERT_TRUE(written) << field << ": " << written.error();
    }
    zaqgui::StructTable table(path("/mnt/mem/dev/outputs"));
    EXPECT_EQ(table.valueText(0), "on off on pwm");
    // The unit appears once, after the last element, not after each one.
    EXPECT_EQ(table.valueText(1), "1000 0 1000 500 ‰");
    EXPECT_EQ(table.valueText(2), "—");
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/outputs/Faults"), "2"));
    ASSERT_SOON_EQ(table.valueText(2), std::string("open load"), 5000);
}

TEST_F(StructTableTest, AStageFollowsItsSourceAcrossUnlinkAndRelink) {
    // Declared before both tables, so it is destroyed after them.
    infra::Owner owner("struct-table-test");
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/panel"), nullptr, true));
    // Only the parent directory exists at this point. Constructing the table with an owner creates
    // the stage at this path, which the read of its kind confirms.
    zaqgui::StructTable table(path("/mnt/mem/panel/status"), &owner);
    EXPECT_EQ(infra::unchecked::read(path("/mnt/mem/panel/status/kind")).value_or(""), "status\n");
    EXPECT_EQ(table.rowCount(), 0);
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/status"), path("/mnt/mem/panel/status/src/0"), nullptr));
    ASSERT_SOON_EQ(table.rowCount(), 9, 5000);
    // The address is that of the block behind the link, not of the stage.
    EXPECT_EQ(table.address().str(), "/mnt/mem/dev/status");
    // Removes the link alone. The block stays in the tree, so linking it again brings back the
    // same nine rows.
    ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/panel/status/src/0")));
    ASSERT_SOON_EQ(table.rowCount(), 0, 5000);
    EXPECT_EQ(table.headingText(), "Motor status");  // the heading stays
    ASSERT_TRUE(infra::unchecked::symlink(path("/mnt/mem/dev/status"), path("/mnt/mem/panel/status/src/0"), nullptr));
    ASSERT_SOON_EQ(table.rowCount(), 9, 5000);
    // Writes to the block reach the table through the stage too.
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/dev/status/speed"), "7"));
    ASSERT_SOON_EQ(table.valueText(1), std::string("7 rpm"), 5000);

    // A second table over the surviving stage follows it as it stands.
    zaqgui::StructTable again(path("/mnt/mem/panel/status"), &owner);
    // No waiting is needed here: the source is already linked, so the constructor fills the rows
    // itself.
    EXPECT_EQ(again.rowCount(), 9);
}

TEST_F(StructTableTest, RowMenuOffersWhatTheFieldShapeAllows) {
    zaqgui::StructTable table(path("/mnt/mem/dev/status"));
    // The rows need a real size and a shown widget, because the menu is looked up by a point taken
    // from each cell's rectangle.
    table.resize(400, 400);
    table.show();
    auto entries = [&](int row) {
        QStringList out;
        const QRect cell = table.tableWidget()->visualItemRect(table.tableWidget()->item(row, 0));
        auto menu = table.rowMenu(cell.center());
        if (!menu) return QStringList{"<none>"};
        for (QAction* action : menu->actions()) out << action->text();
        return out;
    };
    EXPECT_EQ(entries(0), QStringList{"<none>"});                            // a section row
    EXPECT_EQ(entries(1), (QStringList{"Trend of speed", "Copy address"}));  // a number
    EXPECT_EQ(entries(2), (QStringList{"Copy address"}));                    // an enum reads as its label
    // An array offers a spectrum only while a spectrum kind is registered; a list does not read as a number.
    auto spectrum_known = [] {
        for (const auto& kind : infra::registered_kinds())
            if (kind.catalog == "/panels" && kind.name.ends_with("spectrum")) return true;
        return false;
    };
    // The registry is shared by the whole process, so a spectrum kind may be there already. The
    // check without one runs only if none is found, and the kind registered here is not removed at
    // the end of the test.
    if (!spectrum_known()) {
        EXPECT_EQ(entries(7), (QStringList{"Copy address"}));
        infra::register_kind({"/panels", "test/spectrum", nullptr, &table_test_no_panel});
    }
    EXPECT_EQ(entries(7), (QStringList{"Spectrum of curve", "Copy address"}));
    EXPECT_EQ(entries(1), (QStringList{"Trend of speed", "Copy address"}));  // a scalar: never a spectrum
    // The tag field also has a count of 4, but its elements are text, so the count alone does not
    // earn a spectrum entry.
    EXPECT_EQ(entries(8), (QStringList{"Copy address"}));                    // no number
    EXPECT_EQ(table.rowMenu(QPoint(5, 5000)), nullptr);                      // below the rows

    const QRect cell = table.tableWidget()->visualItemRect(table.tableWidget()->item(4, 0));
    auto menu = table.rowMenu(cell.center());
    ASSERT_TRUE(menu);
    // Copying the address is the last entry. It puts the path of the row's field on the clipboard,
    // not the path of the block.
    menu->actions().last()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "/mnt/mem/dev/status/temp");
}

TEST_F(StructTableTest, TrendAsksTheDispatcherAndShowsItsRefusal) {
    std::vector<std::string> lines;
    // The dispatcher records each line and then refuses it, so no panel is opened. It captures the
    // local vector by reference, and the token is what later unregisters it, before that vector
    // goes away.
    auto token = zaqgui::setCommandDispatcher([&](const std::string& line) -> infra::Result<void> {
        lines.push_back(line);
        return infra::fail("panel: no such kind — try view/trend");
    });
    zaqgui::StructTable table(path("/mnt/mem/dev/status"));
    table.resize(400, 400);
    table.show();
    auto menu = table.rowMenu(table.tableWidget()->visualItemRect(table.tableWidget()->item(1, 0)).center());
    ASSERT_TRUE(menu);
    menu->actions().first()->trigger();
    // One click sends exactly one line, with the field's full path as the source.
    EXPECT_EQ(lines, std::vector<std::string>{"panel view/trend --window --src /mnt/mem/dev/status/speed"});
    EXPECT_EQ(table.tableWidget()->toolTip(), "<qt>panel: no such kind — try view/trend</qt>");
    zaqgui::detail::commandDispatcher().clear(token);

    // A dispatcher that throws is reported the same way; nothing reaches the event loop.
    token = zaqgui::setCommandDispatcher(
        [](const std::string&) -> infra::Result<void> { throw std::runtime_error("the console is gone; restart it"); });
    menu = table.rowMenu(table.tableWidget()->visualItemRect(table.tableWidget()->item(1, 0)).center());
    ASSERT_TRUE(menu);
    menu->actions().first()->trigger();
    // Searches for the message instead of comparing the whole tip, so text around it does not
    // matter. A result of -1 would mean it is absent.
    EXPECT_NE(table.tableWidget()->toolTip().indexOf("the console is gone; restart it"), -1)
        << table.tableWidget()->toolTip().toStdString();
    zaqgui::detail::commandDispatcher().clear(token);
}

TEST_F(StructTableTest, NoBlockShowsNothing) {
    // The root is a directory, not a block, so there is nothing to describe. Reloading has to cope
    // with that as well as the constructor does.
    zaqgui::StructTable table(path("/"));
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_FALSE(table.headingShown());
    table.reload();
    EXPECT_EQ(table.rowCount(), 0);
}

TEST_F(StructTableTest, ADocumentThatDoesNotReadShowsWhyInTheHeading) {
    zaqgui::StructTable table(path("/mnt/mem/dev/status"));
    // The bracket is left open, so parsing fails. The table held nine rows before, and they have
    // to go instead of standing beside the error.
    table.showDocument("struct: [unclosed");
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_TRUE(table.headingShown());
    EXPECT_FALSE(table.headingText().isEmpty());
    // The exact error text is left open; it only has to replace the caption of the block shown
    // before.
    EXPECT_NE(table.headingText(), "Motor status");
}

}  // namespace
