#include "zaqgui/block/number_editor.hpp"

#include <QDoubleSpinBox>

#include <cmath>

#include "infra/tree/value_text.hpp"

namespace zaqgui {

NumberSpec numberSpecOf(const infra::Meta& meta, NumberSpec fallback) {
    NumberSpec spec = std::move(fallback);
    auto number = [&](const char* key) -> std::optional<double> {
        auto found = meta.extra.find(key);
        return found == meta.extra.end() ? std::nullopt : infra::as_number(found->second);
    };
    spec.low = number("schema.min").value_or(spec.low);
    spec.high = number("schema.max").value_or(spec.high);
    if (auto step = number("schema.step"); step && *step > 0) spec.step = *step;
    if (auto kind = meta.extra.find("schema.kind"); kind != meta.extra.end() && !kind->second.empty())
        spec.integral = kind->second.front() == 'u' || kind->second.front() == 'i';
    if (spec.integral) spec.decimals = 0;
    if (!meta.unit.empty()) spec.unit = meta.unit;
    return spec;
}

QDoubleSpinBox* numberEditor(const NumberSpec& spec, QWidget* parent) {
    auto* box = new QDoubleSpinBox(parent);
    // Decimals first: setting them rounds a range already there.
    box->setDecimals(spec.decimals);
    box->setRange(spec.low, spec.high);
    if (spec.step > 0) box->setSingleStep(spec.step);
    if (!spec.unit.empty()) box->setSuffix(QStringLiteral(" ") + QString::fromStdString(spec.unit));
    return box;
}

std::string numberRefusal(const NumberSpec& spec, std::string_view text, std::string_view what) {
    const std::optional<double> number = infra::as_number(text);
    if (!number || *number < spec.low || *number > spec.high || (spec.integral && std::trunc(*number) != *number))
        return "Invalid number for " + std::string(what) + "; use the argument's declared range";
    return {};
}

}  // namespace zaqgui
