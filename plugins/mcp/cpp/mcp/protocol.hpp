#pragma once
// One agent's MCP session: the JSON-RPC framing of its messages, the handshake, and the
// state everything the agent does lives in (its console session under /tty, the
// transcript, access policy, runtime control, event log, views and cursors).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/exec/session.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/watch.hpp"
#include "infra/watch/watch_tree.hpp"
#include "plugins/console/cpp/control.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "plugins/mcp/cpp/mcp/control.hpp"
#include "plugins/mcp/cpp/mcp/events.hpp"
#include "plugins/mcp/cpp/mcp/rpc_codes.hpp"

namespace infra {
class StreamNode;
}

namespace mcp {

using json = nlohmann::json;

// Monotonic time in nanoseconds; tests hand in a clock of their own.
using Clock = std::function<std::int64_t()>;
std::int64_t steady_now();

// A JSON-RPC error for the client: the code and the message of the error answer.
class RpcError : public std::runtime_error {
public:
    RpcError(const std::string& message, std::int32_t error_code, json error_data = nullptr)
        : std::runtime_error(message), code(error_code), data(std::move(error_data)) {}
    std::int32_t code;
    json data;  // the error's data member; null for none
};

// One way to raise each failure the client is answered with as a JSON-RPC error.
[[noreturn]] inline void invalid_params(const std::string& message) {
    throw RpcError(message, rpc_code::invalid_params);
}
[[noreturn]] inline void invalid_request(const std::string& message) {
    throw RpcError(message, rpc_code::invalid_request);
}
[[noreturn]] inline void server_refused(const std::string& message) {
    throw RpcError(message, rpc_code::server_refused);
}
[[noreturn]] inline void method_not_found(const std::string& message) {
    throw RpcError(message, rpc_code::method_not_found);
}
[[noreturn]] inline void not_initialized(const std::string& message) {
    throw RpcError(message, rpc_code::not_initialized);
}
// With the address nobody has as the error's data.
[[noreturn]] inline void resource_not_found(const std::string& message, const std::string& uri) {
    throw RpcError(message, rpc_code::resource_not_found, json{{"uri", uri}});
}

// The revisions a client may speak, oldest first.
inline constexpr std::array<std::string_view, 3> protocol_revisions{"2025-03-26", "2025-06-18", "2025-11-25"};
bool supported_revision(std::string_view revision);
// The requests this server answers. Any other is "Method not found" whatever revision it
// names: that is how a client probing for a later revision learns to fall back.
bool known_method(std::string_view method);

inline constexpr std::size_t max_message_bytes = 1048576;
inline constexpr std::size_t max_response_bytes = 1048576;
inline constexpr std::size_t max_image_response_bytes = 12582912;
// Copying and printing JSON recurse once per level: a deeper message would overflow the
// stack of the thread that handles it.
inline constexpr std::size_t max_message_depth = 128;

// Whether arrays and objects in the JSON text nest deeper than `most`; strings are skipped.
bool nests_deeper(std::string_view text, std::size_t most);

// The member as a string, or RpcError invalid_params "<name> must be a string".
std::string required_string(const json& params, const char* name);
// What initialize needs of its params, also before a session exists; RpcError invalid_params.
void check_initialize_params(const json& params);

// Compact, members in key order; invalid UTF-8 throws the library's type error.
std::string dump_json(const json& value);
// The success answer to a request; RpcError server_refused when it exceeds its byte limit
// (12 MiB when the result's content carries an image, else 1 MiB).
std::string success_text(const json& id, json result);
// The error answer; the message is made valid UTF-8 first, so building it never fails.
std::string error_text(const json& id, std::int32_t code, std::string_view message, const json& data = nullptr);

class Tools;

class Protocol {
public:
    struct View {
        bool control = false;        // dropped when runtime control ends
        std::int64_t pinned_ns = 0;  // on the session's clock
    };
    struct Views {
        std::mutex mutex;
        std::map<std::string, View> entries;
    };

    struct Cursor {
        std::unique_ptr<infra::StreamReader> reader;
        std::int64_t last_use_ns = 0;
        std::int64_t idle_seconds = 60;
        bool activates = false;  // on a stream other than the session's own job output
    };
    struct Cursors {
        explicit Cursors(Clock clock) : clock(std::move(clock)) {}
        // Takes every cursor (`all`), else those that activate a producer or sat idle too long.
        void sweep(bool all);
        // Idle cursors only, and only when the table is free.
        void expire();

        std::mutex mutex;
        std::map<std::string, Cursor> entries;
        Clock clock;
    };

    // A node URI arms the first two, the console URI the subtree watches.
    struct Subscription {
        infra::Watch node_watch;
        infra::Watch parent_watch;
        infra::WatchTree tty_watch;
        infra::WatchTree tasks_watch;
    };

    // How a resource's listener turns a change into an update event.
    enum class Publisher : std::uint8_t { name_filtered, unfiltered, content_free };

    // Throws std::runtime_error when the session's transcript cannot be made. `token` is
    // only ever used to keep itself out of the transcript.
    Protocol(std::string version, bool control_allowed, std::string service, infra::Privilege privilege,
             std::string token = {}, Clock clock = steady_now);
    ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // One message body; the answer, or nothing for a notification. Takes the session
    // mutex itself.
    std::optional<std::string> handle(std::string_view body);
    // One request of an open message; `lock` holds the session mutex and may be lent on.
    json call(std::string_view method, const json& params, std::unique_lock<std::mutex>& lock);
    // Ends the session once; safe from any thread.
    void close();
    // The sweeper's pass: idle cursors, and views pinned more than 60 s ago; never waits.
    void expire_idle();
    enum class InControl : std::uint8_t { no, yes, busy };
    // Whether the session holds runtime control; `busy` while a request holds the session.
    InControl in_control();
    // Ends control of a session that went quiet while holding it; never waits.
    void lapse_control();
    // One transcript record; an empty text writes nothing.
    void write_transcript(std::string_view text);
    // The listener that copies what is written to an output stream into the transcript,
    // sanitized and without the token; for the session's output and each job's.
    std::function<void(const infra::Event&)> transcript_mirror() const;
    // The callback runtime control is acquired with: drops views tied to control or older
    // than 60 s, and the cursors that activate producers or idled out.
    std::function<void()> control_release_sweep() const;
    // A listener for a subscription; `name` is the subscribed node's last segment.
    static std::function<void(const infra::Event&)> make_publisher(std::weak_ptr<Events> events,
                                                                   std::shared_ptr<const std::string> uri,
                                                                   Publisher kind, std::string name);

    infra::Session& agent_session() noexcept { return session; }
    const std::shared_ptr<infra::StreamNode>& transcript_stream() const noexcept { return transcript; }
    const std::shared_ptr<Events>& event_log() const noexcept { return events; }
    const std::shared_ptr<Views>& view_table() const noexcept { return views; }
    const std::shared_ptr<Cursors>& cursor_table() const noexcept { return cursors; }

private:
    json initialize(const json& params);
    // The tool and resource methods; `lock` holds the session mutex and may be lent on.
    json tools_list(const json& params, std::unique_lock<std::mutex>& lock);
    json tools_call(const json& params, std::unique_lock<std::mutex>& lock);
    json resources(std::string_view method, const json& params, std::unique_lock<std::mutex>& lock);
    json resources_list();
    json resource_read(const json& params, std::unique_lock<std::mutex>& lock);
    json resource_subscribe(const json& params);
    json resource_unsubscribe(const json& params);
    std::string console_uri() const;

    std::string console_run;
    std::unique_ptr<infra::StreamReader> console_reader;
    std::optional<infra::StreamRead> console_pending;
    std::uint64_t console_sequence = 0;
    json console_result;
    std::string token;  // before the session: the mirror reads it on other threads
    Clock clock;
    infra::Session session;
    std::shared_ptr<infra::StreamNode> transcript;
    OwnNodeMark transcript_mark;
    console::ControlGuard transcript_guard;
    infra::Watch transcript_watch;
    std::shared_ptr<Access> access;
    std::shared_ptr<Views> views;
    std::shared_ptr<Cursors> cursors;
    std::shared_ptr<Control> control;
    std::mutex session_mutex;
    std::mutex provider_mutex;
    std::mutex cursor_mutex;
    std::shared_ptr<Events> events;
    std::map<std::string, Subscription> subscriptions;
    bool console_busy = false;
    std::set<std::string> console_questions;
    std::string version;
    bool control_allowed = false;
    std::string service;
    std::string revision;  // what initialize agreed
    bool initialize_answered = false;
    bool initialized = false;
    bool closed = false;
    // The tool handlers, made at the first tool request; last, so they go before what
    // they were lent.
    std::unique_ptr<Tools> tools;
    Tools& tool_handlers();
};

}  // namespace mcp
