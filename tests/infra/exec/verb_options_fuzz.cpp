// Fuzz target for long-option parsing. Whatever the words and declarations: parsing
// gives options and words or one message; the options it accepts, written back as
// "--name=value" and "--name" before "--" and the positional words, parse to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/verb_options.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

bool same(const infra::Args& a, const infra::Args& b) {
    if (a.words != b.words || a.options.size() != b.options.size()) return false;
    for (std::size_t i = 0; i < a.options.size(); ++i) {
        const auto& x = a.options[i];
        const auto& y = b.options[i];
        if (x.name != y.name || x.value != y.value || x.has_value != y.has_value) return false;
    }
    return true;
}

std::vector<std::string> rebuilt(const infra::Args& args) {
    std::vector<std::string> words{"verb"};
    for (const auto& option : args.options)
        words.push_back(option.has_value ? option.name + "=" + option.value : option.name);
    words.emplace_back("--");
    words.insert(words.end(), args.words.begin(), args.words.end());
    return words;
}

}  // namespace

// Input: the declared options separated by spaces, NUL, then the words separated by NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    const auto cut = bytes.find('\0');
    const std::string_view declared_text = bytes.substr(0, cut);
    std::vector<std::string_view> declared;
    for (std::size_t start = 0; start < declared_text.size();) {
        std::size_t end = declared_text.find(' ', start);
        if (end == std::string_view::npos) end = declared_text.size();
        if (end > start) declared.push_back(declared_text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> words{"verb"};
    if (cut != std::string_view::npos) {
        const auto rest = fuzz::split_at_nul(bytes.substr(cut + 1));
        words.insert(words.end(), rest.begin(), rest.end());
    }

    for (const auto& options : {declared, std::vector<std::string_view>{}}) {
        auto parsed = infra::parse_args(words, options);
        if (!parsed) {
            require(!parsed.error().empty());
            continue;
        }
        auto again = infra::parse_args(rebuilt(*parsed), options);
        require(again.has_value());
        require(same(*parsed, *again));
        for (const auto& option : parsed->options) {
            require(parsed->find(option.name) != nullptr);
            auto number = parsed->number(option.name, 0);
            require(number.has_value() || !number.error().empty());
            auto real = parsed->real_number(option.name, 0);
            require(real.has_value() || !real.error().empty());
        }
    }
    return 0;
}
