#pragma once
// Writes a record type with the values of one record as a rich YAML document, and the
// settable fields of a record as parameter text; both read back by their readers.

#include <cstddef>
#include <string>
#include <string_view>

#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

// The record holds descriptor.size bytes laid out as the descriptor says.
std::string write_rich_yaml(const StructDescriptor& descriptor, const std::byte* record);
std::string write_params_text(const StructDescriptor& descriptor, const std::byte* record);

// The field's value as the documents write it: a number, or a bracketed list of them.
std::string render_value(const std::byte* record, const FieldDescriptor& field);

// The value, in double quotes with escapes when the reader would otherwise change it.
void append_quoted(std::string& out, std::string_view value);
// "    key: value" with the value through append_quoted, and a line feed.
void write_meta_line(std::string& out, const char* key, std::string_view value);

}  // namespace schema
