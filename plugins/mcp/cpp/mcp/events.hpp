#pragma once
// One agent session's log of resource invalidations: the protocol publishes from the
// watches of the session's subscriptions, the session's single event stream waits on it.
// Bounded: a reader that fell behind what the log keeps is told to resynchronise.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

class Events {
public:
    static constexpr std::size_t capacity = 256;

    struct Event {
        std::uint64_t sequence = 0;
        std::shared_ptr<const std::string> uri;  // keeps the subscription record alive
        std::uint64_t node_id = 0;               // 0 in resync events
        bool invalidated = false;                // resolve and subscribe again, not only re-read
        bool resync_required = false;            // events were missed: re-read the resource
    };

    struct Batch {
        std::vector<Event> events;
        std::uint64_t last = 0;
        bool resync = false;
        bool closed = false;
    };

    // `uri` may alias the protocol's subscription record; the same URI again replaces it.
    void subscribe(std::shared_ptr<const std::string> uri);
    void unsubscribe(std::string_view uri);
    // Recorded only while open and only for a subscribed URI.
    void publish(std::shared_ptr<const std::string> uri, std::uint64_t node_id, bool invalidated);
    // The events after `after`, waiting up to `timeout_ms` for one; at once when closed.
    Batch wait(std::uint64_t after, std::uint64_t timeout_ms);
    std::uint64_t last_sequence();
    void close();
    // The session's single event stream; refused while claimed or once closed.
    bool claim_stream();
    void release_stream();

private:
    void resync(Batch& batch);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> log_;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> subscriptions_;
    std::uint64_t last_ = 0;
    bool closed_ = false;
    bool stream_claimed_ = false;
};

}  // namespace mcp
