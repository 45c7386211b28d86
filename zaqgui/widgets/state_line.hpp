#pragma once
// The rich-text state line: nodes shown as coloured values and lamps with their captions.

#include <QString>

#include <vector>

#include "infra/tree/path.hpp"

namespace zaqgui {

// The colour of a value by the node's "schema.values" and "schema.styles"; grey when the
// value has no style.
QString stateColour(const infra::path& address, const std::string& value);
// One span per target with a value, separated by a middle dot; flag nodes are lamps,
// lit for every true flag word.
QString stateHtml(const std::vector<infra::path>& targets);

}  // namespace zaqgui
