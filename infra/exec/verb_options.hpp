#pragma once
// Long-option parsing for verb handlers: a handler names the options it takes,
// gets back options and positional words, or the one message to show.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {

struct Args {
    struct Option {
        std::string name;  // the option word up to its first "=", dashes included
        std::string value;
        bool has_value = false;
    };

    std::vector<Option> options;     // in the order given, repeats included
    std::vector<std::string> words;  // positional words; word 0 is not among them

    // The value of the first option of that name, or null when it was not given.
    // A flag that was given points at its empty value.
    const std::string* find(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    Result<std::int64_t> number(std::string_view name, std::int64_t fallback) const;
    Result<double> real_number(std::string_view name, double fallback) const;
};

// In `declared`, "--name=" is an option with a value and "--name" a flag; when
// nothing is declared every option word is accepted unchecked.
Result<Args> parse_args(const std::vector<std::string>& words, const std::vector<std::string_view>& declared);

}  // namespace infra
