/*
 * Turns the value text of a RichField into one line for people. display_value picks the path:
 * ranges first, then lists by element count, then single values by type. Paths that need a number
 * parse the text afresh and, where that fails, fall back to the text as written or to a count of
 * values. Single numbers and list elements share format_number, which callers may also use
 * directly. Nothing is kept between calls.
 */
#include "plugins/devices/cpp/schema/display.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/params.hpp"
#include "plugins/devices/cpp/schema/text.hpp"

namespace schema {

namespace {

std::string general(double value) { return fmt::format("{:g}", value); }

// Truncation toward zero is defined only for these.
bool fits_int64(double value) { return std::isfinite(value) && value >= -0x1p63 && value < 0x1p63; }

// Prints a whole number in full where {:g} keeps six digits: 1234567 stays "1234567" instead of
// "1.23457e+06".
std::string whole_text(double value) {
    return fits_int64(value) ? fmt::format("{}", static_cast<std::int64_t>(value)) : general(value);
}

std::string with_unit(std::string text, const RichField& field) {
    if (!field.unit.empty()) {
        text += ' ';
        text += field.unit;
    }
    return text;
}

std::string values_text(const RichField& field) { return fmt::format("[{} values]", field.count); }

// The first entry whose number equals the value text; null when no entry matches or the text is
// not an integer, so callers need a fallback.
const EnumEntry* entry_named_by(const RichField& field) {
    std::int64_t value = 0;
    if (!parse_integer(field.value, value)) return nullptr;
    for (const auto& entry : field.values)
        if (entry.value == value) return &entry;
    return nullptr;
}

// Labelled bits are taken off the pattern as they are found, and what is left prints as unknown:
// "5" with only bit 0 labelled "ready" gives "ready, unknown bits (0x0004)". Text that is no
// unsigned number comes back unchanged.
std::string bits_text(const RichField& field) {
    auto pattern = parse_unsigned(field.value);
    if (!pattern) return field.value;
    std::uint64_t bits = *pattern;
    std::string text;
    // Walking the bits rather than the entries gives ascending order whatever the table's order,
    // and the first label wins for a repeated bit.
    for (unsigned bit = 0; bit < 64; ++bit) {
        std::uint64_t mask = std::uint64_t{1} << bit;
        if (!(bits & mask)) continue;
        for (const auto& entry : field.values) {
            if (entry.value != static_cast<std::int64_t>(bit)) continue;
            if (!text.empty()) text += ", ";
            text += entry.label;
            bits &= ~mask;
            break;
        }
    }
    if (bits != 0) {
        if (!text.empty()) text += ", ";
        text += fmt::format("unknown bits (0x{:04X})", bits);
    }
    return text;
}

std::string scalar_text(const RichField& field) {
    const std::string& text = field.value;
    double number = 0;
    // The format applies only when the number takes up the whole text; a partly numeric text is
    // shown as written.
    if (!field.format.empty() &&
        parse_number(text.data(), text.data() + text.size(), number) == text.data() + text.size())
        return with_unit(format_number(number, field.format), field);
    return with_unit(text, field);
}

// The elements of a list value ("[a, b]" or "a b"), each trimmed.
std::vector<std::string_view> list_items(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // One comma anywhere makes commas the only separators, so "a b, c" is two items, "a b" and
    // "c".
    const bool commas = text.find(',') != std::string_view::npos;
    std::vector<std::string_view> items;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = at;
        while (end < text.size() && (commas ? text[end] != ',' : !blank(text[end]))) ++end;
        std::string_view item = text.substr(at, end - at);
        while (!item.empty() && blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && blank(item.back())) item.remove_suffix(1);
        if (!item.empty()) items.push_back(item);
        at = end + 1;
    }
    return items;
}

// One word per channel, as the console shows a list: an entry's label for its number,
// any other word as it stands.
std::string channel_words(const RichField& field) {
    const std::vector<std::string_view> items = list_items(field.value);
    // Blank items were dropped, so with a differing count words could land on the wrong channel; a
    // placeholder is shown instead.
    if (items.size() != field.count) return values_text(field);
    std::string text;
    for (std::string_view item : items) {
        if (!text.empty()) text += ' ';
        std::int64_t number = 0;
        const bool numeric = parse_integer(item, number);
        if (field.type == FieldType::boolean) {
            // A number is true unless zero; of words, only "true" itself is.
            text += (numeric ? number != 0 : item == "true") ? "true" : "false";
            continue;
        }
        const EnumEntry* named = nullptr;
        for (const auto& entry : field.values) {
            if (!numeric || entry.value != number) continue;
            named = &entry;
            break;
        }
        text += named ? std::string_view(named->label) : item;
    }
    return text;
}

std::string list_text(const RichField& field) {
    if (field.type == FieldType::boolean || field.type == FieldType::enumeration) return channel_words(field);
    std::vector<double> numbers = field_numbers(field);
    if (field.type == FieldType::u8 && !numbers.empty()) {
        std::string dotted;
        for (double number : numbers) {
            if (!dotted.empty()) dotted += '.';
            dotted += whole_text(number);
        }
        return dotted;
    }
    // field_numbers skips pieces it cannot read, so with a differing count the numbers cannot be
    // matched to channels.
    if (field.type == FieldType::bytes || numbers.size() != field.count) return values_text(field);
    // A value per channel, blank between, as the console shows them.
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += ' ';
        text += field.format.empty() ? general(numbers[i]) : format_number(numbers[i], field.format);
    }
    return with_unit(std::move(text), field);
}

}  // namespace

std::string format_number(double value, std::string_view format) {
    if (format.empty()) return general(value);
    std::string spec = fmt::format("{{:{}}}", format);
    // The last character decides: a real format gets the double, anything else an integer, since
    // {fmt} refuses types such as d or X for a double. "04X" with 255.0 gives "00FF", and "d" with
    // 2.9 gives "2".
    bool real = std::string_view("efgEFG").find(format.back()) != std::string_view::npos;
    try {
        if (real) return fmt::format(fmt::runtime(spec), value);
        if (!fits_int64(value)) return general(value);
        return fmt::format(fmt::runtime(spec), static_cast<std::int64_t>(value));
    } catch (const fmt::format_error&) {
        return general(value);
    }
}

std::string display_value(const RichField& field) {
    // Ahead of the count test, so several pairs also show as written.
    if (field.type == FieldType::range || field.type == FieldType::range_f32) return with_unit(field.value, field);
    if (field.count > 1) return list_text(field);
    switch (field.type) {
    case FieldType::boolean: return field.value == "1" || field.value == "true" ? "true" : "false";
    case FieldType::enumeration: {
        const EnumEntry* entry = entry_named_by(field);
        return entry ? entry->label : field.value;
    }
    case FieldType::bytes: return "<bytes>";
    case FieldType::text: return field.value;
    case FieldType::bits: {
        // No bit set shows as the console shows it, not as an empty cell.
        std::string set = bits_text(field);
        return set.empty() ? std::string("—") : set;
    }
    default: return scalar_text(field);
    }
}

Style RichField::value_style() const {
    if (type != FieldType::enumeration) return Style::none;
    const EnumEntry* entry = entry_named_by(*this);
    return entry ? entry->style : Style::none;
}

}  // namespace schema
