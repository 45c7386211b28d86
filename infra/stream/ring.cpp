#include "infra/stream/ring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

namespace infra {

namespace {

constexpr std::uint64_t last_sequence = std::numeric_limits<std::uint64_t>::max();
// Longer waits are cut to this so a deadline never overflows the clock.
constexpr std::chrono::milliseconds longest_wait = std::chrono::hours(24 * 365);
// What an empty slot holds without allocating: std::string's own small buffer (read at
// start, since clang cannot evaluate libstdc++'s string at compile time).
const std::uint64_t empty_slot_reserve = std::string().capacity();

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t checked_capacity(std::uint64_t capacity) {
    if (capacity == 0) return 1;
    if (capacity > max_stream_records)
        throw std::length_error(
            fmt::format("a stream holds at most {} records; ask for fewer or larger records", max_stream_records));
    return capacity;
}

// Empty slots that hold no storage.
void make_empty_slots(Ring& ring, std::uint64_t capacity) {
    std::vector<std::string> fresh(capacity);
    ring.slots.swap(fresh);
    ring.capacity = capacity;
    ring.reserved_bytes = empty_slot_reserve * capacity;
}

class RingAck final : public StreamAck {
public:
    RingAck(std::shared_ptr<Ring> ring, std::uint64_t reader, std::uint64_t sequence, std::uint64_t generation)
        : ring_(std::move(ring)), reader_(reader), sequence_(sequence), generation_(generation) {}

    ~RingAck() override {
        std::lock_guard lock(ring_->mutex);
        if (!confirmed_ && ring_->is_open && ring_->generation == generation_) ring_->fail("required record abandoned");
        ring_->wake_all();
    }

    std::expected<void, std::string> accept() override {
        std::lock_guard lock(ring_->mutex);
        if (confirmed_) return std::unexpected(std::string("record already confirmed"));
        auto entry = ring_->mandatory.find(reader_);
        if (!ring_->is_open || ring_->generation != generation_ || !ring_->error.empty() ||
            entry == ring_->mandatory.end() || !entry->second.holding || entry->second.next != sequence_)
            return std::unexpected(std::string("stale or failed stream confirmation"));
        entry->second.holding = false;
        entry->second.next = sequence_ + 1;
        confirmed_ = true;
        ring_->wake_all();
        return {};
    }

private:
    std::shared_ptr<Ring> ring_;
    std::uint64_t reader_;
    std::uint64_t sequence_;
    std::uint64_t generation_;
    bool confirmed_ = false;
};

class RingReader final : public StreamReader {
public:
    RingReader(std::shared_ptr<Ring> ring, std::uint64_t id, std::uint64_t cursor, std::uint64_t generation)
        : ring_(std::move(ring)), id_(id), cursor_(cursor), generation_(generation) {}

    ~RingReader() override {
        std::lock_guard lock(ring_->mutex);
        if (ring_->readers > 0) ring_->readers -= 1;
        if (id_ != 0) {
            auto entry = ring_->mandatory.find(id_);
            if (entry != ring_->mandatory.end()) {
                // Membership is revocable until the run starts.
                if (!ring_->started)
                    ring_->mandatory.erase(entry);
                else if (!entry->second.eof)
                    ring_->fail("required reader disconnected before EOF");
            }
        }
        ring_->wake_all();
    }

    StreamRead read() override { return locked_step(nullptr); }

    StreamRead read_into(std::string& buffer) override { return locked_step(&buffer); }

    StreamRead read(std::chrono::milliseconds timeout, const std::function<bool()>& cancel) override {
        return wait_step(nullptr, timeout, cancel);
    }

    StreamRead read_into(std::string& buffer, std::chrono::milliseconds timeout,
                         const std::function<bool()>& cancel) override {
        return wait_step(&buffer, timeout, cancel);
    }

    std::optional<std::uint64_t> position() override {
        std::lock_guard lock(ring_->mutex);
        return cursor_;
    }

private:
    StreamRead wait_step(std::string* buffer, std::chrono::milliseconds timeout, const std::function<bool()>& cancel) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::min(timeout, longest_wait);
        for (;;) {
            if (cancel && cancel()) return StreamRead{};
            std::unique_lock lock(ring_->mutex);
            auto wait_end = deadline;
            if (cancel) wait_end = std::min(clock::now() + std::chrono::milliseconds(20), deadline);
            while (ring_->is_open && ring_->error.empty() && generation_ == ring_->generation && nothing_to_read()) {
                ring_->reader_waits = true;
                if (ring_->cv.wait_until(lock, wait_end) == std::cv_status::timeout) break;
            }
            StreamRead r = step(buffer);
            if (r.status != StreamRead::none) return r;
            lock.unlock();
            if (clock::now() >= deadline) return StreamRead{};
        }
    }

public:
    std::uint64_t pending() override {
        std::lock_guard lock(ring_->mutex);
        if (!ring_->is_open) return 0;
        if (generation_ != ring_->generation) return ring_->written;
        return ring_->written > cursor_ ? ring_->written - cursor_ : 0;
    }

    bool alive() override {
        std::lock_guard lock(ring_->mutex);
        return ring_->is_open;
    }

private:
    Ring::MandatoryEntry* entry() {
        if (id_ == 0) return nullptr;
        auto it = ring_->mandatory.find(id_);
        return it == ring_->mandatory.end() ? nullptr : &it->second;
    }

    bool nothing_to_read() {
        if (auto* e = entry(); e != nullptr && e->holding) return true;
        return cursor_ >= ring_->written && !ring_->finished;
    }

    // A reader that polls an unchanged ring gets its answer without taking the lock
    // the writer needs.
    StreamRead locked_step(std::string* buffer) {
        if (idle_at_ != 0 && ring_->changes.load(std::memory_order_acquire) == idle_at_) {
            StreamRead r;
            r.stream = ring_->stream_id();
            r.generation = generation_;
            r.position = cursor_;
            return r;
        }
        std::lock_guard lock(ring_->mutex);
        StreamRead r = step(buffer);
        idle_at_ = r.status == StreamRead::none ? ring_->changes.load(std::memory_order_relaxed) : 0;
        return r;
    }

    // One read step, ring lock held.
    StreamRead step(std::string* buffer) {
        Ring& ring = *ring_;
        StreamRead r;
        r.stream = ring.stream_id();
        r.generation = ring.generation;
        r.position = cursor_;
        if (!ring.is_open || !ring.error.empty()) {
            r.status = StreamRead::gone;
            return r;
        }
        Ring::MandatoryEntry* e = entry();
        if (e != nullptr && e->holding) return r;  // confirm before reading on
        if (generation_ != ring.generation) {
            cursor_ = 0;
            generation_ = ring.generation;
            r.position = 0;
            r.status = StreamRead::cleared;
            return r;
        }
        if (cursor_ < ring.written) {
            const std::uint64_t first = ring.oldest_retained();
            if (cursor_ < first) {
                r.dropped = first - cursor_;
                ring.dropped += r.dropped;
                cursor_ = first;
            }
            r.status = StreamRead::record;
            r.sequence = r.position = cursor_;
            const std::string& slot = ring.slots[ring.slot_of(cursor_)];
            if (buffer != nullptr)
                buffer->assign(slot);
            else
                r.bytes = slot;
            if (e != nullptr) {
                r.acknowledgement = std::make_shared<RingAck>(ring_, id_, cursor_, generation_);
                e->holding = true;
            }
            cursor_ += 1;
            return r;
        }
        if (ring.finished) {
            r.status = StreamRead::finished;
            if (e != nullptr) {
                e->eof = true;
                ring.wake_all();
            }
        }
        return r;
    }

    std::shared_ptr<Ring> ring_;
    std::uint64_t id_;
    std::uint64_t cursor_;
    std::uint64_t generation_;
    std::uint64_t idle_at_ = 0;  // the ring's change count when a step last found nothing
};

}  // namespace

std::string_view write_result_name(WriteResult result) noexcept {
    switch (result) {
    case WriteResult::Written: return "written";
    case WriteResult::WouldBlock: return "would-block";
    case WriteResult::Cancelled: return "cancelled";
    case WriteResult::TimedOut: return "timed-out";
    case WriteResult::Finished: return "finished";
    case WriteResult::Gone: return "gone";
    case WriteResult::Reset: return "reset";
    case WriteResult::TooLarge: return "record-too-large";
    case WriteResult::Failed: return "failed";
    case WriteResult::Unsupported: return "unsupported";
    }
    return "unknown";
}

StreamAck::~StreamAck() = default;
StreamReader::~StreamReader() = default;

namespace {

// The waiting read of a reader that has no way to wait: it polls every 20 ms at most.
template <class Step>
StreamRead poll_until(std::chrono::milliseconds timeout, const std::function<bool()>& cancel, Step step) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::min(timeout, longest_wait);
    for (;;) {
        if (cancel && cancel()) return StreamRead{};
        StreamRead r = step();
        if (r.status != StreamRead::none) return r;
        const auto now = clock::now();
        if (now >= deadline) return StreamRead{};
        std::this_thread::sleep_until(std::min(now + std::chrono::milliseconds(20), deadline));
    }
}

}  // namespace

StreamRead StreamReader::read(std::chrono::milliseconds timeout, const std::function<bool()>& cancel) {
    return poll_until(timeout, cancel, [&] { return read(); });
}

StreamRead StreamReader::read_into(std::string& buffer) {
    StreamRead r = read();
    if (r.status == StreamRead::record) {
        buffer.assign(r.bytes);
        r.bytes.clear();
    }
    return r;
}

StreamRead StreamReader::read_into(std::string& buffer, std::chrono::milliseconds timeout,
                                   const std::function<bool()>& cancel) {
    return poll_until(timeout, cancel, [&] { return read_into(buffer); });
}

Ring::Ring(std::uint64_t capacity, std::uint64_t stream_id) : stream_id_(stream_id) {
    make_empty_slots(*this, checked_capacity(capacity));
}

void Ring::wake_all() {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // Both flags are set under the ring lock before their waits, and every change calls
    // this with the lock held, so a skipped notification has nobody to wake.
    if (reader_waits) {
        reader_waits = false;
        cv.notify_all();
    }
    if (flow_cv && waiters != 0) flow_cv->notify_all();
}

void Ring::restart_window() noexcept {
    window_records = total_records;
    window_bytes = total_bytes;
    window_start = now_ns();
}

void Ring::count_write(std::uint64_t n) noexcept {
    total_records += 1;
    total_bytes += n;
    // The clock is read on the first record and on every 64th only.
    if (total_records != 1 && total_records % 64 != 0) return;
    const std::int64_t now = now_ns();
    if (total_records == 1) {
        window_start = now;
        window_records = 0;
        window_bytes = 0;
    }
    last_write = now;
    if (now - window_start > 499'999'999) {
        window_start = now;
        window_records = total_records;
        window_bytes = total_bytes;
    }
}

std::uint64_t Ring::slot_of(std::uint64_t sequence) const noexcept {
    // Most rings have a power-of-two capacity; spare them the division.
    return (capacity & (capacity - 1)) == 0 ? sequence & (capacity - 1) : sequence % capacity;
}

std::uint64_t Ring::oldest_retained() const noexcept {
    if (controlled) return oldest;
    return std::max(oldest, written > capacity ? written - capacity : 0);
}

void Ring::fail(std::string_view text) {
    if (controlled && error.empty()) error.assign(text);
    wake_all();
}

WriteResult Ring::try_append(std::string_view record) {
    const std::uint64_t n = record.size();
    if (!is_open) return WriteResult::Gone;
    if (!error.empty()) return WriteResult::Failed;
    if (finished) return WriteResult::Finished;
    if (n > byte_limit) return WriteResult::TooLarge;
    if (!started) return WriteResult::WouldBlock;
    if (written == last_sequence) {
        fail("stream sequence exhausted");
        return WriteResult::Failed;
    }
    std::uint64_t released = written;
    for (const auto& [id, entry] : mandatory) released = std::min(released, entry.next);
    // Release only as many confirmed records as this one needs.
    std::uint64_t first = oldest;
    std::uint64_t count = written - oldest;
    std::uint64_t held = bytes;
    while ((count >= capacity || held + n > byte_limit) && first < released) {
        held -= slots[slot_of(first)].size();
        count -= 1;
        first += 1;
    }
    if (count >= capacity || held + n > byte_limit) return WriteResult::WouldBlock;
    for (; oldest < first; ++oldest) release_slot(oldest);
    std::string& slot = slots[slot_of(written)];
    const std::uint64_t before = slot.capacity();
    slot.assign(record);
    reserved_bytes += slot.capacity();
    reserved_bytes -= before;
    bytes += n;
    written += 1;
    count_write(n);
    wake_all();
    return WriteResult::Written;
}

bool Ring::push_record(std::string_view record) {
    std::lock_guard lock(mutex);
    if (controlled) return try_append(record) == WriteResult::Written;
    if (!is_open || finished || written == last_sequence) return false;
    const std::uint64_t n = record.size();
    std::string& slot = slots[slot_of(written)];
    // The record this one overwrites, unless the byte bound released it already.
    if (written >= capacity && written - capacity >= oldest) {
        bytes -= slot.size();
        oldest = written - capacity + 1;
    }
    if (byte_budget != 0) {
        while (bytes + n > byte_budget && oldest < written) release_slot(oldest++);
        // A bounded ring frees what a large record left behind in its slot.
        if (slot.capacity() > 2 * n + 4096) release_slot(written);
    }
    const std::uint64_t before = slot.capacity();
    slot.assign(record);  // reuses the slot's buffer when the record fits
    bytes += n;
    reserved_bytes += slot.capacity();
    reserved_bytes -= before;
    written += 1;
    count_write(n);
    wake_all();
    return true;
}

void Ring::release_slot(std::uint64_t sequence) {
    std::string& slot = slots[slot_of(sequence)];
    if (sequence < written) bytes -= slot.size();
    reserved_bytes -= slot.capacity();
    std::string().swap(slot);
    reserved_bytes += slot.capacity();
}

void Ring::limit_bytes(std::uint64_t budget) {
    std::lock_guard lock(mutex);
    byte_budget = budget;
}

StreamRead Ring::read_latest() {
    std::lock_guard lock(mutex);
    StreamRead r;
    r.stream = stream_id_;
    r.generation = generation;
    if (!is_open || !error.empty()) {
        r.status = StreamRead::gone;
    } else if (written > 0) {
        r.status = StreamRead::record;
        r.bytes = slots[slot_of(written - 1)];
        r.sequence = r.position = written - 1;
    } else if (finished) {
        r.status = StreamRead::finished;
    } else {
        r.position = written;
    }
    return r;
}

std::expected<void, std::string> Ring::replace_record(std::string_view record) {
    std::lock_guard lock(mutex);
    if (controlled) return std::unexpected(std::string("replace is not supported on a controlled stream"));
    if (!is_open || finished) return std::unexpected(std::string("the stream has ended"));
    if (generation == last_sequence) return std::unexpected(std::string("stream generation exhausted"));
    std::string& slot = slots[0];
    const std::uint64_t before = slot.capacity();
    std::string(record).swap(slot);
    reserved_bytes += slot.capacity();
    reserved_bytes -= before;
    bytes = record.size();
    written = 1;
    oldest = 0;
    generation += 1;
    restart_window();
    count_write(record.size());
    wake_all();
    return {};
}

std::expected<ResetEffect, std::string> Ring::reset() {
    std::lock_guard lock(mutex);
    if (!is_open || finished) return std::unexpected(std::string("the stream has ended; create a new stream"));
    if (generation == last_sequence)
        return std::unexpected(std::string("stream generation exhausted; create a new stream"));
    if (controlled) {
        // An empty reset while stages are being wired is harmless.
        if (written == 0) return ResetEffect::Nothing;
        fail("controlled stream reset; create a new run");
        generation += 1;
        wake_all();
        return std::unexpected(error);
    }
    bytes = 0;
    written = 0;
    oldest = 0;
    restart_window();
    generation += 1;
    wake_all();
    return ResetEffect::Cleared;
}

std::expected<void, std::string> Ring::finish() {
    std::lock_guard lock(mutex);
    if (!is_open) return std::unexpected(std::string("the stream is gone"));
    if (!error.empty()) return std::unexpected(error);
    finished = true;
    wake_all();
    return {};
}

void Ring::close() {
    std::lock_guard lock(mutex);
    is_open = false;
    wake_all();
}

void Ring::resize(std::uint64_t new_capacity) {
    std::lock_guard lock(mutex);
    if (!is_open || finished) throw std::runtime_error("the stream has ended; create a new stream");
    if (generation == last_sequence) throw std::runtime_error("stream generation exhausted; create a new stream");
    if (controlled) throw std::runtime_error("controlled stream capacity is fixed for its run");
    make_empty_slots(*this, checked_capacity(new_capacity));
    bytes = 0;
    written = 0;
    oldest = 0;
    restart_window();
    generation += 1;
    wake_all();
}

std::unique_ptr<StreamReader> Ring::open(bool at_end) {
    std::lock_guard lock(mutex);
    std::uint64_t cursor = 0;
    if (at_end)
        cursor = written;
    else
        cursor = oldest_retained();
    readers += 1;
    return std::make_unique<RingReader>(shared_from_this(), 0, cursor, generation);
}

std::expected<std::unique_ptr<StreamReader>, std::string> Ring::open_confirmed() {
    std::lock_guard lock(mutex);
    if (!controlled || started || !is_open || finished || !error.empty())
        return std::unexpected(std::string("confirmed readers must join a configured stream before start"));
    const std::uint64_t id = ++last_reader_id;
    mandatory.emplace(id, MandatoryEntry{});
    readers += 1;
    return std::make_unique<RingReader>(shared_from_this(), id, oldest, generation);
}

std::expected<void, std::string> Ring::configure_flow(FlowLimits limits) {
    if (limits.records == 0 || limits.bytes == 0) return std::unexpected(std::string("flow limits must be positive"));
    if (limits.records > max_stream_records || limits.bytes > max_flow_bytes)
        return std::unexpected(fmt::format("flow limits are at most {} records and {} bytes; ask for less",
                                           max_stream_records, max_flow_bytes));
    std::lock_guard lock(mutex);
    if (started || written != 0 || readers != 0 || waiters != 0 || !error.empty() || !is_open || finished)
        return std::unexpected(std::string("configure an empty stream before opening any readers"));
    make_empty_slots(*this, limits.records);
    flow_cv = std::make_unique<std::condition_variable_any>();
    record_limit = limits.records;
    byte_limit = limits.bytes;
    controlled = true;
    return {};
}

std::expected<void, std::string> Ring::start_flow() {
    std::lock_guard lock(mutex);
    if (!controlled || mandatory.empty() || !is_open || finished || !error.empty())
        return std::unexpected(std::string("flow start requires a healthy configured stream with required readers"));
    started = true;
    wake_all();
    return {};
}

void Ring::abort_flow(std::string_view reason) {
    std::lock_guard lock(mutex);
    if (controlled && error.empty()) error = reason.empty() ? std::string("flow aborted") : std::string(reason);
    wake_all();
}

std::optional<FlowState> Ring::flow_state() {
    std::lock_guard lock(mutex);
    if (!controlled) return std::nullopt;
    FlowState s;
    s.started = started;
    s.finished = finished;
    s.error = error;
    s.subscribers = mandatory.size();
    std::uint64_t slowest = written;
    bool all_eof = true;
    for (const auto& [id, entry] : mandatory) {
        slowest = std::min(slowest, entry.next);
        all_eof = all_eof && entry.eof;
    }
    s.pending = written - slowest;
    s.bytes = bytes;
    s.waiters = waiters;
    s.record_limit = record_limit;
    s.byte_limit = byte_limit;
    s.drained = started && finished && error.empty() && is_open && all_eof;
    return s;
}

WriteResult Ring::write_wait(std::string_view record, std::stop_token stop,
                             std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!controlled) return WriteResult::Unsupported;
    waiters += 1;
    struct Leave {
        std::uint64_t& waiters;
        ~Leave() { waiters -= 1; }
    } leave{waiters};
    const std::uint64_t gen = generation;
    if (stop.stop_requested()) return WriteResult::Cancelled;
    WriteResult result = try_append(record);
    if (result != WriteResult::WouldBlock) return result;
    if (deadline <= std::chrono::steady_clock::now()) return WriteResult::WouldBlock;
    const bool decided = flow_cv->wait_until(lock, stop, deadline, [&] {
        if (stop.stop_requested()) {
            result = WriteResult::Cancelled;
            return true;
        }
        if (generation != gen) {
            result = WriteResult::Reset;
            return true;
        }
        result = try_append(record);
        return result != WriteResult::WouldBlock;
    });
    if (decided) return result;
    return stop.stop_requested() ? WriteResult::Cancelled : WriteResult::TimedOut;
}

std::vector<std::pair<std::string, std::string>> Ring::describe() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(24);
    {
        std::lock_guard lock(mutex);
        const std::int64_t now = now_ns();
        auto add = [&](const char* key, std::uint64_t v) { out.emplace_back(key, fmt::format("{}", v)); };
        add("io.records", capacity);
        add("io.generation", generation);
        out.emplace_back("io.state", !is_open ? "gone" : finished ? "finished" : "open");
        add("io.retained", written - oldest_retained());
        add("io.bytes", bytes);
        add("io.reserved-bytes", reserved_bytes);
        add("io.total-records", total_records);
        add("io.readers", readers);
        add("io.written", written);
        add("io.written-bytes", total_bytes);
        add("io.dropped", dropped);
        if (written > 0) {
            const double t = static_cast<double>(now - window_start) / 1e9;
            if (t > 0) {
                out.emplace_back("io.rate",
                                 fmt::format("{:.1f}", static_cast<double>(total_records - window_records) / t));
                out.emplace_back("io.byte-rate",
                                 fmt::format("{:.0f}", static_cast<double>(total_bytes - window_bytes) / t));
            }
            out.emplace_back("io.idle-ms", fmt::format("{}", (now - last_write) / 1'000'000));
        }
    }
    if (auto flow = flow_state()) {
        out.emplace_back("flow.mode", "confirmed");
        out.emplace_back("flow.started", flow->started ? "1" : "0");
        out.emplace_back("flow.drained", flow->drained ? "1" : "0");
        out.emplace_back("flow.pending", fmt::format("{}", flow->pending));
        out.emplace_back("flow.subscribers", fmt::format("{}", flow->subscribers));
        out.emplace_back("flow.waiters", fmt::format("{}", flow->waiters));
        out.emplace_back("flow.byte-limit", fmt::format("{}", flow->byte_limit));
        out.emplace_back("flow.error", flow->error);
    }
    return out;
}

std::uint64_t Ring::reader_count() {
    std::lock_guard lock(mutex);
    return readers;
}

std::uint64_t Ring::retained_bytes() {
    std::lock_guard lock(mutex);
    return bytes;
}

bool Ring::healthy() {
    std::lock_guard lock(mutex);
    return is_open && !finished && error.empty();
}

}  // namespace infra
