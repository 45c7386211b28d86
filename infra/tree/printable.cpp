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

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int expected = 0;  // continuation bytes still due
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool continuation = byte >= 0x80 && byte <= 0xbf;
        if (expected > 0 && continuation) {
            --expected;
            out += text[i];
            continue;
        }
        expected = 0;
        // C0 and DEL; a stray byte from 0x80 to 0x9f, which an 8-bit terminal takes as a
        // control; and U+0080..U+009F, which a UTF-8 terminal may.
        const bool c1_in_utf8 = byte == 0xc2 && i + 1 < text.size() &&
                                static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                                static_cast<unsigned char>(text[i + 1]) >= 0x80;
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
            escape(out, byte);
        } else if (c1_in_utf8) {
            escape(out, byte);
            escape(out, static_cast<unsigned char>(text[++i]));
        } else {
            expected = continuations(byte);
            out += text[i];
        }
    }
    return out;
}

std::string in_quotes(std::string_view text) { return "'" + printable(text) + "'"; }

}  // namespace infra
