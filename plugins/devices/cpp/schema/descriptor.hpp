#pragma once
// Static descriptions of instrument records: what each field is, where its bytes lie
// and how people see it. Tables of these are compiled in and never change.

#include <cstdint>
#include <span>
#include <string_view>

namespace schema {

// One byte naming a field's storage kind; documents spell it by type_name().
enum class FieldType : std::uint8_t {
    f32 = 0,
    f64 = 1,
    i8 = 2,
    u8 = 3,
    i16 = 4,
    u16 = 5,
    i32 = 6,
    u32 = 7,
    i64 = 8,
    u64 = 9,
    boolean = 10,
    enumeration = 11,
    bytes = 12,
    range = 13,      // pairs of unsigned 32-bit bounds
    range_f32 = 14,  // pairs of 32-bit float bounds
    text = 15,
    bits = 16,
};

// In `storage`: the number kind follows from size ÷ count.
inline constexpr FieldType derived_storage = FieldType::text;

enum class Role : std::uint8_t { params = 0, status = 1, data = 2 };

// Presentation level of an enumerated value; any byte may occur, only 0 to 5 have words.
enum class Style : std::uint8_t { none = 0, ok = 1, warn = 2, error = 3, info = 4, idle = 5 };

// One allowed value of an enum field, or one named bit (value = bit number) of a bits field.
struct ValueLabel {
    std::int64_t value = 0;
    std::string_view label{};
    Style style = Style::none;
};

// Every member has an initializer, so a table entry names only what it sets.
struct FieldDescriptor {
    std::string_view name{};
    std::string_view caption{};
    std::string_view section{};
    std::string_view description{};
    std::string_view unit{};
    std::string_view format{};  // a number format without the percent sign, such as ".2f"
    FieldType type = FieldType::u32;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;   // bytes of all elements
    std::uint64_t count = 1;  // 0 only in a record's last field: a tail array
    bool has_min = false;
    bool has_max = false;
    double min = 0;  // engineering limits in shown units, both inclusive
    double max = 0;
    double step = 0;   // 0: none
    double scale = 0;  // shown = stored × scale + scale_offset; exactly 0: no conversion
    double scale_offset = 0;
    bool readonly = false;
    std::span<const ValueLabel> values{};
    std::span<const std::string_view> locks{};
    FieldType storage = derived_storage;  // the number kind of a bool, enum or bits field
    std::uint16_t since_revision = 0;     // protocol revision that introduced the field; 0: always there
};

struct StructDescriptor {
    std::string_view name{};
    std::string_view caption{};
    Role role = Role::params;
    std::uint64_t size = 0;  // record bytes
    std::span<const FieldDescriptor> fields{};

    // Exact, case-sensitive; the first match in table order, or null.
    const FieldDescriptor* find_field(std::string_view field_name) const;
};

// A registry entry: a record type under a relative name such as "k501/status".
struct NamedDescriptor {
    std::string_view name{};
    const StructDescriptor* table = nullptr;
    std::uint32_t get = 0;  // instrument command numbers; 0: none
    std::uint32_t set = 0;
    std::uint32_t sends = 0;
};

// The last field with count 0 whose type is neither bytes nor text: its element count
// follows from the bytes a record brings.
bool is_tail_field(const StructDescriptor& descriptor, std::size_t index);

}  // namespace schema
