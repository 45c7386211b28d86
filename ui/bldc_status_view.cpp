#include "ui/bldc_status_view.hpp"

#include <QFont>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "ui/status_rows.hpp"

namespace bldc {

namespace {

constexpr double status_nan = std::numeric_limits<double>::quiet_NaN();

QString status_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr const char* status_dash = "\u2014";

}  // namespace

StatusView::StatusView(infra::path device, QWidget* parent)
    : QWidget(parent), device_(std::move(device)), qCurrentAverage_(status_nan), lastAppliedThrottle_(status_nan) {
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
    const infra::Meta described = infra::stat(record);
    if (auto raw = described.extra.find("schema.raw"); raw != described.extra.end()) record /= raw->second;
    for (const infra::path& watched : {record, device_ / "params" / "RotDir"}) {
        auto* watcher = new infra::qt::Watcher(watched, this);
        connect(watcher, &infra::qt::Watcher::changed, this, [this] { fillTable(); });
    }
    fillTable();
}

StatusView::~StatusView() = default;

infra::path StatusView::fieldPath(std::string_view name) const {
    infra::path field = device_;
    field /= "status";
    field /= name;
    return field;
}

double StatusView::number(std::string_view name) const { return infra::number_or(fieldPath(name), status_nan); }

QString StatusView::withUnit(std::string_view name, std::string_view text) const {
    const std::string unit = infra::stat(fieldPath(name)).unit;
    if (unit.empty()) return status_text(text);
    return status_text(text) + QLatin1Char(' ') + status_text(unit);
}

QString StatusView::formatNumber(std::string_view name, double value, int precision) const {
    if (!std::isfinite(value)) return QString::fromUtf8(status_dash);
    return withUnit(name, QString::number(value, 'f', precision).toStdString());
}

StatusView::Cell StatusView::bitsCell(std::string_view name) const {
    const infra::path field = fieldPath(name);
    const auto value = static_cast<std::uint64_t>(infra::integer_or(field, 0));
    if (value == 0) return {QWidget::tr("Ok"), colors::green, false};
    std::map<std::int64_t, std::string> labels;
    const infra::Meta meta = infra::stat(field);
    if (auto bits = meta.extra.find("schema.bits"); bits != meta.extra.end()) labels = parseBitLabels(bits->second);
    QStringList set;
    for (int bit = 0; bit < 64; ++bit) {
        if ((value & (std::uint64_t{1} << bit)) == 0) continue;
        auto label = labels.find(bit);
        set << (label != labels.end() ? status_text(label->second) : QWidget::tr("bit %1").arg(bit));
    }
    return {set.join(QStringLiteral(", ")), colors::red, true};
}

StatusView::Row StatusView::makeRow(std::string_view name, Cell cell) const {
    const infra::Meta meta = infra::stat(fieldPath(name));
    Row row;
    row.label = meta.caption.empty() ? status_text(name) : status_text(meta.caption);
    row.value = std::move(cell);
    row.hint = status_text(meta.hint);
    return row;
}

void StatusView::fillTable() {
    ShownFields shown{"dCurrent", "qCurrent", "captureState", "drvStatus", "pass"};

    shown.emplace("focState");
    const std::string stateWord = infra::text_or(fieldPath("focState"), "");
    const bool running = stateWord == "running";
    const std::int64_t focFault = infra::integer_or(fieldPath("focFault"), 0);
    shown.emplace("focRegType");
    const std::string regulatorType = infra::text_or(fieldPath("focRegType"), "");
    shown.emplace("velRegMode");
    const std::string velocityMode = infra::text_or(fieldPath("velRegMode"), "");
    const std::int64_t errorWord = infra::integer_or(fieldPath("error"), 0);

    const QString active = activeRegulation(regulatorType, velocityMode);

    // The average advances once per refresh, not per unit of time.
    const double q = number("qCurrent");
    if (std::isfinite(q))
        qCurrentAverage_ = std::isfinite(qCurrentAverage_) ? qCurrentAverage_ + 0.3 * (q - qCurrentAverage_) : q;

    const double applied = number("appliedThrottle");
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
    StatusRows builder(*this, rows, shown, outOfRegulationNow);

    {
        Cell cell{status_text(stateWord), stateColor(stateWord), true};
        if (focFault != 0) {
            cell.text += QWidget::tr(" — fault");
            cell.color = colors::red;
        }
        rows.push_back(makeRow("focState", std::move(cell)));
    }
    {
        shown.emplace("modulation");
        const double modulation = number("modulation");
        rows.push_back(makeRow("modulation", {formatNumber("modulation", modulation, 1), modulationColor(modulation), true}));
    }
    {
        const infra::path direction = device_ / "params" / "RotDir";
        const std::string text = infra::text_or(direction, "");
        Row row;
        row.label = QWidget::tr("Direction");
        row.value.text = text.empty() ? QString::fromUtf8(status_dash) : status_text(text);
        row.value.bold = true;
        if (running && number("shaftVelocity") < -10) {
            row.value.text += QWidget::tr(" (turning backwards)");
            row.value.color = colors::amber;
        }
        row.hint = status_text(infra::stat(direction).hint);
        rows.push_back(std::move(row));
    }
    for (std::string_view word : {"error", "focFault", "drvFaultRegs"}) {
        shown.emplace(word);
        rows.push_back(makeRow(word, bitsCell(word)));
    }
    rows.push_back(makeRow("focRegType", {active, regulationColor(active), true}));

    {
        Row heading;
        heading.heading = QWidget::tr("Setpoint / actual");
        rows.push_back(std::move(heading));
    }
    builder.addSetpointPair("targetTorque", "qCurrent", qCurrentAverage_, QWidget::tr("Q current (averaged)"),
                            active == QLatin1String("torque"), 2);
    builder.addSetpointPair("targetThrottle", "appliedThrottle", applied, QString(),
                            active == QLatin1String("throttle"), 1);
    builder.addSetpointPair("targetVelocity", "shaftVelocity", number("shaftVelocity"), QString(),
                            active == QLatin1String("speed"), 0);
    builder.addSetpointPair("targetPress", "press", number("press"), QString(), active == QLatin1String("pressure"), 1);

    builder.addSection(QWidget::tr("Power"), {"dcVoltage", "totalCurrent", "phaseCurrent", "setCurrent", "busLimitScale"});

    {
        shown.emplace("tempExt");
        const std::vector<double> samples = infra::try_parse_samples(infra::text_or(fieldPath("tempExt"), ""));
        const QString hint = status_text(infra::stat(fieldPath("tempExt")).hint);
        for (std::size_t index = 0; index < 2; ++index) {
            Row row;
            row.label = QWidget::tr("Temperature %1").arg(index + 1);
            row.value.text = index < samples.size() ? formatNumber("tempExt", samples[index], 1) : QString::fromUtf8(status_dash);
            row.hint = hint;
            rows.push_back(std::move(row));
        }
    }

    builder.addSection(QWidget::tr("Control"), {"extCtrlMode", "ssMode", "rampedVelocity", "targetVoltage", "mtpaMode",
                                       "mtpaOverride", "dReference", "qReference", "faultCntr", "directCutout"});
    builder.addSection(QWidget::tr("Start check"), {"startStage", "startIOffset", "startURatio", "startUnbalance", "startLag",
                                           "startOffsetCorr", "startEcc", "startLambda"});
    builder.addSection(QWidget::tr("Sensor"), {"hallAngle", "shaftAngle", "elAngle", "hallRawU", "hallRawV"});
    builder.addSection(QWidget::tr("I/O"), {"btn1", "btn2", "extIn1", "extIn2", "extOut1"});

    {
        Row heading;
        heading.heading = QWidget::tr("Other");
        rows.push_back(std::move(heading));
        const infra::path status = device_ / "status";
        const infra::Meta described = infra::stat(status);
        if (auto raw = described.extra.find("schema.raw"); raw != described.extra.end()) shown.emplace(raw->second);
        shown.emplace("stream");
        shown.emplace("bin");
        for (const std::string& name : infra::list_names(status)) {
            if (shown.contains(name) || infra::stat(status / name).caption.empty()) continue;
            rows.push_back(makeRow(name, {withUnit(name, infra::text_or(status / name, "")), QColor(), false}));
        }
    }
    rows.push_back(makeRow("pass", {withUnit("pass", infra::text_or(fieldPath("pass"), "")), QColor(), false}));

    showRows(rows);
}

void StatusView::showRows(const std::vector<Row>& rows) {
    table_->setUpdatesEnabled(false);
    const int count = static_cast<int>(rows.size());
    if (table_->rowCount() != count) {
        table_->clearSpans();
        table_->setRowCount(count);
    }
    QFont valueFont(QStringLiteral("monospace"));
    valueFont.setStyleHint(QFont::Monospace);
    const QColor text = palette().color(QPalette::Text);
    for (int i = 0; i < count; ++i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        QTableWidgetItem* label = table_->item(i, 0);
        if (!label) {
            label = new QTableWidgetItem;
            table_->setItem(i, 0, label);
        }
        QTableWidgetItem* value = table_->item(i, 1);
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
            table_->setSpan(i, 0, 1, 2);
            continue;
        }
        if (table_->columnSpan(i, 0) > 1) table_->setSpan(i, 0, 1, 1);
        QFont font = label->font();
        font.setWeight(QFont::Normal);
        label->setFont(font);
        label->setText(row.label);
        label->setForeground(row.dimmed ? colors::grey : text);
        label->setToolTip(row.hint);

        QFont shownFont = valueFont;
        shownFont.setWeight(row.value.bold ? QFont::Bold : QFont::Normal);
        value->setFont(shownFont);
        value->setText(row.value.text);
        value->setForeground(row.value.color.isValid() ? row.value.color : text);
        value->setToolTip(row.hint.isEmpty() ? row.value.text
                                             : row.value.text + QStringLiteral("\n\n") + row.hint);
    }
    table_->setUpdatesEnabled(true);
}

QWidget* makeStatusView(const infra::path& device, QWidget* parent) { return new StatusView(device, parent); }

}  // namespace bldc
