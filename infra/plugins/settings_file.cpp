/*
 * Converts between a settings file's text and a sorted map of relative paths to values. Reading
 * splits the text into lines, checks each path and decodes its value, and stops at the first bad
 * line without returning partial entries. Writing puts a fixed header before the entries and
 * encodes values that trimming or line splitting would change. Both directions share one
 * definition of blank, so a change to it affects what must be encoded.
 */
#include "infra/plugins/settings_file.hpp"

#include <fmt/format.h>

#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"

namespace infra::settings {

namespace {

constexpr std::string_view header =
    "# tavrin-console settings: path = value; @hex: encodes arbitrary bytes.\n"
    "# Only values that differ from the built-in default are kept.\n";

// Carriage return counts as blank, so a line ending in CRLF loses it when its value is trimmed.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Returns -1 for anything but lowercase hex, the only case encode_value writes; uppercase digits
// are refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Text without the prefix passes through unchanged. After it, each digit pair makes one byte:
// "@hex:0a41" gives 0 * 16 + 10 = 10, a newline, then 4 * 16 + 1 = 65, "A".
infra::Result<std::string> decode_value(std::string_view path, std::string_view value) {
    constexpr std::string_view prefix = "@hex:";
    if (value.size() < prefix.size() || !value.starts_with(prefix)) return std::string(value);
    std::string_view digits = value.substr(prefix.size());
    if (digits.size() % 2 != 0) return fail(fmt::format("{}: incomplete @hex value", path));
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = hex_digit(digits[i]);
        int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) return fail(fmt::format("{}: invalid @hex value", path));
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

}  // namespace

infra::Result<Entries> parse_file_text(std::string_view text) {
    Entries entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack a newline; then everything left is consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        // The first "=" splits the line, so "a/b = x=y" gives path "a/b" and value "x=y". Paths
        // may not contain "=" for this reason.
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("settings line needs path = value: " + printable(line));
        std::string_view relative = trim(line.substr(0, equals));
        if (!valid_relative_path(relative))
            return fail(fmt::format("invalid relative settings path: {}", printable(relative)));
        entries[std::string(relative)] = INFRA_TRY(decode_value(relative, trim(line.substr(equals + 1))));
    }
    return entries;
}

std::string file_text(const Entries& entries) {
    std::string text(header);
    for (const auto& [relative, value] : entries) {
        text += relative;
        text += " = ";
        text += encode_value(value);
        text += '\n';
    }
    return text;
}

// Refuses characters that would break the line format, and empty, "." or ".." segments, so "a//b"
// and "a/../b" both fail. Blanks inside a path are allowed, but not at its ends, where trimming
// would drop them.
bool valid_relative_path(std::string_view text) noexcept {
    if (text.empty() || text.front() == '/' || text.front() == '#' || text.back() == '/') return false;
    if (blank(text.front()) || blank(text.back())) return false;
    for (char c : text)
        if (c == '\0' || c == '\n' || c == '\r' || c == '=' || c == '\\') return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view segment = text.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string encode_value(std::string_view value) {
    // A value that itself starts with "@hex:" must be encoded, or reading would decode it. The
    // explicit length 3 keeps the leading NUL in the search set.
    bool plain = !value.starts_with("@hex:") && (value.empty() || (!blank(value.front()) && !blank(value.back()))) &&
                 value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
    if (plain) return std::string(value);
    constexpr char digits[] = "0123456789abcdef";
    std::string out = "@hex:";
    out.reserve(out.size() + value.size() * 2);
    // Unsigned bytes keep the shift in 0 to 15, so bytes above 127 index the table correctly. A
    // value of " a" becomes "@hex:2061".
    for (unsigned char c : value) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace infra::settings
