#pragma once
// The shared state of a stream: a bounded ring of whole records read through
// a cursor per reader, in plain (overwriting) or controlled (confirmed) mode.
// Nothing here knows about nodes; the stream node wraps it and raises events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "infra/tree/result.hpp"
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

// A reader's mark that it is copying out of the ring's slots: odd while inside, advanced
// on every entry and exit, so storage it may hold is freed only once the mark has moved.
// Its reader keeps it on a line of its own with what it only reads.
struct ReaderPresence {
    std::atomic<std::uint64_t> epoch{0};
};

class Ring : public std::enable_shared_from_this<Ring> {
public:
    struct MandatoryEntry {
        // The first record not confirmed: raised by the reader's confirmations without the
        // lock, read by the writer under it to find what it may release.
        std::atomic<std::uint64_t> next{0};
        // Set by the reader as it takes records, without the lock on a batched read's way;
        // cleared by their confirmation under the lock.
        std::atomic<bool> holding{false};
        bool eof = false;
        // The reader's cursor while the reader exists: a token that gives records back
        // moves it to them.
        std::atomic<std::uint64_t>* cursor = nullptr;
    };

    // One record. Writers (one at a time: the lock or its bias) store the record word by word
    // between an odd stamp and its even one; a plain ring's readers copy without the lock
    // and keep the copy only when the stamp is the record's before and after it.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> stamp{0};  // 2(stamp_base + n) + 2: holds record n; odd: being changed
        std::atomic<std::uint64_t> size{0};
        // Word 0 is the storage's capacity in bytes, the record's words follow; null
        // for an empty slot.
        std::atomic<std::uint64_t*> storage{nullptr};
        // The storage's capacity again (0 for none), in the line the writer and the readers
        // touch for every record anyway: word 0 sits in a line of its own before the
        // payload, and its load was the writer's slowest. Changed only with storage set to
        // null in between, so a reader that finds storage the same before and after its
        // look at room knows room is the storage's.
        std::atomic<std::uint64_t> room{0};
    };

    // Capacity in records, 0 taken as 1; above max_stream_records it throws
    // std::length_error with a message for the user.
    Ring(std::uint64_t capacity, std::uint64_t stream_id);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring();

    // Appends one record; false when refused (ended, failed, full controlled).
    bool push_record(std::string_view record);
    // The newest record, without a cursor.
    StreamRead read_latest();
    Result<void> replace_record(std::string_view record);
    Result<ResetEffect> reset();
    Result<void> finish();
    void close();
    // Plain rings only; throws std::runtime_error (refusals) or std::length_error.
    void resize(std::uint64_t capacity);
    // A plain ring that keeps at most this many payload bytes, dropping its oldest
    // records (never the newest) and their storage; 0 bounds records only.
    void limit_bytes(std::uint64_t budget);

    std::unique_ptr<StreamReader> open(bool at_end);
    Result<std::unique_ptr<StreamReader>> open_confirmed();
    Result<void> configure_flow(FlowLimits limits);
    Result<void> start_flow();
    void abort_flow(std::string_view reason);
    std::optional<FlowState> flow_state();
    // The token by reference: a copy's count is a locked instruction, which waits until the
    // record's stores have left the core.
    WriteResult write_wait(std::string_view record, const std::stop_token& stop,
                           std::chrono::steady_clock::time_point deadline);

    // The io.* and flow.* description entries, values in decimal.
    std::vector<std::pair<std::string, std::string>> describe();

    std::uint64_t reader_count();
    std::uint64_t retained_bytes();
    bool healthy();
    std::uint64_t stream_id() const noexcept { return stream_id_; }

    // A slot's record and its storage's capacity (15 for an empty slot); ring lock held.
    std::string slot_record(std::uint64_t index) const;
    std::uint64_t slot_capacity(std::uint64_t index) const noexcept;

    // What the ring holds and has counted, for its tests and its stream's node.
    std::uint64_t capacity();  // in records
    std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_.load(); }
    std::uint64_t written() const noexcept { return written_.load(); }
    std::uint64_t generation() const noexcept { return generation_.load(); }
    std::uint64_t oldest() const noexcept { return oldest_.load(); }
    // Every record written, of all generations: those before this one and this one's.
    std::uint64_t total_records() const noexcept {
        return stamp_base_.load(std::memory_order_relaxed) + written_.load(std::memory_order_relaxed);
    }
    // Controlled: the records every required reader has confirmed. It only grows within a
    // generation, so a writer waiting for room watches it rather than the lock.
    std::uint64_t confirmed() const noexcept { return confirmed_records_.load(std::memory_order_acquire); }
    // Controlled: confirmations freed half the ring's records, or all that were written. A
    // writer that found the ring full tries again only then, as its wait wakes it: tried at
    // each confirmation, it writes a record for each one read and the two take turns.
    bool room_for_a_batch() const noexcept;
    // Set the counters a ring takes ages to exhaust; no reader or writer at work.
    void set_generation_for_testing(std::uint64_t value) noexcept { generation_.store(value); }
    void set_written_for_testing(std::uint64_t value) noexcept {
        written_.store(value);
        appended_ = value;
    }
    void set_oldest_for_testing(std::uint64_t value) noexcept { oldest_.store(value); }

private:
    class RingAck;
    class RingReader;

    // Shared with the readers and tokens; ring lock held, or the writer's bias.
    WriteResult try_append(std::string_view record);
    // A controlled append past try_append's refusals: written, or would block.
    WriteResult append_controlled(std::string_view record);
    // A controlled append by the bias's owner without the lock, into `result`; false when it
    // is not the owner or the stream refuses the record for any reason but being full. The
    // result is not returned as an optional: loaded whole from two smaller stores, it waits
    // until every store before it, the record's own among them, has left the core.
    [[gnu::always_inline]] inline bool write_with_bias(std::string_view record, const std::stop_token& stop,
                                                       WriteResult& result);
    // Gives the bias to a controlled stream's writer that made enough appends in a row.
    void consider_controlled_bias();
    void count_write(std::uint64_t n) noexcept;
    void wake_all();
    void fail(std::string_view text);
    void restart_window() noexcept;
    std::uint64_t oldest_retained() const noexcept;
    // The lowest record a required reader has not confirmed, published in confirmed_records_,
    // which it never lowers. The required readers are fixed once the run starts, so a
    // confirmation looks at them without the lock.
    // A confirmation passes its reader's entry: the ring's only required reader has the
    // count in its own entry.
    std::uint64_t note_confirmed(const MandatoryEntry& confirming) noexcept;
    std::uint64_t slot_of(std::uint64_t sequence) const noexcept {
        // Most rings have a power-of-two capacity; spare them the division.
        return (capacity_ & (capacity_ - 1)) == 0 ? sequence & (capacity_ - 1) : sequence % capacity_;
    }
    // Drops a slot's record and its storage.
    void release_slot(std::uint64_t sequence);
    // How a record fits its slot's storage: reused when large enough, replaced when far
    // too large for a byte-bounded ring, or made to the record's size.
    enum class Fit { Reuse, ShrinkLarge, Exact };
    void store_record(std::uint64_t sequence, std::string_view record, Fit fit);
    // Copies the record the slot holds (no writer may be at work on it).
    void copy_slot(std::uint64_t sequence, std::string& out) const;
    // Advances the generation and waits until no plain reader is inside a copy of the
    // old one, so the slots and the capacity may change under the lock.
    void advance_generation();
    // A plain reader's presence is known to the writers, who free storage it may still
    // be copying only once it has moved on.
    void attach(ReaderPresence& presence);
    void detach(const ReaderPresence& presence);
    // Takes the writer's bias away, waiting until its owner is out of an append, so
    // the lock alone guards the writer's state again. Ring lock held.
    void revoke_bias();

    // Empty slots that hold no storage, with their writer's copies for a controlled ring; no
    // reader may be inside a copy.
    void make_empty_slots(std::uint64_t capacity, bool shadowed);
    // Slots on memory that comes zeroed, where an empty slot is all zero bytes: nothing
    // writes a slot before its first record, so a large ring's unused pages cost nothing.
    static void* allocate_zeroed(std::size_t n, std::size_t size, std::size_t alignment);
    static void free_zeroed(void* items, std::size_t bytes, std::size_t alignment) noexcept;
    template <class T>
    struct ZeroedAllocator {
        using value_type = T;
        template <class U>
        struct rebind {
            using other = ZeroedAllocator<U>;
        };
        T* allocate(std::size_t n) { return static_cast<T*>(allocate_zeroed(n, sizeof(T), alignof(T))); }
        void deallocate(T* items, std::size_t n) noexcept { free_zeroed(items, n * sizeof(T), alignof(T)); }
        void construct(T*) noexcept {}
        bool operator==(const ZeroedAllocator&) const noexcept = default;
    };
    // A controlled ring's writer's own copy of what a slot holds, on lines no reader looks
    // at: an append that loaded them from the slot waited for the slot's line, which the
    // reader's look had taken from the writer's core, once or twice a record. Changed with
    // the slot by the writer (the lock or its bias); all zero for an empty slot. A plain
    // ring's writer, which never waits for its readers, loads the slot: beside a ring of
    // thousands of slots the copies had been more lines to keep at hand.
    struct SlotShadow {
        std::uint64_t* storage;
        std::uint64_t room;
        std::uint64_t size;
        std::uint64_t unused;  // two to a line
    };

    // The ring state. Everything is guarded by mutex_; the atomics are what a plain
    // ring's readers look at without it (written only under the lock), and the slots
    // and the capacity change only after advance_generation. Fields that different
    // threads change sit on cache lines of their own.
    // What a plain ring's readers look at on every read; rare operations change it.
    alignas(64) std::vector<Slot, ZeroedAllocator<Slot>> slots_;
    std::uint64_t capacity_ = 1;
    // Records of all generations before this one: a slot's stamp counts from there, so no
    // stamp a slot keeps from an earlier generation is a record of this one.
    // Changed only under the lock with no reader inside a copy, so loads need no order.
    std::atomic<std::uint64_t> stamp_base_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> is_open_{true};
    bool controlled_ = false;
    // What a required reader and its confirmations look at without the lock, here away from
    // the lines a writer changes on every record: error_ is set.
    std::atomic<bool> failed_{false};
    struct WriterBias;
    // The writer's bias, which every append looks at, in this line that appends only read.
    std::atomic<WriterBias*> bias_{nullptr};
    // The count the readers poll, which the writer only stores to.
    alignas(64) std::atomic<std::uint64_t> written_{0};  // this generation; also the next sequence
    // What the writer changes on every record and reads back, on a line no reader polls:
    // beside written_, the writer's loads of it waited for the line a reader's look had
    // taken. appended_ is written_'s value, set with it by the writer.
    alignas(64) std::uint64_t appended_ = 0;
    std::vector<SlotShadow, ZeroedAllocator<SlotShadow>> shadows_;  // one a slot of a controlled ring
    // Written by one writer at a time (under the lock or the bias), read by describe.
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> total_bytes_{0};
    // The payload of the last plain record written (by the writer only: lock or bias).
    std::uintptr_t last_payload_written_ = 0;
    std::uint64_t byte_budget_ = 0;  // plain rings: most payload bytes retained, 0 for no bound
    // Controlled: the lowest sequence still retained. Plain: records below it were
    // released by the byte bound; the ring's capacity bounds what is retained as well. On a
    // line the writer changes only as the byte bound or confirmations release records: a
    // reader that finds nothing at its cursor looks at it.
    alignas(64) std::atomic<std::uint64_t> oldest_{0};
    // Readers inside a wait on cv: a writer notifies only while there is one.
    alignas(64) std::atomic<std::uint64_t> sleepers_{0};
    // Writers inside a wait on flow_cv_: a confirmation, made without the lock, takes it to
    // wake them only while there is one. The required readers, fixed once the run starts,
    // which each confirmation looks at too.
    alignas(64) std::atomic<std::uint64_t> sleeping_writers_{0};
    std::atomic<std::uint64_t> required_readers_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_{0};
    alignas(64) std::atomic<std::uint64_t> confirmed_records_{0};
    alignas(64) std::mutex mutex_;
    std::condition_variable cv_;                            // readers wait here
    std::unique_ptr<std::condition_variable_any> flow_cv_;  // waiting writers
    // Written by one writer at a time (under the lock or the bias), read by describe.
    std::atomic<std::uint64_t> reserved_bytes_{0};
    std::atomic<std::int64_t> last_write_{0};
    std::atomic<std::uint64_t> window_records_{0};
    std::atomic<std::uint64_t> window_bytes_{0};
    std::atomic<std::int64_t> window_start_{0};
    std::uint64_t readers_ = 0;
    std::uint64_t record_limit_ = 0;
    std::uint64_t byte_limit_ = 0;
    std::map<std::uint64_t, MandatoryEntry> mandatory_;
    std::uint64_t last_reader_id_ = 0;
    std::uint64_t waiters_ = 0;
    // Controlled: the records every required reader had confirmed when the writer last looked
    // (by the writer only: under the lock or the bias).
    std::uint64_t released_seen_ = 0;
    bool started_ = false;
    std::string error_;  // why the controlled run failed; empty while healthy

    // A writer that keeps writing from one thread appends without the ring lock while
    // it holds the bias: entering an append costs it a store and a load, no locked
    // instruction. Anyone else takes the lock and revokes the bias first.
    // One line: its owner reads the mark and the revocation and sets inside on every
    // append; another thread reads the mark only on its way to take the lock.
    struct WriterBias {
        explicit WriterBias(const void* thread) : owner(thread) {}
        alignas(64) const void* const owner;  // the owner thread's mark
        std::atomic<bool> inside{false};
        std::atomic<bool> revoked{false};
    };
    // The append path is defined in ring.cpp, its one caller, and inlined into push_record:
    // a call to a member of this shared library goes through the PLT and stores a frame,
    // and a writer whose stores wait for lines a reader holds stalls once its store queue
    // is full, so every store it saves lets it run further ahead.
    // A plain append; the ring lock or the bias held. False when refused.
    [[gnu::always_inline]] inline bool append_plain(std::string_view record);
    // Returns the storage the record went to, null for none.
    [[gnu::always_inline]] inline std::uint64_t* store_plain(std::uint64_t sequence, std::string_view record, Fit fit);
    // A store's two ends around its copy: the odd stamp and the storage the record fits
    // (returned, null for none), then the size and the record's stamp.
    [[gnu::always_inline]] inline std::uint64_t* open_slot(std::uint64_t index, std::uint64_t stamp,
                                                           std::string_view record, Fit fit);
    [[gnu::always_inline]] inline void close_slot(std::uint64_t index, std::uint64_t stamp, std::uint64_t n) noexcept;
    // What the writer knows a slot holds (size, storage and room).
    [[gnu::always_inline]] inline SlotShadow known_slot(std::uint64_t index) const noexcept;
    // A byte-bounded ring's append releases its oldest records, from `first` on, until
    // `n` more bytes fit; returns the bytes then held. Out of line: it keeps the common
    // append's values off the stack.
    [[gnu::noinline]] std::uint64_t release_for_budget(std::uint64_t held, std::uint64_t n, std::uint64_t first,
                                                       std::uint64_t end);
    // `records` is the count of all records with this one, which the stamps' base and the
    // count written give without a counter of its own.
    [[gnu::always_inline]] inline void count_plain(std::uint64_t n, std::uint64_t records) noexcept;
    // New storage for a record: the slot's is too small, or far too large for the fit;
    // the old one is retired.
    std::uint64_t* regrow(std::uint64_t index, std::string_view record, Fit fit);
    // The clock-reading part of counting a write, on the first record and every 64th.
    void note_time(std::uint64_t records, std::uint64_t record_bytes) noexcept;
    // After an append: wakes sleeping readers.
    [[gnu::always_inline]] inline void announce();
    void wake_sleepers();
    // The append of one not holding the bias.
    bool push_locked(std::string_view record);
    // Gives the bias to a thread that made enough appends in a row under the lock.
    void consider_bias();

    struct Retired {
        std::vector<std::uint64_t*> storage;
        std::vector<std::pair<const ReaderPresence*, std::uint64_t>> inside;  // readers that may hold it
    };
    void retire(std::uint64_t* storage);
    // Frees what no reader can be copying out of any more.
    void scan_retired();
    void order_against_readers() noexcept;

    std::vector<ReaderPresence*> presences_;           // the plain readers
    std::vector<std::unique_ptr<WriterBias>> biases_;  // one a writer thread, kept for the ring's life
    const void* last_locked_writer_ = nullptr;
    std::uint64_t locked_run_ = 0;           // appends in a row by that thread under the lock
    std::vector<std::uint64_t*> unscanned_;  // retired, readers not yet looked at
    std::vector<Retired> retired_;
    std::uint64_t stream_id_ = 0;
};

}  // namespace infra
