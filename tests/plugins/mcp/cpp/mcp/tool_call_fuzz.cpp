// Fuzz target for the tools/call argument check: any JSON params are either refused with
// invalid params or passed on as a call of a catalog tool whose every argument the tool
// declares, and a call that passed passes again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/mcp/cpp/mcp/catalog.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;
using mcp::json;

const json* catalog_tool(const std::string& name) {
    for (const json& tool : mcp::tool_catalog())
        if (tool.at("name") == name) return &tool;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input(data, size);
    const json params = json::parse(input, nullptr, false);
    if (params.is_discarded()) return 0;
    mcp::ToolCall call;
    try {
        call = mcp::checked_tool_call(params);
    } catch (const mcp::RpcError& e) {
        require(e.code == -32602);
        return 0;
    }
    const json* tool = catalog_tool(call.name);
    require(tool != nullptr);
    require(call.arguments.is_object());
    for (const auto& [name, value] : call.arguments.items())
        require(tool->at("inputSchema").at("properties").contains(name));
    const mcp::ToolCall again = mcp::checked_tool_call(json{{"name", call.name}, {"arguments", call.arguments}});
    require(again.name == call.name && again.arguments == call.arguments);
    return 0;
}
