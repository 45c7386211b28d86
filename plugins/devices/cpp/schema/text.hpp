#pragma once
// The small text rules that the rich YAML reader and writer, the value codec, the
// parameter text and the display share, so a number or a word reads the same everywhere.
// None of them depends on the locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace schema {

// C isspace in the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    std::size_t last = text.size();
    while (last > first && is_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// A text between double quotes with its backslash escapes resolved; anything else unchanged.
std::string unquote(std::string_view text);

// Splits at the first ":" outside double quotes into the trimmed key and value.
bool split_key_value(std::string_view text, std::string_view& key, std::string_view& value);

// Without one leading "[" and one trailing "]", each taken off on its own.
std::string_view strip_brackets(std::string_view text);

// Calls visit(piece) with each trimmed piece between the separator characters, in order,
// empty pieces included; stops at the first visit that returns false and returns false.
template <typename Visit>
bool for_each_piece(std::string_view text, std::string_view separators, Visit&& visit) {
    while (true) {
        std::size_t cut = text.find_first_of(separators);
        if (!visit(trim(text.substr(0, cut)))) return false;
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

// Takes one leading "+" or "-" off the text; true for "-".
bool take_sign(std::string_view& text);
// "0x" or "0X" and hexadecimal digits, or decimal digits: the whole text, at most 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// An optional sign and parse_unsigned's digits, within the signed 64-bit range.
bool parse_integer(std::string_view text, std::int64_t& out);

// The general floating form of std::from_chars at the start of [first, last), infinities
// and NaN included; the position after the number, or null (out of range included).
const char* parse_number(const char* first, const char* last, double& out);
// The whole text as a finite number: no "+", no white space, no hexadecimal form.
std::optional<double> parse_finite(std::string_view text);

// "u32" for a number outside 0 to 16.
const char* type_name(FieldType type);
// u32 for an unknown name.
FieldType parse_type_name(std::string_view name);

// none for any word other than ok, warn, error, info and idle.
Style parse_style(std::string_view word);
// The empty text for none and for a byte above 5.
std::string_view style_word(Style style);

// "params" for any role byte other than status and data.
std::string_view role_word(Role role);
std::optional<Role> parse_role(std::string_view word);

}  // namespace schema
