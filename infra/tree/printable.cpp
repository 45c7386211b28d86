#include "infra/tree/printable.hpp"

#include <fmt/format.h>

namespace infra {

namespace {

void escape(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); }

// How many continuation bytes a UTF-8 lead byte announces.
int continuations(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 1;
    if (lead >= 0xe0 && lead <= 0xef) return 2;
    if (lead >= 0xf0 && lead <= 0xf4) return 3;
    return 0;
}

// How many bytes from `at` make a control (0 for none): C0 and DEL; a stray byte from 0x80
// to 0x9f, which an 8-bit terminal takes as a control; and U+0080..U+009F, which a UTF-8
// terminal may. `expected` carries the continuation bytes still due from one call to the next.
std::size_t control_at(std::string_view text, std::size_t at, int& expected) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const bool continuation = byte >= 0x80 && byte <= 0xbf;
    if (expected > 0 && continuation) {
        --expected;
        return 0;
    }
    expected = 0;
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) return 1;
    if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9f)
        return 2;
    expected = continuations(byte);
    return 0;
}

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at `at` (0 when the byte starts none) and the
// code point it writes.
std::size_t utf8_at(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    const int more = continuations(lead);
    if (more == 0 || text.size() - at <= static_cast<std::size_t>(more)) return 0;
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
    if (byte(1) < low || byte(1) > high) return 0;
    for (int k = 2; k <= more; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
    code = lead & (0x7f >> (more + 1));
    for (int k = 1; k <= more; ++k) code = code << 6 | (byte(k) & 0x3f);
    return static_cast<std::size_t>(more) + 1;
}

}  // namespace

std::string printable(std::string_view text, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const bool kept = breaks == LineBreaks::kept && (byte == '\n' || byte == '\t');
            if ((byte < 0x20 || byte == 0x7f) && !kept)
                escape(out, byte);
            else
                out += text[i];
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_at(text, i, code);
        if (length == 0) {
            escape(out, byte);
            ++i;
            continue;
        }
        const bool c1 = code >= 0x80 && code <= 0x9f;
        for (std::size_t k = 0; k < length; ++k) {
            if (c1)
                escape(out, static_cast<unsigned char>(text[i + k]));
            else
                out += text[i + k];
        }
        i += length;
    }
    return out;
}

bool has_control(std::string_view text) noexcept {
    int expected = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (control_at(text, i, expected) != 0) return true;
    return false;
}

std::string in_quotes(std::string_view text) { return "'" + printable(text) + "'"; }

}  // namespace infra
