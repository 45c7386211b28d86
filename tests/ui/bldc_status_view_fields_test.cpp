// The status table keeps where its fields are and how they are described between refreshes:
// whatever changes in between — a description, a node put in a field's place, a field that
// comes or goes, a link pointed elsewhere, the whole block replaced — the next refresh shows it.
#include "ui/bldc_status_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/ui/status_fixture.hpp"
#include "ui/bldc_status_view_fields.hpp"
#include "ui/status_rows.hpp"
// Qt's `slots` keyword macro would eat a member of the ring a block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")

namespace {

using infra::path;
using ui::StatusView;

// Puts a StatusView through changes of its device's status tree and checks that the next
// fillTable() shows the tree as it then stands. A test builds fields or a whole block below device
// / "status", constructs the view, asserts the first table, changes the tree through
// infra::unchecked and reads the table again after the refresh. The view lives across the changes,
// so whatever it keeps from the earlier refresh is what is being tried. Block supplies a struct
// node whose record is written as a whole, and shownLines() turns the widget into text that can be
// compared with a newly constructed view. The closing test exercises the set of shown names
// without a tree.
class KeptStatusFields : public ui_test::StatusFields {
protected:
    // Texts as std::string, which a failure prints.
    static std::string valueOf(const StatusView& view, const QString& label) {
        // A missing label becomes a readable marker, so the comparison fails with the label in its
        // message instead of calling text() on an item that is not there.
        const int row = rowOf(view, label);
        return (row < 0 ? QStringLiteral("<no row %1>").arg(label) : view.table()->item(row, 1)->text()).toStdString();
    }
    // The Field column below "Other", without `pass`.
    static std::vector<std::string> others(const StatusView& view) {
        std::vector<std::string> labels;
        QTableWidget* table = view.table();
        // The walk starts below the "Other" heading and stops one row short of the end, where the
        // `pass` line stands. It relies on the heading being present: for a missing label rowOf()
        // gives -1, and the loop would then start at row 0.
        for (int row = rowOf(view, "Other") + 1; row < table->rowCount() - 1; ++row)
            labels.push_back(table->item(row, 0)->text().toStdString());
        return labels;
    }
};

TEST_F(KeptStatusFields, ADescriptionChangedBetweenRefreshesShows) {
    field("dcVoltage", "48", "DC voltage", "V");
    // The value 4 has bit 2 set and no bit labels are given, so the cell reads "bit 2" until a
    // label arrives.
    field("error", "4", "Error");
    StatusView view(device);
    ASSERT_EQ(valueOf(view, "DC voltage"), "48 V");
    ASSERT_EQ(valueOf(view, "Error"), "bit 2");

    // The values 48 and 4 stay untouched from here on, so a new text after the refresh can come
    // from the descriptions alone.
    infra::Meta voltage;
    voltage.caption = "Bus voltage";
    voltage.unit = "mV";
    voltage.hint = "between the rails";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status" / "dcVoltage", voltage));
    infra::Meta error;
    error.caption = "Error";
    // The entry maps a bit number to its label: bit 2 of the value 4 now reads "overheated".
    error.extra["schema.bits"] = "2=overheated";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status" / "error", error));
    view.fillTable();
    // The old caption must be gone as well; otherwise the renamed field would stand in the table
    // twice.
    EXPECT_EQ(rowOf(view, "DC voltage"), -1);
    EXPECT_EQ(valueOf(view, "Bus voltage"), "48 mV");
    EXPECT_EQ(view.table()->item(rowOf(view, "Bus voltage"), 0)->toolTip().toStdString(), "between the rails");
    EXPECT_EQ(valueOf(view, "Error"), "overheated");
}

TEST_F(KeptStatusFields, FieldsThatComeGoOrAreReplacedShowAtTheNextRefresh) {
    field("dcVoltage", "48", "DC voltage", "V");
    field("custom", "1", "Custom");
    StatusView view(device);
    // `dcVoltage` has a line in a section, so it does not appear under "Other"; `custom` has none
    // and does.
    ASSERT_EQ(others(view), std::vector<std::string>{"Custom"});
    ASSERT_EQ(rowOf(view, "Phase current"), -1);

    // Came: in its section and under Other.
    field("phaseCurrent", "3.5", "Phase current", "A");
    field("extra", "7", "Extra");
    view.fillTable();
    EXPECT_EQ(valueOf(view, "Phase current"), "3.5 A");
    EXPECT_EQ(others(view), (std::vector<std::string>{"Custom", "Extra"}));

    // Replaced by another node with its own description and value.
    ASSERT_TRUE(infra::unchecked::remove(device / "status" / "dcVoltage"));
    // The name is the same but the node is new, with another caption and another value. Something
    // held from the removed node would show as "DC voltage" or as 48.
    field("dcVoltage", "24", "Supply", "V");
    view.fillTable();
    EXPECT_EQ(rowOf(view, "DC voltage"), -1);
    EXPECT_EQ(valueOf(view, "Supply"), "24 V");

    // Gone: no line in the section, nothing under Other.
    ASSERT_TRUE(infra::unchecked::remove(device / "status" / "phaseCurrent"));
    ASSERT_TRUE(infra::unchecked::remove(device / "status" / "custom"));
    view.fillTable();
    EXPECT_EQ(rowOf(view, "Phase current"), -1);
    EXPECT_EQ(others(view), std::vector<std::string>{"Extra"});
}

TEST_F(KeptStatusFields, ALinkedFieldFollowsItsLinkWhereverItPoints) {
    // Both targets lie outside the drive and share the caption "Bus" but differ in value and unit,
    // so the text alone tells which one was read.
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/elsewhere", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/elsewhere/first", "11", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/elsewhere/second", "22", nullptr));
    infra::Meta described;
    described.caption = "Bus";
    described.unit = "V";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/elsewhere/first", described));
    described.unit = "kV";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/elsewhere/second", described));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/elsewhere/first", device / "status" / "dcVoltage", nullptr));
    StatusView view(device);
    ASSERT_EQ(valueOf(view, "Bus"), "11 V");

    // The write goes to the target, while the link below status stays as it is.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/elsewhere/first", "12"));
    view.fillTable();
    EXPECT_EQ(valueOf(view, "Bus"), "12 V");

    // The path below status is unchanged and leads to the other target afterwards. The expected
    // "22 kV" needs both the value and the unit to be looked up again.
    ASSERT_TRUE(infra::unchecked::remove(device / "status" / "dcVoltage"));
    ASSERT_TRUE(infra::unchecked::symlink("/mnt/mem/elsewhere/second", device / "status" / "dcVoltage", nullptr));
    view.fillTable();
    EXPECT_EQ(valueOf(view, "Bus"), "22 kV");
}

// A device block of the named four-byte fields, `pass` last; each caption is "The <name>".
struct Block {
    // Lays the names out back to back, four bytes apiece: three names get offsets 0, 4 and 8 and a
    // record of 12 bytes. The descriptor is put together after the loop because it takes the total
    // size and the finished field list.
    explicit Block(std::vector<const char*> names) {
        std::uint64_t offset = 0;
        for (const char* name : names) {
            // Growing a deque at its end leaves references to earlier elements valid, which a
            // growing vector does not promise, so captions handed to the field descriptors stay
            // where they are.
            const std::string& caption = captions.emplace_back(std::string("The ") + name);
            fields.push_back({.name = name,
                              .caption = caption,
                              .unit = "A",
                              .type = schema::FieldType::u32,
                              .offset = offset,
                              .size = 4});
            offset += 4;
        }
        descriptor = {.name = "Status",
                      .caption = "Drive status",
                      .role = schema::Role::status,
                      .size = offset,
                      .fields = fields};
        node = dev::StructNode::construct_device_side(descriptor);
        bytes.assign(offset, std::byte{0});
    }
    // Changes one field in the kept bytes and writes the complete record, so the other fields keep
    // their last values. put(2, 9) fills bytes 8 to 11. The index must be below the number of
    // names, as nothing checks it. A failed ASSERT_TRUE leaves put() but not the calling test.
    void put(std::size_t index, std::uint32_t value) {
        std::memcpy(bytes.data() + 4 * index, &value, 4);
        ASSERT_TRUE(node->write_raw(bytes));
    }
    std::deque<std::string> captions;
    std::vector<schema::FieldDescriptor> fields;
    schema::StructDescriptor descriptor;
    std::shared_ptr<dev::StructNode> node;
    // The record as last written, zero in all fields at first.
    std::vector<std::byte> bytes;
};

TEST_F(KeptStatusFields, ADeviceBlockShowsEveryRecordAndABlockPutInItsPlace) {
    // The fixture's own status node has to go first, since the block is inserted at the same path.
    ASSERT_TRUE(infra::unchecked::remove(device / "status"));
    Block first({"dcVoltage", "custom", "pass"});
    ASSERT_TRUE(infra::unchecked::insert(device / "status", first.node, nullptr));
    first.put(0, 48);
    StatusView view(device);
    ASSERT_EQ(valueOf(view, "The dcVoltage"), "48 A");
    ASSERT_EQ(others(view), std::vector<std::string>{"The custom"}) << "raw, stream and bin stay out";

    // Two records are written per refresh, so the table must show their combined result: the
    // second round leaves 2 in `pass` and 50 in `dcVoltage`.
    for (std::uint32_t pass = 1; pass <= 3; ++pass) {
        first.put(2, pass);
        first.put(0, 48 + pass);
        view.fillTable();
        EXPECT_EQ(valueOf(view, "The pass"), std::to_string(pass) + " A");
        EXPECT_EQ(valueOf(view, "The dcVoltage"), std::to_string(48 + pass) + " A");
    }

    // `phaseCurrent` lies at offset 0, where `dcVoltage` was, and `pass` keeps its offset. With
    // the former block's layout, the 5 would show under the old caption.
    Block second({"phaseCurrent", "other", "pass"});
    ASSERT_TRUE(infra::unchecked::replace(device / "status", first.node->id(), second.node, nullptr));
    second.put(0, 5);
    second.put(2, 9);
    view.fillTable();
    EXPECT_EQ(rowOf(view, "The dcVoltage"), -1);
    EXPECT_EQ(valueOf(view, "The phaseCurrent"), "5 A");
    EXPECT_EQ(others(view), std::vector<std::string>{"The other"});
    EXPECT_EQ(valueOf(view, "The pass"), "9 A");
}

// Every line as it shows: label, value, colours, weight and tooltips.
std::vector<std::string> shownLines(const StatusView& view) {
    std::vector<std::string> lines;
    QTableWidget* table = view.table();
    for (int row = 0; row < table->rowCount(); ++row) {
        std::string line;
        for (int column = 0; column < 2; ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            // A cell without an item is written down too, so a missing item counts as a difference
            // between two tables.
            if (!item) {
                line += "<none> | ";
                continue;
            }
            line += (item->text() + " [" + item->foreground().color().name() + (item->font().bold() ? " bold" : "") +
                     "] {" + item->toolTip() + "} | ")
                        .toStdString();
        }
        // The column span ends the line, which tells a heading (2) from a field row (1) even where
        // the texts agree.
        lines.push_back(line + std::to_string(view.table()->columnSpan(row, 0)));
    }
    return lines;
}

// A view that lives through the records patches only the lines of fields that alone moved;
// after each change it shows what a view composing the table anew shows.
TEST_F(KeptStatusFields, ALiveViewShowsWhatAFreshCompositionShowsAfterEveryRecord) {
    ASSERT_TRUE(infra::unchecked::remove(device / "status"));
    ASSERT_TRUE(infra::unchecked::mkvalue(device / "params" / "RotDir", "cw", nullptr));
    // The enumerators are the indexes passed to put(), so their order must match the names given
    // to Block below: `dcVoltage` is 3 and covers bytes 12 to 15.
    enum : std::size_t { focState, error, setCurrent, dcVoltage, faultCntr, custom, spare, pass };
    // The block has no `qCurrent` and no throttle fields. Their lines depend on earlier refreshes,
    // which a newly built view has not seen, so the comparison could not hold for them.
    Block block({"focState", "error", "setCurrent", "dcVoltage", "faultCntr", "custom", "spare", "pass"});
    ASSERT_TRUE(infra::unchecked::insert(device / "status", block.node, nullptr));
    block.put(pass, 1);
    StatusView view(device);
    view.fillTable();  // settled: the composition reads the same fields alike from now on
    std::uint32_t count = 1;
    // The counter is shared with the final check of the loop, so a step that moves `pass` has to
    // go through here.
    const auto next_pass = [&] { block.put(pass, ++count); };
    // Steps build on what the earlier ones left in the block: the fault word can go back to
    // nothing only after it was set. The lambdas hold `block` and `count` by reference.
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"only pass", next_pass},
        {"the same record again", [&] { block.put(pass, count); }},
        {"a Power line", [&] { block.put(dcVoltage, 48); }},
        {"a Control line and pass",
         [&] {
             block.put(faultCntr, 3);
             next_pass();
         }},
        {"a line under Other", [&] { block.put(custom, 7); }},
        {"a fault word", [&] { block.put(error, 4); }},
        {"the fault word back to nothing and pass",
         [&] {
             block.put(error, 0);
             next_pass();
         }},
        {"a field on a line that also decides the regulation", [&] { block.put(setCurrent, 9); }},
        {"the drive state", [&] { block.put(focState, 2); }},
        {"a caption, then pass",
         [&] {
             infra::Meta caption;
             caption.caption = "Bus";
             caption.unit = "V";
             ASSERT_TRUE(infra::unchecked::set_meta(device / "status" / "dcVoltage", caption));
             next_pass();
         }},
        {"the direction, then pass",
         [&] {
             ASSERT_TRUE(infra::unchecked::write(device / "params" / "RotDir", "ccw"));
             next_pass();
         }},
        {"the direction's hint, then a Power line",
         [&] {
             infra::Meta hint;
             hint.hint = "as seen from the shaft";
             ASSERT_TRUE(infra::unchecked::set_meta(device / "params" / "RotDir", hint));
             block.put(dcVoltage, 47);
         }},
        {"a field on no line", [&] { block.put(spare, 5); }},
        {"pass after all of it", next_pass},
    };
    for (const auto& step : steps) {
        step.change();
        view.fillTable();
        // Built after the live view's refresh and from the same tree, so a differing line points
        // at something the live view failed to patch. The check against `count` adds a value that
        // does not come from either view.
        StatusView fresh(device);
        EXPECT_EQ(shownLines(view), shownLines(fresh)) << step.what;
        EXPECT_EQ(valueOf(view, "The pass"), std::to_string(count) + " A") << step.what;
    }
}

// Lines of their own are patched only once the averaged Q current and the steady throttle
// stand still: until then each record still moves the average.
TEST_F(KeptStatusFields, TheAverageAdvancesWithEveryRecordUntilItSettles) {
    ASSERT_TRUE(infra::unchecked::remove(device / "status"));
    Block block({"qCurrent", "pass"});
    ASSERT_TRUE(infra::unchecked::insert(device / "status", block.node, nullptr));
    block.put(0, 10);
    StatusView view(device);
    ASSERT_DOUBLE_EQ(view.qCurrentAverage(), 10);
    // A new reading moves the average by three tenths of the difference: 10 + 0.3 * (20 - 10) =
    // 13.
    block.put(0, 20);
    view.fillTable();
    EXPECT_DOUBLE_EQ(view.qCurrentAverage(), 13);
    // With qCurrent staying at 20 the average goes on from 13: 13 + 0.3 * 7 = 15.1, then 15.1 +
    // 0.3 * 4.9 = 16.57, then 17.599. A refresh that patched just the `pass` line would leave it
    // at 13.
    for (const double expected : {15.1, 16.57, 17.599}) {
        // The cast cuts off the fraction, giving a different `pass` in each round, 165 for 16.57.
        block.put(1, static_cast<std::uint32_t>(expected * 10));  // only pass moves
        view.fillTable();
        EXPECT_NEAR(view.qCurrentAverage(), expected, 1e-9);
        EXPECT_EQ(valueOf(view, "Q current (averaged)"), QString::number(expected, 'f', 2).toStdString() + " A");
    }
}

TEST(ShownFieldNames, AppendedInAnyOrderAndAskedAfter) {
    ui::ShownFields shown{"pass", "qCurrent", "dCurrent"};
    shown.emplace("qCurrent");
    // Joined at run time into "targetTorque", so its characters are not those of the literal asked
    // for below and the lookup has to compare contents.
    const std::string made = std::string("tar") + "getTorque";
    shown.emplace(made);
    // Three names from the list and one new one; the second "qCurrent" adds nothing.
    EXPECT_EQ(shown.size(), 4u);
    for (const char* name : {"pass", "qCurrent", "dCurrent", "targetTorque"}) EXPECT_TRUE(shown.contains(name)) << name;
    // A prefix, a longer name, another case and the empty name must all miss.
    for (const char* name : {"", "pas", "passes", "QCurrent", "target"}) EXPECT_FALSE(shown.contains(name)) << name;
    shown.emplace("");
    EXPECT_TRUE(shown.contains(""));
    // Equality disregards order and the repeated "pass"; the next check lacks the empty name and
    // so differs.
    EXPECT_EQ(shown, (ui::ShownFields{"", "targetTorque", "dCurrent", "pass", "qCurrent", "pass"}));
    EXPECT_FALSE(shown == (ui::ShownFields{"targetTorque", "dCurrent", "pass", "qCurrent"}));
}

}  // namespace
