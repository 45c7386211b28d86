// Fuzz target for parameter text. Any text splits into entries that view it and applies
// all or nothing: a refused text leaves the record byte for byte as it was. And what
// write_params_text writes for a record reads back into a zeroed record as that record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "plugins/devices/cpp/schema/params.hpp"
#include "plugins/devices/cpp/schema/rich_writer.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"
#include "tests/plugins/devices/cpp/fuzz_block.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::Units;
using schema::Value;
using schema_test::FuzzInput;
using schema_test::require;

constexpr schema::ValueLabel modes[] = {{0, "Off", schema::Style::none}, {1, "Running", schema::Style::none}};

// A mix of field kinds with limits, a scale, an unnamed field and an array of count zero. The
// fields are packed, so some start at odd offsets, and `tail` begins at 41, the record's size,
// which fits because it takes no bytes.
constexpr FieldDescriptor mixed_fields[] = {
    {.name = "mode", .type = FieldType::enumeration, .offset = 0, .size = 4, .values = modes},
    {.name = "gain", .type = FieldType::f32, .offset = 4, .size = 4, .has_min = true, .min = -10},
    {.name = "pair", .type = FieldType::range, .offset = 8, .size = 16, .count = 2, .has_max = true, .max = 1000},
    {.name = "lim", .type = FieldType::range_f32, .offset = 24, .size = 8},
    {.name = "ip", .type = FieldType::u8, .offset = 32, .size = 4, .count = 4},
    {.name = "x", .type = FieldType::u16, .offset = 36, .size = 2, .scale = 0.1},
    {.name = "flag", .type = FieldType::boolean, .offset = 38, .size = 1, .storage = FieldType::u8},
    {.name = "note", .type = FieldType::text, .offset = 39, .size = 1},
    {.name = "", .type = FieldType::i8, .offset = 40, .size = 1},
    {.name = "tail", .type = FieldType::u16, .offset = 41, .size = 0, .count = 0},
};

constexpr schema::StructDescriptor mixed = {.name = "Mixed", .size = 41, .fields = mixed_fields};

// Spends the first 41 bytes on the record and treats whatever is left as the text. A shorter input
// still makes a case: zeros fill the record and the text is empty.
void any_text(FuzzInput& input) {
    std::vector<std::byte> record(mixed.size);
    for (auto& b : record) b = static_cast<std::byte>(input.byte());
    // The copy a refused text is held against, byte for byte.
    const std::vector<std::byte> before = record;
    std::string_view text = input.rest();
    auto entries = schema::split_params(text);
    // An empty part passes wherever it points, since an empty view need not point into the text;
    // any other part must lie wholly within it.
    auto inside = [&](std::string_view part) {
        return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
    };
    for (const auto& e : entries) require(inside(e.name) && inside(e.value) && inside(e.item) && !e.item.empty());
    schema::ParamError error;
    std::vector<std::string> changed;
    // Success must leave the error empty and list one change per entry, so a field named twice
    // counts twice. Refusal must give a message, list no changes and leave the record alone.
    if (schema::apply_params(mixed, record.data(), text, &error, &changed)) {
        require(error == schema::ParamError{} && changed.size() == entries.size());
    } else {
        require(record == before && changed.empty() && !error.message.empty());
    }
}

// 1, 2, 4 or 8 bytes: one shifted by 0 to 3.
std::uint64_t number_size(FuzzInput& input) { return std::uint64_t{1} << input.below(4); }

// Half the time a stated kind, half the time one derived from the size. The cast depends on
// FieldType's values 0 to 9 being kinds that can store a number, so reordering that enum changes
// what is generated.
FieldType number_storage(FuzzInput& input) {
    return input.flag() ? static_cast<FieldType>(input.below(10)) : schema::derived_storage;
}

// A finite, ordered pair of bounds the storage kind holds.
void fill_range(FuzzInput& input, std::byte* record, const FieldDescriptor& f, std::uint64_t i) {
    // A double holds every 32-bit integer and every float exactly, so the bounds reach write_range
    // unrounded.
    double a = 0, b = 0;
    if (f.type == FieldType::range) {
        a = input.number<std::uint32_t>();
        b = input.number<std::uint32_t>();
    } else {
        a = input.number<float>();
        b = input.number<float>();
        // Leaves the range at zero, a value that must read back as well.
        if (!std::isfinite(a) || !std::isfinite(b)) return;
    }
    // Puts the bounds in order, because a backwards range is refused.
    if (a > b) std::swap(a, b);
    require(schema::write_range(record, f, i, a, b));
}

// Builds a record type of one to seven fields, fills a zeroed record through the codec, writes it
// as text and applies that text to a second zeroed record. Fields the text leaves out match only
// because they are zero on both sides, so nothing may fill them here.
void written_text_reads_back(FuzzInput& input) {
    schema_test::FuzzBlock block;
    std::vector<std::string> labels;
    unsigned field_count = 1 + input.below(7);
    for (unsigned n = 0; n < field_count; ++n) {
        // The descriptor only views its name. The block keeps the string in a deque, whose
        // elements stay in place as more are added.
        FieldDescriptor f{.name = block.keep("f" + std::to_string(n))};
        f.count = 1 + input.below(3);
        std::uint64_t derived = number_size(input);
        switch (input.below(9)) {
        case 0: f.type = static_cast<FieldType>(input.below(10)); break;
        case 1:
            f.type = FieldType::boolean;
            f.storage = number_storage(input);
            break;
        case 2: {
            f.type = FieldType::enumeration;
            f.storage = number_storage(input);
            auto& entries = block.entry_lists.emplace_back();
            for (unsigned e = 1 + input.below(3); e > 0; --e) {
                std::string label;
                for (unsigned c = 1 + input.below(4); c > 0; --c) label += static_cast<char>('a' + input.below(26));
                // Multiples of seven plus 0 to 6 give 0–6, 7–13 and 14–20, so values never repeat
                // within a field and even one-byte storage holds them.
                entries.push_back({static_cast<std::int64_t>(entries.size() * 7 + input.below(7)), block.keep(label)});
            }
            // Set only once the list is complete, as adding an entry may move the vector's
            // storage.
            f.values = entries;
            break;
        }
        case 3:
            f.type = FieldType::bits;
            f.storage = number_storage(input);
            break;
        case 4: f.type = FieldType::range; break;
        case 5: f.type = FieldType::range_f32; break;
        case 6: f.type = FieldType::text; break;
        case 7:
            f.type = FieldType::bytes;
            // The size of a bytes field comes from `derived` alone, so the count drawn above is
            // put back to one.
            f.count = 1;
            break;
        default:
            f.type = static_cast<FieldType>(input.below(10));
            // Read-only fields get no value in the loop below and stay zero, whatever kind was
            // drawn.
            f.readonly = true;
            break;
        }
        // The record is filled in stored units, so a scale must make no difference to the round
        // trip. 60/(2π), about 9.549, has no exact binary form and would show up rounding if the
        // text went through shown units.
        switch (input.below(4)) {
        case 1: f.scale = 0.5; break;
        case 2: f.scale = 60 / (2 * std::numbers::pi); break;
        case 3:
            f.scale = 10;
            f.scale_offset = -3;
            break;
        default: break;
        }
        block.add(f, derived);
    }
    // Added after the others and taking no bytes, so it leaves their offsets and the record's size
    // as they are.
    if (input.flag()) block.add({.name = "tail", .type = FieldType::u16, .count = 0});
    block.finish("P", "", schema::Role::params, input, true);

    // Taken after finish, which gives the record its size and its zeros.
    std::vector<std::byte>& record = block.record;
    for (const auto& f : block.fields) {
        // None of these is given a value, so their bytes remain zero in both records.
        if (f.readonly || f.type == FieldType::text || f.type == FieldType::bytes || f.count == 0) continue;
        for (std::uint64_t i = 0; i < f.count; ++i) {
            if (f.type == FieldType::range || f.type == FieldType::range_f32) {
                fill_range(input, record.data(), f, i);
                continue;
            }
            // Booleans get 0 or 1 and enumerations one of their own entries. Other kinds get any
            // 64-bit integer or any double, infinities and NaN included, which the field may
            // refuse.
            Value v;
            if (f.type == FieldType::boolean)
                v = Value::of_unsigned(input.below(2));
            else if (f.type == FieldType::enumeration)
                v = Value::of_signed(f.values[input.below(static_cast<unsigned>(f.values.size()))].value);
            else if (unsigned kind = input.below(3); kind == 0)
                v = Value::of_signed(input.number<std::int64_t>());
            else if (kind == 1)
                v = Value::of_unsigned(input.number<std::uint64_t>());
            else
                v = Value::of_real(input.number<double>());
            auto written = schema::write_element(record, f, v, i, Units::stored);
            // A number the field refuses leaves the element zero, which reads back as well;
            // an enum entry and a boolean always fit.
            require(written || (f.type != FieldType::enumeration && f.type != FieldType::boolean));
        }
    }
    std::string text = schema::write_params_text(block.descriptor, record.data());
    std::vector<std::byte> zeroed(record.size());
    schema::ParamError error;
    require(schema::apply_params(block.descriptor, zeroed.data(), text, &error, nullptr));
    // Compares bytes, not values, so a lost sign on a negative zero also counts as a difference.
    require(zeroed == record);
}

}  // namespace

// The lowest bit of the first byte picks the property: odd for the round trip, even for arbitrary
// text. An empty input reads as zero and so runs the text case with an empty text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    if (input.flag())
        written_text_reads_back(input);
    else
        any_text(input);
    return 0;
}
