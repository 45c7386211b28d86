// Fuzz target for the command-line splitter. Whatever the bytes, splitting never reads
// out of bounds; a line it accepts gives back the same words once each word is quoted
// and the words joined; and any words, quoted and joined, split back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/command_line.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += infra::quote_word(word);
    }
    return line;
}

void require_round_trip(const std::vector<std::string>& words) {
    auto again = infra::split_command_line(joined(words));
    require(again.has_value());
    require(*again == words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    // The bytes as a line.
    if (auto words = infra::split_command_line(bytes)) require_round_trip(*words);
    // The bytes as words of any content, cut at NUL.
    const auto words = fuzz::split_at_nul(bytes);
    require_round_trip(words);
    return 0;
}
