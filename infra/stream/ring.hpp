#pragma once
// The shared state of a stream: a bounded ring of whole records read through
// a cursor per reader, in plain (overwriting) or controlled (confirmed) mode.
// Nothing here knows about nodes; the stream node wraps it and raises events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/tree/stream_types.hpp"

namespace infra {

std::string_view write_result_name(WriteResult result) noexcept;

// The most record slots and the most retained bytes a stream may ask for;
// capacities come from command words and scripts and are bounded here.
inline constexpr std::uint64_t max_stream_records = std::uint64_t{1} << 20;
inline constexpr std::uint64_t max_flow_bytes = std::uint64_t{1} << 30;

// What a reset did: a plain reset announces a cleared stream, an empty
// controlled reset changes nothing.
enum class ResetEffect { Cleared, Nothing };

class Ring : public std::enable_shared_from_this<Ring> {
public:
    struct MandatoryEntry {
        std::uint64_t next = 0;
        bool holding = false;
        bool eof = false;
    };

    // Capacity in records, 0 taken as 1; above max_stream_records it throws
    // std::length_error with a message for the user.
    Ring(std::uint64_t capacity, std::uint64_t stream_id);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Appends one record; false when refused (ended, failed, full controlled).
    bool push_record(std::string_view record);
    // The newest record, without a cursor.
    StreamRead read_latest();
    std::expected<void, std::string> replace_record(std::string_view record);
    std::expected<ResetEffect, std::string> reset();
    std::expected<void, std::string> finish();
    void close();
    // Plain rings only; throws std::runtime_error (refusals) or std::length_error.
    void resize(std::uint64_t capacity);
    // A plain ring that keeps at most this many payload bytes, dropping its oldest
    // records (never the newest) and their storage; 0 bounds records only.
    void limit_bytes(std::uint64_t budget);

    std::unique_ptr<StreamReader> open(bool at_end);
    std::expected<std::unique_ptr<StreamReader>, std::string> open_confirmed();
    std::expected<void, std::string> configure_flow(FlowLimits limits);
    std::expected<void, std::string> start_flow();
    void abort_flow(std::string_view reason);
    std::optional<FlowState> flow_state();
    WriteResult write_wait(std::string_view record, std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline);

    // The io.* and flow.* description entries, values in decimal.
    std::vector<std::pair<std::string, std::string>> describe();

    std::uint64_t reader_count();
    std::uint64_t retained_bytes();
    bool healthy();
    std::uint64_t stream_id() const noexcept { return stream_id_; }

    // Internals shared with the readers and tokens; ring lock held.
    WriteResult try_append(std::string_view record);
    void count_write(std::uint64_t n) noexcept;
    void wake_all();
    void fail(std::string_view text);
    void restart_window() noexcept;
    std::uint64_t oldest_retained() const noexcept;
    std::uint64_t slot_of(std::uint64_t sequence) const noexcept;
    // Drops a slot's record and its storage.
    void release_slot(std::uint64_t sequence);

    // The ring state, all guarded by mutex.
    std::mutex mutex;
    std::condition_variable cv;                            // readers wait here
    std::unique_ptr<std::condition_variable_any> flow_cv;  // waiting writers
    std::vector<std::string> slots;
    std::uint64_t capacity = 1;
    std::uint64_t bytes = 0;
    std::uint64_t written = 0;  // this generation; also the next sequence
    std::uint64_t generation = 0;
    std::uint64_t readers = 0;
    bool finished = false;
    bool is_open = true;
    std::uint64_t reserved_bytes = 0;
    std::uint64_t total_records = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t dropped = 0;
    std::int64_t last_write = 0;
    std::uint64_t window_records = 0;
    std::uint64_t window_bytes = 0;
    std::int64_t window_start = 0;
    std::uint64_t record_limit = 0;
    std::uint64_t byte_limit = 0;
    bool controlled = false;
    std::map<std::uint64_t, MandatoryEntry> mandatory;
    std::uint64_t last_reader_id = 0;
    std::uint64_t oldest = 0;       // controlled: lowest sequence still retained; plain: at least it
    std::uint64_t byte_budget = 0;  // plain rings: most payload bytes retained, 0 for no bound
    // A reader is or may be inside cv.wait: only then does a change notify it, so a
    // writer whose reader keeps up makes no futex call per record.
    bool reader_waits = false;
    // Advanced by every change (each ends in wake_all), read without the lock by polling readers.
    std::atomic<std::uint64_t> changes{1};
    std::uint64_t waiters = 0;
    bool started = false;
    std::string error;  // why the controlled run failed; empty while healthy

private:
    std::uint64_t stream_id_ = 0;
};

}  // namespace infra
