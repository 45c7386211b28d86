#pragma once
// Parameter text: "name: value" entries, one a line or several separated by commas,
// list values in square brackets, values in stored units.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/devices/cpp/schema/descriptor.hpp"
#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace schema {

// Views into the caller's text, which must outlive the entries.
struct ParamEntry {
    std::string_view name;   // empty when the item has no separator
    std::string_view value;  // trimmed, without one pair of enclosing double quotes
    std::string_view item;   // the whole trimmed item
    bool no_value = false;   // no separator, or nothing after it

    friend bool operator==(const ParamEntry&, const ParamEntry&) = default;
};

struct ParamError {
    std::string field;
    std::string value;
    std::string message;

    friend bool operator==(const ParamError&, const ParamError&) = default;
};

// Comment lines ("#") and blank items are skipped.
std::vector<ParamEntry> split_params(std::string_view text);

// Applies every entry to the record (descriptor.size bytes) or none: on failure the
// record is untouched, `changed` is empty and `error` says why. Both may be null.
bool apply_params(const StructDescriptor& descriptor, std::byte* record, std::string_view text, ParamError* error,
                  std::vector<std::string>* changed);

// The numbers of a value text such as "[1, 0x10, 2.5]"; pieces that are none are skipped.
std::vector<double> field_numbers(const RichField& field);

}  // namespace schema
