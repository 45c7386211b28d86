#pragma once
// The small records that stream operations of the node interface carry.

#include <cstdint>
#include <memory>
#include <string>

namespace infra {

class StreamReader;
class StreamAck;

// The numbered result of a waiting write.
enum class WriteResult : std::uint8_t {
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

// One read from a stream.
struct StreamRead {
    std::int32_t status = 0;  // 0 none, 1 record, 2 cleared, 3 gone, 4 finished
    std::string bytes;
    std::uint64_t dropped = 0;
    std::uint64_t sequence = 0;
    std::uint64_t stream = 0;
    std::uint64_t generation = 0;
    std::uint64_t position = 0;
    std::uint64_t records = 1;
    std::shared_ptr<StreamAck> acknowledgement;
};

}  // namespace infra
