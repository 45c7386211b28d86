// Fuzz target for the command-line splitter. Whatever the bytes, splitting never reads
// out of bounds; a line it accepts gives back the same words once each word is quoted
// and the words joined; and any words, quoted and joined, split back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/command_line.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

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
    const std::string_view bytes(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
    // The bytes as a line.
    if (auto words = infra::split_command_line(bytes)) require_round_trip(*words);
    // The bytes as words of any content, cut at NUL.
    std::vector<std::string> words(1);
    for (char c : bytes) {
        if (c == '\0')
            words.emplace_back();
        else
            words.back() += c;
    }
    require_round_trip(words);
    return 0;
}
