/*
 * Builds a large sample record for schema code to work on: a descriptor, its fields, and a byte
 * buffer with a value written into every element. The constructor lays the fields out one after
 * another with a running offset, points the descriptor at the finished vector, then fills the
 * buffer through the codec, so a layout the codec refuses throws at once. The descriptor views
 * strings and fields held beside it, so the object must outlive whatever uses the descriptor.
 */
#pragma once
// A record type shaped like the instruments' own: 115 fields, mostly scalars with a
// caption and a unit, some read-only, a few enums, flags and small arrays.

#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/descriptor.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace schema_test {

struct TypicalBlock {
    static constexpr std::size_t field_count = 115;

    std::deque<std::string> texts;  // stable storage for the descriptor's views
    std::vector<schema::FieldDescriptor> fields;
    schema::StructDescriptor descriptor;
    std::vector<std::byte> record;

    TypicalBlock() {
        static constexpr schema::ValueLabel modes[] = {{0, "Off", schema::Style::none}, {1, "Run", schema::Style::ok}};
        std::uint64_t offset = 0;
        // Eight shapes repeat and take 24 bytes a round, packed without padding: 14 rounds and
        // three more fields give 14 × 24 + 10 = 346 bytes. field_002 starts at byte 6, so an i32
        // may lie unaligned.
        for (std::size_t i = 0; i < field_count; ++i) {
            schema::FieldDescriptor f;
            auto text = [&](std::string s) -> std::string_view { return texts.emplace_back(std::move(s)); };
            switch (i % 8) {
            case 0:
                f = {.caption = text(fmt::format("Motor speed {}", i)),
                     .unit = "rpm",
                     .type = schema::FieldType::f32,
                     .size = 4};
                break;
            case 1:
                f = {.caption = text(fmt::format("Supply {}", i)),
                     .unit = "mV",
                     .type = schema::FieldType::u16,
                     .size = 2};
                break;
            case 2:
                f = {.caption = text(fmt::format("Position {}", i)), .type = schema::FieldType::i32, .size = 4};
                break;
            case 3:
                f = {.type = schema::FieldType::boolean, .size = 1, .readonly = true, .storage = schema::FieldType::u8};
                break;
            case 4: f = {.caption = "Mode", .type = schema::FieldType::enumeration, .size = 1, .values = modes}; break;
            case 5: f = {.unit = "s", .type = schema::FieldType::u32, .size = 4, .readonly = true}; break;
            case 6: f = {.section = "Tuning", .format = ".3f", .type = schema::FieldType::f32, .size = 4}; break;
            default: f = {.type = schema::FieldType::u8, .size = 4, .count = 4}; break;
            }
            // Name and offset come after the switch, because each case replaces the whole
            // descriptor.
            f.name = text(fmt::format("field_{:03}", i));
            f.offset = offset;
            offset += f.size;
            fields.push_back(f);
        }
        // The vector must be complete here: a later push_back could reallocate it and leave the
        // descriptor's view dangling.
        descriptor = {.name = "Typical",
                      .caption = "A typical status block",
                      .role = schema::Role::status,
                      .size = offset,
                      .fields = fields};
        record.assign(offset, std::byte{0});
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            for (std::uint64_t e = 0; e < f.count; ++e) {
                // The parity suits the narrow kinds: booleans have odd indexes and get 1, Mode
                // fields even ones and get 0, "Off". As a real, field_006 gets 7.5.
                auto stored = f.type == schema::FieldType::f32 ? schema::Value::of_real(static_cast<double>(i) * 1.25)
                                                               : schema::Value::of_unsigned(i % 2);
                if (!schema::write_element(record, f, stored, e, schema::Units::stored))
                    throw std::logic_error("the typical block does not hold its own values");
            }
        }
    }
    // A copy's descriptor would still view the original's strings and fields. Declaring these also
    // keeps the compiler from generating moves.
    TypicalBlock(const TypicalBlock&) = delete;
    TypicalBlock& operator=(const TypicalBlock&) = delete;
};

}  // namespace schema_test
