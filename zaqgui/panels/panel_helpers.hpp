#pragma once
// Small helpers that panels, forms, fields and bindings share: a titled row of widgets,
// the address two levels up, why a node is reserved, and tolerant number readers. The
// label-list readers stand in node_text.hpp (parseLabels, widgetProperty) and the panel
// question in frames.hpp (askPanel).

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"

class QWidget;

namespace zaqgui {

// A group box with the title holding the non-null widgets in one row; null, and nothing
// left behind, when every widget is null. GUI thread.
QWidget* groupRow(const QString& title, const std::vector<QWidget*>& widgets);
QWidget* groupRow(const QString& title, std::initializer_list<QWidget*> widgets);
// Appends `more` to `widgets`, makes the row of them all and gives it the parent.
QWidget* groupRow(QWidget* parent, const QString& title, std::vector<QWidget*>& widgets,
                  std::initializer_list<QWidget*> more);

// The parent's parent; "/" for the root and for a top-level name. For a field of a device
// block this is the device.
infra::path grandparentOf(const infra::path& address);

// Why the node is reserved: its hold's reason, else "Reserved by <holder>"; empty when
// nothing holds it.
std::string leaseNote(const infra::path& address);

// The trimmed text as a finite number; empty when empty, malformed or infinite.
std::optional<double> asNumber(std::string_view text);
// The trimmed text as an integer with an optional leading '-'; the fallback otherwise.
std::int64_t asInteger(std::string_view text, int fallback);

}  // namespace zaqgui
