/*
 * Shows a drive's status as a table of two columns and keeps it up to date. A refresh of either
 * observed node calls fillTable, which first tries to patch the lines whose fields moved and
 * otherwise composes the rows section by section and passes them to showRows. That method compares
 * them with written_, the copy of what each line last showed, and rewrites the lines that differ.
 * While the sections are built, a shared set collects the field names already shown, and the Other
 * section takes what is left, so it has to follow them. Patching relies on what the last whole
 * pass left behind: the line marks, written_, the text colour and settled_.
 */
#include "ui/bldc_status_view.hpp"

#include <QFont>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "ui/bldc_status_view_fields.hpp"
#include "ui/status_rows.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/gui_utils.hpp"

namespace ui {

namespace {

// Stands for "no number" in all the calculations here: comparisons with it are false, and
// formatNumber turns it into a dash.
constexpr double status_nan = std::numeric_limits<double>::quiet_NaN();

// This character takes several bytes in UTF-8, so it is converted with fromUtf8 wherever it is
// shown.
constexpr const char* status_dash = "\u2014";

}  // namespace

// fields_ is built from the member device_, because the parameter has been moved from by then;
// device_ must therefore stay declared before fields_. Both remembered numbers start as NaN, so
// the first finite current becomes the average at once and the first throttle reading never counts
// as steady.
StatusView::StatusView(infra::path device, QWidget* parent)
    : QWidget(parent),
      device_(std::move(device)),
      qCurrentAverage_(status_nan),
      lastAppliedThrottle_(status_nan),
      fields_(std::make_unique<StatusFields>(device_)),
      valueFont_(QStringLiteral("monospace")) {
    // The style hint lets Qt choose another fixed-width font where no family has the name given
    // above.
    valueFont_.setStyleHint(QFont::Monospace);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    table_ = new QTableWidget(this);
    table_->setObjectName(QStringLiteral("table-status"));
    table_->setColumnCount(2);
    table_->setHorizontalHeaderLabels({QWidget::tr("Field"), QWidget::tr("Value")});
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(table_);

    // A device block's fields change together with its raw record, which is what to watch.
    infra::path record = device_ / "status";
    if (const StatusFields::Description& described = fields_->statusDescription(); described.hasRaw)
        record /= described.raw;
    // RotDir lies under params, outside the status block, so a change to it needs an observer of
    // its own.
    for (const infra::path& watched : {record, device_ / "params" / "RotDir"}) {
        // Observed without a widget of its own: the table is drawn here, whatever the binding sees.
        auto* binding = new zaqgui::bind::Binding(nullptr, watched, "observe", zaqgui::bind::Binding::nodeMode);
        // The binding is made without a widget, so the view is set as its parent and deletes it.
        binding->setParent(this);
        connect(binding, &zaqgui::bind::Binding::refreshed, this, [this] { fillTable(); });
    }
    // Fills the table once by hand, so that it has its lines before the first refresh arrives.
    fillTable();
}

// Defined here because destroying the unique_ptr needs the complete StatusFields type, which this
// file includes.
StatusView::~StatusView() = default;

// For the name "press" this gives <device>/status/press.
infra::path StatusView::fieldPath(std::string_view name) const {
    infra::path field = device_;
    field /= "status";
    field /= name;
    return field;
}

// Text that is not a number gives NaN, so a missing field is never mistaken for a real 0.
double StatusView::number(std::string_view name) const {
    return infra::text_to_double(fields_->text(name), status_nan);
}

namespace {

// The text, a space and the unit, made at its size: the value texts are nearly always ASCII.
QString status_with_unit(std::string_view text, const QString& unit) {
    // The cast matters where char is signed: there a byte such as 0xC2 is negative and would pass
    // the test as ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Other text needs the full conversion, because a Latin-1 view would turn each byte of a
    // multi-byte character into a character of its own.
    if (!ascii) {
        QString shown = zaqgui::toQString(text);
        if (!unit.isEmpty()) shown.append(QLatin1Char(' ')).append(unit);
        return shown;
    }
    QString shown;
    // "24.5" with the unit "V" reserves 4 + 1 + 1 = 6 characters, so the appends below need no
    // second allocation.
    shown.reserve(static_cast<qsizetype>(text.size()) + 1 + unit.size());
    shown.append(QLatin1StringView(text.data(), static_cast<qsizetype>(text.size())));
    if (!unit.isEmpty()) shown.append(QLatin1Char(' ')).append(unit);
    return shown;
}

}  // namespace

QString StatusView::withUnit(std::string_view name, std::string_view text) const {
    return status_with_unit(text, fields_->describe(name).unit);
}

// A value that is not finite becomes a bare dash without its unit. At precision 1, 12.34 shows as
// 12.3 followed by a space and the unit, if the field has one.
QString StatusView::formatNumber(std::string_view name, double value, int precision) const {
    if (!std::isfinite(value)) return QString::fromUtf8(status_dash);
    const QString& unit = fields_->describe(name).unit;
    QString shown = QString::number(value, 'f', precision);
    if (!unit.isEmpty()) shown.append(QLatin1Char(' ')).append(unit);
    return shown;
}

// Names the set bits from the lowest up, and gives a bit without a label its number: the value 5
// has bits 0 and 2 set, so with a label for bit 0 alone the cell reads as that label, then "bit
// 2". The word is held unsigned so that bit 63 can be tested like the others.
StatusView::Cell StatusView::bitsCell(std::string_view name) const {
    const auto value = static_cast<std::uint64_t>(infra::as_integer(fields_->text(name), 0));
    if (value == 0) return {QWidget::tr("Ok"), colors::ok(), false};
    const std::map<std::int64_t, std::string>& labels = fields_->describe(name).bits;
    QStringList set;
    for (int bit = 0; bit < 64; ++bit) {
        if ((value & (std::uint64_t{1} << bit)) == 0) continue;
        auto label = labels.find(bit);
        set << (label != labels.end() ? zaqgui::toQString(label->second) : QWidget::tr("bit %1").arg(bit));
    }
    return {set.join(QStringLiteral(", ")), colors::fault(), true};
}

// Whole passes and patches both build their plain lines here, so a patched line looks just like a
// composed one. The Plain object lives until the row is returned, which covers the reading of the
// field's text.
StatusView::Row StatusView::plainRow(std::string_view name) const {
    StatusFields::Plain plain(*fields_);
    return makeRow(name, {withUnit(name, fields_->text(name)), QColor(), false});
}

// A field without a caption is labelled with its own name.
StatusView::Row StatusView::makeRow(std::string_view name, Cell cell) const {
    const StatusFields::Description& described = fields_->describe(name);
    Row row;
    row.label = described.caption.isEmpty() ? zaqgui::toQString(name) : described.caption;
    row.value = std::move(cell);
    row.hint = described.hint;
    return row;
}

namespace {

// NaN differs from itself, so without the second test a reading that stays missing would look
// changed at each refresh and the table would never settle.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

QString valueTip(const StatusView::Row& row) {
    return row.hint.isEmpty() ? row.value.text : row.value.text + QStringLiteral("\n\n") + row.hint;
}

}  // namespace

// Returns false before it has touched a line, so the caller can still compose the table from
// scratch. It gives up while the average or throttle was still moving in the last whole pass, when
// the palette's text colour has changed, when the line count no longer matches written_, or when
// fields_ cannot name the moved lines.
bool StatusView::patchMovedLines() {
    if (!settled_ || palette().color(QPalette::Text) != writtenText_ ||
        table_->rowCount() != static_cast<int>(written_.size()))
        return false;
    const auto moved = fields_->movedLines();
    if (!moved) return false;
    // Each line carries the row number it was marked with during the last whole pass, which
    // indexes both the table and written_.
    for (const StatusFields::Line& line : *moved) {
        const Row row = plainRow(line.name);
        Row& written = written_[static_cast<std::size_t>(line.row)];
        if (written == row) continue;
        QTableWidgetItem* value = table_->item(line.row, 1);
        // The description stood still, so mostly the value's text alone moved: only it is set.
        if (value && written.heading.isEmpty() && row.heading.isEmpty() && written.label == row.label &&
            written.hint == row.hint && written.dimmed == row.dimmed && written.value.color == row.value.color &&
            written.value.bold == row.value.bold) {
            value->setText(row.value.text);
            value->setToolTip(valueTip(row));
        } else {
            writeRow(line.row, row, writtenText_);
        }
        written = row;
    }
    // Reached once the moved lines are in place, including when there were none.
    fields_->rememberPatched();
    return true;
}

namespace {

using Row = StatusView::Row;
using Cell = StatusView::Cell;

// Why the status block says its values are not the instrument's as it is now; empty while
// they are.
QString not_live_reason(const infra::path& device) {
    // Unchecked: the block's own word on whether its values are the instrument's as it is now.
    const infra::Meta about = infra::unchecked::stat(device / "status");
    // A block without this entry counts as live, which an empty reason stands for.
    const auto said = about.extra.find("dev.not-live");
    std::string_view reason = said == about.extra.end() ? std::string_view() : std::string_view(said->second);
    // The lead words are dropped because the line that shows the reason is already labelled "Not
    // live".
    if (reason.starts_with("not live — ")) reason.remove_prefix(std::string_view("not live — ").size());
    return zaqgui::toQString(reason);
}

// The state, modulation, direction, fault words and the active regulation, at the top.
void add_state_rows(const StatusView& view, StatusFields& fields, std::vector<Row>& rows, ShownFields& shown,
                    const std::string& stateWord, std::int64_t focFault, bool running, const QString& active) {
    {
        // A nonzero fault word overrides the state's own colour and is added to its text, so
        // "running" becomes "running — fault".
        Cell cell{zaqgui::toQString(stateWord), stateColor(stateWord), true};
        if (focFault != 0) {
            cell.text += QWidget::tr(" — fault");
            cell.color = colors::fault();
        }
        rows.push_back(view.makeRow("focState", std::move(cell)));
    }
    {
        // Rows put together by hand must record their field's name themselves, or the field would
        // appear a second time under Other. fillTable has already done so for focState and
        // focRegType.
        shown.emplace("modulation");
        const double modulation = view.number("modulation");
        rows.push_back(view.makeRow(
            "modulation", {view.formatNumber("modulation", modulation, 1), modulationColor(modulation), true}));
    }
    {
        const std::string text = fields.directionText();
        Row row;
        row.label = QWidget::tr("Direction");
        row.value.text = text.empty() ? QString::fromUtf8(status_dash) : zaqgui::toQString(text);
        row.value.bold = true;
        // The remark needs a running motor and a speed below -10: -12 brings it up, -10 does not.
        // A missing speed is NaN, fails the comparison and adds nothing.
        if (running && view.number("shaftVelocity") < -10) {
            row.value.text += QWidget::tr(" (turning backwards)");
            row.value.color = colors::warning();
        }
        row.hint = fields.directionDescription().hint;
        rows.push_back(std::move(row));
    }
    for (std::string_view word : {"error", "focFault", "drvFaultRegs"}) {
        shown.emplace(word);
        rows.push_back(view.makeRow(word, view.bitsCell(word)));
    }
    rows.push_back(view.makeRow("focRegType", {active, regulationColor(active), true}));
}

void add_setpoint_rows(StatusRows& builder, const StatusView& view, std::vector<Row>& rows, const QString& active,
                       double average, double applied) {
    {
        Row heading;
        heading.heading = QWidget::tr("Setpoint / actual");
        rows.push_back(std::move(heading));
    }
    // The average and the applied throttle are passed in because fillTable has already brought
    // them up to date for this refresh. `active` can equal at most one of the four words tested
    // here, so no more than one pair is flagged as regulated.
    builder.addSetpointPair("targetTorque", "qCurrent", average, QWidget::tr("Q current (averaged)"),
                            active == QLatin1String("torque"), 2);
    builder.addSetpointPair("targetThrottle", "appliedThrottle", applied, QString(),
                            active == QLatin1String("throttle"), 1);
    builder.addSetpointPair("targetVelocity", "shaftVelocity", view.number("shaftVelocity"), QString(),
                            active == QLatin1String("speed"), 0);
    builder.addSetpointPair("targetPress", "press", view.number("press"), QString(),
                            active == QLatin1String("pressure"), 1);
}

void add_temperature_rows(const StatusView& view, StatusFields& fields, std::vector<Row>& rows, ShownFields& shown) {
    {
        shown.emplace("tempExt");
        const std::vector<double> samples = infra::try_parse_samples(fields.text("tempExt"));
        const QString hint = fields.describe("tempExt").hint;
        // There are two lines however many samples the field holds, so the table keeps its shape.
        // With a single sample the second line shows a dash.
        for (std::size_t index = 0; index < 2; ++index) {
            Row row;
            row.label = QWidget::tr("Temperature %1").arg(index + 1);
            row.value.text = index < samples.size() ? view.formatNumber("tempExt", samples[index], 1)
                                                    : QString::fromUtf8(status_dash);
            row.hint = hint;
            rows.push_back(std::move(row));
        }
    }
}

// Every captioned field no section showed, each on a line of its own.
void add_other_rows(const StatusView& view, StatusFields& fields, std::vector<Row>& rows, ShownFields& shown) {
    {
        Row heading;
        heading.heading = QWidget::tr("Other");
        rows.push_back(std::move(heading));
        // The raw record, stream and bin are entered as shown beforehand, which keeps them out of
        // the loop below.
        if (const StatusFields::Description& described = fields.statusDescription(); described.hasRaw)
            shown.emplace(described.raw);
        shown.emplace("stream");
        shown.emplace("bin");
        for (const std::string& name : fields.statusNames()) {
            if (shown.contains(name) || fields.describe(name).caption.isEmpty()) continue;
            fields.markLine(name, static_cast<int>(rows.size()));
            rows.push_back(view.plainRow(name));
        }
    }
}

// Stale values stay readable, greyed, under the reason they are not live.
void dim_not_live(std::vector<Row>& rows, const QString& notLive) {
    // Grey replaces fault and warning colours too, so an old alarm does not look current. Headings
    // keep their look.
    for (Row& row : rows) {
        if (!row.heading.isEmpty()) continue;
        row.dimmed = true;
        row.value.color = colors::grey;
        row.value.bold = false;
    }
    Row why;
    why.label = QWidget::tr("Not live");
    why.value = {notLive, colors::warning(), true};
    // The reason is inserted after the loop so that it is not greyed itself. It moves the other
    // rows down by one, away from the lines marked for them, which is harmless because fillTable
    // does not patch a table that is or was not live.
    rows.insert(rows.begin(), std::move(why));
}

}  // namespace

// The refresh object spans the whole method, so the patch and the whole pass both run within it.
void StatusView::fillTable() {
    StatusFields::Refresh refresh(*fields_);
    const QString notLive = not_live_reason(device_);
    // A record in which only fields shown on lines of their own moved patches those lines;
    // a table that is or was not live is composed whole, its lines greyed or not.
    const bool wasLive = notLive_.isEmpty();
    // Whether the table was live is noted before the member is overwritten, and the new reason is
    // kept even when the patch ends the method early.
    notLive_ = notLive;
    if (wasLive && notLive.isEmpty() && patchMovedLines()) return;
    fields_->composeWhole();
    // Kept for the comparison at the end that decides whether the next refresh may patch.
    const double averageBefore = qCurrentAverage_;
    const double throttleBefore = lastAppliedThrottle_;
    // Names entered here stay out of the Other section. The current qCurrent appears as an average
    // beside its target, and pass has the table's last line.
    ShownFields shown{"dCurrent", "qCurrent", "captureState", "drvStatus", "pass"};

    shown.emplace("focState");
    StatusFields& fields = *fields_;
    const std::string stateWord = fields.text("focState");
    const bool running = stateWord == "running";
    const std::int64_t focFault = infra::as_integer(fields.text("focFault"), 0);
    shown.emplace("focRegType");
    const std::string regulatorType = fields.text("focRegType");
    shown.emplace("velRegMode");
    const std::string velocityMode = fields.text("velRegMode");
    const std::int64_t errorWord = infra::as_integer(fields.text("error"), 0);

    const QString active = activeRegulation(regulatorType, velocityMode);

    // The average advances once per refresh, not per unit of time.
    const double q = number("qCurrent");
    // Each finite reading moves the average by 0.3 of the distance: from 10, a reading of 20 gives
    // 13 and a second one 15.1. A missing reading leaves the average where it was.
    if (std::isfinite(q))
        qCurrentAverage_ = std::isfinite(qCurrentAverage_) ? qCurrentAverage_ + 0.3 * (q - qCurrentAverage_) : q;

    const double applied = number("appliedThrottle");
    // Steady means less than 0.05 away from the previous whole pass: 40.00 to 40.03 is steady,
    // 40.00 to 40.10 is not. NaN on either side gives false. The old value must be compared before
    // the next line replaces it.
    const bool steady = std::isfinite(lastAppliedThrottle_) && std::abs(applied - lastAppliedThrottle_) < 0.05;
    lastAppliedThrottle_ = applied;

    const double targetTorque = number("targetTorque");
    const double setCurrent = number("setCurrent");
    const double targetThrottle = number("targetThrottle");
    const bool outOfRegulationNow = outOfRegulation({.running = running,
                                                     .active = active,
                                                     .errorWord = errorWord,
                                                     .setCurrent = setCurrent,
                                                     .targetTorque = targetTorque,
                                                     .steadyThrottle = steady,
                                                     .appliedThrottle = applied,
                                                     .targetThrottle = targetThrottle});

    std::vector<Row> rows;
    // The last table's line count is a good guess for this one, with some room for added lines.
    rows.reserve(written_.size() + 8);
    // The builder and the free functions add to the same rows and the same set of names, so the
    // order of the calls below is the order on screen.
    StatusRows builder(*this, rows, shown, outOfRegulationNow);

    add_state_rows(*this, fields, rows, shown, stateWord, focFault, running, active);
    add_setpoint_rows(builder, *this, rows, active, qCurrentAverage_, applied);
    builder.addSection(QWidget::tr("Power"),
                       {"dcVoltage", "totalCurrent", "phaseCurrent", "setCurrent", "busLimitScale"});

    add_temperature_rows(*this, fields, rows, shown);
    builder.addSection(QWidget::tr("Control"),
                       {"extCtrlMode", "ssMode", "rampedVelocity", "targetVoltage", "mtpaMode", "mtpaOverride",
                        "dReference", "qReference", "faultCntr", "directCutout"});
    builder.addSection(QWidget::tr("Start check"), {"startStage", "startIOffset", "startURatio", "startUnbalance",
                                                    "startLag", "startOffsetCorr", "startEcc", "startLambda"});
    builder.addSection(QWidget::tr("Sensor"), {"hallAngle", "shaftAngle", "elAngle", "hallRawU", "hallRawV"});
    builder.addSection(QWidget::tr("I/O"), {"btn1", "btn2", "extIn1", "extIn2", "extOut1"});

    // Has to follow the sections above, since it adds whatever they have not recorded as shown.
    add_other_rows(*this, fields, rows, shown);
    // Marked like the lines under Other, so that it can be patched on its own.
    fields.markLine("pass", static_cast<int>(rows.size()));
    rows.push_back(plainRow("pass"));

    if (!notLive.isEmpty()) dim_not_live(rows, notLive);
    showRows(rows);
    // A filter that is still closing in on a constant current changes without any field moving, so
    // the next refresh has to compose the table again. Patching is allowed once both numbers have
    // come through a pass unchanged.
    settled_ = same_number(averageBefore, qCurrentAverage_) && same_number(throttleBefore, lastAppliedThrottle_);
    fields.remember();
}

void StatusView::showRows(const std::vector<Row>& rows) {
    const int count = static_cast<int>(rows.size());
    // Only a new number of lines moves the others: then the table repaints whole, once.
    const bool reshaped = table_->rowCount() != count;
    // A different count can put headings at other indexes, so the old spans go, and emptying
    // written_ has each line written anew. Updates stay off until the end of the method.
    if (reshaped) {
        table_->setUpdatesEnabled(false);
        table_->clearSpans();
        table_->setRowCount(count);
        written_.clear();
    }
    const QColor text = palette().color(QPalette::Text);
    // Ordinary cells carry the text colour they were written with, so a new palette makes the
    // stored lines out of date.
    if (text != writtenText_) {
        written_.clear();
        writtenText_ = text;
    }
    // Taken before the resize, which adds blank entries: a new row equal to a blank one would
    // otherwise be skipped and never get its items.
    const std::size_t known = written_.size();
    written_.resize(rows.size());
    for (int i = 0; i < count; ++i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        // A line is written whole, so one already written has both its items.
        Row& written = written_[static_cast<std::size_t>(i)];
        if (static_cast<std::size_t>(i) < known && written == row) continue;
        written = row;
        writeRow(i, row, text);
    }
    if (reshaped) table_->setUpdatesEnabled(true);
}

// Items are reused, and a line may have been a heading or had another weight or colour before, so
// an ordinary line sets its font, text, colour and tooltip again each time.
void StatusView::writeRow(int i, const Row& row, const QColor& text) {
    QTableWidgetItem* label = table_->item(i, 0);
    QTableWidgetItem* value = table_->item(i, 1);
    if (!label) {
        label = new QTableWidgetItem;
        table_->setItem(i, 0, label);
    }
    if (!value) {
        value = new QTableWidgetItem;
        table_->setItem(i, 1, value);
    }
    if (!row.heading.isEmpty()) {
        QFont font = label->font();
        font.setWeight(QFont::Bold);
        label->setFont(font);
        label->setText(row.heading);
        label->setForeground(text);
        label->setToolTip(QString());
        value->setText(QString());
        // The heading stretches over both columns, which hides the value cell emptied above.
        table_->setSpan(i, 0, 1, 2);
        return;
    }
    // Undoes the span a heading left on this line. The test comes first because Qt warns about a
    // one-cell span set where there was none.
    if (table_->columnSpan(i, 0) > 1) table_->setSpan(i, 0, 1, 1);
    QFont font = label->font();
    font.setWeight(QFont::Normal);
    label->setFont(font);
    label->setText(row.label);
    label->setForeground(row.dimmed ? colors::grey : text);
    label->setToolTip(row.hint);

    // Starts from the shared value font and not from the item's, so a bold weight from an earlier
    // value is not carried over.
    QFont shownFont = valueFont_;
    shownFont.setWeight(row.value.bold ? QFont::Bold : QFont::Normal);
    value->setFont(shownFont);
    value->setText(row.value.text);
    // An invalid colour, such as the QColor() that plainRow passes, means the palette's ordinary
    // text colour.
    value->setForeground(row.value.color.isValid() ? row.value.color : text);
    value->setToolTip(valueTip(row));
}

// Returns the view as a plain QWidget, so callers need not know its type. The parent owns it.
QWidget* makeStatusView(const infra::path& device, QWidget* parent) { return new StatusView(device, parent); }

}  // namespace ui
