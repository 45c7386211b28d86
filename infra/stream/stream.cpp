#include "infra/stream/stream.hpp"
#include "infra/stream/cpu_pause.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace infra {

namespace {

constexpr const char* write_refused = "stream write refused: ended, failed or controlled capacity unavailable";

using clock = std::chrono::steady_clock;

// How long a writer that finds a controlled stream full tries again before it sleeps in the
// stream's wait: a reader that keeps up frees room within a few records, and the wake-up a
// sleeping writer needs costs more than many records. Longer than a loaded machine takes to
// wake the reader, or writer and reader each sleep once a batch.
constexpr std::chrono::microseconds retry_before_sleep{200};
// A count of confirmations no stream reaches: the first try again waits only for room.
constexpr std::uint64_t no_count_seen = std::numeric_limits<std::uint64_t>::max();

// Tries again once the required readers' confirmations freed half the ring or all it held,
// watched without the lock, until one decides, the watch runs out (WouldBlock) or the
// deadline passes (TimedOut). `seen` is the count of confirmed records from before the last
// try that found the stream full, or no_count_seen. Tried at every confirmation, the writer wrote a record for each
// one read, and the two took the ring's lock and its lines from each other every record.
WriteResult retry_briefly(Ring& ring, std::string_view record, const std::stop_token& stop, clock::time_point deadline,
                          std::uint64_t seen) {
    const auto until = std::min(clock::now() + retry_before_sleep, deadline);
    for (;;) {
        for (unsigned i = 1; ring.confirmed() == seen || !ring.room_for_a_batch(); ++i) {
            cpu_pause();
            if (i % 64 != 0) continue;
            if (clock::now() >= until || stop.stop_requested())
                return clock::now() >= deadline ? WriteResult::TimedOut : WriteResult::WouldBlock;
            sched_yield();  // the reader may be waiting for this core
        }
        seen = ring.confirmed();
        const WriteResult r = ring.write_wait(record, stop, clock::time_point::min());
        if (r != WriteResult::WouldBlock) return r;
        const auto now = clock::now();
        if (now >= deadline) return WriteResult::TimedOut;
        if (now >= until) return r;
    }
}

void raise_on(Node& node, std::int32_t kind, std::string_view data) {
    if (!node.watched(kind)) return;  // nobody listens: one atomic load
    Event e;
    e.kind = kind;
    e.data = data;
    node.notify(e);
}

}  // namespace

StreamNode::StreamNode(std::uint64_t capacity) : ring_(std::make_shared<Ring>(capacity, id())) {}

StreamNode::~StreamNode() { ring_->close(); }

void StreamNode::raise(std::int32_t kind, std::string_view data) { raise_on(*this, kind, data); }

Result<StreamRead> StreamNode::read_latest() { return ring_->read_latest(); }

Result<void> StreamNode::replace_record(std::string_view record) {
    INFRA_TRY(ring_->replace_record(record));
    raise(event_kind::cleared);
    raise(event_kind::written, record);
    return {};
}

Result<void> StreamNode::reset_stream() {
    auto r = INFRA_TRY(ring_->reset());
    if (r == ResetEffect::Cleared) raise(event_kind::cleared);
    return {};
}

Result<void> StreamNode::finish_stream() { return ring_->finish(); }

std::unique_ptr<StreamReader> StreamNode::open(bool at_end) {
    auto reader = ring_->open(at_end);
    raise(event_kind::opened);
    return reader;
}

Result<std::unique_ptr<StreamReader>> StreamNode::open_confirmed() {
    auto reader = ring_->open_confirmed();
    if (reader) raise(event_kind::opened);
    return reader;
}

Result<void> StreamNode::configure_flow(FlowLimits limits) { return ring_->configure_flow(limits); }
Result<void> StreamNode::start_flow() { return ring_->start_flow(); }
void StreamNode::abort_flow(std::string_view reason) { ring_->abort_flow(reason); }
std::optional<FlowState> StreamNode::flow_state() const { return ring_->flow_state(); }

WriteResult StreamNode::write_wait(std::string_view record, std::stop_token stop,
                                   std::chrono::steady_clock::time_point deadline) {
    // A full stream is tried again for a moment before the writer sleeps in its wait. The
    // confirmations counted before that try are not looked at: the count's line is the
    // reader's, and a write that finds room needs nothing from it. The first try again waits
    // only for room, so no confirmation since is missed.
    WriteResult r = ring_->write_wait(record, stop, clock::time_point::min());
    if (r == WriteResult::WouldBlock && deadline > clock::now()) {
        r = retry_briefly(*ring_, record, stop, deadline, no_count_seen);
        if (r == WriteResult::WouldBlock) r = ring_->write_wait(record, stop, deadline);
    }
    if (r == WriteResult::Written) raise(event_kind::written, record);
    return r;
}

Result<std::string> StreamNode::read() { return fail("a stream is read through a reader, not as a value"); }

Result<void> StreamNode::write(std::string_view record) {
    if (!ring_->push_record(record)) return fail(write_refused);
    raise(event_kind::written, record);
    return {};
}

Result<void> StreamNode::append(std::string_view record) { return write(record); }

Meta StreamNode::meta() const {
    Meta m;
    m.caption = "Stream";
    m.hint = "a bounded ring, read through a cursor per reader";
    m.readonly = true;
    for (auto& [key, value] : ring_->describe()) m.extra.insert_or_assign(std::move(key), std::move(value));
    return merged_meta(std::move(m));
}

void StreamNode::close() { ring_->close(); }

void StreamNode::resize(std::uint64_t capacity) {
    ring_->resize(capacity);
    raise(event_kind::cleared);
}

std::uint64_t StreamNode::reader_count() const { return ring_->reader_count(); }
std::uint64_t StreamNode::retained_bytes() const { return ring_->retained_bytes(); }
bool StreamNode::healthy() const { return ring_->healthy(); }

std::shared_ptr<StreamNode> make_stream_with_limits(std::uint64_t budget, std::uint64_t record) {
    return std::make_shared<StreamNode>(record == 0 ? 1 : budget / record);
}

void reset_stream_or_throw(Node& node) { must(node.reset_stream()); }

std::unique_ptr<StreamWriter> stream_writer(const std::shared_ptr<Node>& node) {
    auto* stream = dynamic_cast<StreamNode*>(node.get());
    if (stream == nullptr) return nullptr;
    return std::make_unique<StreamWriter>(StreamWriter{stream->ring(), node});
}

Result<void> stream_write(StreamWriter& writer, std::string_view record) {
    if (!writer.ring->push_record(record)) return fail(write_refused);
    if (auto node = writer.node.lock()) raise_on(*node, event_kind::written, record);
    return {};
}

namespace unchecked {

infra::Result<std::shared_ptr<StreamNode>> mkstream(const path& address, std::uint64_t byte_budget,
                                                    std::uint64_t record_size, Owner* owner) {
    std::shared_ptr<StreamNode> stream;
    try {
        stream = make_stream_with_limits(byte_budget, record_size);
    } catch (const std::length_error& e) {
        return fail(e.what());
    }
    INFRA_TRY(insert(address, stream, owner));
    return stream;
}

infra::Result<std::shared_ptr<StreamNode>> make_stream_at(const path& address, std::uint64_t capacity, Owner* owner) {
    if (capacity > max_stream_records)
        return fail("a stream holds at most {} records; ask for {} or fewer", max_stream_records, max_stream_records);
    auto stream = std::make_shared<StreamNode>(capacity);
    INFRA_TRY(insert(address, stream, owner));
    return stream;
}

}  // namespace unchecked

Result<std::shared_ptr<StreamNode>> publish_stream(Owner& owner, Node& dir, const std::string& name,
                                                   std::uint64_t capacity) {
    std::shared_ptr<StreamNode> stream;
    try {
        stream = std::make_shared<StreamNode>(capacity);
    } catch (const std::length_error& e) {
        return fail(e.what());  // a capacity beyond what a stream may hold
    }
    INFRA_TRY(owner.publish(dir, name, stream));
    return stream;
}

}  // namespace infra
