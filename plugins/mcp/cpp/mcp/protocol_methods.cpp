// The tool and resource methods of a session. Each answers "method not found" until its
// handler lands here, so a client sees no half-built tool.

#include "plugins/mcp/cpp/mcp/protocol.hpp"

namespace mcp {

namespace {

[[noreturn]] void not_served() { throw RpcError("method not found", -32601); }

}  // namespace

json Protocol::tools_list(const json&, std::unique_lock<std::mutex>&) { not_served(); }

json Protocol::tools_call(const json&, std::unique_lock<std::mutex>&) { not_served(); }

json Protocol::resources(std::string_view, const json&, std::unique_lock<std::mutex>&) { not_served(); }

}  // namespace mcp
