// Fuzz target for hexwrite's byte words. Whatever the words: they give bytes or one
// message; the bytes, printed back as hex in any of the forms hexwrite takes, give
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/hex.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

// The bytes as hex words; `style` picks the separators, prefixes and case.
std::vector<std::string> printed(std::string_view bytes, unsigned style) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char* digits = style & 1 ? upper : lower;
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::string& word = words.back();
        switch (style >> 1 & 3) {
        case 0: words.emplace_back(); break;  // one word per byte
        case 1:
            if (i > 0) word += ":-,_"[i % 4];
            break;
        case 2:
            if (i > 0) word += ':';
            word += "0x";
            break;
        default: break;  // one run of digits
        }
        words.back() += digits[byte >> 4];
        words.back() += digits[byte & 15];
    }
    return words;
}

}  // namespace

// Input: words separated by NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    const auto words = fuzz::split_at_nul(bytes);
    auto parsed = commands::parse_hex_words(words);
    if (!parsed) {
        require(!parsed.error().empty());
        return 0;
    }
    require(!parsed->empty());
    for (unsigned style = 0; style < 8; ++style) {
        auto again = commands::parse_hex_words(printed(*parsed, style));
        require(again.has_value());
        require(*again == *parsed);
    }
    return 0;
}
