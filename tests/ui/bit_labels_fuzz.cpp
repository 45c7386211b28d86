// Bit labels of a status field: any text gives a map, and that map written back as
// "number=label" tokens gives the same map again.

#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.hpp"
#include "ui/status_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = bldc::parseBitLabels(fuzz::input(data, size));
    std::string written;
    for (const auto& [bit, label] : parsed) {
        fuzz::require(label.find_first_of(" \t\n\r\v\f") == std::string::npos);
        if (!written.empty()) written += ' ';
        written += std::to_string(bit) + "=" + label;
    }
    fuzz::require(bldc::parseBitLabels(written) == parsed);
    return 0;
}
