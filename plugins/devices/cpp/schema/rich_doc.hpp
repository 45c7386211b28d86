#pragma once
// A record type described for people: its fields with presentation metadata and their
// current values as text. Read from a strict, line-oriented subset of YAML.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

struct EnumEntry {
    std::int64_t value = 0;
    std::string label;
    Style style = Style::none;

    friend bool operator==(const EnumEntry&, const EnumEntry&) = default;
};

struct RichField {
    std::string name;
    std::string caption;
    std::string section;
    std::string description;
    std::string unit;
    std::string format;
    std::string value;  // exactly as written, after unquoting
    FieldType type = FieldType::u32;
    std::uint64_t count = 1;
    bool readonly = false;
    bool has_min = false;
    bool has_max = false;
    double min = 0;
    double max = 0;
    double step = 0;
    std::vector<EnumEntry> values;  // enum values, or named bits (value = bit number)
    std::vector<std::string> locks;

    RichField() = default;
    RichField(const RichField&) = default;
    // Never allocates: vectors of fields grow by moving them. Texts and lists are
    // left empty in the source, the scalars as they were.
    RichField(RichField&&) noexcept = default;
    RichField& operator=(const RichField&) = default;
    RichField& operator=(RichField&&) noexcept = default;
    ~RichField() = default;

    // The style of the first entry whose value the value text names; none for other fields.
    Style value_style() const;

    friend bool operator==(const RichField&, const RichField&) = default;
};

static_assert(std::is_nothrow_move_constructible_v<RichField>);

struct RichDoc {
    std::string name;  // key "struct"
    std::string caption;
    Role role = Role::params;
    std::vector<RichField> fields;

    friend bool operator==(const RichDoc&, const RichDoc&) = default;
};

// Throws std::runtime_error with the reader's message on the first fault.
RichDoc read_rich_yaml(std::string_view text);
// The document, or the text of whatever the reading threw.
infra::Result<RichDoc> parse_rich_doc(std::string_view text);
// The document, or an empty one when the text does not read.
RichDoc parse_rich_doc_or_empty(std::string_view text);

// Checks and applies one metadata entry of a field; throws std::runtime_error.
void apply_field_metadata(RichField& field, std::string_view key, std::string_view raw_value);

}  // namespace schema
