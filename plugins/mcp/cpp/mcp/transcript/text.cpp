#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "plugins/mcp/cpp/mcp/transcript/text_rules.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

constexpr unsigned char escape = 0x1B;
constexpr std::string_view continuation = "\n       | ";

// The token of the session whose records this thread renders; see TranscriptToken.
thread_local std::string_view token_in_force;

// The start of a piece of the token that ends the first `kept` bytes; `kept` when none does.
std::size_t before_token_piece(const std::string& text, std::size_t kept) {
    const std::string_view token = token_in_force;
    for (std::size_t n = std::min(token.size() - 1, kept); n > 0; --n)
        if (text.compare(kept - n, n, token, 0, n) == 0) return kept - n;
    return kept;
}

// Tab and line feed pass; every other C0 byte and DEL needs a look.
constexpr bool needs_look(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// Length of the colour sequence at p (ESC "[" parameters "m"), or 0 when there is none.
std::size_t colour_sequence(const char* p, const char* end) {
    if (end - p < 2 || p[1] != '[') return 0;
    const char* q = p + 2;
    while (q < end && static_cast<unsigned char>(*q) >= 0x30 && static_cast<unsigned char>(*q) <= 0x3B) ++q;
    if (q < end && *q == 'm') return static_cast<std::size_t>(q - p + 1);
    return 0;
}

// The sanitizer's copy: reads at p, writes at w, never ahead of what it read.
struct Copy {
    const char* p;
    const char* end;
    char* w;

    // The byte at p needs a look: a colour sequence goes, other control bytes become "?".
    void take_special() {
        const auto b = static_cast<unsigned char>(*p);
        if (b == escape) {
            if (std::size_t n = colour_sequence(p, end)) {
                p += n;
                return;
            }
            *w++ = '?';
        } else if (b != '\r') {
            *w++ = '?';
        }
        ++p;
    }

    void bytewise() {
        while (p < end) {
            if (needs_look(static_cast<unsigned char>(*p)))
                take_special();
            else
                *w++ = *p++;
        }
    }

#if defined(__x86_64__)
    // A block is stored whole before it is judged: what follows the first byte that needs a
    // look is written again from there, and the output never passes the input's length.
    __attribute__((target("avx2"))) static unsigned looked_at_avx2(__m256i bytes) {
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1F)), bytes);
        const __m256i passing = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\t')),
                                                _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')));
        const __m256i look = _mm256_or_si256(_mm256_andnot_si256(passing, control),
                                             _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(0x7F)));
        return static_cast<unsigned>(_mm256_movemask_epi8(look));
    }

    // Two blocks are stored whole before they are judged: what follows the first byte that
    // needs a look is written again from there, and the output never passes the input's length.
    __attribute__((target("avx2"))) void blocks_avx2() {
        while (end - p >= 64) {
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), first);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 32), second);
            const std::uint64_t mask = looked_at_avx2(first) | static_cast<std::uint64_t>(looked_at_avx2(second)) << 32;
            if (mask == 0) {
                p += 64;
                w += 64;
                continue;
            }
            const int clean = std::countr_zero(mask);
            p += clean;
            w += clean;
            take_special();
        }
        bytewise();
    }
#endif

    void run() {
#if defined(__x86_64__)
        static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
        if (avx2) return blocks_avx2();
#endif
        bytewise();
    }
};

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

std::string compact_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the first bytes of a serialisation and counts the rest, so a long value costs
// neither a copy nor a growing buffer. (The JSON library's own serializer, as dump uses it.)
class Bounded final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit Bounded(std::size_t most) : most_(most) { kept.reserve(most < 4096 ? most : 4096); }
    void write_character(char c) override {
        if (kept.size() < most_) kept += c;
        ++whole;
    }
    void write_characters(const char* s, std::size_t length) override {
        const std::size_t room = most_ - kept.size();
        kept.append(s, length < room ? length : room);
        whole += length;
    }

    std::string kept;
    std::size_t whole = 0;

private:
    std::size_t most_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string sanitize_transcript_text(std::string_view text) {
    std::string out;
    transcript::append_sanitized(out, text, transcript::Lines::kept);
    return out;
}

std::string transcript_block(std::string_view text, std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + text.size() + 1);
    out += prefix;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    for (std::size_t start = 0;;) {
        const std::size_t lf = text.find('\n', start);
        out += text.substr(start, lf == std::string_view::npos ? lf : lf - start);
        if (lf == std::string_view::npos) break;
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
    return compact_text(*found);
}

bool transcript_full_detail() {
    // Unchecked: the server's own setting, not the agent's to see.
    auto text = infra::unchecked::read(infra::path("/settings/mcp/transcript/detail"));
    return text && *text == "full";
}

namespace {

// One pass from the left: every match not overlapping an earlier one becomes the mark.
std::string redaction_pass(std::string_view text, std::string_view token, std::string_view mark) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
        out.append(text.substr(from, at - from));
        out.append(mark);
        from = at + token.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

namespace {

// Every match becomes a mark that cannot, with its neighbours, spell the form again.
std::string redact_form(std::string text, std::string_view form) {
    if (text.find(form) == std::string::npos) return text;
    constexpr std::string_view mark = "[token]";
    std::string out = redaction_pass(text, form, mark);
    if (out.find(form) == std::string::npos) return out;
    // The mark with its neighbours spelled the form again. A mark of a byte the form
    // lacks cannot take part in a match, and every other window was searched already.
    for (int byte = '*'; byte < '*' + 256; ++byte) {
        const char filler = static_cast<char>(byte & 0xFF);
        if (form.find(filler) == std::string_view::npos)
            return redaction_pass(text, form, std::string(mark.size(), filler));
    }
    // A form holding every byte is longer than the mark, so each replacement shortens the text.
    for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form))
        out.replace(at, form.size(), mark);
    return out;
}

std::string hex_of(std::string_view bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// Whole groups of three bytes only, so the text is what any encoding of them holds.
std::string base64_of(std::string_view bytes, const char* alphabet) {
    std::string out;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const auto c = static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[a >> 2];
        out += alphabet[((a & 3) << 4) | (b >> 4)];
        out += alphabet[((b & 15) << 2) | (c >> 6)];
        out += alphabet[c & 63];
    }
    return out;
}

// The token as a text may carry it: itself, in hex either case, in base64 (standard and
// URL-safe, at each of the three alignments a longer encoding may put it in: the bytes
// whose groups lie wholly within the token), and escaped as a JSON string writes it.
std::vector<std::string> token_forms(std::string_view token) {
    std::vector<std::string> forms{std::string(token), hex_of(token, "0123456789abcdef"),
                                   hex_of(token, "0123456789ABCDEF")};
    for (std::size_t skip = 0; skip < 3 && skip < token.size(); ++skip) {
        const std::string_view whole = token.substr(skip, (token.size() - skip) / 3 * 3);
        forms.push_back(base64_of(whole, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
        forms.push_back(base64_of(whole, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    }
    for (const bool ascii : {false, true}) {
        std::string escaped = nlohmann::json(std::string(token))
                                  .dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
        escaped = escaped.substr(1, escaped.size() - 2);
        std::string slashed;
        for (char c : escaped) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
        forms.push_back(std::move(escaped));
        forms.push_back(std::move(slashed));
    }
    // Every other form is at least as long as the token and longer than the mark, so each
    // replacement shortens the text; below that only the token itself is looked for.
    std::vector<std::string> kept{std::string(token)};
    if (token.size() < 8) return kept;
    for (std::string& form : forms)
        if (form.size() >= token.size() && std::find(kept.begin(), kept.end(), form) == kept.end())
            kept.push_back(std::move(form));
    return kept;
}

}  // namespace

std::string redact_token(std::string text, std::string_view token) {
    if (token.empty()) return text;
    const std::vector<std::string> forms = token_forms(token);
    // A mark put for one form may, with its neighbours, spell another: passes go on until
    // none is found, and end since each replacement but a short token's shortens the text.
    for (bool found = true; found;) {
        found = false;
        for (const std::string& form : forms) {
            if (text.find(form) == std::string::npos) continue;
            text = redact_form(std::move(text), form);
            found = true;
        }
    }
    return text;
}

TranscriptToken::TranscriptToken(std::string_view token) : previous_(token_in_force) { token_in_force = token; }

TranscriptToken::~TranscriptToken() { token_in_force = previous_; }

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

void append_sanitized(std::string& out, std::string_view text, Lines lines) {
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + text.size(), [&](char* buffer, std::size_t) {
        Copy copy{text.data(), text.data() + text.size(), buffer + before};
        copy.run();
        return static_cast<std::size_t>(copy.w - buffer);
    });
    if (lines == Lines::joined) std::replace(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), '\n', '?');
}

std::string one_line(std::string_view text) {
    std::string out;
    append_sanitized(out, text, Lines::joined);
    return out;
}

void append_field(std::string& out, const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return;
    auto found = value.find(name);
    if (found == value.end() || found->is_null()) return;
    if (found->is_string())
        append_sanitized(out, found->get_ref<const std::string&>(), Lines::joined);
    else
        append_sanitized(out, compact_text(*found), Lines::joined);
}

bool member_is(const nlohmann::json& value, std::string_view name, std::string_view text) {
    if (!value.is_object()) return text.empty();
    auto found = value.find(name);
    if (found == value.end() || found->is_null()) return text.empty();
    if (found->is_string()) return found->get_ref<const std::string&>() == text;
    return compact_text(*found) == text;
}

void append_block(std::string& out, std::string_view text, std::string_view prefix) {
    out += prefix;
    const std::size_t start = out.size();
    append_sanitized(out, text, Lines::kept);
    if (out.size() > start && out.back() == '\n') out.pop_back();
    // Sanitizing keeps line feeds and adds none, so the lines are laid out afterwards.
    std::size_t lf = out.find('\n', start);
    if (lf != std::string::npos) {
        std::string laid;
        laid.reserve(out.size() + 64);
        laid.append(out, 0, lf);
        while (lf != std::string::npos) {
            laid += continuation;
            const std::size_t next = out.find('\n', lf + 1);
            laid.append(out, lf + 1, (next == std::string::npos ? out.size() : next) - lf - 1);
            lf = next;
        }
        out = std::move(laid);
    }
    out += '\n';
}

Serialized serialize(const nlohmann::json& value, Layout layout, std::size_t most) {
    auto sink = std::make_shared<Bounded>(most + 1);
    nlohmann::detail::serializer<nlohmann::json> writer(sink, ' ', nlohmann::json::error_handler_t::replace);
    writer.dump(value, layout == Layout::pretty, false, layout == Layout::pretty ? 2 : 0);
    return {std::move(sink->kept), sink->whole};
}

std::string cut_text(std::string text, std::size_t most) {
    const std::size_t whole = text.size();
    return cut_text(Serialized{std::move(text), whole}, most);
}

std::string cut_text(Serialized text, std::size_t most) {
    // Redacted before the cut: a cut through the token would leave its first part.
    if (!token_in_force.empty()) {
        const std::size_t before = text.kept.size();
        text.kept = redact_token(std::move(text.kept), token_in_force);
        text.whole -= before - text.kept.size();
    }
    if (text.whole <= most && text.kept.size() == text.whole) return std::move(text.kept);
    std::size_t kept = std::min(most, text.kept.size());
    if (kept < text.kept.size()) {
        while (kept > 0 && (static_cast<unsigned char>(text.kept[kept]) & 0xC0) == 0x80) --kept;
    } else {
        // The redacted serialisation ends before the limit, perhaps inside a character.
        while (kept > 0 && (static_cast<unsigned char>(text.kept[kept - 1]) & 0xC0) == 0x80) --kept;
        if (kept > 0 && static_cast<unsigned char>(text.kept[kept - 1]) >= 0xC0) --kept;
    }
    // What follows the cut is unknown, so a piece of the token at its end goes too.
    if (!token_in_force.empty()) kept = before_token_piece(text.kept, kept);
    text.kept.resize(kept);
    fmt::format_to(std::back_inserter(text.kept), " \u2026 [{} of {} bytes shown]", kept, text.whole);
    return std::move(text.kept);
}

std::string finished(std::string record) {
    auto begin = reinterpret_cast<const unsigned char*>(record.data());
    if (first_invalid_utf8(begin, begin + record.size()) == begin + record.size()) return record;
    return valid_utf8(record);
}

}  // namespace transcript

}  // namespace mcp
