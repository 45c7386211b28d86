#pragma once
// The shared state of one device record: its bytes and their bookkeeping, the two locks
// that guard them and the path an edited record takes to the instrument. The struct
// node, its raw node, every field node and the block's verbs share one Block; code that
// only decodes a record may build one with `filled` set and field nodes over it.
//
// Lock order: edit_mutex before mutex. The raw node's own mutex is never held together
// with mutex, and watchers are notified only after the block's locks are released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace dev {

class RawBlockNode;

inline constexpr std::uint64_t all_bytes = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t last_revision = std::numeric_limits<std::uint64_t>::max();
inline constexpr const char* revisions_exhausted = "block revision space exhausted";

// Takes one whole edited record; its refusal reaches the user unchanged.
using CommitFunction = std::function<infra::Result<void>(std::span<const std::byte>)>;

struct Block {
    std::mutex mutex;       // guards everything below; held only for short, non-blocking work
    std::mutex edit_mutex;  // held for the whole of one field edit, commit call included
    std::vector<std::byte> data;
    // The instrument's own record while queued edits wait for its answer: what the block
    // shows again when it refuses them.
    std::vector<std::byte> heard;
    CommitFunction commit;            // empty: no commit path; a QueuedEnqueue in a queued block
    std::weak_ptr<RawBlockNode> raw;  // weak: the raw node owns the block
    bool filled = false;
    // Moves when the bytes change or stop being trusted (an edit stored, a record with other
    // bytes, tickets abandoned), not for a record that repeats them; every field of the
    // block reports it; never wraps.
    std::uint64_t revision = 0;
    std::uint64_t reported_size = all_bytes;  // bytes of the stored record the device supplied
    bool device_side = false;                 // the device's own copy: status fields writable, nothing committed
    // How long a field write of a queued block waits for the instrument's answer to its
    // ticket; zero: the write ends once the edit is queued.
    std::chrono::milliseconds answer_wait{0};
    // Told (with mutex held, notified after) whenever tickets finish.
    std::condition_variable settled;
    // An instrument block's device, whose link says whether readings can come; none for
    // other blocks, which are always as live as their writer.
    std::optional<infra::path> device;
    std::chrono::system_clock::time_point read_at{};  // when the last record was stored
    std::string failing;                              // why readings fail; empty once one arrives
    std::chrono::system_clock::time_point failing_since{};
    std::uint64_t readings_failed = 0;  // moves with every failed reading, and tells `settled`
};

// Why the instrument did not take the tickets from..to: its refusal code when it answered
// with one (and what the code means, where known), else only why.
struct Refusal {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::optional<unsigned> code;
    std::string why;
};

// Edit tickets of a queued block: t is pending while finished < t <= issued. Both only
// grow and are read and changed under the block's mutex.
struct PendingEdits {
    std::uint64_t issued = 0;
    std::uint64_t finished = 0;
    Refusal refused;  // the last abandonment

    bool pending(std::uint64_t ticket) const { return finished < ticket && ticket <= issued; }
};

// The commit function of a queued block: hands the queued edit record to the enqueue
// callback. Copies share the ticket counters.
struct QueuedEnqueue {
    CommitFunction enqueue;
    std::shared_ptr<PendingEdits> pending;

    infra::Result<void> operator()(std::span<const std::byte> record) const { return enqueue(record); }
};

// The ticket counters when the block is queued, else null. The commit function is settled
// before a block is shared and never changes, so no lock is needed.
std::shared_ptr<PendingEdits> pending_edits(const Block& block);
// The same counters without a reference of their own, for the block's hot paths: they live
// as long as the block's commit function, which is as long as the block.
inline PendingEdits* ticket_counters(const Block& block) {
    if (!block.commit) return nullptr;
    const auto* queued = block.commit.target<QueuedEnqueue>();
    return queued ? queued->pending.get() : nullptr;
}

// A record of `length` bytes holds the whole field (offset + size, without overflow).
inline bool holds(std::uint64_t length, const schema::FieldDescriptor& field) {
    return length >= field.offset && length - field.offset >= field.size;
}

// Elements of a field over a record of `length` bytes: the declared count, or for the tail
// field (schema::is_tail_field) the whole elements past its offset, at least 1; else 1.
std::uint64_t element_count(const schema::FieldDescriptor& field, bool tail, std::uint64_t length);

// The field as the codec needs it over `length` bytes: a count of 0 replaced by the whole
// elements the bytes hold past the offset, and the size to match.
schema::FieldDescriptor counted(const schema::FieldDescriptor& field, std::uint64_t length);

}  // namespace dev
