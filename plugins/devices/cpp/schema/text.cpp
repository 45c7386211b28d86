/*
 * Converts between text and the numbers and words that the schema code shares. Quotes and key:
 * value lines are taken apart first, then parse_integer builds on take_sign and parse_unsigned,
 * and parse_finite on parse_number. Types, styles and roles are looked up in constant tables by
 * the enum's number, so table order and enum order must match. Apart from those tables there is no
 * shared state.
 */
#include "plugins/devices/cpp/schema/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace schema {

namespace {

// The position is the FieldType number, and the codec's size table follows the same order, so a
// new type must be added at the same place in both. The entries are literals, which lets type_name
// return data() as a terminated string.
constexpr std::array<std::string_view, 17> type_names = {"f32",   "f64",   "i8",        "u8",   "i16",  "u16",
                                                         "i32",   "u32",   "i64",       "u64",  "bool", "enum",
                                                         "bytes", "range", "range_f32", "text", "bits"};

// Position 0 stands for Style::none and has no word, which is why parse_style starts at 1.
constexpr std::array<std::string_view, 6> style_words = {"", "ok", "warn", "error", "info", "idle"};

constexpr std::array<std::string_view, 3> role_words = {"params", "status", "data"};

}  // namespace

std::string unquote(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        // A backslash that is the last character before the closing quote has nothing to escape
        // and is kept.
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        char escaped = inner[++i];
        switch (escaped) {
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        // An unknown escape gives the character itself, which also covers the escaped quote and
        // backslash.
        default: out += escaped; break;
        }
    }
    return out;
}

// Later colons stay in the value: "a: b:c" gives "a" and "b:c". Quotes are left on both parts for
// the caller to resolve. On false, key and value are unchanged.
bool split_key_value(std::string_view text, std::string_view& key, std::string_view& value) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ':' && !quoted) {
            key = trim(text.substr(0, i));
            value = trim(text.substr(i + 1));
            return true;
        }
    }
    return false;
}

std::string_view strip_brackets(std::string_view text) {
    if (!text.empty() && text.front() == '[') text.remove_prefix(1);
    if (!text.empty() && text.back() == ']') text.remove_suffix(1);
    return text;
}

// Takes a single sign, so "--5" leaves "-5", which parse_unsigned then refuses. False covers both
// "+" and no sign.
bool take_sign(std::string_view& text) {
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
    bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would take a sign of its own; only digits may follow here.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Reaching the end is required, so "12a" is refused, as is a number above 64 bits. A leading
    // zero does not mean octal: "010" is 10.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Out is written only on success. "-0x10" gives -16.
bool parse_integer(std::string_view text, std::int64_t& out) {
    bool negative = take_sign(text);
    auto magnitude = parse_unsigned(text);
    if (!magnitude) return false;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of 2^63 passes here
        // but is refused below without the sign.
        if (*magnitude > most + 1) return false;
        // Two's complement negation of the magnitude, which reaches minus two to the 63rd.
        out = static_cast<std::int64_t>(~*magnitude + 1);
        return true;
    }
    if (*magnitude > most) return false;
    out = static_cast<std::int64_t>(*magnitude);
    return true;
}

// Stops after the number without judging what follows, so a caller can go on from the returned
// position.
const char* parse_number(const char* first, const char* last, double& out) {
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error != std::errc()) return nullptr;
    out = value;
    return end;
}

std::optional<double> parse_finite(std::string_view text) {
    const char* last = text.data() + text.size();
    double value = 0;
    // Text after the number leaves the position short of last, so "1.5x" is refused. Infinity and
    // NaN parse but fail the second test.
    if (parse_number(text.data(), last, value) != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

const char* type_name(FieldType type) {
    auto index = static_cast<std::size_t>(type);
    return index < type_names.size() ? type_names[index].data() : "u32";
}

// An unknown name looks the same as "u32" in the result; a caller that must refuse it compares the
// text too.
FieldType parse_type_name(std::string_view name) {
    for (std::size_t i = 0; i < type_names.size(); ++i)
        if (name == type_names[i]) return static_cast<FieldType>(i);
    return FieldType::u32;
}

Style parse_style(std::string_view word) {
    for (std::size_t i = 1; i < style_words.size(); ++i)
        if (word == style_words[i]) return static_cast<Style>(i);
    return Style::none;
}

std::string_view style_word(Style style) {
    auto index = static_cast<std::size_t>(style);
    return index < style_words.size() ? style_words[index] : std::string_view();
}

std::string_view role_word(Role role) {
    auto index = static_cast<std::size_t>(role);
    return index < role_words.size() ? role_words[index] : role_words[0];
}

// Gives no default for an unknown word, unlike parse_style, so the caller can refuse it.
std::optional<Role> parse_role(std::string_view word) {
    for (std::size_t i = 0; i < role_words.size(); ++i)
        if (word == role_words[i]) return static_cast<Role>(i);
    return std::nullopt;
}

}  // namespace schema
