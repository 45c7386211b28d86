// zaq_stream: bounded cursors over stream nodes, with numbered reads a lost answer can
// be fetched again by, and records past 64 KiB announced instead of carried.

#include <chrono>
#include <limits>
#include <stdexcept>

#include "infra/tree/instance_names.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/read_window.hpp"
#include "plugins/mcp/cpp/mcp/record_batch.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"

namespace mcp::handlers {

namespace {

// Stream positions are held open by cursors, so their number is bounded; closing or expiry makes
// room again.
constexpr std::size_t cursors_most = 16;

// "auto" unless asked: text where the record is valid UTF-8, else hex. A record that is not
// text under "utf8" comes as hex too, so one record cannot lose the others of its batch.
// The session's own job output is console text: its colour sequences go.
json record_object(const infra::StreamRead& read, const json& arguments, bool console_text) {
    // Counts the record as read from the stream, so for console text it can exceed the length of
    // the data, from which colour sequences are removed.
    json record{{"bytes", read.bytes.size()},
                {"dropped", std::to_string(read.dropped)},
                {"position", nullptr},
                {"what", record_word(read.status)}};
    // A stream id of 0 leaves the position null, so clients must expect records without one.
    if (read.stream != 0)
        record["position"] = {{"generation", std::to_string(read.generation)},
                              {"id", std::to_string(read.stream)},
                              {"seq", std::to_string(read.sequence)}};
    // The record still takes its place in the batch with size and position; only its data is left
    // out, so the client knows what it did not get.
    if (read.bytes.size() > record_data_most) {
        record["omitted"] = true;
        record["reason"] = "record exceeds 64 KiB; process large data server-side";
    } else {
        const std::string plain = console_text ? strip_sgr(read.bytes) : std::string();
        const std::string& bytes = console_text ? plain : read.bytes;
        // Only the encoding is passed on, so that no other argument of the call can affect how a
        // record is encoded.
        json wanted = {{"encoding", arguments.value("encoding", std::string("auto"))}};
        if (wanted["encoding"] == "utf8") wanted["encoding"] = "auto";
        json window = encode_window(std::as_bytes(std::span(bytes.data(), bytes.size())), wanted);
        record["encoding"] = std::move(window["encoding"]);
        record["data"] = std::move(window["data"]);
    }
    return record;
}

json open_cursor(const Call& call, ToolState& state) {
    const std::uint64_t idle = optional_count(call.arguments, "idleSeconds", 60, 60);
    if (idle == 0) invalid_params("idleSeconds must be positive");
    const infra::NodeRef found = resolve_checked(call.arguments, call.context, infra::AccessOp::read, call.in_control);
    // The session's own job output is the one stream an observer may follow: opening it
    // activates nothing.
    bool own_output = false;
    // Compares node identities, not paths, so the job's output is recognised however the client
    // addressed it. A job whose "out" no longer resolves is skipped.
    for (const auto& [id, job] : state.jobs) {
        auto out = infra::resolve(job.path / "out");
        own_output = own_output || (out && out->node->id() == found.node->id());
    }
    if (!own_output && !call.in_control)
        throw control_required(call.tools.seat().control_allowed,
                               "opening an external stream requires runtime control");
    {
        // The table lock is not held while the stream is opened. The caller keeps the seat's
        // cursor mutex throughout, so no second open through that seat can slip in between this
        // test and the insertion.
        std::lock_guard lock(state.cursors_mutex);
        if (state.cursors.size() >= cursors_most) throw std::runtime_error("16 cursors are open; close one first");
    }
    std::unique_ptr<infra::StreamReader> reader = found.node->open(false);
    if (!reader) throw std::runtime_error("node does not provide a stream cursor");
    const std::string id = infra::next_instance_name();
    {
        std::lock_guard lock(state.cursors_mutex);
        // The cursor number starts at 0, meaning no batch has been answered yet, and there is no
        // held record or stored answer. Whether the cursor activates its stream is fixed here and
        // decides on each read if control is needed.
        state.cursors.emplace(id, StreamCursor{.reader = std::move(reader),
                                               .last_used_ns = state.clock(),
                                               .idle_seconds = idle,
                                               .activates = !own_output,
                                               .held = std::nullopt,
                                               .cursor = 0,
                                               .last_response = nullptr});
    }
    return json{{"activates", !own_output}, {"cursor", 0}, {"id", id}, {"idleExpirySeconds", idle}};
}

constexpr const char* absent = "cursor expired, closed, or belongs to another session";

// The session lock comes before the cursors' lock: a read that waits lets both go and
// looks its cursor up again afterwards.
infra::StreamRead wait_for_record(const Call& call, std::unique_lock<std::mutex>& table, StreamCursor*& entry,
                                  const std::string& id, std::uint64_t wait_ms) {
    // Sharing the reader keeps it alive during the wait even if its table entry disappears once
    // the lock is gone.
    std::shared_ptr<infra::StreamReader> reader = entry->reader;
    table.unlock();
    // The session lock is given up only if this call really holds it, and is then taken back on
    // both ways out. That way a wait does not block the session's other work.
    const bool lend = call.lock != nullptr && call.lock->owns_lock();
    if (lend) call.lock->unlock();
    infra::StreamRead next;
    try {
        next = reader->read(std::chrono::milliseconds(wait_ms), [] { return false; });
    } catch (...) {
        // The same order as on the normal path, session first and table second; the caller's locks
        // must be held again before the exception passes through it.
        if (lend) call.lock->lock();
        table.lock();
        throw;
    }
    if (lend) call.lock->lock();
    table.lock();
    ToolState& state = call.tools.state();
    auto found = state.cursors.find(id);
    // The entry may have been removed during the wait. Comparing the reader as well makes sure the
    // id still means the cursor that was waited on.
    if (found == state.cursors.end() || found->second.reader != reader) throw std::runtime_error(absent);
    // The caller's old pointer must not be used after the wait, so it is replaced by the one just
    // looked up.
    entry = &found->second;
    return next;
}

json read(const Call& call, ToolState& state, std::unique_lock<std::mutex>& table, StreamCursor* entry,
          const std::string& id) {
    // Tested on each read, since control can end after the cursor was opened. It comes before the
    // time of use is renewed, so refused reads do not keep the cursor alive.
    if (entry->activates && call.tools.control_state() != "controller")
        throw ToolError("control_draining", "runtime control is draining", "wait_for_observer", true);
    const std::uint64_t limit = optional_count(call.arguments, "limit", 16, 64);
    const std::uint64_t wait_ms = optional_count(call.arguments, "waitMs", 0, 1000);
    if (limit == 0) invalid_params("limit must be positive");
    entry->last_used_ns = state.clock();
    if (call.arguments.contains("after")) {
        const std::uint64_t after = optional_count(call.arguments, "after", 0,
                                                   std::numeric_limits<std::uint64_t>::max());
        // A client that lost an answer repeats its "after". Once the first batch has moved the
        // cursor to 1, after=0 returns that stored answer unchanged and reads nothing, after=1
        // goes on, and after=5 is a mismatch. The test for 0 keeps the subtraction from wrapping.
        // Only the latest answer can be fetched again.
        if (entry->cursor != 0 && after == entry->cursor - 1 && !entry->last_response.is_null())
            return entry->last_response;
        if (after != entry->cursor)
            throw ToolError("cursor_mismatch", "use the last acknowledged stream cursor", "resume_stream");
    }

    json records = json::array();
    std::size_t total = 0;
    while (records.size() < limit) {
        // The held record is passed along because it was already taken from the reader by an
        // earlier batch and would otherwise be lost.
        infra::StreamRead next = next_record(entry->held, *entry->reader);
        // Waits only while the batch is empty; once there is a record, the answer goes out without
        // waiting for more.
        if (records.empty() && next.status == infra::StreamRead::none && wait_ms > 0)
            next = wait_for_record(call, table, entry, id, wait_ms);
        if (next.status == infra::StreamRead::none) break;
        const std::size_t size = next.bytes.size();
        // The record has left the stream but does not fit, so it is kept on the cursor for the
        // next read.
        if (waits_for_next_batch(size, total)) {
            entry->held = std::move(next);
            break;
        }
        // Only data that is carried counts towards the batch: an oversized record is announced
        // without its bytes and adds nothing.
        if (size <= record_data_most) total += size;
        records.push_back(record_object(next, call.arguments, !entry->activates));
        if (ends_batch(next.status)) break;
    }
    // The number goes up by one per answer, not per record, and also for an empty batch. The held
    // record is added to the pending count because the reader no longer knows of it.
    json answer{{"cursor", ++entry->cursor},
                {"idleExpirySeconds", entry->idle_seconds},
                {"pending", entry->reader->pending() + (entry->held ? 1 : 0)},
                {"records", std::move(records)}};
    // Stored before returning, so that the next call can repeat it if this answer does not arrive.
    entry->last_response = answer;
    return answer;
}

}  // namespace

json stream(const Call& call) {
    ToolState& state = call.tools.state();
    // A read may wait with the other locks released, so this mutex is what keeps cursor operations
    // apart. It is only tried: a second call is told at once to retry instead of queueing behind
    // the wait.
    std::unique_lock operation(*call.tools.seat().cursor_mutex, std::try_to_lock);
    if (!operation.owns_lock())
        throw ToolError("stream_busy", "another cursor operation is in progress", "retry_read", true);
    state.expire();
    const std::string action = required_string(call.arguments, "action");
    if (action == "open") return open_cursor(call, state);
    if (action != "read" && action != "close") invalid_params("action must be open, read or close");

    const std::string id = required_string(call.arguments, "id");
    std::unique_lock lock(state.cursors_mutex);
    auto entry = state.cursors.find(id);
    if (entry == state.cursors.end()) throw std::runtime_error(absent);
    if (action == "read") return read(call, state, lock, &entry->second, id);
    // As the reader is moved out first, the table's share of it is dropped after the unlock, not
    // while the table is locked.
    StreamCursor closing = std::move(entry->second);
    state.cursors.erase(entry);
    lock.unlock();
    return json{{"closed", true}};
}

}  // namespace mcp::handlers
