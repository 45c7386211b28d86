#pragma once
// A session's server-sent event stream: the frames written for the events of its log,
// and the Last-Event-ID it is resumed from.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/mcp/cpp/mcp/events.hpp"

namespace mcp {

// The sequence number of "<session>:<digits>" (leading zeros allowed) when it fits 64
// bits; nothing for any other text, also for another session's id.
std::optional<std::uint64_t> parse_last_event_id(std::string_view value, std::string_view session);

// One event as its "id:", "event:" and "data:" lines and the empty line ending it.
std::string event_frame(std::string_view session, const Events::Event& event);

// The content provider's state; the HTTP library calls `turn` until it returns false.
struct StreamWriter {
    std::function<void()> touch;  // stamps the session's use, so a streaming session never expires
    std::shared_ptr<Events> events;
    std::string session;
    std::uint64_t after = 0;  // the last event delivered, or passed over by a heartbeat
    bool started = false;
    std::uint64_t heartbeat_ms = 500;
    // Whether the client has closed the connection, asked every `hang_up_ms` between
    // events, so a stream whose client went is given up at once, not at its next write.
    std::function<bool()> hung_up = nullptr;
    std::uint64_t hang_up_ms = 20;

    // `write` is false once the connection cannot be written; `done` ends the response.
    bool turn(const std::function<bool(std::string_view)>& write, const std::function<void()>& done);
};

}  // namespace mcp
