/*
 * Searches a record type's field table by name and tells whether a field is its variable-length
 * tail.
 */
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

const FieldDescriptor* StructDescriptor::find_field(std::string_view field_name) const {
    for (const auto& field : fields)
        if (field.name == field_name) return &field;
    return nullptr;
}

bool is_tail_field(const StructDescriptor& descriptor, std::size_t index) {
    // Adding to the index keeps an empty table from wrapping size() - 1.
    if (index + 1 != descriptor.fields.size()) return false;
    const auto& field = descriptor.fields[index];
    return field.count == 0 && field.type != FieldType::bytes && field.type != FieldType::text;
}

}  // namespace schema
