/*
 * Splits a command's words into options and positional words, then answers typed questions about
 * the options. Parsing checks each option against the declared list, when there is one, and stops
 * at the first mistake with a message. Values stay as text until a getter converts them, so a
 * malformed number is reported only when it is asked for.
 */
#include "infra/exec/verb_options.hpp"
#include "infra/tree/printable.hpp"

#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"

#include <fmt/format.h>
#include <charconv>

namespace infra {
namespace {

// A bare "--" passes too, so callers must treat it separately; "-5" does not pass and can serve as
// a word or a value.
bool is_option_word(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

std::string listed_options(const std::vector<std::string_view>& declared) {
    std::string out;
    for (std::string_view text : declared) {
        if (text.ends_with('=')) text.remove_suffix(1);
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

}  // namespace

// With "--n=" and "--v" declared, the words "cmd --n 5 --v x" give --n with value "5", --v with no
// value, and the positional word "x". Word 0 is skipped.
Result<Args> parse_args(const std::vector<std::string>& words, const std::vector<std::string_view>& declared) {
    Args args;
    bool options_ended = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_ended || !is_option_word(word)) {
            args.words.push_back(word);
            continue;
        }
        // The first "--" is dropped and everything after it is positional; a second "--" is kept
        // as a word.
        if (word == "--") {
            options_ended = true;
            continue;
        }
        Args::Option option;
        // Only the first "=" splits, so "--a=b=c" has the name "--a" and the value "b=c".
        if (auto eq = word.find('='); eq != std::string::npos) {
            option.name = word.substr(0, eq);
            option.value = word.substr(eq + 1);
            option.has_value = true;
        } else {
            option.name = word;
        }
        // With nothing declared, no option can claim the following word: "--n 5" becomes a flag
        // and a positional "5".
        if (declared.empty()) {
            args.options.push_back(std::move(option));
            continue;
        }
        bool known = false;
        bool takes_value = false;
        for (std::string_view text : declared) {
            if (text.ends_with('=') && text.substr(0, text.size() - 1) == option.name) {
                known = takes_value = true;
                break;
            }
            if (text == option.name) {
                known = true;
                break;
            }
        }
        if (!known) return fail("{}: no such option — this takes {}", option.name, listed_options(declared));
        if (!takes_value && option.has_value) return fail("{}: takes no value", option.name);
        if (takes_value && !option.has_value) {
            // A following word that starts with "--" is not taken as the value, so "--n --v" is
            // refused, while "--n -5" is accepted.
            if (i + 1 >= words.size() || is_option_word(words[i + 1]))
                return fail("{0} needs a value — say `{0} <value>`, or `{0}=<value>` if it begins with a dash",
                            option.name);
            // Advancing `i` consumes the value, so the loop does not also list it as positional.
            option.value = words[++i];
            option.has_value = true;
        }
        args.options.push_back(std::move(option));
    }
    return args;
}

// The pointer refers into `options` and is valid only while that vector is unchanged.
const std::string* Args::find(std::string_view name) const {
    for (const Option& option : options)
        if (option.name == name) return &option.value;
    return nullptr;
}

std::vector<std::string> Args::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const Option& option : options)
        if (option.name == name) values.push_back(option.value);
    return values;
}

// The fallback covers only an absent option; "--n=" is an error. When an option is repeated, its
// first value counts.
Result<std::int64_t> Args::number(std::string_view name, std::int64_t fallback) const {
    const std::string* value = find(name);
    if (!value) return fallback;
    if (value->empty()) return fail("{} needs a number", name);
    std::string_view digits = *value;
    if (digits.starts_with('-')) digits.remove_prefix(1);
    bool well_formed = !digits.empty();
    for (char c : digits) well_formed = well_formed && c >= '0' && c <= '9';
    std::int64_t result = 0;
    if (well_formed) {
        // The range is checked here: 9223372036854775808 is all digits but overflows, so it is
        // refused like any other malformed text. A leading "+" has already failed the digit check.
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), result);
        well_formed = ec == std::errc{} && end == value->data() + value->size();
    }
    if (!well_formed) return fail("{}: {} is not a number", name, in_quotes(*value));
    return result;
}

Result<double> Args::real_number(std::string_view name, double fallback) const {
    const std::string* value = find(name);
    if (!value) return fallback;
    if (value->empty()) return fail("{} needs a number", name);
    auto result = as_number(*value);
    if (!result) return fail("{}: {} is not a number", name, in_quotes(*value));
    return *result;
}

}  // namespace infra
