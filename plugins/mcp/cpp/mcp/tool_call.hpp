#pragma once
// What every tool call shares before and after its handler: the check of the arguments
// against the tool's input schema, the result envelope, the tool error, and the
// argument readers of counts and byte offsets.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mcp {

// A foreseen tool failure: an error result with a stable code and what to do next.
class ToolError : public std::runtime_error {
public:
    ToolError(std::string error_code, const std::string& message, std::string next, bool may_retry = false,
              std::string error_phase = "operation")
        : std::runtime_error(message),
          code(std::move(error_code)),
          phase(std::move(error_phase)),
          retryable(may_retry),
          next_action(std::move(next)) {}

    std::string code;
    std::string phase;
    bool retryable;
    std::string next_action;
    std::optional<std::uint64_t> retry_after_ms;  // when a retry can succeed, where that is known
};

// A tools/call whose arguments passed the schema check.
// What an observe-only service tells an agent that asks to act: control is not offered
// here, and how a person offers it.
inline constexpr std::string_view control_not_offered =
    "control is not offered by this service: a person at the console enables it by setting "
    "/settings/mcp/control to 1 and restarting the service, or by starting it with --control";

// The refusal of an action that needs control: acquire it, or on an observe-only service
// that control is not offered here.
ToolError control_required(bool control_allowed, const std::string& message);

// A tool failure with no code of its own ("operation_failed"), its text made valid UTF-8.
[[noreturn]] void operation_failed(const std::string& text);

struct ToolCall {
    std::string name;
    nlohmann::json arguments;
};

// The name and arguments of tools/call params, checked against the tool catalog;
// RpcError invalid_params for anything the schema refuses.
ToolCall checked_tool_call(const nlohmann::json& params);

// The envelope of a tool's result: schemaVersion set, the text item, and for a PNG read
// the image item with the data taken out of the text. The call's arguments name what
// zaq_read_many's items answer. Throws what building it throws.
nlohmann::json success_envelope(std::string_view tool, nlohmann::json result,
                                const nlohmann::json& arguments = nlohmann::json::object());
// The envelope of a failed tool; a ToolError keeps its members, anything else is
// "operation_failed".
nlohmann::json error_envelope(const std::exception& error);

// An optional count: absent (or arguments not an object) is `fallback`; otherwise a
// non-negative integer up to `most`, else RpcError invalid_params "<name> is outside the
// supported range".
std::uint64_t optional_count(const nlohmann::json& arguments, const char* name, std::uint64_t fallback,
                             std::uint64_t most);

// The "offset" argument: absent 0, an unsigned integer, or a string of ASCII digits that
// fits 64 bits; RpcError invalid_params for anything else.
std::uint64_t offset_argument(const nlohmann::json& arguments);
// An offset for a result: a decimal string when the request sent its offset as a string
// or the value is 2^53 or more (past a double's exact integers), else a number.
nlohmann::json offset_json(std::uint64_t offset, const nlohmann::json& arguments);

}  // namespace mcp
