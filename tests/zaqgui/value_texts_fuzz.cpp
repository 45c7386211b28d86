// The value-text readers on arbitrary text never fail, and what the forms print reads back:
// integers in decimal and hexadecimal, lists of plain items, integer and real ranges.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fuzz/fuzz_input.hpp"
#include "zaqgui/block/value_texts.hpp"

namespace {

using fuzz::require;

// Eight bytes at a time as numbers; a short tail is padded with zeros.
std::vector<std::uint64_t> value_texts_words(std::string_view bytes) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, std::min<std::size_t>(8, bytes.size() - at));
        out.push_back(word);
    }
    return out;
}

std::string value_texts_hex(std::int64_t value) {
    if (value < 0) return fmt::format("0x-{:x}", static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
    return fmt::format("0x{:X}", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input(data, size);

    // Any text: no failure, and a reading is the fallback or a number the text begins with.
    (void)zaqgui::parseList(text);
    (void)zaqgui::parseIntRanges(text);
    (void)zaqgui::parseRealRanges(text);
    const std::int64_t read = zaqgui::parseInteger(text, 7);
    if (read != 7 && !text.starts_with("0x") && !text.starts_with("0X"))
        require(std::string(text).starts_with(fmt::format("{}", read)) || text.starts_with("-0") ||
                text.starts_with("0"));

    const auto words = value_texts_words(text);
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    for (std::uint64_t word : words) {
        integers.push_back(static_cast<std::int64_t>(word));
        double real = 0;
        std::memcpy(&real, &word, sizeof real);
        if (std::isfinite(real)) reals.push_back(real);
    }
    for (std::int64_t value : integers) {
        require(zaqgui::parseInteger(fmt::format("{}", value), 0) == value);
        if (value != INT64_MIN) require(zaqgui::parseInteger(value_texts_hex(value), 0) == value);
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> int_pairs;
    for (std::size_t i = 0; i + 1 < integers.size(); i += 2) int_pairs.emplace_back(integers[i], integers[i + 1]);
    std::string printed = "[";
    for (std::size_t i = 0; i < int_pairs.size(); ++i)
        printed += fmt::format("{}{}-{}", i ? ", " : "", int_pairs[i].first, int_pairs[i].second);
    printed += ']';
    if (!int_pairs.empty()) require(zaqgui::parseIntRanges(printed) == int_pairs);

    std::vector<std::pair<double, double>> real_pairs;
    for (std::size_t i = 0; i + 1 < reals.size(); i += 2) real_pairs.emplace_back(reals[i], reals[i + 1]);
    printed = "[";
    for (std::size_t i = 0; i < real_pairs.size(); ++i)
        printed += (i ? ", " : "") + zaqgui::shortestReal(real_pairs[i].first) + ".." +
                   zaqgui::shortestReal(real_pairs[i].second);
    printed += ']';
    if (!real_pairs.empty()) require(zaqgui::parseRealRanges(printed) == real_pairs);

    // Plain items (no separators or brackets, no blanks at their ends) come back as written.
    std::vector<std::string> items;
    for (const auto& piece : fuzz::split_at_nul(text)) {
        std::string item;
        for (char c : piece)
            if (c != ',' && c != '[' && c != ']') item += c;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(item.begin());
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        items.push_back(item);
    }
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
    require(zaqgui::parseList(joined) == items);
    require(zaqgui::parseList("[" + joined + "]") == items);
    return 0;
}
