#pragma once
// Small node readers the GUI's widgets share, bound or not: captions, labels and tips of
// nodes, the grandparent and name-prefix tests, label lists of value attributes and the nodes
// whose flags lock a device's controls.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace zaqgui {

// The caption trimmed of trailing blanks and line ends; without one, the value when it is
// a single line; else empty.
QString nodeCaption(const infra::path& address);
// The caption, or the last name with '-' and '_' as blanks and its first letter upper-cased.
QString nodeLabel(const infra::path& address);
// The hint, else a single-line value, else empty; what a bound widget shows as its tooltip.
QString nodeTip(const infra::path& address);
// "/" for "/" and for addresses one or two levels deep; else the parent's parent.
infra::path grandparent(const infra::path& address);
// The last name equals a non-empty prefix, or continues after it with '-' or '_'.
bool nameHasPrefix(const infra::path& address, const std::vector<std::string>& prefixes);

struct ValueLabel {
    std::int64_t value = 0;
    std::string label;
    friend bool operator==(const ValueLabel&, const ValueLabel&) = default;
};
// Whitespace-separated `value` or `value=label` items; a label may be double-quoted.
infra::Result<std::vector<ValueLabel>> parseLabels(std::string_view text);
// parseLabels of a node's attribute; a text that does not parse is logged and gives nothing.
std::vector<ValueLabel> widgetProperty(const infra::path& address, std::string_view key, std::string_view text);

// Nodes two levels below the root (children of its directories) whose metadata lists locks.
std::vector<infra::path> lockedNodesUnder(const infra::path& root);

}  // namespace zaqgui
