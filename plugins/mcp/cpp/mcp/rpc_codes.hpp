#pragma once
// The JSON-RPC error codes the server answers with: the protocol's own, and those of
// the range it leaves to servers that MCP clients know.

#include <cstdint>

namespace mcp::rpc_code {

inline constexpr std::int32_t parse_error = -32700;
inline constexpr std::int32_t invalid_request = -32600;
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal_error = -32603;

// A request the server will not serve now: a limit, a closed session, another origin.
inline constexpr std::int32_t server_refused = -32000;
inline constexpr std::int32_t session_not_found = -32001;
// MCP gives one code to both: a request before the handshake, a resource nobody has.
inline constexpr std::int32_t not_initialized = -32002;
inline constexpr std::int32_t resource_not_found = -32002;
inline constexpr std::int32_t unsupported_protocol_version = -32022;

}  // namespace mcp::rpc_code
