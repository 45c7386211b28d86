/*
 * Turns a session's event log into server-sent event frames and reads back the id a client resumes
 * from. event_frame writes the id as session, colon and sequence, the form parse_last_event_id
 * accepts. StreamWriter::turn writes one batch or heartbeat per call and keeps its position in
 * `after`.
 */
#include "plugins/mcp/cpp/mcp/event_stream.hpp"

#include <algorithm>
#include <charconv>

#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

std::optional<std::uint64_t> parse_last_event_id(std::string_view value, std::string_view session) {
    // The size test demands a colon and at least one digit, and keeps the colon's index in range.
    // For session "ab", "ab:007" gives 7 and "ab:" gives nothing.
    if (!value.starts_with(session) || value.size() < session.size() + 2 || value[session.size()] != ':')
        return std::nullopt;
    const std::string_view digits = value.substr(session.size() + 1);
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

std::string event_frame(std::string_view session, const Events::Event& event) {
    const json notification = {{"jsonrpc", "2.0"},
                               {"method", "notifications/resources/updated"},
                               {"params",
                                {{"uri", event.uri ? valid_utf8(*event.uri) : std::string()},
                                 {"_meta",
                                  {{"zaq",
                                    {{"nodeId", std::to_string(event.node_id)},
                                     {"invalidated", event.invalidated},
                                     {"resyncRequired", event.resync_required}}}}}}}};
    std::string frame = "id: ";
    frame.append(session).append(":").append(std::to_string(event.sequence));
    frame.append("\nevent: message\ndata: ").append(dump_json(notification)).append("\n\n");
    return frame;
}

bool StreamWriter::turn(const std::function<bool(std::string_view)>& write, const std::function<void()>& done) {
    if (touch) touch();
    if (!started) {
        started = true;
        return write("retry: 1000\n\n");
    }
    Events::Batch batch;
    for (std::uint64_t waited = 0;;) {
        // With a 50 ms heartbeat and 20 ms checks the slices are 20, 20 and 10. Without hung_up
        // one slice fills the heartbeat, so the loop breaks before calling the empty function.
        const std::uint64_t slice = hung_up ? std::min(hang_up_ms, heartbeat_ms - waited) : heartbeat_ms;
        batch = events->wait(after, slice);
        waited += slice;
        if (batch.closed || !batch.events.empty() || waited >= heartbeat_ms) break;
        if (hung_up()) return false;
    }
    // Checked before the events: a batch that is closed ends the stream even if it also carries
    // some.
    if (batch.closed) {
        done();
        return false;
    }
    if (batch.events.empty()) {
        // The log can be empty while its last number differs from `after`, as when a resync finds
        // no subscriptions. Taking that number over lets the next wait sleep instead of returning
        // at once.
        after = batch.last;
        return write(": heartbeat\n\n");
    }
    for (const Events::Event& event : batch.events) {
        if (!write(event_frame(session, event))) return false;
        after = event.sequence;
    }
    return true;
}

}  // namespace mcp
