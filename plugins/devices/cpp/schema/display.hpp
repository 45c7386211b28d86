#pragma once
// One line of text for a field of a rich document, as forms and tables show it.

#include <string>
#include <string_view>

#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace schema {

// The field's value with its format, unit, labels or named bits applied.
std::string display_value(const RichField& field);

// The value through the format ("{:" format "}"); "{:g}" when the format is empty, when
// {fmt} refuses it, and when an integer format meets a value no 64-bit integer holds.
std::string format_number(double value, std::string_view format);

}  // namespace schema
