#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "plugins/mcp/cpp/mcp/transcript/text_rules.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

constexpr unsigned char escape = 0x1B;

// Tab and line feed pass; every other C0 byte and DEL needs a look.
constexpr bool needs_look(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// Eight bytes at a time while no byte is below 0x20 or is DEL.
const char* next_to_look_at(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
        const std::uint64_t del = word ^ (0x7F * ones);
        const std::uint64_t is_del = (del - ones) & ~del & highs;
        if ((below_space | is_del) == 0) {
            p += 8;
            continue;
        }
        for (const char* stop = p + 8; p < stop; ++p)
            if (needs_look(static_cast<unsigned char>(*p))) return p;
    }
    while (p < end && !needs_look(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Length of the colour sequence at p (ESC "[" parameters "m"), or 0 when there is none.
std::size_t colour_sequence(const char* p, const char* end) {
    if (end - p < 2 || p[1] != '[') return 0;
    const char* q = p + 2;
    while (q < end && static_cast<unsigned char>(*q) >= 0x30 && static_cast<unsigned char>(*q) <= 0x3B) ++q;
    if (q < end && *q == 'm') return static_cast<std::size_t>(q - p + 1);
    return 0;
}

// Length of the valid UTF-8 character at p, or 0 for an invalid sequence.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return p + i < end && p[i] >= low && p[i] <= high;
    };
    if (c >= 0xC2 && c <= 0xDF) return continues(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

const unsigned char* first_invalid_utf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        std::size_t n = utf8_length(p, end);
        if (n == 0) return p;
        p += n;
    }
    return end;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string sanitize_transcript_text(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* special = next_to_look_at(p, end);
    if (special == end) return std::string(text);

    std::string out;
    out.reserve(text.size());
    while (true) {
        out.append(p, special);
        if (special == end) break;
        p = special;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == escape) {
            if (std::size_t n = colour_sequence(p, end)) {
                p += n;
            } else {
                out += '?';
                ++p;
            }
        } else {
            if (c != '\r') out += '?';
            ++p;
        }
        special = next_to_look_at(p, end);
    }
    return out;
}

std::string transcript_block(std::string_view text, std::string_view prefix) {
    constexpr std::string_view continuation = "       | ";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out;
    out.reserve(prefix.size() + text.size() + 1);
    out += prefix;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out += text.substr(start);
            break;
        }
        out += text.substr(start, lf - start);
        out += '\n';
        out += continuation;
        start = lf + 1;
    }
    out += '\n';
    return out;
}

std::string limit_transcript_text(std::string text) { return transcript::cut_text(std::move(text), 400); }

std::string transcript_member_text(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return {};
    auto found = value.find(name);
    if (found == value.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    return transcript::compact(*found);
}

bool transcript_full_detail() {
    auto text = infra::read(infra::path("/settings/mcp/transcript/detail"));
    return text && *text == "full";
}

std::string redact_token(std::string text, std::string_view token) {
    if (token.empty()) return text;
    constexpr std::string_view mark = "[token]";
    std::size_t at = text.find(token);
    while (at != std::string::npos) {
        text.replace(at, token.size(), mark);
        at = text.find(token, at + mark.size());
    }
    return text;
}

std::string decode_hex_prefix(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = hex_digit(hex[i]);
        int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) break;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string valid_utf8(std::string_view text) {
    auto begin = reinterpret_cast<const unsigned char*>(text.data());
    auto end = begin + text.size();
    const unsigned char* bad = first_invalid_utf8(begin, end);
    if (bad == end) return std::string(text);

    std::string out;
    out.reserve(text.size() + 8);
    const unsigned char* p = begin;
    while (bad != end) {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(bad - p));
        out += "\xEF\xBF\xBD";
        p = bad + 1;
        bad = first_invalid_utf8(p, end);
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    return out;
}

namespace transcript {

std::string one_line(std::string_view text) {
    std::string out = sanitize_transcript_text(text);
    for (char& c : out)
        if (c == '\n') c = '?';
    return out;
}

std::string cut_text(std::string text, std::size_t most) {
    if (text.size() <= most) return text;
    const std::size_t whole = text.size();
    std::size_t kept = most;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    text.resize(kept);
    text += fmt::format(" \u2026 [{} of {} bytes shown]", kept, whole);
    return text;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string finished(std::string record) {
    auto begin = reinterpret_cast<const unsigned char*>(record.data());
    if (first_invalid_utf8(begin, begin + record.size()) == begin + record.size()) return record;
    return valid_utf8(record);
}

}  // namespace transcript

}  // namespace mcp
