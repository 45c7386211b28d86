// Fuzz target for the offset argument: a text is taken exactly when it is ASCII digits
// whose value fits 64 bits, and what the echo gives back reads as the same offset again,
// in the form the agent sent it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/plugins/mcp/cpp/mcp/decimal_reference.hpp"

namespace {

using fuzz::require;
using mcp::json;

std::optional<std::uint64_t> taken(const json& arguments) {
    try {
        return mcp::offset_argument(arguments);
    } catch (const mcp::RpcError& e) {
        require(e.code == -32602);
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::input(data, size));
    const json as_text{{"offset", text}};
    const std::optional<std::uint64_t> offset = taken(as_text);
    require(offset == mcp::testing::decimal_reference(text));
    if (offset) {
        const json echo = mcp::offset_json(*offset, as_text);
        require(echo.is_string());
        require(taken(json{{"offset", echo}}) == offset);
    }
    if (size >= 8) {
        std::uint64_t number;
        std::memcpy(&number, data, 8);
        const json as_number{{"offset", number}};
        require(taken(as_number) == number);
        const json echo = mcp::offset_json(number, as_number);
        require(echo.is_string() == (number >= (std::uint64_t{1} << 53)));
        require(taken(json{{"offset", echo}}) == number);
    }
    return 0;
}
