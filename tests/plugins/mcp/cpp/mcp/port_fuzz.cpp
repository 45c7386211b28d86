// Fuzz target for the port text of the MCP service: every port's decimal text reads back
// as that port, and any text is taken exactly when it is an optional "-" and digits
// whose value lies in 0..65535.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/mcp/cpp/mcp/service.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

// The value of the digits when it lies in 0..65535, by digit arithmetic of its own.
std::optional<int> reference(std::string_view text) {
    const bool negative = text.starts_with('-');
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input(data, size);
    require(mcp::parse_port(input) == reference(input));
    if (size >= 2) {
        const int port = (data[0] << 8) | data[1];
        require(mcp::parse_port(std::to_string(port)) == port);
    }
    return 0;
}
