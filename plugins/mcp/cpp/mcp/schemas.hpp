#pragma once
// The pieces of a tools/list entry: a tool's result schema, the entry around it, and
// the rule that makes arguments required for one action.

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

// The JSON Schema of what a call of the tool returns as structured content: the tool's
// success object or the error object, both with "schemaVersion" 1. Any name is taken;
// one the catalog does not know gets an empty success object.
nlohmann::json output_schema(std::string_view tool);

// One tools/list entry: name, description, input schema, output schema and hints.
nlohmann::json tool_descriptor(const char* name, const char* description, const nlohmann::json& properties,
                               const nlohmann::json& required, bool read_only);

// Appends to `all_of` the rule: when "action" is `action`, `keys` are required.
void require_for_action(nlohmann::json& all_of, std::initializer_list<const char*> actions,
                        std::initializer_list<const char*> keys);

}  // namespace mcp
