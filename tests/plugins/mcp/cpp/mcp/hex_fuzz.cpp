// Fuzz target for the hex decoder of read summaries: bytes written as hex, in either
// letter case, decode to the same bytes, and any text decodes to the bytes of its
// leading digit pairs and no more.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

std::string hex_of(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input(data, size);
    for (bool upper : {false, true}) require(mcp::decode_hex_prefix(hex_of(input, upper)) == input);

    const std::string bytes = mcp::decode_hex_prefix(input);
    std::size_t pairs = 0;
    while (2 * pairs + 1 < input.size() && hex_digit(input[2 * pairs]) && hex_digit(input[2 * pairs + 1])) ++pairs;
    require(bytes.size() == pairs);
    std::string lower(input.substr(0, 2 * pairs));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(hex_of(bytes, false) == lower);
    return 0;
}
