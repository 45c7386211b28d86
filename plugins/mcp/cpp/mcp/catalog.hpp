#pragma once
// The twelve tools agents are offered: the whole of the tools/list answer, and what
// tools/call checks arguments against.

#include <nlohmann/json.hpp>

namespace mcp {

// Built on first use, then never changed; safe to read from any thread.
const nlohmann::json& tool_catalog();

// A fresh catalog; tool_catalog keeps the one the process uses.
nlohmann::json build_tool_catalog();

}  // namespace mcp
