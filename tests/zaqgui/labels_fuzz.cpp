// Label declarations: any text either parses or says why, and what parses, written back
// with every label quoted, parses to the same entries.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tests/fuzz/fuzz_input.hpp"
#include "zaqgui/node_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zaqgui::parseLabels(fuzz::input(data, size));
    if (!parsed) {
        fuzz::require(!parsed.error().empty());
        return 0;
    }
    std::string written;
    for (const zaqgui::ValueLabel& entry : *parsed) {
        if (!written.empty()) written += ' ';
        written += fmt::format("{}=\"", entry.value);
        for (char c : entry.label) {
            if (c == '"' || c == '\\') written += '\\';
            written += c;
        }
        written += '"';
    }
    auto again = zaqgui::parseLabels(written);
    fuzz::require(again.has_value() && *again == *parsed);
    return 0;
}
