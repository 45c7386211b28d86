// Bit labels of a status field: any text gives a map, and that map written back as
// "number=label" tokens gives the same map again; and any map of bit numbers (the whole
// 64-bit range) to labels without blanks, written so, is parsed back whole. The input up to
// its first NUL is the text; after it come map entries, each a byte that picks the blank
// written before the entry, eight bytes of bit number, a byte of label length and the label.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_input.hpp"
#include "ui/status_rows.hpp"

namespace {

bool fuzz_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string written(const std::map<std::int64_t, std::string>& labels) {
    std::string text;
    for (const auto& [bit, label] : labels) {
        if (!text.empty()) text += ' ';
        text += std::to_string(bit) + "=" + label;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input(data, size);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);

    const auto parsed = ui::parseBitLabels(text);
    for (const auto& [bit, label] : parsed) fuzz::require(label.find_first_of(" \t\n\r\v\f") == std::string::npos);
    fuzz::require(ui::parseBitLabels(written(parsed)) == parsed);

    if (nul == std::string_view::npos) return 0;
    std::map<std::int64_t, std::string> made;
    std::string entries;
    static constexpr char blanks[] = {' ', '\t', '\n', '\r', '\v', '\f'};
    std::string_view rest = input.substr(nul + 1);
    while (rest.size() >= 10) {
        std::int64_t bit = 0;
        std::memcpy(&bit, rest.data() + 1, sizeof bit);
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(rest[9]), rest.size() - 10);
        std::string label;
        for (char c : rest.substr(10, length))
            if (!fuzz_blank(c)) label += c;
        made[bit] = label;  // a later entry for the same bit wins, as in the text
        entries += blanks[static_cast<unsigned char>(rest[0]) % sizeof blanks];
        entries += std::to_string(bit) + "=" + label;
        rest.remove_prefix(10 + length);
    }
    fuzz::require(ui::parseBitLabels(entries) == made);
    return 0;
}
