// The tool and resource methods of a session. Each answers "method not found" until its
// handler lands here, so a client sees no half-built tool.

#include "plugins/mcp/cpp/mcp/protocol.hpp"

#include "plugins/mcp/cpp/mcp/tools.hpp"

namespace mcp {

namespace {

[[noreturn]] void not_served() { throw RpcError("method not found", -32601); }

}  // namespace

Tools& Protocol::tool_handlers() {
    if (!tools) {
        tools = std::make_unique<Tools>(ToolSeat{
            .session = session,
            .access = access,
            .control = control,
            .provider_mutex = provider_mutex,
            .control_allowed = control_allowed,
            .version = version,
            .service = service,
            .on_control_release = control_release_sweep(),
            .write_transcript = [this](std::string_view text) { write_transcript(text); },
            .transcript_mirror = [this] { return transcript_mirror(); },
            .cursor_mutex = &cursor_mutex,
            .clock = clock,
        });
    }
    return *tools;
}

json Protocol::tools_list(const json&, std::unique_lock<std::mutex>&) { return tool_handlers().list(); }

json Protocol::tools_call(const json& params, std::unique_lock<std::mutex>& lock) {
    return tool_handlers().call(params, &lock);
}

json Protocol::resources(std::string_view, const json&, std::unique_lock<std::mutex>&) { not_served(); }

}  // namespace mcp
