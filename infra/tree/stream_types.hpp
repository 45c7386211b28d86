#pragma once
// The small records and interfaces that stream operations of the node interface carry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace infra {

// The result of a waiting or controlled write.
enum class WriteResult : int {
    Written = 0,
    WouldBlock = 1,
    Cancelled = 2,
    TimedOut = 3,
    Finished = 4,
    Gone = 5,
    Reset = 6,
    TooLarge = 7,
    Failed = 8,
    Unsupported = 9,
};

// Confirms one record to a controlled stream, or the records of one batched read.
class StreamAck {
public:
    virtual ~StreamAck();
    // Confirms every record the token covers.
    virtual infra::Result<void> accept() = 0;
    // Confirms the first records and gives the rest back to the reader, which reads them
    // again as if never read; refused by a token that cannot give records back.
    virtual infra::Result<void> accept_first(std::uint64_t records);
};

// One read of a stream.
struct StreamRead {
    static constexpr std::int32_t none = 0;      // nothing to return now
    static constexpr std::int32_t record = 1;    // a record
    static constexpr std::int32_t cleared = 2;   // the generation changed
    static constexpr std::int32_t gone = 3;      // closed, or the run failed
    static constexpr std::int32_t finished = 4;  // writing ended, all read

    std::int32_t status = none;
    std::string bytes;
    std::uint64_t dropped = 0;
    std::uint64_t sequence = 0;
    std::uint64_t stream = 0;
    std::uint64_t generation = 0;
    std::uint64_t position = 0;
    std::uint64_t records = 1;
    std::shared_ptr<StreamAck> acknowledgement;
};

// A read into the caller's buffer told in two words, which come back in registers rather
// than as a StreamRead built in the caller's frame: the status (StreamRead's), the records
// lost before it, and the record's sequence (the reader's position for any other status).
struct StreamStep {
    std::uint64_t status : 3 = StreamRead::none;
    std::uint64_t dropped : 61 = 0;
    std::uint64_t position = 0;
};

// A reader's cursor into a stream.
class StreamReader {
public:
    virtual ~StreamReader();
    virtual StreamRead read() = 0;
    // Waits up to the timeout; a cancel predicate is looked at every 20 ms.
    virtual StreamRead read(std::chrono::milliseconds timeout, const std::function<bool()>& cancel);
    // The record's bytes go into the caller's buffer, reusing its storage.
    virtual StreamRead read_into(std::string& buffer);
    // The waiting read into the caller's buffer, so a reader that waits allocates nothing.
    virtual StreamRead read_into(std::string& buffer, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& cancel);
    // The waiting reads ended by a stop on the token, which wakes a waiting read at once.
    virtual StreamRead read(std::stop_token stop, std::chrono::milliseconds timeout);
    virtual StreamRead read_into(std::string& buffer, std::stop_token stop, std::chrono::milliseconds timeout);
    // The polling read into the caller's buffer for a reader that keeps up with a fast
    // stream. A record that carries a confirmation is confirmed as it is read.
    virtual StreamStep read_step(std::string& buffer);
    // Every record already there taken at once, one read each into `reads` (cleared first),
    // waiting as the reads above when there is none; a read that is not a record comes
    // alone. The records carry no acknowledgement: the one returned covers them all, null
    // for a reader that confirms nothing. Empty when the wait ended with nothing.
    virtual std::shared_ptr<StreamAck> read_batch(std::vector<StreamRead>& reads, std::chrono::milliseconds timeout,
                                                  const std::function<bool()>& cancel);
    virtual std::optional<std::uint64_t> position() = 0;
    virtual std::uint64_t pending() = 0;
    virtual bool alive() = 0;
};

// Limits of a controlled stream.
struct FlowLimits {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
};

// The state of a controlled stream's run.
struct FlowState {
    bool started = false;
    bool finished = false;
    bool drained = false;
    std::uint64_t subscribers = 0;
    std::uint64_t pending = 0;
    std::uint64_t bytes = 0;
    std::uint64_t waiters = 0;
    std::uint64_t record_limit = 0;
    std::uint64_t byte_limit = 0;
    std::string error;
};

}  // namespace infra
