/*
 * Moves single elements between a record's little-endian bytes, typed Values and text, guided by a
 * FieldDescriptor. For writing, parse_value turns text into a Value, and write_element checks
 * layout, index and limits, converts shown units into stored ones, and has encode produce the
 * bits. For reading, read_element returns the stored value without applying the scale, and
 * append_value_text prints it. write_range, write_number and element_number wrap these for callers
 * that hold doubles. Bytes are stored after the last check, so a refused write changes nothing.
 */
#include "plugins/devices/cpp/schema/value_codec.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/text.hpp"

namespace schema {

namespace {

constexpr const char* layout_refused = "field layout does not fit the block; use the matching descriptor";
constexpr const char* index_refused = "element index is outside the field";
constexpr const char* not_numeric = "this field is not a numeric scalar";

// Element bytes by kind, f32 to bits.
constexpr std::array<std::uint8_t, 17> kind_sizes = {4, 8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 4, 1, 8, 8, 1, 4};

constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;

// Gives 0 for a kind outside the table, which check_layout treats as a misfit.
std::uint64_t kind_size(FieldType kind) {
    auto index = static_cast<std::size_t>(kind);
    return index < kind_sizes.size() ? kind_sizes[index] : 0;
}

// These types say what a value means, not how wide it is; the width comes from the storage kind or
// from the field's size.
bool held_in_storage(FieldType type) {
    return type == FieldType::boolean || type == FieldType::enumeration || type == FieldType::bits;
}

// Relies on the numeric kinds coming first in FieldType, f32 through u64.
bool is_number_kind(FieldType kind) {
    return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(FieldType::u64);
}

bool is_float_kind(FieldType kind) { return kind == FieldType::f32 || kind == FieldType::f64; }

std::uint64_t derived_element_size(const FieldDescriptor& field) {
    return field.size / (field.count == 0 ? 1 : field.count);
}

// The size must be at most 8, since a shift by 64 bits or more is undefined.
std::uint64_t load_le(const std::byte* at, std::uint64_t size) {
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < size; ++i) bits |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return bits;
}

// Bits above the size are dropped, which narrows a negative number correctly: -2 in two bytes
// becomes FE FF.
void store_le(std::byte* at, std::uint64_t size, std::uint64_t bits) {
    for (std::uint64_t i = 0; i < size; ++i) at[i] = static_cast<std::byte>(bits >> (8 * i));
}

// An integer storage kind: its width and whether it is two's complement.
struct IntegerKind {
    unsigned bytes;
    bool is_signed;

    unsigned width() const { return bytes * 8; }
    std::int64_t lowest() const {
        // Built from the highest value so that nothing overflows: for one byte, -127 - 1 is -128,
        // and the same steps reach minus 2^63 for eight.
        return is_signed ? -static_cast<std::int64_t>((std::uint64_t{1} << (width() - 1)) - 1) - 1 : 0;
    }
    std::uint64_t highest() const {
        if (is_signed) return (std::uint64_t{1} << (width() - 1)) - 1;
        // A shift by the full 64 bits would be undefined, so that width is answered apart.
        return width() == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << width()) - 1;
    }
    // Exclusive upper bound of a real that fits; an exact power of two.
    double real_bound() const { return std::ldexp(1.0, static_cast<int>(is_signed ? width() - 1 : width())); }
};

// Valid for i8 through u64 only. The parity rule would call f32 signed, and the index is not
// checked, so callers sort out other kinds first.
IntegerKind integer_kind(FieldType kind) {
    auto index = static_cast<unsigned>(kind);
    return {static_cast<unsigned>(kind_sizes[index]), index % 2 == 0};  // i8 2, u8 3, i16 4, ...
}

// Where long double is wider than double, large 64-bit integers keep low digits in the limit
// checks that a double would lose.
long double extended(const Value& value) {
    switch (value.kind) {
    case ValueKind::signed_int: return static_cast<long double>(value.as_signed());
    case ValueKind::unsigned_int: return static_cast<long double>(value.as_unsigned());
    case ValueKind::real: break;
    }
    return value.as_real();
}

std::string engineering_refusal(const FieldDescriptor& field) {
    if (field.has_min && field.has_max)
        return fmt::format("value is outside the permitted engineering range {} to {}", field.min, field.max);
    if (field.has_min) return fmt::format("value is below the engineering minimum {}", field.min);
    if (field.has_max) return fmt::format("value is above the engineering maximum {}", field.max);
    // Reached by a value that is not finite in a field without limits; with limits, such a value
    // gets the range text.
    return "use a finite value";
}

// The value as a signed 64-bit integer when it is one exactly.
std::optional<std::int64_t> whole_signed(const Value& value) {
    switch (value.kind) {
    case ValueKind::signed_int: return value.as_signed();
    case ValueKind::unsigned_int:
        if (value.as_unsigned() >= two_to_63) return std::nullopt;
        return static_cast<std::int64_t>(value.as_unsigned());
    case ValueKind::real: break;
    }
    double x = value.as_real();
    // The upper bound is exclusive because 2^63 does not fit and casting it would be undefined.
    // 3.0 passes as 3, while 3.5 and NaN do not.
    if (!std::isfinite(x) || std::trunc(x) != x || x < -std::ldexp(1.0, 63) || x >= std::ldexp(1.0, 63))
        return std::nullopt;
    return static_cast<std::int64_t>(x);
}

// Accepts a value that equals an entry exactly, whatever its kind, so 2.0 matches entry 2.
// Otherwise the refusal lists the labels, as in "use one of: Off, On".
Result<void> check_enum(const FieldDescriptor& field, const Value& value) {
    if (auto whole = whole_signed(value))
        for (const auto& entry : field.values)
            if (entry.value == *whole) return {};
    std::string refusal = "use one of: ";
    std::size_t listed = refusal.size();
    for (const auto& entry : field.values) {
        if (refusal.size() > listed) refusal += ", ";
        refusal += entry.label;
    }
    return infra::fail(std::move(refusal));
}

// The element's bits for a numeric storage kind, or the refusal.
Result<std::uint64_t> encode(FieldType kind, const Value& value) {
    if (is_float_kind(kind)) {
        double x = 0;
        switch (value.kind) {
        case ValueKind::signed_int: x = static_cast<double>(value.as_signed()); break;
        case ValueKind::unsigned_int: x = static_cast<double>(value.as_unsigned()); break;
        case ValueKind::real:
            x = value.as_real();
            // A real rounds to the largest single up to half a unit past it, so the
            // shortest text of that single ("3.4028235e+38") is taken back.
            if (!std::isfinite(x) || (kind == FieldType::f32 && std::fabs(x) >= 0x1p128 - 0x1p103))
                return infra::fail("floating value is outside the finite storage range");
            // Casting a double beyond the largest single is undefined, so the narrow band that the
            // test above lets through is set to the largest single here.
            if (constexpr float largest = std::numeric_limits<float>::max();
                kind == FieldType::f32 && std::fabs(x) > largest)
                return std::bit_cast<std::uint32_t>(x < 0 ? -largest : largest);
            break;
        }
        if (kind == FieldType::f64) return std::bit_cast<std::uint64_t>(x);
        // Take 2^60 + 2^36 + 1: a double drops the final 1, leaving a tie that rounds down to
        // 2^60, while the direct cast rounds up to 2^60 + 2^37.
        if (value.kind == ValueKind::signed_int)  // nearest single, without a double in between
            return std::bit_cast<std::uint32_t>(static_cast<float>(value.as_signed()));
        if (value.kind == ValueKind::unsigned_int)
            return std::bit_cast<std::uint32_t>(static_cast<float>(value.as_unsigned()));
        return std::bit_cast<std::uint32_t>(static_cast<float>(x));
    }
    IntegerKind integer = integer_kind(kind);
    switch (value.kind) {
    case ValueKind::signed_int: {
        std::int64_t s = value.as_signed();
        // The sign is split first so that each comparison stays within one signedness. An unsigned
        // kind has a lowest value of 0 and thus refuses negatives.
        bool fits = s < 0 ? s >= integer.lowest() : static_cast<std::uint64_t>(s) <= integer.highest();
        if (!fits) return infra::fail("integer is outside the storage range");
        // The two's complement pattern is kept at 64 bits; store_le then cuts it to the element's
        // width.
        return static_cast<std::uint64_t>(s);
    }
    case ValueKind::unsigned_int:
        if (value.as_unsigned() > integer.highest()) return infra::fail("integer is outside the storage range");
        return value.as_unsigned();
    case ValueKind::real: break;
    }
    double x = value.as_real();
    double low = integer.is_signed ? -integer.real_bound() : 0.0;
    // The bound is a power of two and exact as a double, whereas the highest u64 would round up to
    // 2^64 and let that value in. For i8, -128 passes and 128 is refused.
    if (!std::isfinite(x) || std::trunc(x) != x || x < low || x >= integer.real_bound())
        return infra::fail("use a finite whole number within the storage range");
    // A negative real cast straight to an unsigned type is undefined, so it goes through the
    // signed one.
    if (integer.is_signed) return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    return static_cast<std::uint64_t>(x);
}

// Ignores case for A to Z alone; other bytes, accented letters included, must be equal.
bool labels_match(std::string_view label, std::string_view text) {
    if (label.size() != text.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < label.size(); ++i)
        if (lower(label[i]) != lower(text[i])) return false;
    return true;
}

Result<Value> parse_integer_form(std::string_view text) {
    bool negative = take_sign(text);
    auto magnitude = parse_unsigned(text);
    if (!magnitude) return infra::fail("use a whole decimal or hexadecimal integer");
    if (!negative) return Value::of_unsigned(*magnitude);
    // A magnitude of exactly 2^63 passes, as it is the lowest signed 64-bit number.
    if (*magnitude > two_to_63) return infra::fail("negative integer is outside the 64-bit range");
    // Negates by two's complement in the raw bits: 5 becomes the pattern of -5.
    return Value{~*magnitude + 1, ValueKind::signed_int};
}

}  // namespace

// An explicit storage kind wins. Otherwise the width picks an unsigned kind: an enum field of 12
// bytes with 3 elements has 4 bytes each and is read as u32.
FieldType storage_type(const FieldDescriptor& field) {
    if (!held_in_storage(field.type)) return field.type;
    if (field.storage != derived_storage) return field.storage;
    switch (derived_element_size(field)) {
    case 1: return FieldType::u8;
    case 2: return FieldType::u16;
    case 4: return FieldType::u32;
    case 8: return FieldType::u64;
    default: return derived_storage;
    }
}

std::uint64_t element_size(const FieldDescriptor& field) {
    if (!held_in_storage(field.type)) return kind_size(field.type);
    if (field.storage != derived_storage) return kind_size(field.storage);
    std::uint64_t derived = derived_element_size(field);
    // An odd width falls back to 1 so that check_layout refuses it: size 3 with count 1 would mean
    // three one-byte elements, not one.
    return derived == 1 || derived == 2 || derived == 4 || derived == 8 ? derived : 1;
}

Result<void> check_layout(std::uint64_t block_size, const FieldDescriptor& field) {
    // Comparing the offset first keeps the subtraction from wrapping, and no sum of offset and
    // size is formed that could overflow.
    bool fits = block_size >= field.offset && block_size - field.offset >= field.size;
    if (field.type != FieldType::bytes) {
        std::uint64_t size = element_size(field);
        // Size and count must agree exactly: three f32 elements take 12 bytes, no more. The test
        // for 0 comes before the division that needs it. Bytes fields are exempt and need only lie
        // within the block.
        fits = fits && field.count >= 1 && size != 0 && field.size % size == 0 && field.size / size == field.count;
    }
    if (!fits) return infra::fail(layout_refused);
    return {};
}

Result<Value> read_element(std::span<const std::byte> bytes, const FieldDescriptor& field, std::uint64_t index) {
    INFRA_TRY(check_layout(bytes.size(), field));
    if (index >= field.count) return infra::fail(index_refused);
    FieldType kind = storage_type(field);
    // Ranges, text and bytes stop here, as they have no single number per element.
    if (!is_number_kind(kind)) return infra::fail(not_numeric);
    std::uint64_t size = kind_size(kind);
    std::uint64_t bits = load_le(bytes.data() + field.offset + index * size, size);
    switch (kind) {
    case FieldType::f32: return Value::of_real(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    case FieldType::f64: return Value{bits, ValueKind::real};
    default: break;
    }
    if (!integer_kind(kind).is_signed) return Value::of_unsigned(bits);
    unsigned unused = 64 - static_cast<unsigned>(size) * 8;
    // Extends the sign by moving the element's top bit to bit 63 and back: the i8 byte FE is
    // shifted by 56 each way and becomes -2.
    return Value::of_signed(static_cast<std::int64_t>(bits << unused) >> unused);
}

// Words are tried first, enum labels in any case and boolean words in lower case. Text that
// matches none goes on as a number, so a raw enum value can be typed too; whether it is permitted
// is decided in write_element.
Result<Value> parse_value(const FieldDescriptor& field, std::string_view text, Units units) {
    if (field.type == FieldType::enumeration) {
        for (const auto& entry : field.values)
            if (labels_match(entry.label, text)) return Value::of_signed(entry.value);
    } else if (field.type == FieldType::boolean) {
        if (text == "true" || text == "on" || text == "yes") return Value::of_unsigned(1);
        if (text == "false" || text == "off" || text == "no") return Value::of_unsigned(0);
    }
    FieldType deciding = held_in_storage(field.type) ? field.storage : field.type;
    // A scaled field in shown units takes a real even when its storage is an integer, because the
    // conversion happens later. On this route "0x10" and a leading "+" are refused; the integer
    // form takes both.
    if (is_float_kind(deciding) || (units == Units::shown && field.scale != 0)) {
        auto number = parse_finite(text);
        if (!number) return infra::fail("use a finite number with a decimal point");
        return Value::of_real(*number);
    }
    return parse_integer_form(text);
}

Result<void> write_element(std::span<std::byte> bytes, const FieldDescriptor& field, const Value& value,
                           std::uint64_t index, Units units) {
    INFRA_TRY(check_layout(bytes.size(), field));
    if (index >= field.count) return infra::fail(index_refused);
    long double given = extended(value);
    bool converts = units == Units::shown && field.scale != 0;
    // Limits are in shown units, so a stored value is converted for the check. With scale 0.5 and
    // offset 10, a stored 5 is checked as 12.5. A scale of 0 means no conversion.
    long double shown = units == Units::shown || field.scale == 0 ? given
                                                                  : given * static_cast<long double>(field.scale) +
                                                                        static_cast<long double>(field.scale_offset);
    // The finite test is needed apart from the limits, because comparisons with NaN are false and
    // would let it pass.
    if (!std::isfinite(shown) || (field.has_min && shown < field.min) || (field.has_max && shown > field.max))
        return infra::fail(engineering_refusal(field));
    if (field.type == FieldType::boolean && given != 0 && given != 1) return infra::fail("use 0 or 1 for a boolean");
    if (field.type == FieldType::enumeration) INFRA_TRY(check_enum(field, value));
    Value stored = value;
    if (converts) {
        // The inverse of the conversion above: shown 12.5 gives (12.5 - 10) / 0.5 = 5. Nothing is
        // rounded to a whole number, so a shown 12.6 gives 5.2, which an integer field refuses.
        long double converted = (given - static_cast<long double>(field.scale_offset)) /
                                static_cast<long double>(field.scale);
        stored = Value::of_real(static_cast<double>(converted));
    }
    FieldType kind = storage_type(field);
    if (!is_number_kind(kind)) return infra::fail(not_numeric);
    std::uint64_t bits = INFRA_TRY(encode(kind, stored));
    std::uint64_t size = kind_size(kind);
    store_le(bytes.data() + field.offset + index * size, size, bits);
    return {};
}

// Writes both bounds of one range element or neither. The bytes must reach the end of the field,
// as no block length is passed in.
bool write_range(std::byte* bytes, const FieldDescriptor& field, std::uint64_t index, double lower, double upper) {
    if (field.type != FieldType::range && field.type != FieldType::range_f32) return false;
    if (index >= field.count || lower > upper) return false;
    if (!check_layout(field.offset + field.size, field)) return false;
    // Each bound is treated as a single four-byte number, so the usual checks, the field's limits
    // included, apply to it.
    FieldDescriptor bound = field;
    bound.type = field.type == FieldType::range ? FieldType::u32 : FieldType::f32;
    bound.count = 1;
    bound.size = 4;
    // Both bounds are encoded here first; a refused upper bound then leaves the record's old pair
    // whole.
    std::array<std::byte, 8> scratch{};
    bound.offset = 0;
    if (!write_element(scratch, bound, Value::of_real(lower), 0, Units::stored)) return false;
    bound.offset = 4;
    if (!write_element(scratch, bound, Value::of_real(upper), 0, Units::stored)) return false;
    std::memcpy(bytes + field.offset + index * 8, scratch.data(), scratch.size());
    return true;
}

// The span is made from the field's own extent, so the caller must know that the record is that
// long. The value is in stored units, though limits still apply in shown ones.
bool write_number(std::byte* bytes, const FieldDescriptor& field, std::uint64_t index, double stored) {
    std::span<std::byte> record(bytes, field.offset + field.size);
    return write_element(record, field, Value::of_real(stored), index, Units::stored).has_value();
}

double element_number(const std::byte* bytes, const FieldDescriptor& field, std::uint64_t index) {
    // A range is represented by its lower bound alone.
    if (field.type == FieldType::range)
        return static_cast<double>(static_cast<std::uint32_t>(load_le(bytes + field.offset + index * 8, 4)));
    if (field.type == FieldType::range_f32)
        return std::bit_cast<float>(static_cast<std::uint32_t>(load_le(bytes + field.offset + index * 8, 4)));
    FieldDescriptor counted = field;
    // A count of 0 marks an array whose length the descriptor does not know. It is made just long
    // enough for this index: index 3 of u16 gives size 8 and count 4. The caller must make sure
    // the element exists.
    if (counted.count == 0) {
        counted.size = (index + 1) * element_size(field);
        counted.count = index + 1;
    }
    auto value = read_element(std::span<const std::byte>(bytes, counted.offset + counted.size), counted, index);
    // A refused read gives 0, which cannot be told from a stored 0.
    if (!value) return 0;
    switch (value->kind) {
    case ValueKind::signed_int: return static_cast<double>(value->as_signed());
    case ValueKind::unsigned_int: return static_cast<double>(value->as_unsigned());
    case ValueKind::real: break;
    }
    return value->as_real();
}

std::string value_text(const Value& value) {
    std::string out;
    append_value_text(out, value);
    return out;
}

void append_value_text(std::string& out, const Value& value) {
    switch (value.kind) {
    case ValueKind::signed_int: {
        fmt::format_int text(value.as_signed());
        out.append(text.data(), text.size());
        return;
    }
    case ValueKind::unsigned_int: {
        fmt::format_int text(value.as_unsigned());
        out.append(text.data(), text.size());
        return;
    }
    case ValueKind::real: break;
    }
    char text[32];  // the shortest text of a double takes at most 24
    // Prints the shortest digits that give the same double back. A widened single shows its
    // double's digits, so 0.1 held as f32 prints as 0.10000000149011612. No terminator is written;
    // the returned end marks the length.
    out.append(text, fmt::format_to(text, "{}", value.as_real()));
}

}  // namespace schema
