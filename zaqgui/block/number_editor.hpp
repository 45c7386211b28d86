#pragma once
// The one typed number editor of the forms and faces: a range, a unit, decimals and a
// step, read once from a node's description (or given), a spin box made to it, and the
// refusal of a text the range does not take.

#include <QString>

#include <string>
#include <string_view>

#include "infra/tree/node.hpp"

class QDoubleSpinBox;
class QWidget;

namespace zaqgui {

struct NumberSpec {
    double low = 0;
    double high = 0;
    int decimals = 2;
    double step = 0;     // Qt's own step while not positive
    std::string unit{};  // shown after the number, a blank between
    bool integral = false;
};

// The node's schema.min, schema.max, schema.step and unit over the fallback's; a
// schema.kind of an integer type (u…, i…) makes it integral with no decimals.
NumberSpec numberSpecOf(const infra::Meta& meta, NumberSpec fallback);
// A spin box with the NumberSpec's decimals, range, step and unit.
QDoubleSpinBox* numberEditor(const NumberSpec& spec, QWidget* parent);
// Why the text is no number the NumberSpec takes, naming `what`; empty when it takes it.
std::string numberRefusal(const NumberSpec& spec, std::string_view text, std::string_view what);

}  // namespace zaqgui
