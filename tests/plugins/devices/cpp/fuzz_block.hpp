#pragma once
// A record type a fuzz target builds from its input: owns the texts, entries and lock
// lists its descriptor views, and lays its fields out one after another.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/devices/cpp/schema/descriptor.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"
#include "tests/plugins/devices/cpp/fuzz_input.hpp"

namespace schema_test {

struct FuzzBlock {
    std::deque<std::string> texts;
    std::deque<std::vector<schema::ValueLabel>> entry_lists;
    std::deque<std::vector<std::string_view>> lock_lists;
    std::vector<schema::FieldDescriptor> fields;
    schema::StructDescriptor descriptor;
    std::vector<std::byte> record;

    std::string_view keep(std::string text) { return texts.emplace_back(std::move(text)); }

    // The field's size from its count and element size, and its place after the others.
    // `derived` is the element size a derived storage kind takes its kind from.
    void add(schema::FieldDescriptor field, std::uint64_t derived = 4) {
        bool held = field.type == schema::FieldType::boolean || field.type == schema::FieldType::enumeration ||
                    field.type == schema::FieldType::bits;
        std::uint64_t elements = field.count == 0 ? 1 : field.count;
        if (field.type == schema::FieldType::bytes)
            field.size = derived;
        else if (held && field.storage == schema::derived_storage)
            field.size = elements * derived;
        else
            field.size = field.count * schema::element_size(field);
        field.offset = fields.empty() ? 0 : fields.back().offset + fields.back().size;
        fields.push_back(field);
    }

    // The record: the input's bytes where it still has some, zeros after.
    void finish(std::string_view name, std::string_view caption, schema::Role role, FuzzInput& input, bool zeroed) {
        std::uint64_t size = fields.empty() ? 0 : fields.back().offset + fields.back().size;
        descriptor = {.name = name, .caption = caption, .role = role, .size = size, .fields = fields};
        record.assign(size, std::byte{0});
        if (!zeroed)
            for (auto& b : record) b = static_cast<std::byte>(input.byte());
    }
};

}  // namespace schema_test
