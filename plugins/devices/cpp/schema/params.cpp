/*
 * Reads "name: value" text and writes it into a record's bytes, all entries or none. split_params
 * cuts the text into entries, apply_params looks each name up in the descriptor, and write_param
 * hands the value to the scalar, list or range writer. Those write into a scratch copy that
 * replaces the record only at the end. field_numbers stands apart: it reads the value text of a
 * rich field back into numbers and touches no record.
 */
#include "plugins/devices/cpp/schema/params.hpp"

#include <algorithm>
#include <span>

#include "plugins/devices/cpp/schema/text.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace schema {

namespace {

// The name ends at the first colon, equals sign or whitespace: "gain: 5", "gain=5" and "gain 5"
// all give gain and 5.
ParamEntry split_item(std::string_view item) {
    std::size_t end = 0;
    while (end < item.size() && item[end] != ':' && item[end] != '=' && !is_space(item[end])) ++end;
    // The empty name lets apply_params tell an item without a separator from a name without a
    // value.
    if (end == item.size()) return {{}, {}, item, true};
    std::string_view rest = item.substr(end);
    if (rest.front() == ':' || rest.front() == '=') rest.remove_prefix(1);
    std::string_view value = trim(rest);
    // Decided before the quotes come off, so `name: ""` is an explicit empty value and not a
    // missing one.
    bool no_value = value.empty();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return {item.substr(0, end), value, item, no_value};
}

// The bytes up to the field's end when it fits, else all of them, so the codec's own
// layout check refuses the field.
std::span<std::byte> field_bytes(std::span<std::byte> record, const FieldDescriptor& field) {
    if (check_layout(record.size(), field)) return record.first(field.offset + field.size);
    return record;
}

bool write_scalar(std::span<std::byte> record, const FieldDescriptor& field, std::string_view text,
                  std::uint64_t index) {
    auto value = parse_value(field, text, Units::stored);
    return value && write_element(field_bytes(record, field), field, *value, index, Units::stored);
}

// Visits exactly `field.count` non-empty pieces with their index; anything else fails.
template <typename Write>
bool write_pieces(const FieldDescriptor& field, std::string_view list, std::string_view separators, Write&& write) {
    if (field.count == 0) return false;
    std::uint64_t index = 0;
    bool written = for_each_piece(list, separators, [&](std::string_view piece) {
        return !piece.empty() && index < field.count && write(piece, index++);
    });
    // Too few pieces fail here, too many in the callback above. Elements already written stay in
    // the bytes, which is why apply_params hands over a scratch copy.
    return written && index == field.count;
}

bool write_ranges(std::span<std::byte> record, const FieldDescriptor& field, std::string_view text) {
    return write_pieces(field, strip_brackets(text), ",", [&](std::string_view element, std::uint64_t index) {
        double lower = 0, upper = 0;
        if (field.type == FieldType::range) {
            std::size_t dash = element.find('-');
            std::int64_t low = 0, high = 0;
            if (dash == std::string_view::npos || !parse_integer(trim(element.substr(0, dash)), low) ||
                !parse_integer(trim(element.substr(dash + 1)), high))
                return false;
            lower = static_cast<double>(low);
            upper = static_cast<double>(high);
        } else {
            // Float bounds use two dots because a dash may be a sign: "-1.5..2.5" splits into -1.5
            // and 2.5.
            std::size_t dots = element.size() > 1 ? element.find("..") : std::string_view::npos;
            if (dots == std::string_view::npos) return false;
            auto low = parse_finite(trim(element.substr(0, dots)));
            auto high = parse_finite(trim(element.substr(dots + 2)));
            if (!low || !high) return false;
            lower = *low;
            upper = *high;
        }
        // The bounds are checked against the limits by write_range, on their shown values.
        return lower <= upper && write_range(record.data(), field, index, lower, upper);
    });
}

bool write_list(std::span<std::byte> record, const FieldDescriptor& field, std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        // Brackets are optional, but an opened one must close; the size test also keeps size() - 2
        // from wrapping.
        if (text.size() < 2 || text.back() != ']') return false;
        text = trim(text.substr(1, text.size() - 2));
    }
    bool is_float = field.type == FieldType::f32 || field.type == FieldType::f64;
    // A dotted text such as 192.168.0.1 fills a four-element integer field.
    std::string_view separators = is_float || text.find(',') != std::string_view::npos ? "," : ",.";
    return write_pieces(field, text, separators, [&](std::string_view piece, std::uint64_t index) {
        return write_scalar(record, field, piece, index);
    });
}

bool write_param(std::span<std::byte> record, const FieldDescriptor& field, std::string_view text) {
    if (field.type == FieldType::range || field.type == FieldType::range_f32) return write_ranges(record, field, text);
    if (field.count == 1) return write_scalar(record, field, text, 0);
    // A tail array, with count 0, also comes this way and is refused by write_pieces.
    return write_list(record, field, text);
}

}  // namespace

std::vector<ParamEntry> split_params(std::string_view text) {
    std::vector<ParamEntry> entries;
    std::size_t depth = 0;
    std::size_t start = 0;
    // The step at size() stands in for a final separator and flushes the last item.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            char c = text[i];
            if (c == '[') ++depth;
            // A stray closing bracket is ignored; the unsigned depth would wrap.
            if (c == ']' && depth > 0) --depth;
            // Separators inside brackets belong to the value: "a: [1, 2], b: 3" gives two entries,
            // not three.
            if (depth > 0 || (c != ',' && c != '\n')) continue;
        }
        std::string_view item = trim(text.substr(start, i - start));
        start = i + 1;
        if (!item.empty() && item.front() != '#') entries.push_back(split_item(item));
    }
    return entries;
}

bool apply_params(const StructDescriptor& descriptor, std::byte* record, std::string_view text, ParamError* error,
                  std::vector<std::string>* changed) {
    if (error) *error = {};
    if (changed) changed->clear();
    auto refuse = [&](std::string_view field, std::string_view value, std::string message) {
        if (error) *error = {std::string(field), std::string(value), std::move(message)};
        return false;
    };
    // Every fixed field is checked, named in the text or not, so a descriptor that does not fit
    // its record is refused before anything is written.
    for (std::size_t i = 0; i < descriptor.fields.size(); ++i) {
        // A tail array's extent comes with each record; its entries end in "bad value".
        if (is_tail_field(descriptor, i)) continue;
        if (auto fits = check_layout(descriptor.size, descriptor.fields[i]); !fits)
            return refuse(descriptor.fields[i].name, {}, fits.error());
    }
    struct Pair {
        const FieldDescriptor* field;
        std::string_view value;
    };
    // Names are resolved for the whole text before values are written, so an unknown field is
    // reported even when an earlier entry has a bad value.
    std::vector<Pair> pairs;
    for (const auto& entry : split_params(text)) {
        if (entry.no_value && entry.name.empty()) return refuse(entry.item, {}, "expected `name: value`");
        if (entry.no_value) return refuse(entry.name, {}, "missing value");
        const FieldDescriptor* field = descriptor.find_field(entry.name);
        if (!field) return refuse(entry.name, entry.value, "unknown field");
        pairs.push_back({field, entry.value});
    }
    // The writers work on a copy, and the record takes it only once every entry has succeeded. A
    // field given twice keeps the later value and appears twice in `changed`.
    std::vector<std::byte> scratch(record, record + descriptor.size);
    for (const auto& pair : pairs)
        if (!write_param(scratch, *pair.field, trim(pair.value)))
            return refuse(pair.field->name, pair.value, "bad value");
    std::copy(scratch.begin(), scratch.end(), record);
    if (changed)
        for (const auto& pair : pairs) changed->emplace_back(pair.field->name);
    return true;
}

std::vector<double> field_numbers(const RichField& field) {
    std::vector<double> numbers;
    // The callback returns true even for a piece that is no number, so the walk goes on: "[1, x,
    // 2.5]" gives 1 and 2.5.
    for_each_piece(strip_brackets(trim(field.value)), ",", [&](std::string_view piece) {
        double number = 0;
        std::int64_t integer = 0;
        if (piece.empty()) return true;
        if (parse_number(piece.data(), piece.data() + piece.size(), number) == piece.data() + piece.size())
            numbers.push_back(number);
        else if (parse_integer(piece, integer))
            numbers.push_back(static_cast<double>(integer));
        return true;
    });
    return numbers;
}

}  // namespace schema
