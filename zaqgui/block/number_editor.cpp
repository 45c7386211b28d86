/*
 * Makes numeric spin boxes from a NumberSpec and tests numbers against it. The spec is read from a
 * node's description or a setting, setNumberRange or setWholeRange puts it on a box, and
 * numberRefusal applies the same limits to plain text with no widget involved. NumberBox keeps a
 * number past its range visible while it is typed. When Return, Enter or a loss of focus ends the
 * edit, it emits refused or taken before the base class settles the text.
 */
#include "zaqgui/block/number_editor.hpp"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "infra/plugins/settings.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/schema_meta.hpp"

namespace zaqgui {

namespace {

QString number_editor_bound(const NumberSpec& spec, double value) {
    return QString::fromStdString(spec.integral ? std::to_string(static_cast<long long>(value)) : shortestReal(value));
}

}  // namespace

NumberBox::NumberBox(const NumberSpec& spec, QWidget* parent) : QDoubleSpinBox(parent), spec_(spec) {
    setNumberRange(this, spec);
    // Taken when the edit ends: a number typed past the range goes back to the one held before
    // the edit, not to whatever its first digits made.
    setKeyboardTracking(false);
    // textEdited comes from the person's typing and not from text set by code, so setValue alone
    // never counts as an edit.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { typing_ = true; });
}

void NumberBox::setSpec(const NumberSpec& spec) {
    spec_ = spec;
    setNumberRange(this, spec);
}

QValidator::State NumberBox::validate(QString& text, int& pos) const {
    const QValidator::State state = QDoubleSpinBox::validate(text, pos);
    // A number past an end stays in the box as typed, so that its refusal can be seen.
    if (state == QValidator::Invalid && !refusalOf(text).isEmpty()) return QValidator::Intermediate;
    return state;
}

QString NumberBox::textFromValue(double value) const {
    QString text = QDoubleSpinBox::textFromValue(value);
    if (!spec_.shortest || decimals() == 0) return text;
    const QChar point = locale().decimalPoint().front();
    // Without a point the zeros belong to the whole number: "100" would shrink to "1".
    if (!text.contains(point)) return text;
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    // With six decimals "1.500000" ends as "1.5", while "2.000000" first becomes "2." and loses
    // its point here.
    if (text.endsWith(point)) text.chop(1);
    return text;
}

QString NumberBox::refusalOfTyped() const { return refusalOf(lineEdit()->text()); }

QString NumberBox::refusalOf(QString typed) const {
    // The line's text includes the prefix and suffix, which would make the number unreadable.
    if (!prefix().isEmpty() && typed.startsWith(prefix())) typed.remove(0, prefix().size());
    if (!suffix().isEmpty() && typed.endsWith(suffix())) typed.chop(suffix().size());
    typed = typed.trimmed();
    bool ok = false;
    double value = locale().toDouble(typed, &ok);
    // Second try in the C locale, so "1.5" is also read where the locale writes a decimal comma.
    if (!ok) value = typed.toDouble(&ok);
    if (!ok || (value >= minimum() && value <= maximum())) return {};
    const QString unit = spec_.unit.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(spec_.unit);
    return tr("%1 is out of range — type a number from %2 to %3%4")
        .arg(typed, number_editor_bound(spec_, minimum()), number_editor_bound(spec_, maximum()), unit);
}

void NumberBox::tellRefusal() {
    // The flag is cleared as it is read, so Return followed by a loss of focus emits taken once
    // for one edit.
    const bool typed = std::exchange(typing_, false);
    if (QString why = refusalOfTyped(); !why.isEmpty())
        Q_EMIT refused(why);
    else if (typed)
        Q_EMIT taken();
}

void NumberBox::keyPressEvent(QKeyEvent* event) {
    // Must come before the base handler, which interprets the line and may replace the typed text
    // that the refusal is worked out from.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) tellRefusal();
    QDoubleSpinBox::keyPressEvent(event);
}

void NumberBox::focusOutEvent(QFocusEvent* event) {
    tellRefusal();
    QDoubleSpinBox::focusOutEvent(event);
}

NumberSpec numberSpecOf(const infra::Meta& meta, NumberSpec fallback) {
    NumberSpec spec = std::move(fallback);
    spec.low = schemaNumber(meta, SchemaKey::min).value_or(spec.low);
    spec.high = schemaNumber(meta, SchemaKey::max).value_or(spec.high);
    if (auto step = schemaNumber(meta, SchemaKey::step); step && *step > 0) spec.step = *step;
    // Only the first letter decides: "u16" sets integral, and "f32" clears it even where the
    // fallback had set it.
    if (const std::string* kind = schemaText(meta, SchemaKey::kind); kind && !kind->empty())
        spec.integral = kind->front() == 'u' || kind->front() == 'i';
    if (spec.integral) spec.decimals = 0;
    if (!meta.unit.empty()) spec.unit = meta.unit;
    return spec;
}

NumberSpec numberSpecOf(const infra::Setting& setting) {
    NumberSpec spec{.low = static_cast<double>(setting.lowest),
                    .high = static_cast<double>(setting.highest),
                    .decimals = 0,
                    .integral = true};
    spec.unit = infra::settings::make_meta(setting, {}).unit;
    return spec;
}

bool hasNumberRange(const infra::Meta& meta) {
    // Tests that both ends are present, not their values, so a minimum of 0 counts.
    return schemaNumber(meta, SchemaKey::min) && schemaNumber(meta, SchemaKey::max);
}

NumberBox* numberEditor(const NumberSpec& spec, QWidget* parent) { return new NumberBox(spec, parent); }

void setNumberRange(QDoubleSpinBox* box, const NumberSpec& spec) {
    // Decimals first: setting them rounds a range already there.
    box->setDecimals(spec.decimals);
    box->setRange(spec.low, spec.high);
    if (spec.step > 0) box->setSingleStep(spec.step);
    if (!spec.unit.empty()) box->setSuffix(QStringLiteral(" ") + QString::fromStdString(spec.unit));
}

void setWholeRange(QSpinBox* box, const NumberSpec& spec) {
    // Clamped first: truncating a double that no int holds is undefined.
    auto whole = [](double value) {
        // clamp hands a NaN back unchanged, and converting that to int is undefined too.
        if (std::isnan(value)) return 0;
        return static_cast<int>(
            std::clamp<double>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    box->setRange(whole(spec.low), whole(spec.high));
    // A step of 0.5 truncates to 0, which would leave the arrows without effect, so it is raised
    // to 1.
    if (spec.step > 0) box->setSingleStep(std::max(1, whole(spec.step)));
    if (!spec.unit.empty()) box->setSuffix(QStringLiteral(" ") + QString::fromStdString(spec.unit));
}

std::string numberRefusal(const NumberSpec& spec, std::string_view text, std::string_view what) {
    // Both ends are inclusive. With integral set, 3.0 passes and 3.5 is refused.
    const std::optional<double> number = infra::as_number(text);
    if (!number || *number < spec.low || *number > spec.high || (spec.integral && std::trunc(*number) != *number))
        return "Invalid number for " + std::string(what) + "; use the argument's declared range";
    return {};
}

}  // namespace zaqgui
