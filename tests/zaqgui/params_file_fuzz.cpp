// Parameter files: whatever the values, a file that Save writes reads back through the
// parameter reader as the same names with the same values, in order; a value Save
// refuses is one the reader could not have given back whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/devices/cpp/schema/params.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "zaqgui/block/param_editor.hpp"

namespace {

using fuzz::require;

// A field name as the form has them: letters, digits and underscores, never empty.
std::string params_file_name(std::string_view bytes, std::size_t index) {
    std::string name = "f" + std::to_string(index);
    for (char c : bytes)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') name += c;
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_at_nul(fuzz::input(data, size));
    zaqgui::ParamPairs values;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        values.emplace_back(params_file_name(parts[i], i / 2), parts[i + 1]);
    auto text = zaqgui::paramsFileText("Fuzzed", values);
    if (!text) {
        // Refused: some value holds a line break, a comma outside brackets or an open "[".
        bool unsaveable = false;
        for (const auto& [name, value] : values) {
            std::size_t depth = 0;
            bool cut = false;
            for (char c : value) {
                if (c == '\n' || c == '\r') cut = true;
                if (c == '[') ++depth;
                if (c == ']' && depth > 0) --depth;
                if (c == ',' && depth == 0) cut = true;
            }
            unsaveable = unsaveable || cut || depth > 0;
        }
        require(unsaveable);
        return 0;
    }
    const auto read = schema::split_params(*text);
    require(read.size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        require(!read[i].no_value);
        require(read[i].name == values[i].first);
        require(read[i].value == values[i].second);
    }
    return 0;
}
