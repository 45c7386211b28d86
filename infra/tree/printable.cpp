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

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int expected = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t control = control_at(text, i, expected);
        if (control == 0) {
            out += text[i];
            continue;
        }
        for (std::size_t k = 0; k < control; ++k) escape(out, static_cast<unsigned char>(text[i + k]));
        i += control - 1;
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
