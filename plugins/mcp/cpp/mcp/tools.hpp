#pragma once
// The tools of one agent session: tools/list, tools/call with its argument check,
// transcript lines and envelope, and the dispatch that settles for each call whether it
// runs in control, which context it uses and whether it takes the provider turn.
// The session's protocol owns one and lends it the parts of its state the tools use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/exec/session.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/watch.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "plugins/mcp/cpp/mcp/control.hpp"

namespace mcp {

// What the session lends its tools; the references outlive the Tools that hold them.
struct ToolSeat {
    infra::Session& session;
    std::shared_ptr<Access> access;
    std::shared_ptr<Control>& control;  // the session's control slot, changed only under its lock
    std::mutex& provider_mutex;
    bool control_allowed = false;
    std::string version;
    std::string service;
    std::function<void()> on_control_release;  // what control is acquired with
    std::function<void(std::string_view)> write_transcript;
    // Copies an output stream's records into the transcript (the protocol's mirror, which
    // also keeps the token out); without it records are sanitized and written as they come.
    std::function<std::function<void(const infra::Event&)>()> transcript_mirror;
    std::mutex* cursor_mutex = nullptr;   // one stream call at a time; the Tools' own when null
    std::function<std::int64_t()> clock;  // monotonic ns; the steady clock when empty
    // Arguments a tool refuses come back as a tool result the model reads (2025-11-25),
    // not as a JSON-RPC error.
    enum class ArgumentErrors : std::uint8_t { as_protocol_errors, as_results };
    ArgumentErrors argument_errors = ArgumentErrors::as_protocol_errors;
};

struct ToolState;

class Tools {
public:
    explicit Tools(ToolSeat seat);
    ~Tools();
    Tools(const Tools&) = delete;
    Tools& operator=(const Tools&) = delete;

    // {"tools": the catalog}.
    nlohmann::json list() const;
    // One tools/call: RpcError for arguments the schema refuses, else an envelope, marked
    // "isError" when the tool failed. `lock` holds the session mutex and may be lent on.
    nlohmann::json call(const nlohmann::json& params, std::unique_lock<std::mutex>* lock);
    // One tool by name on checked arguments; also what read-many calls per address.
    nlohmann::json tool(std::string_view name, const nlohmann::json& arguments, std::unique_lock<std::mutex>* lock);

    // "observer", "controller" or "draining".
    std::string control_state() const;

    // The sweeper's pass: snapshots and cursors that idled out; never waits.
    void expire_idle();
    // Drops every snapshot and cursor: the session is ending.
    void close();

    const ToolSeat& seat() const noexcept { return seat_; }
    ToolState& state() noexcept { return *state_; }

private:
    nlohmann::json control_tool(const nlohmann::json& arguments);

    // Transcript lines; a run of identical polls shows once, then one line with its count.
    void say(std::string_view text);
    void say_poll(std::string key, std::string_view request, std::string_view outcome);
    void flush_repeats();  // under fold_mutex_

    ToolSeat seat_;
    std::shared_ptr<ToolState> state_;
    std::mutex fold_mutex_;
    std::string last_poll_;
    std::uint64_t repeats_ = 0;
};

// The node the "path" argument names, resolved (through wire providers only when
// `enter_wire`) and allowed for the operation; RpcError for a bad path, ToolError
// "resolve_failed" or "permission_denied".
infra::NodeRef resolve_checked(const nlohmann::json& arguments, const infra::ExecContext& context, infra::AccessOp op,
                               bool enter_wire);

// The whole text at the address, or `fallback` when it cannot be read for any reason.
std::string read_text_or_default(const infra::ExecContext& context, std::string_view address,
                                 std::string_view fallback);

// A node's description for agents, and the same at the requested "detail".
nlohmann::json describe_node(const infra::Node& node, const infra::ExecContext& context);
// full: every key of a node's description; compact: its identity and kind; none: nothing
// (a listing's entries keep their kind).
enum class Detail : std::uint8_t { full, compact, none };
// The description as the call's detail argument asks, or as `fallback` when it asks nothing.
nlohmann::json detail_filter(nlohmann::json description, const nlohmann::json& arguments,
                             Detail fallback = Detail::full);

}  // namespace mcp
