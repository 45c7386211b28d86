// A kind's `for` record, written as key: value lines, makes it a tool exactly when its first
// "tool" key says 1, whatever the other lines, blanks and breaks around them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_input.hpp"
#include "tools/verbs.hpp"

namespace {

std::string_view tool_record_trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A key holds no colon and no break; a value no break.
std::string tool_record_part(std::string_view bytes, bool key) {
    std::string part;
    for (char c : bytes)
        if (c != '\n' && !(key && c == ':')) part += c;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_at_nul(fuzz::input(data, size));
    std::string record;
    bool decided = false;
    bool tool = false;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        const std::string key = tool_record_part(parts[i], true);
        const std::string value = tool_record_part(parts[i + 1], false);
        record += key + ": " + value + "\n";
        if (!decided && tool_record_trim(key) == "tool") {
            decided = true;
            tool = tool_record_trim(value) == "1";
        }
    }
    fuzz::require(tools::isToolRecord(record) == tool);
    // A line without a colon is no entry and changes nothing.
    fuzz::require(tools::isToolRecord("no colon here\n" + record) == tool);
    return 0;
}
