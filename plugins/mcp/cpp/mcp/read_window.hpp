#pragma once
// What the read tools share: the identity and revision preconditions and the window
// encodings.

#include <cstddef>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/tree/node.hpp"

namespace mcp {

// "expectedId" and "expectedRevision" against the node as it is now; ToolError.
void check_preconditions(const infra::Node& node, const nlohmann::json& arguments);

// {"data", "encoding"} of the bytes: "utf8" where asked and valid, "base64", else hex.
nlohmann::json encode_window(std::span<const std::byte> bytes, const nlohmann::json& arguments);
std::string to_hex(std::span<const std::byte> bytes);
std::string to_base64(std::span<const std::byte> bytes);

}  // namespace mcp
