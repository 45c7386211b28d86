// The motor controller's status table: its colour and regulation rules, the bit labels, the
// row builders over real fields, the composed table and how it is written into the widget.
#include "ui/bldc_status_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/ui/status_fixture.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "ui/status_rows.hpp"

// Checks how drive readings become text, colour and weight in the status table. The rule tests run
// tables of cases through free functions and need no tree. The StatusTable tests put fields below
// the fixture's device, construct a StatusView, which fills its table at once, and read the widget
// back by row label. Later changes are picked up by an explicit fillTable(), except where a write
// is expected to refresh the table by itself. The view carries an average and the last throttle
// from one refresh to the next, so in those tests the order and number of refreshes matter.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using infra::path;
using ui::StatusView;

// Stands for a reading that is absent or no number, as number() returns for a missing field.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// The text the table shows in place of a number that is missing or not finite.
const QString dash = QString::fromUtf8("\u2014");

// Reads the Value column by row label. The row is looked up anew at each call, because a refresh
// can add or drop lines and shift the others.
class StatusTable : public ui_test::StatusFields {
protected:
    static QString valueOf(const StatusView& view, const QString& label) {
        const int row = rowOf(view, label);
        return row < 0 ? QStringLiteral("<no row %1>").arg(label) : view.table()->item(row, 1)->text();
    }
    // A missing row gives an invalid colour, which equals none of the colours the tests expect.
    static QColor colourOf(const StatusView& view, const QString& label) {
        const int row = rowOf(view, label);
        return row < 0 ? QColor() : view.table()->item(row, 1)->foreground().color();
    }
    // A missing row counts as not bold, so a false result alone does not prove that the line
    // exists.
    static bool boldOf(const StatusView& view, const QString& label) {
        const int row = rowOf(view, label);
        return row >= 0 && view.table()->item(row, 1)->font().bold();
    }
    // A cell whose own colour is invalid is drawn in the palette's text colour; this is what to
    // compare the widget with in that case.
    QColor text(const StatusView& view) const { return view.palette().color(QPalette::Text); }
};

TEST(StatusRules, StateModulationAndRegulationColours) {
    struct StateCase {
        const char* word;
        QColor colour;
    };
    // The words are matched with their case: "running" has a colour, "Running" does not. An
    // invalid QColor means that the rule leaves the colour alone.
    for (const StateCase& c : std::vector<StateCase>{{"running", ui::colors::ok()},
                                                     {"braking", ui::colors::warning()},
                                                     {"starting", ui::colors::info()},
                                                     {"calib", ui::colors::info()},
                                                     {"align", ui::colors::info()},
                                                     {"direct", ui::colors::info()},
                                                     {"Running", QColor()},
                                                     {"idle", QColor()},
                                                     {"", QColor()}})
        EXPECT_EQ(ui::stateColor(c.word), c.colour) << c.word;

    struct ModulationCase {
        double value;
        QColor colour;
    };
    // Both limits belong to the stronger colour: 90 already warns and 99 is already a fault. NaN
    // and infinity get no colour, although infinity lies above both limits.
    for (const ModulationCase& c : std::vector<ModulationCase>{{89.9, QColor()},
                                                               {90, ui::colors::warning()},
                                                               {98.99, ui::colors::warning()},
                                                               {99, ui::colors::fault()},
                                                               {nan_value, QColor()},
                                                               {std::numeric_limits<double>::infinity(), QColor()}})
        EXPECT_EQ(ui::modulationColor(c.value), c.colour) << c.value;

    // `type` and `mode` go in; `word` is the regulation that results, and `colour` is looked up
    // from that word.
    struct RegulationCase {
        const char* type;
        const char* mode;
        const char* word;
        QColor colour;
    };
    // The mode matters for "velocity" alone: "pressure" selects pressure, while "speed" or an
    // empty mode gives speed. Other types pass through as they are, so "torque" with mode
    // "pressure" stays torque. A word without a colour of its own, such as "Velocity" or the empty
    // one, gets the warning colour.
    for (const RegulationCase& c :
         std::vector<RegulationCase>{{"velocity", "pressure", "pressure", ui::colors::teal},
                                     {"velocity", "speed", "speed", ui::colors::info()},
                                     {"velocity", "", "speed", ui::colors::info()},
                                     {"torque", "pressure", "torque", ui::colors::purple},
                                     {"throttle", "", "throttle", ui::colors::orange},
                                     {"Velocity", "pressure", "Velocity", ui::colors::warning()},
                                     {"", "", "", ui::colors::warning()}}) {
        const QString word = ui::activeRegulation(c.type, c.mode);
        EXPECT_EQ(word, QString::fromUtf8(c.word)) << c.type << "/" << c.mode;
        EXPECT_EQ(ui::regulationColor(word), c.colour) << c.type << "/" << c.mode;
    }
    EXPECT_EQ(ui::colors::fault(), QColor(0xE5, 0x73, 0x73));
    EXPECT_EQ(ui::colors::teal.rgb(), QColor(0x4DB6AC).rgb());
}

TEST(StatusRules, OutOfRegulationTakesTheActiveRegulatorsOwnTest) {
    struct Case {
        const char* what;
        // Filled by position: running, regulation word, flag bits, current, torque target, whether
        // the throttle is steady, applied throttle, target throttle.
        ui::RegulationReading reading;
        bool out;
    };
    // The first case shows every sign at once, with bits 0 to 8 set and both actual values at 0,
    // and is still false because the drive is not running. The others mostly give NaN to readings
    // the active regulator should not look at. Speed heeds bit 7 and pressure bit 8. Torque
    // compares the current with its target: 9.3 of 10 is out, 9.4 is not. Throttle must be steady
    // and clearly short of its target: 40 of 45 is out, 44.6 is not.
    const std::vector<Case> cases{
        {"not running, every sign", {false, "speed", 0x1FF, 0, 10, true, 0, 45}, false},
        {"speed, bit 7", {true, "speed", 0x80, nan_value, nan_value, false, nan_value, nan_value}, true},
        {"speed, bit 8 only", {true, "speed", 0x100, nan_value, nan_value, false, nan_value, nan_value}, false},
        {"pressure, bit 7", {true, "pressure", 0x80, nan_value, nan_value, false, nan_value, nan_value}, false},
        {"pressure, bit 8", {true, "pressure", 0x100, nan_value, nan_value, false, nan_value, nan_value}, true},
        {"torque 10, current 9.3", {true, "torque", 0, 9.3, 10, false, nan_value, nan_value}, true},
        {"torque 10, current 9.4", {true, "torque", 0, 9.4, 10, false, nan_value, nan_value}, false},
        {"torque, current NaN", {true, "torque", 0, nan_value, 10, false, nan_value, nan_value}, false},
        {"torque, bit 7", {true, "torque", 0x80, 10, 10, false, nan_value, nan_value}, false},
        {"throttle steady 40 of 45", {true, "throttle", 0, nan_value, nan_value, true, 40, 45}, true},
        {"throttle moving 40 of 45", {true, "throttle", 0, nan_value, nan_value, false, 40, 45}, false},
        {"throttle steady 44.6 of 45", {true, "throttle", 0, nan_value, nan_value, true, 44.6, 45}, false},
        {"throttle, no target", {true, "throttle", 0, nan_value, nan_value, true, 40, nan_value}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::outOfRegulation(c.reading), c.out) << c.what;
}

TEST(StatusRules, BitLabelsAreTokensOfNumberEqualsLabel) {
    using Labels = std::map<std::int64_t, std::string>;
    struct Case {
        const char* text;
        Labels labels;
    };
    // Tokens end at whitespace and split at their first "=", so "5=over=current" keeps
    // "over=current" as its label and "4= x" gives an empty one. A token without "=" is dropped.
    // The number is read as far as it goes: "9abc" is 9, and no digits give 0. For a repeated
    // number the last label wins. Numbers out of range are clamped to the 64-bit limits, which is
    // why "below" lands on the key of "lowest" and replaces it.
    const std::vector<Case> cases{
        {"0=A 2=B 2=C", {{0, "A"}, {2, "C"}}},
        {"  3=hall\t\n5=over=current ", {{3, "hall"}, {5, "over=current"}}},
        {"=first 7", {{0, "first"}}},
        {"4= x", {{4, ""}}},
        {"+6=plus -1=minus 9abc=trail", {{6, "plus"}, {-1, "minus"}, {9, "trail"}}},
        {"99999999999999999999999=big", {{std::numeric_limits<std::int64_t>::max(), "big"}}},
        {"-9223372036854775808=lowest -9223372036854775807=next -99999999999999999999999=below",
         {{std::numeric_limits<std::int64_t>::min(), "below"}, {std::numeric_limits<std::int64_t>::min() + 1, "next"}}},
        {"", {}},
        {"no equals here", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::parseBitLabels(c.text), c.labels) << c.text;
}

TEST_F(StatusTable, FieldOperationsReadCaptionUnitAndBits) {
    field("qCurrent", "1.5", "Q current", "A", "torque-producing current");
    field("plain", "3");
    // 9 is 1001 in binary, so bits 0 and 3 are set; there are no labels, and the cell names them
    // by number.
    field("error", "9");
    // 5 sets bits 0 and 2. Bit 2 is labelled twice, and the later "C" is the one shown.
    field("focFault", "5", "Fault", "", "", {{"schema.bits", "0=A 2=B 2=C"}});
    // One above the lowest 64-bit value: in two's complement just bit 63 and bit 0 are set. This
    // covers the sign bit, which must be reported as bit 63.
    field("drvFaultRegs", "-9223372036854775807", "", "", "", {{"schema.bits", "0=low"}});
    field("ratio", "0", "", "%");
    StatusView view(device);

    EXPECT_EQ(view.fieldPath("qCurrent").str(), "/mnt/mem/drive/status/qCurrent");
    EXPECT_EQ(view.number("qCurrent"), 1.5);
    // A missing field reads as NaN and not as 0, so it cannot be taken for a real zero.
    EXPECT_TRUE(std::isnan(view.number("missing")));
    EXPECT_EQ(view.withUnit("qCurrent", "1.50"), "1.50 A");
    EXPECT_EQ(view.withUnit("ratio", "12"), "12 %");
    EXPECT_EQ(view.formatNumber("qCurrent", 1.5, 2), "1.50 A");
    EXPECT_EQ(view.formatNumber("plain", 1.5, 2), "1.50");
    // Which way 2.5 rounds is left open; the check is that zero decimals leave no decimal point.
    EXPECT_EQ(view.formatNumber("plain", 2.5, 0).contains('.'), false);
    // The dash comes without the unit, though `qCurrent` has one.
    for (double odd : {nan_value, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(view.formatNumber("qCurrent", odd, 2), dash) << odd;

    // The label is the caption, or the field's name where there is no caption or no field; the
    // cell passed in is the value part of the row.
    const StatusView::Row labelled = view.makeRow("qCurrent", {"x", QColor(), false});
    EXPECT_EQ(labelled.label, "Q current");
    EXPECT_EQ(labelled.hint, "torque-producing current");
    EXPECT_EQ(view.makeRow("plain", {}).label, "plain");
    EXPECT_EQ(view.makeRow("missing", {}).label, "missing");
    EXPECT_TRUE(view.makeRow("missing", {}).hint.isEmpty());

    struct BitsCase {
        const char* name;
        QString text;
        QColor colour;
        bool bold;
    };
    // A missing field and a value of 0 both count as no fault. With any bit set the cell turns
    // bold and takes the fault colour.
    for (const BitsCase& c : std::vector<BitsCase>{{"missing", "Ok", ui::colors::ok(), false},
                                                   {"ratio", "Ok", ui::colors::ok(), false},
                                                   {"error", "bit 0, bit 3", ui::colors::fault(), true},
                                                   {"focFault", "A, C", ui::colors::fault(), true},
                                                   {"drvFaultRegs", "low, bit 63", ui::colors::fault(), true}}) {
        const StatusView::Cell cell = view.bitsCell(c.name);
        EXPECT_EQ(cell.text, c.text) << c.name;
        EXPECT_EQ(cell.color, c.colour) << c.name;
        EXPECT_EQ(cell.bold, c.bold) << c.name;
    }
}

TEST_F(StatusTable, SectionsAndSetpointPairs) {
    field("second", "7", "Second", "V", "the one there");
    field("targetTorque", "10", "Target torque", "A", "what is asked");
    field("qCurrent", "8", "Q current", "A", "what flows");
    StatusView view(device);

    std::vector<StatusView::Row> rows;
    ui::ShownFields shown;
    bool out = false;
    // The builder works on these variables by reference: rows are appended, names are added to
    // `shown`, and `out` is read at the time of a call, so changing it below affects later pairs.
    ui::StatusRows builder(view, rows, shown, out);
    // Two of the three names have no field. They get no row and are not recorded as shown; the
    // heading and "Second" remain.
    builder.addSection("Power", {"first", "second", "third"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].heading, "Power");
    EXPECT_EQ(rows[1].label, "Second");
    EXPECT_EQ(rows[1].value.text, "7 V");
    EXPECT_FALSE(rows[1].value.color.isValid());
    EXPECT_EQ(shown, ui::ShownFields{"second"});

    // Just the rows are cleared; `shown` goes on collecting names over the calls.
    rows.clear();
    out = true;
    // Inactive pair: the stored target of 10 is shown as 0.00, while the actual value is the 3.25
    // passed in rather than the field's 8. The last argument is the number of decimals.
    builder.addSetpointPair("targetTorque", "qCurrent", 3.25, "", false, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value.text, "0.00 A") << "an inactive set-point shows as zero";
    EXPECT_EQ(rows[0].value.color, ui::colors::grey);
    EXPECT_FALSE(rows[0].value.bold);
    EXPECT_EQ(rows[1].value.text, "3.25 A") << "no out-of-regulation mark on an inactive regulator";
    EXPECT_EQ(rows[1].value.color, ui::colors::grey);
    EXPECT_TRUE(rows[0].dimmed && rows[1].dimmed);
    EXPECT_TRUE(shown.contains("targetTorque") && shown.contains("qCurrent"));

    rows.clear();
    // Active and out of regulation: the target comes from the tree as 10.00, and the actual value
    // gets the mark even though NaN leaves just a dash to show. The label passed in replaces the
    // caption.
    builder.addSetpointPair("targetTorque", "qCurrent", nan_value, "Q current (averaged)", true, 2);
    EXPECT_EQ(rows[0].value.text, "10.00 A");
    EXPECT_TRUE(rows[0].value.bold);
    EXPECT_FALSE(rows[0].value.color.isValid());
    EXPECT_EQ(rows[1].label, "Q current (averaged)");
    EXPECT_EQ(rows[1].hint, "what flows") << "the hint stays the field's";
    EXPECT_EQ(rows[1].value.text, dash + "  — out of regulation");
    EXPECT_EQ(rows[1].value.color, ui::colors::fault());
    EXPECT_TRUE(rows[1].value.bold);
    EXPECT_FALSE(rows[0].dimmed || rows[1].dimmed);

    rows.clear();
    out = false;
    // Back in regulation: an empty label falls back to the caption, one decimal is used, and the
    // value carries neither colour nor weight.
    builder.addSetpointPair("targetTorque", "qCurrent", 9.5, "", true, 1);
    EXPECT_EQ(rows[1].label, "Q current");
    EXPECT_EQ(rows[1].value.text, "9.5 A");
    EXPECT_FALSE(rows[1].value.color.isValid());
    EXPECT_FALSE(rows[1].value.bold);
}

TEST_F(StatusTable, AnEmptyDeviceStillGivesTheWholeTable) {
    // There are no fields at all, so lines that take their label from a field are found under the
    // bare field name.
    StatusView view(device);
    QTableWidget* table = view.table();
    EXPECT_EQ(table->objectName(), "table-status");
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Field");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Value");
    // What absence looks like depends on the kind of line: text is empty, numbers are a dash, and
    // a fault word reads "Ok". An empty regulation type still gets the warning colour.
    EXPECT_EQ(valueOf(view, "focState"), "");
    EXPECT_EQ(valueOf(view, "modulation"), dash);
    EXPECT_EQ(valueOf(view, "Direction"), dash);
    EXPECT_EQ(valueOf(view, "error"), "Ok");
    EXPECT_EQ(valueOf(view, "focRegType"), "");
    EXPECT_EQ(colourOf(view, "focRegType"), ui::colors::warning());
    EXPECT_EQ(valueOf(view, "Temperature 1"), dash);
    EXPECT_EQ(valueOf(view, "Temperature 2"), dash);
    // A section keeps its heading even when none of its fields exist, and the heading spans both
    // columns.
    for (const char* heading : {"Setpoint / actual", "Power", "Control", "Start check", "Sensor", "I/O", "Other"}) {
        const int row = rowOf(view, heading);
        ASSERT_GE(row, 0) << heading;
        EXPECT_EQ(table->columnSpan(row, 0), 2) << heading;
    }
    EXPECT_EQ(table->item(table->rowCount() - 1, 0)->text(), "pass") << "pass is always last";
}

TEST_F(StatusTable, TheComposedRowsFollowTheDrive) {
    field("focState", "running", "State");
    // 3 sets bits 0 and 1. Besides its own line this also marks the state: "running" gets the
    // fault suffix, colour and weight instead of its usual colour.
    field("focFault", "3", "FOC fault");
    field("modulation", "92.345", "Modulation", "%");
    field("focRegType", "velocity", "Regulation");
    field("velRegMode", "pressure");
    // Below -10 while running counts as turning backwards, which adds the suffix to the direction
    // line.
    field("shaftVelocity", "-10.5", "Shaft velocity", "rpm");
    // Commas and blanks both separate samples. The first two fill the temperature lines and the 23
    // is not shown.
    field("tempExt", "21.5, 22 23", "", "°C", "two sensors");
    field("dcVoltage", "48.2", "DC voltage", "V");
    field("pass", "17", "Pass");
    field("raw", "", "Raw");
    field("stream", "", "Stream");
    field("custom", "4", "Custom thing", "mm");
    field("nocaption", "5");
    field("qCurrent", "2", "Q current");
    field("btn1", "1", "Button 1");
    // The direction lives under params and not in the status node, and its hint is set there as
    // well.
    ASSERT_TRUE(infra::unchecked::mkvalue(device / "params" / "RotDir", "ccw", nullptr));
    infra::Meta direction;
    direction.hint = "which way positive is";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "params" / "RotDir", direction));
    infra::Meta status;
    // Names the field `raw` in the status node's description.
    status.extra["schema.raw"] = "raw";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status", status));

    StatusView view(device);
    EXPECT_EQ(valueOf(view, "State"), "running — fault");
    EXPECT_EQ(colourOf(view, "State"), ui::colors::fault());
    EXPECT_TRUE(boldOf(view, "State"));
    // 92.345 is cut to one decimal and lies between the limits 90 and 99, hence the warning
    // colour.
    EXPECT_EQ(valueOf(view, "Modulation"), "92.3 %");
    EXPECT_EQ(colourOf(view, "Modulation"), ui::colors::warning());
    EXPECT_EQ(valueOf(view, "Direction"), "ccw (turning backwards)");
    EXPECT_EQ(colourOf(view, "Direction"), ui::colors::warning());
    EXPECT_EQ(view.table()->item(rowOf(view, "Direction"), 0)->toolTip(), "which way positive is");
    EXPECT_EQ(valueOf(view, "FOC fault"), "bit 0, bit 1");
    EXPECT_EQ(valueOf(view, "Regulation"), "pressure");
    EXPECT_EQ(colourOf(view, "Regulation"), ui::colors::teal);
    EXPECT_EQ(valueOf(view, "Temperature 1"), "21.5 °C");
    EXPECT_EQ(valueOf(view, "Temperature 2"), "22.0 °C");
    // The tooltip of a value repeats its text, then gives the field's hint after an empty line.
    EXPECT_EQ(view.table()->item(rowOf(view, "Temperature 1"), 1)->toolTip(), "21.5 °C\n\ntwo sensors");
    EXPECT_EQ(valueOf(view, "DC voltage"), "48.2 V");
    EXPECT_EQ(valueOf(view, "targetTorque"), "0.00") << "the torque pair is not active";
    // On the first refresh the average is the reading itself, so 2 shows as 2.00, without a unit
    // because the field has none.
    EXPECT_EQ(valueOf(view, "Q current (averaged)"), "2.00");
    EXPECT_EQ(colourOf(view, "Q current (averaged)"), ui::colors::grey);
    EXPECT_EQ(valueOf(view, "Button 1"), "1");

    const int other = rowOf(view, "Other");
    ASSERT_GE(other, 0);
    std::vector<QString> others;
    // The last row is left out because it is the `pass` line, which follows the "Other" lines.
    for (int row = other + 1; row < view.table()->rowCount() - 1; ++row)
        others.push_back(view.table()->item(row, 0)->text());
    EXPECT_EQ(others, std::vector<QString>{"Custom thing"})
        << "placed fields, raw, stream and captionless fields stay out";
    EXPECT_EQ(valueOf(view, "Custom thing"), "4 mm");
    EXPECT_EQ(view.table()->item(view.table()->rowCount() - 1, 0)->text(), "Pass");

    set("focFault", "0");
    set("focState", "Running");
    set("shaftVelocity", "-10");
    // Three changes act together: the fault suffix goes with focFault at 0, "Running" is not the
    // word the rules know and so has no colour, and the velocity now sits exactly on the limit.
    view.fillTable();
    EXPECT_EQ(valueOf(view, "State"), "Running");
    EXPECT_EQ(colourOf(view, "State"), text(view));
    EXPECT_EQ(valueOf(view, "Direction"), "ccw") << "not running: no suffix";
    set("focState", "running");
    // The state is "running" again, so the missing suffix is now down to the velocity alone.
    view.fillTable();
    EXPECT_EQ(valueOf(view, "Direction"), "ccw") << "-10 is not below -10";
}

TEST_F(StatusTable, AveragesAndSteadinessCarryFromRefreshToRefresh) {
    field("focState", "running");
    field("focRegType", "throttle");
    field("targetThrottle", "45", "Target throttle");
    field("appliedThrottle", "40", "Applied throttle");
    field("qCurrent", "10");
    StatusView view(device);
    // The first reading becomes the average as it stands; there is no start from zero.
    EXPECT_EQ(view.qCurrentAverage(), 10);
    EXPECT_EQ(valueOf(view, "Applied throttle"), "40.0") << "the first refresh has nothing to be steady against";

    set("qCurrent", "20");
    set("appliedThrottle", "40.01");
    // The average moves by three tenths of the difference, 10 + 0.3 * 10 = 13. The throttle
    // changed by 0.01 since the last refresh, which counts as steady, and 40.01 is well short of
    // 45, so the mark appears.
    view.fillTable();
    EXPECT_DOUBLE_EQ(view.qCurrentAverage(), 13);
    EXPECT_EQ(valueOf(view, "Applied throttle"), "40.0  — out of regulation");
    EXPECT_EQ(colourOf(view, "Applied throttle"), ui::colors::fault());

    set("qCurrent", "nope");
    set("appliedThrottle", "40.11");
    // From 40.01 to 40.11 the throttle moves by 0.1. It is still far below the target, but no
    // longer steady, so the mark goes.
    view.fillTable();
    EXPECT_DOUBLE_EQ(view.qCurrentAverage(), 13) << "a reading that is no number leaves the average";
    EXPECT_EQ(valueOf(view, "Applied throttle"), "40.1") << "moving by 0.1 is not steady";

    set("appliedThrottle", "44.6");
    // Two refreshes are needed: the first still sees the jump from 40.11 to 44.6, and the second
    // finds the same value and takes it as steady. Then the limit alone decides, 45 - 0.5 = 44.5.
    view.fillTable();
    set("appliedThrottle", "44.6");
    view.fillTable();
    EXPECT_EQ(valueOf(view, "Applied throttle"), "44.6") << "steady but not below 44.5";
}

TEST_F(StatusTable, TemperaturesNeedTwoFiniteSamples) {
    struct Case {
        const char* text;
        QString first;
        QString second;
    };
    field("tempExt", "");
    // One view goes through the cases, so a temperature from an earlier case must not linger when
    // the next text has none.
    StatusView view(device);
    // A single sample fills the first line and leaves the second a dash. A part that is no number
    // voids both lines, even though 21.5 could be read. A third sample is ignored.
    for (const Case& c : std::vector<Case>{{"21.5", "21.5", dash}, {"21.5 x", dash, dash}, {"1,2,3", "1.0", "2.0"}}) {
        set("tempExt", c.text);
        view.fillTable();
        EXPECT_EQ(valueOf(view, "Temperature 1"), c.first) << c.text;
        EXPECT_EQ(valueOf(view, "Temperature 2"), c.second) << c.text;
    }
}

TEST_F(StatusTable, ShowRowsReusesItemsAndDropsAFormerHeadingSpan) {
    StatusView view(device);
    QTableWidget* table = view.table();
    // A row with a heading text is drawn as a heading; the rest of its members stay at their
    // defaults.
    StatusView::Row heading;
    heading.heading = "Heading";
    StatusView::Row line;
    line.label = "line";
    line.value = {"1", ui::colors::fault(), true};
    line.hint = "the hint";
    view.showRows({heading, line});
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->columnSpan(0, 0), 2);
    EXPECT_TRUE(table->item(0, 0)->font().bold());
    // Held across the next showRows() to see whether the same item is filled again or a new one is
    // put in its place.
    QTableWidgetItem* kept = table->item(1, 1);
    EXPECT_EQ(kept->toolTip(), "1\n\nthe hint");
    EXPECT_EQ(kept->foreground().color(), ui::colors::fault());
    EXPECT_TRUE(kept->font().bold());

    // The new value is plain after a bold one in the fault colour, so the reused item must have
    // both reset and not just its text changed.
    line.value = {"2", QColor(), false};
    // Dimming greys the label, while the value's colour still follows its own cell; an invalid one
    // gives the palette's text colour.
    line.dimmed = true;
    view.showRows({heading, line});
    EXPECT_EQ(table->item(1, 1), kept) << "the same number of rows keeps the items";
    EXPECT_EQ(kept->text(), "2");
    EXPECT_FALSE(kept->font().bold());
    EXPECT_EQ(kept->foreground().color(), view.palette().color(QPalette::Text));
    EXPECT_EQ(table->item(1, 0)->foreground().color(), ui::colors::grey);

    StatusView::Row other = line;
    other.label = "first";
    // A field row now stands where the heading was. Spans belong to the table's position and not
    // to the items, so the former span of 2 has to be taken back explicitly.
    view.showRows({other, line, line});
    EXPECT_EQ(table->columnSpan(0, 0), 1) << "a field row does not inherit the heading's span";
    EXPECT_FALSE(table->item(0, 0)->font().bold());
    EXPECT_EQ(table->item(0, 0)->text(), "first");
}

TEST_F(StatusTable, AWriteOfTheRawRecordOrTheDirectionRefreshesTheTable) {
    field("raw", "0");
    field("focState", "idle", "State");
    infra::Meta status;
    // Says which field holds the raw record; the write to it below is what sets off the refresh.
    status.extra["schema.raw"] = "raw";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status", status));
    ASSERT_TRUE(infra::unchecked::mkvalue(device / "params" / "RotDir", "cw", nullptr));
    StatusView view(device);
    EXPECT_EQ(valueOf(view, "State"), "idle");

    set("focState", "braking");
    set("raw", "1");
    // fillTable() is not called here: the refresh has to come from the write itself, so the check
    // waits for it. The state is set before `raw`, so the new word is already in the tree when
    // that write is noticed.
    ASSERT_SOON_EQ(valueOf(view, "State"), QString("braking"), 5000);
    EXPECT_EQ(colourOf(view, "State"), ui::colors::warning());

    // The direction lies outside the status node, so this needs a refresh of its own, without a
    // new record.
    ASSERT_TRUE(infra::unchecked::write(device / "params" / "RotDir", "ccw"));
    ASSERT_SOON_EQ(valueOf(view, "Direction"), QString("ccw"), 5000);
}

TEST_F(StatusTable, AStatusThatIsNotLiveIsGreyedUnderItsReason) {
    field("focState", "running", "State");
    StatusView view(device);
    // The colour of the live state, which the end of the test expects back.
    EXPECT_EQ(colourOf(view, "State"), ui::colors::ok());
    EXPECT_EQ(rowOf(view, "Not live"), -1);

    infra::Meta stale;
    // The part up to the dash is cut off in the table, since the row's label already says "Not
    // live".
    stale.extra["dev.not-live"] = "not live — the link /conn/live/0 is disconnected, since 2026-12-19 17:00:00 UTC";
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status", stale));
    view.fillTable();
    // The reason becomes the first row and pushes the others down by one, so they are looked up by
    // label again.
    EXPECT_EQ(rowOf(view, "Not live"), 0);
    EXPECT_EQ(valueOf(view, "Not live"), "the link /conn/live/0 is disconnected, since 2026-12-19 17:00:00 UTC");
    EXPECT_EQ(colourOf(view, "Not live"), ui::colors::warning());
    // The last values stay readable, greyed: they are not the drive's as it is now.
    EXPECT_EQ(valueOf(view, "State"), "running");
    EXPECT_EQ(colourOf(view, "State"), ui::colors::grey);
    EXPECT_EQ(view.table()->item(rowOf(view, "State"), 0)->foreground().color(), ui::colors::grey);

    // The next good reading makes it live again.
    ASSERT_TRUE(infra::unchecked::set_meta(device / "status", infra::Meta{}));
    view.fillTable();
    EXPECT_EQ(rowOf(view, "Not live"), -1);
    EXPECT_EQ(colourOf(view, "State"), ui::colors::ok());
}

}  // namespace
