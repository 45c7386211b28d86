/*
 * Decides which entry names are acceptable and converts or escapes name bytes as text.
 * split_entry_path holds the path rules and is_one_safe_name builds on it. UTF-8 validity is a
 * separate test, because the path rules do not look at encoding; that test and escape_bytes share
 * one sequence decoder.
 */
#include "zipfs/names.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zipfs {

namespace {

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then
// count as below 0x20.
bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Length of the valid UTF-8 sequence starting at text[at], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Leads 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which one
    // byte already holds.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // The caller keeps at below the size, so this cannot wrap. A sequence cut off by the end of
    // the text is invalid.
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = byte(at + i);
        if ((c & 0xc0) != 0x80) return 0;
        code = (code << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    // The bytes ED A0 80 have the right shape but give 0xd800, a surrogate, and E0 80 80 gives 0,
    // below the 0x800 that three bytes must reach. Both return 0.
    if (code < smallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

// Handles codes up to 0xffff, enough for the 16-bit table below. For example 0xe9 becomes C3 A9:
// 0xe9 >> 6 is 3, and the low six bits are 0x29.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Code page 437 from 0x80 up.
constexpr std::array<std::uint16_t, 128> cp437_high{
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

}  // namespace

std::optional<std::vector<std::string>> split_entry_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    if (name.find_first_of(":\\") != std::string_view::npos) return std::nullopt;
    // Drops one slash only: "a/b/" gives a and b, while "a//" leaves "a/", whose empty last part
    // is refused below.
    if (name.back() == '/') name.remove_suffix(1);
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part.empty() || part == "." || part == ".." || part.size() > max_name_bytes) return std::nullopt;
        for (char c : part)
            if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
        // Tested before adding, so 128 parts pass and a further one is refused.
        if (parts.size() == max_depth) return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) return parts;
        name.remove_prefix(slash + 1);
    }
}

bool is_one_safe_name(std::string_view name) {
    // split_entry_path would accept "a/" and return "a", so a slash has to be ruled out first.
    if (name.find('/') != std::string_view::npos) return false;
    auto parts = split_entry_path(name);
    return parts && parts->size() == 1 && parts->front() == name;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8_sequence(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    // Only a starting size: some characters take three bytes, and the string then grows.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? b : cp437_high[b - 0x80]);
    }
    return out;
}

std::string escape_bytes(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8_sequence(text, at);
        const auto lead = static_cast<unsigned char>(text[at]);
        // Only one byte is escaped before decoding resumes at the next, so a stray C3 before "("
        // becomes \xC3 and the bracket is kept. A newline becomes \x0A.
        if (n == 0 || is_control(lead)) {
            out += fmt::format("\\x{:02X}", lead);
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

}  // namespace zipfs
