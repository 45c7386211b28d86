/*
 * Writes a descriptor and the values of one record as rich YAML, or the settable fields as plain
 * parameter lines. write_rich_yaml emits the document keys and then passes each field to
 * write_field, whose fixed indentations are those the reader demands. Values come from the
 * record's bytes through append_value, which handles ranges itself and takes other elements
 * through the value codec. Descriptive text goes through append_quoted so that it reads back
 * unchanged. Helpers append to one string owned by the caller and keep no other state.
 */
#include "plugins/devices/cpp/schema/rich_writer.hpp"

#include <array>
#include <bit>
#include <iterator>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/text.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace schema {

namespace {

// Through fmt's own buffer: formatting into a string's back inserter costs more than the
// formatting.
template <typename... Args>
void append_format(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    out.append(buffer.data(), buffer.size());
}

// Characters the reader would take for syntax, and every control character.
constexpr std::array<bool, 256> forces_quotes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    // The dash is absent, so negative numbers stay bare. The backslash is absent too, because the
    // reader resolves escapes only between quotes. The unsigned loop variable keeps the table
    // index from going negative.
    for (unsigned char c : std::string_view("!\"#%&'*,:>@[]`{|}")) table[c] = true;
    return table;
}();

// An empty value gets quotes so that it is visibly present; white space at either end needs them
// because the reader trims it off.
bool needs_quotes(std::string_view value) {
    if (value.empty() || is_space(value.front()) || is_space(value.back())) return true;
    for (char c : value)
        if (forces_quotes[static_cast<unsigned char>(c)]) return true;
    return false;
}

// Assembles the bytes lowest first, so neither the host's byte order nor the alignment of the
// record matters: 01 02 00 00 gives 513.
std::uint32_t load_u32(const std::byte* at) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return bits;
}

// Each element is eight bytes, the lower bound and then the upper. Integer ranges read like "[1-5,
// 7-9]" and float ranges like "[0.5..1.25]".
void append_range_text(std::string& out, const std::byte* record, const FieldDescriptor& field) {
    out += '[';
    for (std::uint64_t i = 0; i < field.count; ++i) {
        if (i > 0) out += ", ";
        const std::byte* element = record + field.offset + i * 8;
        std::uint32_t lower = load_u32(element);
        std::uint32_t upper = load_u32(element + 4);
        if (field.type == FieldType::range)
            append_format(out, "{}-{}", lower, upper);
        else
            append_format(out, "{:.9g}..{:.9g}", static_cast<double>(std::bit_cast<float>(lower)),
                          static_cast<double>(std::bit_cast<float>(upper)));
    }
    out += ']';
}

void append_element_text(std::string& out, std::span<const std::byte> record, const FieldDescriptor& field,
                         std::uint64_t index) {
    // A refused read appends nothing, so the surrounding text stays intact.
    if (auto value = read_element(record, field, index)) append_value_text(out, *value);
}

void append_value(std::string& out, const std::byte* record, const FieldDescriptor& field) {
    if (field.type == FieldType::range || field.type == FieldType::range_f32) {
        append_range_text(out, record, field);
        return;
    }
    // The span ends where the field ends, so the codec's layout check tests the field against its
    // own extent. That the record really reaches this far is the caller's duty.
    std::span<const std::byte> bytes(record, field.offset + field.size);
    if (field.count <= 1) {
        append_element_text(out, bytes, field, 0);
        return;
    }
    out += '[';
    for (std::uint64_t i = 0; i < field.count; ++i) {
        if (i > 0) out += ", ";
        append_element_text(out, bytes, field, i);
    }
    out += ']';
}

// Must agree with append_value, which puts brackets around exactly these fields.
bool is_list_value(const FieldDescriptor& field) {
    return field.count > 1 || field.type == FieldType::range || field.type == FieldType::range_f32;
}

void meta_line(std::string& out, std::string_view key, std::string_view value) {
    out += "    ";
    out += key;
    out += ": ";
    append_quoted(out, value);
    out += '\n';
}

void write_optional_meta(std::string& out, std::string_view key, std::string_view value) {
    if (!value.empty()) meta_line(out, key, value);
}

// Ten significant digits: 0.1 stays "0.1", while 1234567.891234 is written as 1234567.891.
void write_number_meta(std::string& out, std::string_view key, double number) {
    append_format(out, "    {}: {:.10g}\n", key, number);
}

void write_locks(std::string& out, const FieldDescriptor& field) {
    std::string list = "[";
    bool breaks_line = false;
    for (std::size_t i = 0; i < field.locks.size(); ++i) {
        if (i > 0) list += ", ";
        list += field.locks[i];
        breaks_line = breaks_line || field.locks[i].find('\n') != std::string_view::npos;
    }
    list += ']';
    // The reader unquotes a value before it cuts the list, so a name with a line feed
    // survives inside one quoted value; every other name is written as it is.
    if (breaks_line) {
        meta_line(out, "locks", list);
        return;
    }
    out += "    locks: ";
    out += list;
    out += '\n';
}

// The indentations of 6 and 8 are the ones read_entry accepts. The value is written even when the
// label is empty, because the reader refuses an entry without one.
void write_entries(std::string& out, const FieldDescriptor& field) {
    out += "    values:\n";
    for (const auto& entry : field.values) {
        append_format(out, "      - value: {}\n        label: ", entry.value);
        append_quoted(out, entry.label);
        out += '\n';
        if (entry.style != Style::none) {
            out += "        style: ";
            out += style_word(entry.style);
            out += '\n';
        }
    }
}

void write_field(std::string& out, const std::byte* record, const FieldDescriptor& field) {
    // The name goes on the item line, so a refusal of any later line can already quote it when
    // read back.
    out += "  - name: ";
    append_quoted(out, field.name);
    out += '\n';
    write_optional_meta(out, "caption", field.caption);
    write_optional_meta(out, "section", field.section);
    meta_line(out, "type", type_name(field.type));
    // A single element needs no count line, and a count of 0 is left out because the reader would
    // refuse it.
    if (field.count > 1) append_format(out, "    count: {}\n", field.count);
    if (field.type != FieldType::bytes) {
        // List text holds brackets and commas, which would force quotes in meta_line, so it is
        // written directly and stays bare. Bytes fields get no value line.
        if (is_list_value(field)) {
            out += "    value: ";
            append_value(out, record, field);
            out += '\n';
        } else {
            meta_line(out, "value", render_value(record, field));
        }
    }
    write_optional_meta(out, "unit", field.unit);
    write_optional_meta(out, "format", field.format);
    if (field.has_min) write_number_meta(out, "min", field.min);
    if (field.has_max) write_number_meta(out, "max", field.max);
    // Zero and negative steps are not written; the reader refuses the negative ones.
    if (field.step > 0) write_number_meta(out, "step", field.step);
    if (field.readonly) meta_line(out, "readonly", "true");
    write_optional_meta(out, "description", field.description);
    if (!field.locks.empty()) write_locks(out, field);
    bool has_entries = field.type == FieldType::enumeration || field.type == FieldType::bits;
    if (has_entries && !field.values.empty()) write_entries(out, field);
}

// What apply_params can set: text and bytes fields and tail arrays go through no codec
// path there, and read-only fields are the instrument's to report.
bool is_settable_param(const FieldDescriptor& field) {
    return !field.readonly && field.type != FieldType::bytes && field.type != FieldType::text && field.count != 0;
}

}  // namespace

// Escapes exactly the five characters that unquote restores. The line feed must be escaped, since
// the reader cuts the text into lines before it looks at quotes. The value a: "b" becomes "a:
// \"b\"".
void append_quoted(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

void write_meta_line(std::string& out, const char* key, std::string_view value) { meta_line(out, key, value); }

std::string render_value(const std::byte* record, const FieldDescriptor& field) {
    std::string out;
    append_value(out, record, field);
    return out;
}

std::string write_rich_yaml(const StructDescriptor& descriptor, const std::byte* record) {
    std::string out;
    // A rough guess per field that saves reallocations; longer documents still grow.
    out.reserve(96 * descriptor.fields.size());
    out += "struct: ";
    append_quoted(out, descriptor.name);
    out += '\n';
    if (!descriptor.caption.empty()) {
        out += "caption: ";
        append_quoted(out, descriptor.caption);
        out += '\n';
    }
    out += "role: ";
    out += role_word(descriptor.role);
    out += "\nfields:\n";
    for (const auto& field : descriptor.fields) write_field(out, record, field);
    return out;
}

// Writes one "name: value" line per settable field under a comment line with the type's name.
// Values have the same form as in the YAML document, and names are written as they stand.
std::string write_params_text(const StructDescriptor& descriptor, const std::byte* record) {
    std::string out = "# ";
    out += descriptor.name;
    out += '\n';
    for (const auto& field : descriptor.fields) {
        if (!is_settable_param(field)) continue;
        out += field.name;
        out += ": ";
        append_value(out, record, field);
        out += '\n';
    }
    return out;
}

}  // namespace schema
