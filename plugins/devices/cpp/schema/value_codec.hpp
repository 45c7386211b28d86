#pragma once
// The one place where record bytes meet numbers: reads an element as a number, reads
// typed text into a number of the right kind, checks engineering limits, converts shown
// and stored units and writes the element little-endian. Keeps no state; the only thing
// it changes is the caller's buffer, and only on success.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

using infra::Result;

enum class ValueKind : std::uint8_t { signed_int = 0, unsigned_int = 1, real = 2 };

// One scalar element value; the payload is read by the kind.
struct Value {
    std::uint64_t payload = 0;
    ValueKind kind = ValueKind::unsigned_int;

    static Value of_signed(std::int64_t v) { return {static_cast<std::uint64_t>(v), ValueKind::signed_int}; }
    static Value of_unsigned(std::uint64_t v) { return {v, ValueKind::unsigned_int}; }
    static Value of_real(double v) { return {std::bit_cast<std::uint64_t>(v), ValueKind::real}; }

    std::int64_t as_signed() const { return static_cast<std::int64_t>(payload); }
    std::uint64_t as_unsigned() const { return payload; }
    double as_real() const { return std::bit_cast<double>(payload); }

    friend bool operator==(const Value&, const Value&) = default;
};

// Whether a value is as a person sees it (shown = stored × scale + scale_offset)
// or as the record holds it.
enum class Units : std::uint8_t { stored, shown };

// The field's type, or for bool, enum and bits the kind its storage byte names or derives.
FieldType storage_type(const FieldDescriptor& field);
std::uint64_t element_size(const FieldDescriptor& field);

Result<void> check_layout(std::uint64_t block_size, const FieldDescriptor& field);

Result<Value> read_element(std::span<const std::byte> bytes, const FieldDescriptor& field, std::uint64_t index);
Result<Value> parse_value(const FieldDescriptor& field, std::string_view text, Units units);
Result<void> write_element(std::span<std::byte> bytes, const FieldDescriptor& field, const Value& value,
                           std::uint64_t index, Units units);

// The pointer operations trust the caller for the bytes up to offset + size and check
// only the descriptor's own consistency. Bounds are in stored units.
bool write_range(std::byte* bytes, const FieldDescriptor& field, std::uint64_t index, double lower, double upper);
bool write_number(std::byte* bytes, const FieldDescriptor& field, std::uint64_t index, double stored);
// 0 when the element cannot be read.
double element_number(const std::byte* bytes, const FieldDescriptor& field, std::uint64_t index);

// "{}" of the value as its kind: the shortest text that reads back to the same double.
std::string value_text(const Value& value);
void append_value_text(std::string& out, const Value& value);

}  // namespace schema
