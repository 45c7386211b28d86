#include "infra/stream/ring.hpp"
#include "infra/stream/process_fence.hpp"
#include "infra/stream/zeroed_pages.hpp"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace infra {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::uint64_t last_sequence = std::numeric_limits<std::uint64_t>::max();
// Longer waits are cut to this so a deadline never overflows the clock.
constexpr std::chrono::milliseconds longest_wait = std::chrono::hours(24 * 365);
// How long a waiting reader watches for a writer that keeps up before it sleeps; longer
// while the stream's records have been coming faster than that, so a reader of a burst
// does not sleep and cost itself a process fence and the writer a wake-up in each pause.
constexpr std::chrono::microseconds spin_before_sleep{20};
constexpr std::chrono::microseconds spin_in_a_burst{100};
// What an empty slot counts as holding: std::string's own small buffer (read at start,
// since clang cannot evaluate libstdc++'s string at compile time).
const std::uint64_t empty_slot_reserve = std::string().capacity();

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

std::uint64_t checked_capacity(std::uint64_t capacity) {
    if (capacity == 0) return 1;
    if (capacity > max_stream_records)
        throw std::length_error(
            fmt::format("a stream holds at most {} records; ask for fewer or larger records", max_stream_records));
    return capacity;
}

// Asks for a line in the state a store needs, where __builtin_prefetch's write hint compiles
// to a plain prefetch unless the target names the instruction: a line fetched to be read
// still waits for its ownership at the store. Older x86 cores run it as a no-op.
[[gnu::always_inline]] inline void prefetch_for_write(const void* address) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1);
#endif
}

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The controlled ring's lock is held for a few loads and stores at a time, and its writer
// and its reader take it for every record and batch: one that finds it taken tries again
// for a moment before it sleeps in the kernel, whose wake-up costs the holder's unlock
// more than many holds.
// Each try takes the lock's line from its holder, so the pauses between them double.
void lock_briefly(std::unique_lock<std::mutex>& lock) {
    for (unsigned pauses = 1; pauses <= 128; pauses *= 2) {
        if (lock.try_lock()) return;
        for (unsigned i = 0; i < pauses; ++i) cpu_relax();
    }
    lock.lock();
}

// Whether a controlled ring of `capacity` records, `end` written and `released` confirmed,
// has half its records free, or all of them confirmed.
bool batch_freed(std::uint64_t end, std::uint64_t released, std::uint64_t capacity) noexcept {
    if (released >= end) return true;
    const std::uint64_t unconfirmed = end - released;
    return unconfirmed < capacity && capacity - unconfirmed >= std::max<std::uint64_t>(1, capacity / 2);
}

// The cancel predicate of a read ended by its stop token alone.
const std::function<bool()> no_cancel;

// Which thread appends, told without a call into the C library: the address of a
// thread-local (initial-exec: the library is loaded with the program).
[[gnu::tls_model("initial-exec")]] thread_local const char thread_mark = 0;
const void* this_thread_mark() noexcept { return &thread_mark; }

// Appends before a writer may hold the bias: a writer that keeps writing from one thread.
constexpr std::uint64_t appends_before_bias = 64;
// Storage released while readers may still copy out of it is freed in batches of this many.
constexpr std::size_t retire_batch = 16;
// How far ahead of its append a plain ring's writer asks for a slot's line and for a
// record's line: two records. Between cores far from each other a line takes longer to come
// than a small record takes to write, so a line asked for one record ahead is not there yet
// when the writer gets to it. Only the record after next is asked for: the next one was, an
// append before.
constexpr std::uint64_t slots_ahead = 2;
constexpr std::uint64_t payloads_ahead = 2;

// Counters that one writer at a time changes need no read-modify-write.
template <class T>
void raise_by(std::atomic<T>& counter, T n) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
template <class T>
void lower_by(std::atomic<T>& counter, T n) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

// The stamp of a slot that holds record n.
constexpr std::uint64_t stamp_of(std::uint64_t sequence) noexcept { return 2 * sequence + 2; }
// Any odd stamp: a slot whose record was released.
constexpr std::uint64_t released_stamp = 1;

// Slot storage: word 0 its capacity in bytes, then the record's words. A record longer
// than the rest of a line starts on a line of its own (past a piece, a few words into it:
// make_storage) and fills whole lines, with its capacity and the allocation's start just
// before: the writer storing the next record never takes away a line a reader copies this
// one from, and a 64-byte record crosses between the cores as one line. Storage comes from
// the plain allocator, which is several times quicker than the aligned one.
constexpr std::size_t line_bytes = 64;
constexpr std::uint64_t small_storage = line_bytes - 8;  // held in one block with its capacity
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "the two words before a line-aligned payload");

void free_storage(std::uint64_t* storage) noexcept {
    if (storage == nullptr) return;
    ::operator delete(storage[0] <= small_storage ? static_cast<void*>(storage) : reinterpret_cast<void*>(storage[-1]));
}

std::uint64_t reserve_of(const std::uint64_t* storage) noexcept {
    return storage != nullptr ? storage[0] : empty_slot_reserve;
}

// glibc copies 4 KiB and more with rep movsb, which some CPUs (the AMD class this was
// first measured on) run several times slower than vector code when source and
// destination sit at different offsets in a cache line, as a slot (line-aligned) and a
// string's buffer do. Pieces below that size take glibc's vector loop whatever the
// alignment. Intel's fast strings (ERMS) keep their speed across such offsets and fill a
// slot's lines without reading them first: there a record above a piece moves with one
// rep movsb, which took a 4 KiB record's write and read through 16 slots from 0.77 to 0.94
// of two vector copies' time. Its stores may be made out of order among themselves, not
// before the odd stamp or after the even one, so the stamps guard it as they guard memcpy.
// Sanitized builds keep memcpy, whose bounds AddressSanitizer checks.
constexpr std::size_t copy_piece = 2048;

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define INFRA_RING_STRING_COPY 1
bool fast_strings() noexcept {
    unsigned top = 0, vendor_b = 0, vendor_c = 0, vendor_d = 0;
    if (__get_cpuid(0, &top, &vendor_b, &vendor_c, &vendor_d) == 0 || top < 7) return false;
    // "GenuineIntel", as cpuid spells it across ebx, edx, ecx.
    if (vendor_b != 0x756e6547 || vendor_d != 0x49656e69 || vendor_c != 0x6c65746e) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 9)) != 0;  // enhanced rep movsb
}
const bool copy_with_strings = fast_strings();
#else
constexpr bool copy_with_strings = false;
#endif

[[gnu::noinline]] void copy_large(char* t, const char* f, std::size_t size) noexcept {
#if defined(INFRA_RING_STRING_COPY)
    if (copy_with_strings) {
        asm volatile("rep movsb" : "+D"(t), "+S"(f), "+c"(size) : : "memory");
        return;
    }
#endif
    for (;;) {
        std::size_t n = std::min(size, copy_piece);
        // Hidden from the compiler, which would inline a known size as rep movsq.
        asm("" : "+r"(n));
        std::memcpy(t, f, n);
        if (n == size) return;
        t += n;
        f += n;
        size -= n;
    }
}

// Storage for a record of `bytes` whose writer copies from `source`. Past a piece the
// payload starts as far into its line as the source sits in 32 bytes (to the word): AVX2's
// copy aligns its stores and loads the other side as it lies, and two mutually misaligned
// buffers cost a load across a line's end on every line. Below a piece the payload keeps
// its line's start, so a small record crosses between the cores as one line. Fast strings
// keep the line's start too.
std::uint64_t* make_storage(std::uint64_t bytes, const void* source) {
    const std::uint64_t capacity = (bytes + 7) / 8 * 8;
    std::uint64_t* storage = nullptr;
    if (capacity <= small_storage) {
        storage = static_cast<std::uint64_t*>(::operator new(8 + capacity));
    } else {
        const std::uint64_t lines = (capacity + line_bytes - 1) / line_bytes;
        std::uintptr_t skew = 0;
        if (capacity > copy_piece && !copy_with_strings) skew = reinterpret_cast<std::uintptr_t>(source) & 24;
        // The payload's line begins at most a line in, with the two words before it, and its
        // skew fits in the slack. Whole lines with the allocator's word before them: a ring's
        // storages, made one after another as its slots take their first records, then lie a
        // stride apart, and the writer's and the reader's guesses at the next record's line
        // (the last two records' distance) hold. Made a line and a word larger than the
        // payload's lines, a 64-byte record's storages lay 128, 128, 128 and 192 bytes apart:
        // every other guess missed, and that record's line came from the other core only
        // when its stores or loads asked for it.
        void* whole = ::operator new((lines + 2) * line_bytes - 8);
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(whole);
        const std::uintptr_t payload = ((start + 16 + line_bytes - 1) & ~std::uintptr_t{line_bytes - 1}) + skew;
        storage = reinterpret_cast<std::uint64_t*>(payload) - 1;
        storage[-1] = start;
    }
    std::memset(storage + 1, 0, capacity);
    storage[0] = capacity;
    return storage;
}

// Most records take one piece: a single call, around which the caller keeps no loop's
// registers and so spills less of its own.
[[gnu::always_inline]] inline void copy_bytes(void* to, const void* from, std::size_t size) noexcept {
    if (size > copy_piece) [[unlikely]] {
        copy_large(static_cast<char*>(to), static_cast<const char*>(from), size);
        return;
    }
    // Hidden from the compiler, which would inline a known size as rep movsq.
    asm("" : "+r"(size));
    std::memcpy(to, from, size);
}

// Records move with memcpy although a plain ring's readers copy while a writer may be
// overwriting the slot: a seqlock. A reader keeps its copy only when the slot's stamp did
// not change across it, so a torn copy is never used. The writer's odd stamp is ordered
// before its bytes, and a reader's bytes before its second look at the stamp; x86 needs no
// instruction for either, only that the compiler keeps the order.
#if defined(__SANITIZE_THREAD__)
#define INFRA_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define INFRA_RING_TSAN 1
#endif
#endif

#if defined(INFRA_RING_TSAN)
}  // namespace
}  // namespace infra
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
namespace infra {
namespace {

// ThreadSanitizer does not model fences, and the reader's copy is a race by design: the
// stamp check, not ordering, decides what is kept. Read-modify-writes order the same way
// as the fences do, so the sanitized build still copies exactly.
void set_odd_stamp(std::atomic<std::uint64_t>& stamp, std::uint64_t odd) noexcept {
    stamp.exchange(odd, std::memory_order_acq_rel);
}
std::uint64_t stamp_after_copy(const std::atomic<std::uint64_t>& stamp) noexcept {
    return const_cast<std::atomic<std::uint64_t>&>(stamp).fetch_add(0, std::memory_order_acq_rel);
}
void racy_copy(char* to, const void* from, std::size_t size) noexcept {
    __tsan_ignore_thread_begin();
    copy_bytes(to, from, size);
    __tsan_ignore_thread_end();
}
#else
void set_odd_stamp(std::atomic<std::uint64_t>& stamp, std::uint64_t odd) noexcept {
    stamp.store(odd, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}
std::uint64_t stamp_after_copy(const std::atomic<std::uint64_t>& stamp) noexcept {
    std::atomic_thread_fence(std::memory_order_acquire);
    return stamp.load(std::memory_order_relaxed);
}
[[gnu::always_inline]] inline void racy_copy(char* to, const void* from, std::size_t size) noexcept {
    copy_bytes(to, from, size);
}
#endif

// A full fence between a waiter's count of itself and its last look, or a confirmation and
// its look for waiters. ThreadSanitizer takes no fences: there an exchange on one word that
// every caller makes orders the two sides as the fence does.
void full_fence() noexcept {
#if defined(INFRA_RING_TSAN)
    static std::atomic<int> word{0};
    word.exchange(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

[[gnu::always_inline]] inline void store_words(std::uint64_t* words, std::string_view record) noexcept {
    copy_bytes(words, record.data(), record.size());
}

// Copies a slot's record as it stands; the caller checks the stamp around it. The
// buffer takes the record's size without filling it first, and a buffer that must grow
// does not carry its old bytes over: each byte of the record is written once.
// Returns the storage it copied from, null for none.
[[gnu::always_inline]] inline const std::uint64_t* copy_out(const Ring::Slot& slot, std::string& out) {
    std::uint64_t* storage = slot.storage.load(std::memory_order_seq_cst);
    const std::uint64_t room = slot.room.load(std::memory_order_acquire);
    // Storage that changed around the look at room is a new record's, which the caller's
    // stamp check throws away.
    if (storage == nullptr || slot.storage.load(std::memory_order_acquire) != storage) [[unlikely]] {
        out.clear();
        return nullptr;
    }
    // A size read while the writer changes the slot may be another record's: never more
    // than the storage holds.
    const std::uint64_t size = std::min(slot.size.load(std::memory_order_acquire), room);
    // A reader's buffer most often holds a record of the same size already: copied over
    // inline, without the call that sets a new size.
    if (size == out.size()) [[likely]] {
        racy_copy(out.data(), storage + 1, size);
        return storage;
    }
    if (size > out.capacity()) out.clear();
    // The size is the captured one: libstdc++ 12 passes a growing string's new capacity.
    out.resize_and_overwrite(size, [storage, size](char* to, std::size_t) {
        racy_copy(to, storage + 1, size);
        return size;
    });
    return storage;
}

// Asks for the lines of the record a slot holds, up to eight, ahead of its copy. A required
// reader's copies each waited for their slot's line and then for the record's, one record
// after another, where the locked counts of each record's token keep its loads from running
// ahead; prefetches are not held back by them. Only for a record the reader holds or has
// seen written and not confirmed, so no writer changes the slot meanwhile.
[[gnu::always_inline]] inline void prefetch_record(const Ring::Slot& slot) noexcept {
    const auto* payload = reinterpret_cast<const char*>(slot.storage.load(std::memory_order_relaxed));
    const std::uint64_t size = slot.size.load(std::memory_order_relaxed);
    if (payload != nullptr)
        for (std::uint64_t at = 0; at < size + 8 && at < 512; at += 64) __builtin_prefetch(payload + 8 + at);
}

}  // namespace

// Hidden: calls between their members stay inside this library.
class __attribute__((visibility("hidden"))) Ring::RingAck final : public StreamAck {
public:
    // Covers the records from `sequence` on, `records` of them (a batched read's).
    RingAck(std::shared_ptr<Ring> ring, MandatoryEntry& entry, std::uint64_t reader, std::uint64_t sequence,
            std::uint64_t records, std::uint64_t generation)
        : ring_(std::move(ring)),
          entry_(entry),
          reader_(reader),
          sequence_(sequence),
          records_(records),
          generation_(generation) {}

    ~RingAck() override {
        // A confirmed token changes nothing more, and its confirmation woke whoever waited.
        if (confirmed_) return;
        std::lock_guard lock(ring_->mutex_);
        if (!confirmed_ && ring_->is_open_ && ring_->generation_ == generation_)
            ring_->fail("required record abandoned");
        ring_->wake_all();
    }

    Result<void> accept() override { return confirm(records_); }

    Result<void> accept_first(std::uint64_t records) override {
        if (records > records_) return infra::fail("a confirmation covers at most the records read");
        return confirm(records);
    }

private:
    // A whole token is confirmed without the ring lock: only its reader's confirmations move
    // the reader's entry, the required readers are fixed once the run has started (a token
    // exists only after), and the writer reads the entry's next record only to find what it
    // may release, which a confirmation only raises. The reader's copies are done by now, and
    // the release of next orders them before the writer reuses their slots. Giving records
    // back moves the reader's cursor, which its reader's end takes away under the lock.
    Result<void> confirm(std::uint64_t records) {
        if (records < records_) return confirm_part(records);
        Ring& ring = *ring_;
        if (confirmed_) return infra::fail("record already confirmed");
        if (!ring.is_open_.load(std::memory_order_acquire) ||
            ring.generation_.load(std::memory_order_acquire) != generation_ ||
            ring.failed_.load(std::memory_order_acquire) || !entry_.holding.load(std::memory_order_acquire) ||
            entry_.next.load(std::memory_order_relaxed) != sequence_)
            return infra::fail("stale or failed stream confirmation");
        confirmed_ = true;
        entry_.next.store(sequence_ + records, std::memory_order_release);
        entry_.holding.store(false, std::memory_order_release);
        // Waiters count themselves and pass a process fence (or a full one) before their last
        // look at the entries, so either they see this confirmation or this sees them. Two
        // readers confirming at once each look at the other's entry after their own: with a
        // full fence, the later of them sees both and finds the room the writer waits for.
        if (process_fence_available() && ring.required_readers_.load(std::memory_order_relaxed) == 1)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            full_fence();
        const std::uint64_t released = ring.note_confirmed(entry_);
        const bool wake_writers = ring.sleeping_writers_.load(std::memory_order_relaxed) != 0 &&
                                  room_for_a_batch(ring, released);
        const bool wake_readers = ring.sleepers_.load(std::memory_order_relaxed) != 0;
        if (wake_writers || wake_readers) [[unlikely]] {
            // The lock orders this with a waiter between its last look and its wait.
            { std::lock_guard lock(ring.mutex_); }
            if (wake_readers) ring.cv_.notify_all();
            if (wake_writers) ring.flow_cv_->notify_all();
        }
        return {};
    }

    Result<void> confirm_part(std::uint64_t records) {
        Ring& ring = *ring_;
        bool wake_writers = false;
        {
            std::unique_lock lock(ring.mutex_, std::defer_lock);
            lock_briefly(lock);
            if (confirmed_) return infra::fail("record already confirmed");
            if (!ring.is_open_ || ring.generation_ != generation_ || !ring.error_.empty() || !entry_.holding ||
                entry_.next.load(std::memory_order_relaxed) != sequence_)
                return infra::fail("stale or failed stream confirmation");
            // The rest is read again from the first record not confirmed.
            if (entry_.cursor != nullptr) entry_.cursor->store(sequence_ + records, std::memory_order_relaxed);
            entry_.next.store(sequence_ + records, std::memory_order_release);
            entry_.holding = false;
            confirmed_ = true;
            const std::uint64_t released = ring.note_confirmed(entry_);
            wake_writers = ring.waiters_ != 0 && room_for_a_batch(ring, released);
        }
        // Outside the lock, so the woken do not wait for it at once.
        if (ring.sleepers_.load() != 0) ring.cv_.notify_all();
        if (wake_writers) ring.flow_cv_->notify_all();
        return {};
    }

    // Writers waiting for room are woken once the confirmations freed half the ring's
    // records, or every required reader has confirmed all it was given: woken for each
    // confirmation, a writer that keeps a ring full sleeps and wakes once a record, and so
    // does its reader. A writer that reaches its deadline still finds the room. Ring lock held.
    static bool room_for_a_batch(const Ring& ring, std::uint64_t released) {
        return batch_freed(ring.written_.load(std::memory_order_relaxed), released, ring.capacity_);
    }

    std::shared_ptr<Ring> ring_;
    MandatoryEntry& entry_;  // the map's nodes stay put, and the ring outlives its tokens
    std::uint64_t reader_;
    std::uint64_t sequence_;
    std::uint64_t records_;
    std::uint64_t generation_;
    bool confirmed_ = false;
};

// A reader of a plain ring reads without the ring lock: the writer never waits for it,
// and it loses what the writer overwrote before or while it copied. A reader of a
// controlled stream, where writers wait by design, does every step under the lock.
class __attribute__((visibility("hidden"))) Ring::RingReader final : public StreamReader {
public:
    RingReader(std::shared_ptr<Ring> ring, std::uint64_t id, std::uint64_t cursor, std::uint64_t generation)
        : ring_(std::move(ring)), cursor_(cursor), generation_(generation), locked_(ring_->controlled_), id_(id) {
        if (!locked_) ring_->attach(presence_);
        mandatory_entry_ = entry();  // made under the ring lock; the entry outlives the reader
        if (mandatory_entry_ != nullptr) mandatory_entry_->cursor = &cursor_;
    }

    ~RingReader() override {
        std::lock_guard lock(ring_->mutex_);
        if (!locked_) {
            ring_->revoke_bias();  // the writer looks at the presences
            ring_->detach(presence_);
        }
        if (ring_->readers_ > 0) ring_->readers_ -= 1;
        if (id_ != 0) {
            auto entry = ring_->mandatory_.find(id_);
            if (entry != ring_->mandatory_.end()) {
                entry->second.cursor = nullptr;
                // Membership is revocable until the run starts.
                if (!ring_->started_)
                    ring_->mandatory_.erase(entry);
                else if (!entry->second.eof)
                    ring_->fail("required reader disconnected before EOF");
            }
        }
        ring_->wake_all();
    }

    StreamRead read() override { return any_step(nullptr); }

    StreamRead read_into(std::string& buffer) override { return any_step(&buffer); }

    StreamStep read_step(std::string& buffer) override {
        if (locked_) return StreamReader::read_step(buffer);
        StreamStep step = unlocked_step(buffer);
        if (step.status == to_lock) [[unlikely]]
            step = locked_read_step(buffer);
        return step;
    }

    StreamRead read(std::chrono::milliseconds timeout, const std::function<bool()>& cancel) override {
        return waiting_read(nullptr, timeout, cancel, {});
    }

    StreamRead read_into(std::string& buffer, std::chrono::milliseconds timeout,
                         const std::function<bool()>& cancel) override {
        return waiting_read(&buffer, timeout, cancel, {});
    }

    StreamRead read(std::stop_token stop, std::chrono::milliseconds timeout) override {
        return waiting_read(nullptr, timeout, no_cancel, stop);
    }

    StreamRead read_into(std::string& buffer, std::stop_token stop, std::chrono::milliseconds timeout) override {
        return waiting_read(&buffer, timeout, no_cancel, stop);
    }

    // A required reader takes every record already there, up to half the ring's records and
    // bytes so the writer fills the other half meanwhile, with one lock and one token. The
    // records are copied after the lock: held unconfirmed, no writer may touch their slots.
    std::shared_ptr<StreamAck> read_batch(std::vector<StreamRead>& reads, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& cancel) override {
        if (id_ == 0) return StreamReader::read_batch(reads, timeout, cancel);
        reads.clear();
        Taken taken;
        std::shared_ptr<StreamAck> acknowledgement = take_without_lock(taken, Take::batch);
        StreamRead r;
        if (!acknowledgement)
            r = locked_wait_for(
                timeout, cancel, {},
                [&](StreamRead& read) {
                    acknowledgement = take_without_lock(taken, Take::batch);
                    if (acknowledgement) read.status = StreamRead::record;
                    return acknowledgement != nullptr;
                },
                [&] { return batch_step(taken, acknowledgement); });
        if (taken.end == taken.first) {
            if (r.status != StreamRead::none) {
                acknowledgement = std::move(r.acknowledgement);  // one record locked_step read
                reads.push_back(std::move(r));
            }
            return acknowledgement;
        }
        const Ring& ring = *ring_;
        reads.resize(taken.end - taken.first);
        for (std::uint64_t sequence = taken.first; sequence < taken.end; ++sequence) {
            StreamRead& read = reads[sequence - taken.first];
            read.status = StreamRead::record;
            read.stream = ring.stream_id();
            read.generation = taken.generation;
            read.sequence = read.position = sequence;
            if (sequence + 1 < taken.end) prefetch_record(ring.slots_[ring.slot_of(sequence + 1)]);
            ring.copy_slot(sequence, read.bytes);
        }
        return acknowledgement;
    }

    std::optional<std::uint64_t> position() override { return cursor(); }

    std::uint64_t pending() override {
        const Ring& ring = *ring_;
        if (!ring.is_open_.load()) return 0;
        const std::uint64_t written = ring.written_.load();
        if (generation_.load(std::memory_order_relaxed) != ring.generation_.load()) return written;
        return written > cursor() ? written - cursor() : 0;
    }

    bool alive() override { return ring_->is_open_.load(); }

private:
    std::uint64_t cursor() const noexcept { return cursor_.load(std::memory_order_relaxed); }
    void set_cursor(std::uint64_t value) noexcept { cursor_.store(value, std::memory_order_relaxed); }

    StreamRead any_step(std::string* buffer) {
        if (!locked_) return plain_step(buffer);
        std::lock_guard lock(ring_->mutex_);
        return locked_step(buffer);
    }

    Ring::MandatoryEntry* entry() {
        if (id_ == 0) return nullptr;
        auto it = ring_->mandatory_.find(id_);
        return it == ring_->mandatory_.end() ? nullptr : &it->second;
    }

    // Ring lock held.
    bool nothing_to_read() {
        if (auto* e = entry(); e != nullptr && e->holding) return true;
        return cursor() >= ring_->written_.load() && !ring_->finished_.load();
    }

    // Wakes the ring's waiting readers once a stop is asked for. The lock orders it with a
    // reader between its last look at the token and its wait, so the wake is never missed.
    struct WakeReaders {
        Ring* ring;
        void operator()() const {
            { std::lock_guard lock(ring->mutex_); }
            ring->cv_.notify_all();
        }
    };
    // Made outside the ring lock: a stop asked for already runs the wake at once.
    using Wake = std::optional<std::stop_callback<WakeReaders>>;

    // A waiting read that finds a record at once reads it as a polling read does, inline and
    // into the caller's result: a reader just behind its writer finds one on most reads, and
    // the wait's frame (its deadline, its stop callback, a result moved out) cost it more than
    // the copy of a small record, so it fell behind a writer a polling reader keeps up with.
    [[gnu::always_inline]] StreamRead waiting_read(std::string* buffer, std::chrono::milliseconds timeout,
                                                   const std::function<bool()>& cancel, const std::stop_token& stop) {
        const bool stopped = (!locked_ || mandatory_entry_ != nullptr) && cancelled(cancel, stop);
        StreamRead r = locked_ || stopped ? StreamRead{} : plain_step(buffer);
        if (mandatory_entry_ != nullptr && !stopped) take_one(buffer, r);
        if (r.status == StreamRead::none && !stopped) [[unlikely]]
            r = wait(buffer, timeout, cancel, stop);
        return r;
    }

    // A required reader's record taken without the lock, as a batch of one: false to leave
    // the read to the locked step.
    bool take_one(std::string* buffer, StreamRead& r) {
        Taken taken;
        std::shared_ptr<StreamAck> acknowledgement = take_without_lock(taken, Take::one);
        if (!acknowledgement) return false;
        const Ring& ring = *ring_;
        r.status = StreamRead::record;
        r.stream = ring.stream_id();
        r.generation = taken.generation;
        r.sequence = r.position = taken.first;
        // The next record's lines, and the slot line of the one after it, which the next
        // read's prefetch loads.
        if (taken.first + 1 < seen_written_) {
            if (taken.first + 2 < seen_written_) __builtin_prefetch(&ring.slots_[ring.slot_of(taken.first + 2)]);
            prefetch_record(ring.slots_[ring.slot_of(taken.first + 1)]);
        }
        ring.copy_slot(taken.first, buffer != nullptr ? *buffer : r.bytes);
        r.acknowledgement = std::move(acknowledgement);
        return true;
    }

    // A cancel predicate is looked at every 20 ms; a stop on the token wakes the wait.
    StreamRead wait(std::string* buffer, std::chrono::milliseconds timeout, const std::function<bool()>& cancel,
                    const std::stop_token& stop) {
        return locked_ ? locked_wait(buffer, timeout, cancel, stop) : plain_wait(buffer, timeout, cancel, stop);
    }

    static bool cancelled(const std::function<bool()>& cancel, const std::stop_token& stop) {
        return stop.stop_requested() || (cancel && cancel());
    }

    StreamRead locked_wait(std::string* buffer, std::chrono::milliseconds timeout, const std::function<bool()>& cancel,
                           const std::stop_token& stop) {
        return locked_wait_for(
            timeout, cancel, stop, [&](StreamRead& r) { return take_one(buffer, r); },
            [&] { return locked_step(buffer); });
    }

    // The wait of a controlled stream's reader, with the step that reads once there is
    // something to read (ring lock held), and for a required reader the take without the
    // lock (true when it took something into its read).
    template <class TakeFree, class Step>
    StreamRead locked_wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& cancel,
                               const std::stop_token& stop, TakeFree take, Step step) {
        Ring& ring = *ring_;
        const auto deadline = clock::now() + std::min(timeout, longest_wait);
        Wake wake;
        bool watched = false;
        if (mandatory_entry_ != nullptr && !mandatory_entry_->holding.load(std::memory_order_acquire)) {
            // A required reader watches for its writer before it takes the lock, and takes
            // what came without it, so a reader just ahead of its writer does not take the
            // lock's line from it twice a record.
            watched = true;
            watch_for_writer(std::min(clock::now() + spin_before_sleep, deadline), cancel, stop);
            if (cancelled(cancel, stop)) return StreamRead{};
            StreamRead r;
            if (take(r)) return r;
        }
        for (;;) {
            if (cancelled(cancel, stop)) return StreamRead{};
            std::unique_lock lock(ring.mutex_, std::defer_lock);
            lock_briefly(lock);
            auto wait_end = deadline;
            if (cancel) wait_end = std::min(clock::now() + std::chrono::milliseconds(20), deadline);
            while (ring.is_open_ && ring.error_.empty() &&
                   generation_.load(std::memory_order_relaxed) == ring.generation_ && nothing_to_read()) {
                if (stop.stop_possible() && !wake) {
                    lock.unlock();
                    wake.emplace(stop, WakeReaders{&ring});
                    lock.lock();
                    continue;
                }
                if (stop.stop_requested()) break;
                if (!watched && !holding()) {
                    // Once a wait, as a plain reader does: a writer that keeps up is not
                    // made to wake a sleeper for each record.
                    watched = true;
                    lock.unlock();
                    watch_for_writer(std::min(clock::now() + spin_before_sleep, deadline), cancel, stop);
                    lock_briefly(lock);
                    continue;
                }
                ring.sleepers_.fetch_add(1);
                // A confirmation, and the writer's append while it holds the bias, come without
                // the lock: counted a sleeper and past a fence, this reader either sees them
                // or is seen by them. The bias is given under the lock, so one given later
                // finds this sleeper counted.
                if (holding() || ring.bias_.load(std::memory_order_relaxed) != nullptr) {
                    if (process_fence_available())
                        process_fence();
                    else
                        full_fence();
                }
                if (!nothing_to_read()) {
                    ring.sleepers_.fetch_sub(1);
                    continue;
                }
                const auto status = ring.cv_.wait_until(lock, wait_end);
                ring.sleepers_.fetch_sub(1);
                if (status == std::cv_status::timeout) break;
            }
            StreamRead r = step();
            if (r.status != StreamRead::none) return r;
            lock.unlock();
            if (clock::now() >= deadline) return StreamRead{};
        }
    }

    // Ring lock held.
    bool holding() {
        const Ring::MandatoryEntry* e = entry();
        return e != nullptr && e->holding;
    }

    // Watches, without the lock, until the ring holds a record past the cursor or its state
    // changes, the time is up or the wait is cancelled.
    void watch_for_writer(clock::time_point until, const std::function<bool()>& cancel, const std::stop_token& stop) {
        const Ring& ring = *ring_;
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
        for (unsigned i = 1;; ++i) {
            if (ring.written_.load(std::memory_order_acquire) > cursor() ||
                ring.finished_.load(std::memory_order_acquire) || !ring.is_open_.load(std::memory_order_acquire) ||
                ring.generation_.load(std::memory_order_acquire) != generation)
                return;
            cpu_relax();
            // No yield: on a busy machine it hands the core to whatever else runs there for a
            // whole slice, milliseconds a record; a watch this short costs a writer waiting for
            // this core no more than the watch itself.
            if (i % 64 == 0 && (clock::now() >= until || cancelled(cancel, stop))) return;
        }
    }

    // What a read without the lock takes: the record at the cursor, or a batch.
    enum class Take { one, batch };

    // The records a batched read took: held by the reader from first to end, their
    // acknowledgement made under the lock with them.
    struct Taken {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        std::uint64_t generation = 0;
    };

    // Where records are there and the run is healthy, a batch is taken without the lock: only
    // this reader takes them and a confirmation comes only after, their slots are not the
    // writer's until confirmed, and the count written is stored after their bytes. Null to
    // leave it to the locked step.
    std::shared_ptr<StreamAck> take_without_lock(Taken& taken, Take take) {
        const Ring& ring = *ring_;
        Ring::MandatoryEntry* e = mandatory_entry_;
        if (e == nullptr || e->holding.load(std::memory_order_acquire) ||
            !ring.is_open_.load(std::memory_order_acquire) || ring.failed_.load(std::memory_order_acquire) ||
            ring.generation_.load(std::memory_order_acquire) != generation_.load(std::memory_order_relaxed))
            return nullptr;
        const std::uint64_t at = cursor();
        // A record below a count written once seen stays until confirmed: a read of one
        // record looks at the writer's count, a line the writer changes on every record,
        // only once it has read up to the count last seen.
        std::uint64_t written = take == Take::one ? seen_written_ : 0;
        if (at >= written) written = seen_written_ = ring.written_.load(std::memory_order_acquire);
        // Not holding, the cursor is the reader's next record to confirm, which the writer
        // never releases: the oldest record retained, a line the writer changes on every
        // record of a full ring, needs no look.
        if (at >= written) return nullptr;
        const std::uint64_t end = take == Take::one ? at + 1 : batch_end(at, written);
        taken = {at, end, generation_.load(std::memory_order_relaxed)};
        auto acknowledgement = std::make_shared<RingAck>(ring_, *e, id_, at, end - at, taken.generation);
        e->holding.store(true, std::memory_order_release);
        set_cursor(end);
        return acknowledgement;
    }

    // The end of a batch from `at`: half the ring's records and bytes at most, one record at least.
    std::uint64_t batch_end(std::uint64_t at, std::uint64_t written) const {
        const Ring& ring = *ring_;
        const std::uint64_t most_records = std::max<std::uint64_t>(1, ring.capacity_ / 2);
        const std::uint64_t most_bytes = ring.byte_limit_ / 2;
        std::uint64_t end = at;
        for (std::uint64_t bytes = 0; end < written && end - at < most_records; ++end) {
            bytes += ring.slots_[ring.slot_of(end)].size.load(std::memory_order_relaxed);
            if (end > at && bytes > most_bytes) break;
        }
        return end;
    }

    // The batched read's step, ring lock held: takes the records, or returns what locked_step
    // finds when there is none.
    StreamRead batch_step(Taken& taken, std::shared_ptr<StreamAck>& acknowledgement) {
        Ring& ring = *ring_;
        Ring::MandatoryEntry* e = entry();
        const std::uint64_t at = cursor();
        const std::uint64_t written = ring.written_.load(std::memory_order_relaxed);
        if (e == nullptr || e->holding || !ring.is_open_ || !ring.error_.empty() ||
            generation_.load(std::memory_order_relaxed) != ring.generation_ || at >= written ||
            at < ring.oldest_retained())
            return locked_step(nullptr);
        const std::uint64_t end = batch_end(at, written);
        taken = {at, end, generation_.load(std::memory_order_relaxed)};
        // Made first: a copy that fails to allocate lets the token go, and the records abandoned fail the run.
        acknowledgement = std::make_shared<RingAck>(ring_, *e, id_, at, end - at, taken.generation);
        e->holding = true;
        set_cursor(end);
        StreamRead r;
        r.status = StreamRead::record;
        return r;
    }

    // Nothing a waiting plain reader could read yet; loaded after its sleeper count rose,
    // with the ordering that pairs with the writer's store of written and its look at
    // the sleepers, so a record cannot land unseen and unannounced.
    bool plain_idle() const {
        const Ring& ring = *ring_;
        return ring.is_open_.load() && ring.generation_.load() == generation_.load(std::memory_order_relaxed) &&
               !ring.finished_.load() && cursor() >= ring.written_.load();
    }

    StreamRead plain_wait(std::string* buffer, std::chrono::milliseconds timeout, const std::function<bool()>& cancel,
                          const std::stop_token& stop) {
        Ring& ring = *ring_;
        if (cancelled(cancel, stop)) return StreamRead{};
        StreamRead r = plain_step(buffer);
        if (r.status != StreamRead::none) return r;
        // Only a read that finds nothing reads the clock.
        const auto deadline = clock::now() + std::min(timeout, longest_wait);
        Wake wake;
        for (;;) {
            // Watches a little while for a writer that keeps up, so a reader that is just
            // ahead of it does not go to sleep and cost the writer a wake-up per record.
            const auto spin_until = std::min(clock::now() + spin_, deadline);
            for (unsigned i = 1; r.status == StreamRead::none; ++i) {
                cpu_relax();
                r = plain_step(buffer);
                if (i % 64 != 0) continue;
                if (clock::now() >= spin_until) break;  // no yield, as in watch_for_writer
            }
            if (r.status != StreamRead::none) return r;
            ring.sleepers_.fetch_add(1);
            // A writer with the bias looks at the sleepers with no fence of its own.
            if (process_fence_available()) process_fence();
            if (stop.stop_possible() && !wake) wake.emplace(stop, WakeReaders{&ring});
            const auto slept_at = clock::now();
            {
                std::unique_lock lock(ring.mutex_);
                auto wait_end = deadline;
                if (cancel) wait_end = std::min(clock::now() + std::chrono::milliseconds(20), deadline);
                while (plain_idle() && !stop.stop_requested())
                    if (ring.cv_.wait_until(lock, wait_end) == std::cv_status::timeout) break;
            }
            ring.sleepers_.fetch_sub(1);
            r = plain_step(buffer);
            const auto woken_at = clock::now();
            if (r.status != StreamRead::none) {
                spin_ = woken_at - slept_at < spin_in_a_burst ? spin_in_a_burst : spin_before_sleep;
                return r;
            }
            spin_ = spin_before_sleep;
            if (woken_at >= deadline) return StreamRead{};
            if (cancelled(cancel, stop)) return StreamRead{};
            r = plain_step(buffer);
            if (r.status != StreamRead::none) return r;
        }
    }

    // One read step of a plain ring, without the ring lock. Every way out returns the one
    // result, so it is built in the caller's place: a result moved out costs a stall on
    // the loads of fields just stored.
    [[gnu::always_inline]] StreamRead plain_step(std::string* buffer) {
        StreamRead r;
        const StreamStep step = unlocked_step(buffer != nullptr ? *buffer : r.bytes);
        if (step.status == to_lock) [[unlikely]] {
            // Rare: the lock makes the new generation's counters visible.
            std::lock_guard lock(ring_->mutex_);
            r = locked_step(buffer);
            return r;
        }
        r.status = static_cast<std::int32_t>(step.status);
        r.dropped = step.dropped;
        r.position = step.position;
        if (step.status == StreamRead::record) r.sequence = step.position;
        r.stream = ring_->stream_id();
        r.generation = generation_.load(std::memory_order_relaxed);
        return r;
    }

    // What the steps without the lock say besides StreamRead's statuses, never returned to a
    // caller: the record is not whole at the cursor (settle finds out), the generation moved
    // under a step, or the locked step is to tell what changed.
    static constexpr std::uint64_t not_here = 5;
    static constexpr std::uint64_t moved = 6;
    static constexpr std::uint64_t to_lock = 7;

    // A plain read without the ring lock; to_lock where the generation moved or the ring
    // closed. The step comes back in registers, through the noinline rest as well, and the
    // common read is one look with no loop, so it keeps what it needs across its copy in
    // registers rather than on the stack.
    [[gnu::always_inline]] StreamStep unlocked_step(std::string& out) {
        const Ring& ring = *ring_;
        const std::uint64_t generation = ring.generation_.load(std::memory_order_acquire);
        if (generation != generation_.load(std::memory_order_relaxed) || !ring.is_open_.load(std::memory_order_acquire))
            [[unlikely]]
            return StreamStep{.status = to_lock};
        const StreamStep step = copy_record(generation, out);
        if (step.status == StreamRead::record) [[likely]]
            return step;
        return unlocked_rest(out);
    }

    // After a look that found no whole record at the cursor in the reader's generation,
    // the one the look was made in.
    [[gnu::noinline]] StreamStep unlocked_rest(std::string& out) {
        const Ring& ring = *ring_;
        std::uint64_t generation = generation_.load(std::memory_order_relaxed);
        for (;;) {
            const StreamStep step = settle(generation, out);
            if (step.status != moved) return step;
            generation = ring.generation_.load(std::memory_order_acquire);
            if (generation != generation_.load(std::memory_order_relaxed) ||
                !ring.is_open_.load(std::memory_order_acquire))
                return StreamStep{.status = to_lock};
            const StreamStep again = copy_record(generation, out);
            if (again.status == StreamRead::record) return again;
        }
    }

    [[gnu::noinline]] StreamStep locked_read_step(std::string& buffer) {
        StreamRead r;
        {
            std::lock_guard lock(ring_->mutex_);
            r = locked_step(&buffer);
        }
        return StreamStep{.status = static_cast<std::uint64_t>(r.status), .dropped = r.dropped, .position = r.position};
    }

    // A plain reader inside a copy out of the slots, from its entry to every way out, a
    // failed allocation of the buffer included: a rare operation waits for the presence to
    // move, and storage it may be copying is freed only once it has.
    struct Inside {
        [[gnu::always_inline]] Inside(ReaderPresence& p, bool light) : presence(p) {
            const std::uint64_t epoch = p.epoch.load(std::memory_order_relaxed) + 1;
            if (light) {
                // Whoever needs this store ordered before the loads that follow passes a
                // process fence first.
                presence.epoch.store(epoch, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                presence.epoch.store(epoch, std::memory_order_seq_cst);
            }
        }
        // The epoch is loaded again, not kept across the copy: only this reader stores it.
        [[gnu::always_inline]] ~Inside() {
            presence.epoch.store(presence.epoch.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        ReaderPresence& presence;
    };

    // Copies the record at the cursor when its slot holds it, which a reader behind its
    // writer finds on most reads: the common read looks at nothing but the slot's stamp, and
    // stores no more than its presence, its cursor and its guess at the next record;
    // not_here for everything else, which settle finds out.
    [[gnu::always_inline]] StreamStep copy_record(std::uint64_t generation, std::string& out) {
        const Ring& ring = *ring_;
        const Inside inside(presence_, light_presence_);
        if (ring.generation_.load(std::memory_order_seq_cst) != generation) [[unlikely]]
            return StreamStep{.status = not_here};
        const std::uint64_t at = cursor();
        const Ring::Slot& slot = ring.slots_[ring.slot_of(at)];
        // The record's first line is asked for where the last two records' storages say it
        // is (slots take their storage one after another, as their first records come), so
        // it crosses from the writer's core beside the slot's line rather than after it: its
        // address is in that line. A wrong guess costs a line fetched for nothing, and a
        // prefetch of any address is harmless.
        __builtin_prefetch(reinterpret_cast<const void*>(last_payload_ + payload_stride_));
        const std::uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
        // A stamp that is the record's own says it is retained and written. The capacity and
        // the stamps' base are fixed while a presence is inside.
        if (stamp != stamp_of(ring.stamp_base_.load(std::memory_order_relaxed) + at)) [[unlikely]]
            return StreamStep{.status = not_here};
        // A reader behind its writer finds the next record there: its slot's line is asked
        // for while this one is copied out.
        __builtin_prefetch(&ring.slots_[ring.slot_of(at + 1)]);
        const std::uint64_t* storage = copy_out(slot, out);
        if (stamp_after_copy(slot.stamp) != stamp) [[unlikely]]
            return StreamStep{.status = not_here};
        // The stride is stored only when it changes, which slots of one size seldom do.
        const auto payload = reinterpret_cast<std::uintptr_t>(storage) + 8;
        if (const std::uintptr_t stride = payload - last_payload_; stride != payload_stride_) [[unlikely]]
            payload_stride_ = stride;
        last_payload_ = payload;
        const StreamStep step{.status = StreamRead::record, .dropped = carried_, .position = at};
        if (carried_ != 0) [[unlikely]]
            carried_ = 0;
        set_cursor(at + 1);
        return step;
    }

    // The rest of a plain read, for a cursor whose slot does not hold its record whole: a
    // finished ring's end, records overwritten or released before or during the copy, which
    // are skipped to the next record still there, or nothing written yet; moved when the
    // generation moved before the copy began.
    [[gnu::noinline]] StreamStep settle(std::uint64_t generation, std::string& out) {
        Ring& ring = *ring_;
        StreamStep step{.position = cursor()};
        if (cursor() >= known_written_ && ring.finished_.load(std::memory_order_acquire)) {
            // Finished before written: a writer's last record is seen with its end.
            const std::uint64_t written = ring.written_.load(std::memory_order_acquire);
            if (ring.generation_.load(std::memory_order_acquire) != generation) return StreamStep{.status = moved};
            known_written_ = written;
            if (cursor() >= written) {
                step.status = StreamRead::finished;
                return step;
            }
        }
        std::uint64_t skipped = 0;
        {
            const Inside inside(presence_, light_presence_);
            if (ring.generation_.load(std::memory_order_seq_cst) != generation) return StreamStep{.status = moved};
            skipped = find_record(known_written_, out, step);
        }
        if (skipped != 0) ring.dropped_.fetch_add(skipped, std::memory_order_relaxed);
        if (step.status != StreamRead::record) {
            // The writer is inside the record that follows: what was lost is told with it.
            carried_ += skipped;
            return step;
        }
        step.dropped = carried_ + skipped;
        carried_ = 0;
        return step;
    }

    // Skips what was overwritten or released from the cursor on, and copies the next record
    // still there. Sets the cursor, and the status and position of a record copied; returns
    // the records skipped.
    std::uint64_t find_record(std::uint64_t written, std::string& out, StreamStep& step) {
        Ring& ring = *ring_;
        const std::uint64_t capacity = ring.capacity_;
        const std::uint64_t base = ring.stamp_base_.load(std::memory_order_relaxed);
        std::uint64_t at = cursor();
        std::uint64_t skipped = 0;
        for (;;) {
            const Ring::Slot& slot = ring.slots_[ring.slot_of(at)];
            std::uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
            const std::uint64_t expected = stamp_of(base + at);
            if (stamp == expected) {
                if (at >= written) written = known_written_ = at + 1;
                copy_out(slot, out);
                const std::uint64_t after = stamp_after_copy(slot.stamp);
                if (after == stamp) {
                    step.status = StreamRead::record;
                    step.position = at;
                    set_cursor(at + 1);
                    return skipped;
                }
                stamp = after;
            } else {
                const std::uint64_t first = std::max(ring.oldest_.load(std::memory_order_acquire),
                                                     written > capacity ? written - capacity : 0);
                if (at < first) {
                    skipped += first - at;
                    at = first;
                    continue;
                }
                if (at >= written) {
                    // Below the record's stamp, the slot still holds an earlier record (of
                    // this generation or one before) or the writer is storing this one: it is
                    // not written yet. Lapped or released needs the count.
                    if (stamp < expected && stamp != released_stamp && (stamp % 2 == 0 || stamp == expected - 1)) break;
                    written = ring.written_.load(std::memory_order_acquire);
                    known_written_ = written;
                    if (at >= written) break;
                    continue;
                }
            }
            // Overwritten or released before or during the copy: every record up to the
            // one the slot now takes, less a ring's worth, is gone.
            const std::uint64_t taking_overall = stamp == 0 ? 0 : (stamp - 1) / 2;
            const std::uint64_t taking = taking_overall > base ? taking_overall - base : 0;
            const std::uint64_t next = std::max(at + 1, taking + 1 > capacity ? taking + 1 - capacity : 0);
            skipped += next - at;
            at = next;
        }
        set_cursor(at);
        step.position = at;
        return skipped;
    }

    // One read step, ring lock held.
    StreamRead locked_step(std::string* buffer) {
        Ring& ring = *ring_;
        StreamRead r;
        r.stream = ring.stream_id();
        r.generation = ring.generation_;
        r.position = cursor();
        if (!ring.is_open_ || !ring.error_.empty()) {
            r.status = StreamRead::gone;
            return r;
        }
        Ring::MandatoryEntry* e = entry();
        if (e != nullptr && e->holding) return r;  // confirm before reading on
        if (generation_.load(std::memory_order_relaxed) != ring.generation_) {
            set_cursor(0);
            generation_.store(ring.generation_, std::memory_order_relaxed);
            carried_ = 0;
            known_written_ = 0;
            seen_written_ = 0;
            r.position = 0;
            r.status = StreamRead::cleared;
            return r;
        }
        std::uint64_t at = cursor();
        if (at < ring.written_) {
            const std::uint64_t first = ring.oldest_retained();
            r.dropped = carried_;
            carried_ = 0;
            if (at < first) {
                ring.dropped_ += first - at;
                r.dropped += first - at;
                at = first;
            }
            r.status = StreamRead::record;
            r.sequence = r.position = at;
            ring.copy_slot(at, buffer != nullptr ? *buffer : r.bytes);
            if (e != nullptr) {
                r.acknowledgement = std::make_shared<RingAck>(ring_, *e, id_, at, 1, generation_.load());
                e->holding = true;
            }
            set_cursor(at + 1);
            return r;
        }
        if (ring.finished_) {
            r.status = StreamRead::finished;
            if (e != nullptr) {
                e->eof = true;
                ring.wake_all();
            }
        }
        return r;
    }

    // What the common read changes, on the object's first line with its vtable.
    std::shared_ptr<Ring> ring_;
    // Atomic so that position and pending may be asked from another thread.
    std::atomic<std::uint64_t> cursor_;
    std::atomic<std::uint64_t> generation_;
    std::uint64_t carried_ = 0;  // records lost but not yet told with a record
    // The payload of the last record read on the unlocked way, and how far past the one
    // before it was: the next one's is guessed as far past it again.
    std::uintptr_t last_payload_ = 0;
    std::uintptr_t payload_stride_ = 0;
    // The presence, which a writer looks at only on its rare ways, on a line of its own
    // with what the reader only reads: a read touches two lines of its reader.
    alignas(64) ReaderPresence presence_;
    const bool locked_;
    const bool light_presence_ = process_fence_available();
    std::uint64_t id_;
    std::uint64_t known_written_ = 0;  // the ring's written when last looked at, this generation
    std::uint64_t seen_written_ = 0;   // the same for a required reader's reads of one record
    Ring::MandatoryEntry* mandatory_entry_ = nullptr;
    std::chrono::microseconds spin_ = spin_before_sleep;  // a waiting read's watch before it sleeps
};

namespace {

// The waiting read of a reader that has no way to wait: it polls every 20 ms at most.
template <class Step>
StreamRead poll_until(std::chrono::milliseconds timeout, const std::function<bool()>& cancel, Step step) {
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

Result<void> StreamAck::accept_first(std::uint64_t records) {
    if (records == 1) return accept();
    return infra::fail("this confirmation covers one record; accept it whole");
}
StreamReader::~StreamReader() = default;

StreamRead StreamReader::read(std::chrono::milliseconds timeout, const std::function<bool()>& cancel) {
    return poll_until(timeout, cancel, [&] { return read(); });
}

std::shared_ptr<StreamAck> StreamReader::read_batch(std::vector<StreamRead>& reads, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& cancel) {
    reads.clear();
    StreamRead r = read(timeout, cancel);
    if (r.status == StreamRead::none) return nullptr;
    std::shared_ptr<StreamAck> acknowledgement = std::move(r.acknowledgement);
    reads.push_back(std::move(r));
    return acknowledgement;
}

StreamStep StreamReader::read_step(std::string& buffer) {
    StreamRead r = read_into(buffer);
    StreamStep step;
    step.status = static_cast<std::uint64_t>(r.status);
    step.dropped = r.dropped;
    step.position = r.status == StreamRead::record ? r.sequence : r.position;
    if (r.acknowledgement && !r.acknowledgement->accept()) step.status = StreamRead::gone;
    return step;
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

StreamRead StreamReader::read(std::stop_token stop, std::chrono::milliseconds timeout) {
    return poll_until(
        timeout, [&] { return stop.stop_requested(); }, [&] { return read(); });
}

StreamRead StreamReader::read_into(std::string& buffer, std::stop_token stop, std::chrono::milliseconds timeout) {
    return poll_until(
        timeout, [&] { return stop.stop_requested(); }, [&] { return read_into(buffer); });
}

Ring::Ring(std::uint64_t capacity, std::uint64_t stream_id) : stream_id_(stream_id) {
    make_empty_slots(checked_capacity(capacity), false);
}

// An empty slot is all zero bytes: each atomic holds its value's own bytes, and a zero
// stamp, size and room and a null storage are what a slot without a record holds.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
static_assert(std::atomic<std::uint64_t*>::is_always_lock_free &&
              sizeof(std::atomic<std::uint64_t*>) == sizeof(std::uint64_t*));
static_assert(std::is_aggregate_v<Ring::Slot> && std::is_trivially_destructible_v<Ring::Slot>);

// Rings of at least this many bytes of slots take pages of their own, which stay off the
// process's memory until a record is written to them; smaller ones are cleared at once.
constexpr std::size_t mapped_slots_bytes = std::size_t{64} << 10;

void* Ring::allocate_zeroed(std::size_t n, std::size_t size, std::size_t alignment) {
    if (n > std::numeric_limits<std::size_t>::max() / size) throw std::bad_array_new_length();
    const std::size_t bytes = n * size;
    if (bytes < mapped_slots_bytes) {
        void* items = ::operator new (bytes, std::align_val_t{alignment});
        std::memset(items, 0, bytes);
        return items;
    }
    void* pages = map_zeroed_pages(bytes);
    if (pages == nullptr) throw std::bad_alloc();
    return pages;
}

void Ring::free_zeroed(void* items, std::size_t bytes, std::size_t alignment) noexcept {
    if (bytes < mapped_slots_bytes)
        ::operator delete (items, std::align_val_t{alignment});
    else
        unmap_zeroed_pages(items, bytes);
}

void Ring::make_empty_slots(std::uint64_t capacity, bool shadowed) {
    std::vector<Slot, ZeroedAllocator<Slot>> fresh(capacity);
    std::vector<SlotShadow, ZeroedAllocator<SlotShadow>> shadows(shadowed ? capacity : 0);
    for (auto& slot : slots_) free_storage(slot.storage.load(std::memory_order_relaxed));
    slots_.swap(fresh);
    shadows_.swap(shadows);
    capacity_ = capacity;
    reserved_bytes_.store(empty_slot_reserve * capacity, std::memory_order_relaxed);
}

Ring::~Ring() {
    // Readers hold the ring, so none is left to copy.
    for (auto& slot : slots_) free_storage(slot.storage.load(std::memory_order_relaxed));
    for (std::uint64_t* storage : unscanned_) free_storage(storage);
    for (auto& r : retired_)
        for (std::uint64_t* storage : r.storage) free_storage(storage);
}

void Ring::wake_all() {
    // Sleepers count themselves before they look at the ring for the last time, so a
    // skipped notification has nobody to wake.
    if (sleepers_.load() != 0) cv_.notify_all();
    if (flow_cv_ && waiters_ != 0) flow_cv_->notify_all();
}

void Ring::attach(ReaderPresence& presence) { presences_.push_back(&presence); }

void Ring::detach(const ReaderPresence& presence) {
    std::erase(presences_, &presence);
    for (auto& r : retired_) std::erase_if(r.inside, [&](const auto& p) { return p.first == &presence; });
    scan_retired();
}

void Ring::order_against_readers() noexcept {
    // Readers mark their presence with a plain store where the process fence exists,
    // and with a sequentially consistent one where it does not.
    if (process_fence_available()) process_fence();
}

void Ring::retire(std::uint64_t* storage) {
    if (storage == nullptr) return;
    if (presences_.empty()) {
        free_storage(storage);  // no plain reader: nobody can be copying out of it
        return;
    }
    // One fence for a batch: a byte-bounded ring releases storage on most appends.
    unscanned_.push_back(storage);
    if (unscanned_.size() >= retire_batch) scan_retired();
}

void Ring::scan_retired() {
    if (!unscanned_.empty()) {
        // The slots stopped pointing at this storage before: a reader outside a copy
        // now finds the new storage when it next enters one.
        order_against_readers();
        Retired r{std::move(unscanned_), {}};
        unscanned_.clear();
        for (const ReaderPresence* p : presences_)
            if (const std::uint64_t epoch = p->epoch.load(std::memory_order_seq_cst); epoch % 2 == 1)
                r.inside.emplace_back(p, epoch);
        retired_.push_back(std::move(r));
    }
    std::erase_if(retired_, [](Retired& r) {
        std::erase_if(r.inside,
                      [](const auto& p) { return p.first->epoch.load(std::memory_order_acquire) != p.second; });
        if (!r.inside.empty()) return false;
        for (std::uint64_t* storage : r.storage) free_storage(storage);
        return true;
    });
}

void Ring::advance_generation() {
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    order_against_readers();
    // A reader entering a copy now sees the new generation and backs out; one already
    // inside finishes its copy of the old generation first.
    for (const ReaderPresence* p : presences_) {
        const std::uint64_t epoch = p->epoch.load(std::memory_order_seq_cst);
        if (epoch % 2 == 1)
            while (p->epoch.load(std::memory_order_acquire) == epoch) std::this_thread::yield();
    }
    // The new generation's stamps are above every stamp a slot still holds from this one.
    stamp_base_.store(stamp_base_.load(std::memory_order_relaxed) + written_.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
}

void Ring::restart_window() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Called as a generation starts, before its first record is counted.
    window_records_.store(stamp_base_.load(relaxed), relaxed);
    window_bytes_.store(total_bytes_.load(relaxed), relaxed);
    window_start_.store(now_ns(), relaxed);
}

void Ring::count_write(std::uint64_t n) noexcept {
    count_plain(n, stamp_base_.load(std::memory_order_relaxed) + appended_);
}

void Ring::count_plain(std::uint64_t n, std::uint64_t records) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t record_bytes = total_bytes_.load(relaxed) + n;
    total_bytes_.store(record_bytes, relaxed);
    // The clock is read on the first record and on every 64th only.
    if (records == 1 || records % 64 == 0) [[unlikely]]
        note_time(records, record_bytes);
}

void Ring::note_time(std::uint64_t records, std::uint64_t record_bytes) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::int64_t now = now_ns();
    if (records == 1) {
        window_start_.store(now, relaxed);
        window_records_.store(0, relaxed);
        window_bytes_.store(0, relaxed);
    }
    last_write_.store(now, relaxed);
    if (now - window_start_.load(relaxed) > 499'999'999) {
        window_start_.store(now, relaxed);
        window_records_.store(records, relaxed);
        window_bytes_.store(record_bytes, relaxed);
    }
}

std::uint64_t Ring::note_confirmed(const MandatoryEntry& confirming) noexcept {
    // A reader's next record is never past the count written.
    std::uint64_t released = confirming.next.load(std::memory_order_relaxed);
    if (required_readers_.load(std::memory_order_relaxed) == 1) {
        // Its reader confirms one token at a time: a store, not a locked exchange, which
        // would wait for the confirmation's stores to reach the writer's core.
        confirmed_records_.store(released, std::memory_order_release);
        return released;
    }
    for (const auto& [id, entry] : mandatory_)
        released = std::min(released, entry.next.load(std::memory_order_acquire));
    // Confirmations of two readers may publish out of order: the count only rises.
    std::uint64_t published = confirmed_records_.load(std::memory_order_relaxed);
    while (published < released && !confirmed_records_.compare_exchange_weak(
                                       published, released, std::memory_order_release, std::memory_order_relaxed)) {}
    return std::max(published, released);
}

bool Ring::room_for_a_batch() const noexcept {
    // Confirmed first: it never passes written, so a record written between the loads only
    // makes the room look smaller.
    const std::uint64_t released = confirmed();
    return batch_freed(written_.load(std::memory_order_acquire), released, capacity_);
}

std::uint64_t Ring::oldest_retained() const noexcept {
    const std::uint64_t first = oldest_.load(std::memory_order_relaxed);
    if (controlled_) return first;
    const std::uint64_t end = written_.load(std::memory_order_relaxed);
    return std::max(first, end > capacity_ ? end - capacity_ : 0);
}

std::string Ring::slot_record(std::uint64_t index) const {
    std::string out;
    copy_out(slots_[index], out);
    return out;
}

std::uint64_t Ring::slot_capacity(std::uint64_t index) const noexcept {
    return reserve_of(slots_[index].storage.load(std::memory_order_relaxed));
}

void Ring::copy_slot(std::uint64_t sequence, std::string& out) const { copy_out(slots_[slot_of(sequence)], out); }

void Ring::store_record(std::uint64_t sequence, std::string_view record, Fit fit) {
    store_plain(sequence, record, fit);
}

std::uint64_t* Ring::store_plain(std::uint64_t sequence, std::string_view record, Fit fit) {
    const std::uint64_t index = slot_of(sequence);
    const std::uint64_t stamp = stamp_of(stamp_base_.load(std::memory_order_relaxed) + sequence);
    std::uint64_t* storage = open_slot(index, stamp, record, fit);
    if (storage != nullptr) store_words(storage + 1, record);
    close_slot(index, stamp, record.size());
    return storage;
}

std::uint64_t* Ring::open_slot(std::uint64_t index, std::uint64_t stamp, std::string_view record, Fit fit) {
    const std::uint64_t n = record.size();
    // Odd first: a reader that sees any of the new words sees that the slot changed.
    set_odd_stamp(slots_[index].stamp, stamp - 1);
    const SlotShadow slot = known_slot(index);
    std::uint64_t* storage = slot.storage;
    const std::uint64_t room = slot.room;
    if (n > room || fit == Fit::Exact || (fit == Fit::ShrinkLarge && room > 2 * n + 4096)) [[unlikely]]
        storage = regrow(index, record, fit);
    return storage;
}

Ring::SlotShadow Ring::known_slot(std::uint64_t index) const noexcept {
    if (controlled_) return shadows_[index];
    const Slot& slot = slots_[index];
    return {slot.storage.load(std::memory_order_relaxed), slot.room.load(std::memory_order_relaxed),
            slot.size.load(std::memory_order_relaxed), 0};
}

void Ring::close_slot(std::uint64_t index, std::uint64_t stamp, std::uint64_t n) noexcept {
    Slot& slot = slots_[index];
    if (controlled_) shadows_[index].size = n;
    slot.size.store(n, std::memory_order_release);
    slot.stamp.store(stamp, std::memory_order_release);
}

std::uint64_t* Ring::regrow(std::uint64_t index, std::string_view record, Fit fit) {
    Slot& slot = slots_[index];
    const std::uint64_t n = record.size();
    const SlotShadow was = known_slot(index);
    std::uint64_t* storage = was.storage;
    const std::uint64_t room = was.room;
    const bool oversized = fit == Fit::Exact || (fit == Fit::ShrinkLarge && room > 2 * n + 4096);
    std::uint64_t* fresh = nullptr;
    if (n > 0) fresh = make_storage(oversized ? n : std::max(n, 2 * reserve_of(storage)), record.data());
    raise_by(reserved_bytes_, reserve_of(fresh));
    lower_by(reserved_bytes_, reserve_of(storage));
    // Null between the two storages, so no reader takes the new room for the old storage.
    slot.storage.store(nullptr, std::memory_order_relaxed);
    slot.room.store(fresh != nullptr ? fresh[0] : 0, std::memory_order_release);
    slot.storage.store(fresh, std::memory_order_seq_cst);
    if (controlled_) {
        shadows_[index].storage = fresh;
        shadows_[index].room = fresh != nullptr ? fresh[0] : 0;
    }
    retire(storage);
    return fresh;
}

void Ring::release_slot(std::uint64_t sequence) {
    Slot& slot = slots_[slot_of(sequence)];
    const SlotShadow was = known_slot(slot_of(sequence));
    if (sequence < appended_) lower_by(bytes_, was.size);
    slot.stamp.store(released_stamp, std::memory_order_relaxed);
    std::uint64_t* storage = was.storage;
    slot.storage.store(nullptr, std::memory_order_seq_cst);
    slot.room.store(0, std::memory_order_relaxed);
    slot.size.store(0, std::memory_order_release);
    if (controlled_) shadows_[slot_of(sequence)] = {};
    lower_by(reserved_bytes_, reserve_of(storage));
    raise_by(reserved_bytes_, empty_slot_reserve);
    retire(storage);
}

void Ring::fail(std::string_view text) {
    if (controlled_ && error_.empty()) {
        error_.assign(text);
        failed_.store(true, std::memory_order_release);
    }
    wake_all();
}

WriteResult Ring::try_append(std::string_view record) {
    const std::uint64_t n = record.size();
    const std::uint64_t end = appended_;
    if (!is_open_) return WriteResult::Gone;
    if (!error_.empty()) return WriteResult::Failed;
    if (finished_) return WriteResult::Finished;
    if (n > byte_limit_) return WriteResult::TooLarge;
    if (!started_) return WriteResult::WouldBlock;
    if (end == last_sequence) {
        fail("stream sequence exhausted");
        return WriteResult::Failed;
    }
    return append_controlled(record);
}

WriteResult Ring::append_controlled(std::string_view record) {
    const std::uint64_t n = record.size();
    const std::uint64_t end = appended_;
    // Release only as many confirmed records as this one needs. The readers' entries are
    // looked at only once the records known to be confirmed are used up: their lines are
    // the readers', who change them on every record, and a reader that keeps up has
    // confirmed several records ahead of the oldest one retained.
    std::uint64_t released = released_seen_;
    std::uint64_t first = oldest_.load(std::memory_order_relaxed);
    std::uint64_t count = end - first;
    std::uint64_t held = bytes_.load(std::memory_order_relaxed);
    while (count >= capacity_ || held + n > byte_limit_) {
        if (first >= released) {
            released = end;
            for (const auto& [id, entry] : mandatory_)
                released = std::min(released, entry.next.load(std::memory_order_acquire));
            released_seen_ = released;
            if (first >= released) break;
        }
        held -= shadows_[slot_of(first)].size;
        count -= 1;
        first += 1;
    }
    if (count >= capacity_ || held + n > byte_limit_) return WriteResult::WouldBlock;
    // The slot this record takes keeps its storage for it, rather than one freed and one
    // made for every record of a full ring; its observers copy under the lock, and a writer
    // appends without it only while the stream has no observer.
    const std::uint64_t overwritten = end >= capacity_ ? end - capacity_ : last_sequence;
    for (std::uint64_t at = oldest_.load(std::memory_order_relaxed); at < first; ++at) {
        if (at != overwritten) {
            release_slot(at);
            continue;
        }
        SlotShadow& shadow = shadows_[slot_of(at)];
        lower_by(bytes_, shadow.size);
        shadow.size = 0;
        slots_[slot_of(at)].size.store(0, std::memory_order_relaxed);
    }
    oldest_.store(first, std::memory_order_release);
    store_record(end, record, Fit::ShrinkLarge);
    raise_by(bytes_, n);
    appended_ = end + 1;
    written_.store(end + 1, std::memory_order_release);
    count_write(n);
    // The next record's lines, which its reader has read since, are asked for now, to be
    // written: the writer had stalled with its stores waiting for them one after another
    // while it made that record. Guessed to be as long as this one, up to eight lines.
    const std::uint64_t next = slot_of(end + 1);
    prefetch_for_write(&slots_[next]);
    if (const auto* payload = reinterpret_cast<const char*>(shadows_[next].storage); payload != nullptr)
        for (std::uint64_t at = 0; at < n + 8 && at < 512; at += 64) prefetch_for_write(payload + 8 + at);
    return WriteResult::Written;
}

std::uint64_t Ring::release_for_budget(std::uint64_t held, std::uint64_t n, std::uint64_t first, std::uint64_t end) {
    bytes_.store(held, std::memory_order_relaxed);
    while (bytes_.load(std::memory_order_relaxed) + n > byte_budget_ && first < end) {
        oldest_.store(first + 1, std::memory_order_release);
        release_slot(first++);
    }
    return bytes_.load(std::memory_order_relaxed);
}

bool Ring::append_plain(std::string_view record) {
    const std::uint64_t end = appended_;
    if (!is_open_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed) || end == last_sequence)
        return false;
    const std::uint64_t n = record.size();
    // The oldest record retained before this one; the record this one overwrites
    // counts unless the byte bound released it already.
    const std::uint64_t lapped = end >= capacity_ ? end - capacity_ : 0;
    std::uint64_t first = std::max(oldest_.load(std::memory_order_relaxed), lapped);
    std::uint64_t held = bytes_.load(std::memory_order_relaxed);
    if (end >= capacity_ && first == lapped) {
        held -= slots_[slot_of(end)].size.load(std::memory_order_relaxed);
        first += 1;
    }
    if (byte_budget_ != 0) [[unlikely]]
        held = release_for_budget(held, n, first, end);
    const std::uint64_t index = slot_of(end);
    const std::uint64_t base = stamp_base_.load(std::memory_order_relaxed);
    // A bounded ring frees what a large record left behind in its slot.
    const std::uint64_t* storage = open_slot(index, stamp_of(base + end), record,
                                             byte_budget_ != 0 ? Fit::ShrinkLarge : Fit::Reuse);
    // A later record's line, which a reader last copied a lap ago, is asked for after the
    // copy, so that append's stores find it at hand instead of waiting for it in the store
    // queue. It is guessed as far on as this record's was from the last, times the records
    // between (slots take their storage one after another): the slot's own line, read for its
    // address, had been the writer's slowest load. A wrong guess fetches a line for nothing.
    // Lines are asked for to be written: fetched to be read, a line a reader holds still
    // waits for its ownership at the store. The slot's own line, whose record size and
    // storage the append loads, is asked for ahead too, behind a reader that keeps up: a
    // writer at 64 bytes spent a third more than a one-line queue's on its records, most of
    // it in those lines.
    const auto payload = reinterpret_cast<std::uintptr_t>(storage) + 8;
    const std::uintptr_t stride = payload - last_payload_written_;
    const auto later_payload = reinterpret_cast<const void*>(payload + payloads_ahead * stride);
    // The counts are the writer's own, which readers never look at: stored before the copy,
    // once the storage is there, so that little is kept across the copy's call.
    last_payload_written_ = payload;
    bytes_.store(held + n, std::memory_order_relaxed);
    count_plain(n, base + end + 1);
    // A record of any bytes has storage; loaded again rather than kept across the counts.
    if (n != 0) store_words(slots_[slot_of(end)].storage.load(std::memory_order_relaxed) + 1, record);
    close_slot(slot_of(end), stamp_of(stamp_base_.load(std::memory_order_relaxed) + end), n);
    prefetch_for_write(later_payload);
    prefetch_for_write(&slots_[slot_of(end + slots_ahead)]);
    appended_ = end + 1;
    written_.store(end + 1, std::memory_order_release);
    return true;
}

void Ring::announce() {
    // A reader counts itself a sleeper and then passes a process fence before its last
    // look at written, so either it sees the record or this sees it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) != 0) [[unlikely]]
        wake_sleepers();
}

void Ring::wake_sleepers() {
    // The lock orders this with a reader between its last look and its wait.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

namespace {

// A writer inside its bias for a scope: the mark is set before the revoked flag is read
// (the revoker's process fence orders the two) and cleared on every way out.
struct InsideBias {
    explicit InsideBias(std::atomic<bool>& flag) : mark(flag) {
        mark.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideBias() { mark.store(false, std::memory_order_release); }
    InsideBias(const InsideBias&) = delete;
    InsideBias& operator=(const InsideBias&) = delete;
    std::atomic<bool>& mark;
};

}  // namespace

bool Ring::push_record(std::string_view record) {
    WriterBias* bias = bias_.load(std::memory_order_acquire);
    // A controlled ring's bias serves its waiting writes only.
    if (bias != nullptr && bias->owner == this_thread_mark() && !controlled_) {
        std::optional<bool> accepted;
        {
            // Out again on every way out, a failed allocation of slot storage included.
            const InsideBias inside{bias->inside};
            if (!bias->revoked.load(std::memory_order_acquire)) accepted = append_plain(record);
        }
        if (accepted) {
            if (*accepted) announce();
            return *accepted;
        }
    }
    return push_locked(record);
}

bool Ring::push_locked(std::string_view record) {
    bool accepted = false;
    bool controlled = false;
    {
        std::lock_guard lock(mutex_);
        revoke_bias();
        controlled = controlled_;
        if (controlled) {
            accepted = try_append(record) == WriteResult::Written;
        } else {
            accepted = append_plain(record);
            if (accepted) consider_bias();
        }
    }
    // A controlled ring's readers are woken outside the lock, so they do not wait for it at once.
    if (accepted && controlled && sleepers_.load() != 0) cv_.notify_all();
    if (accepted && !controlled) announce();
    return accepted;
}

void Ring::consider_controlled_bias() {
    // Only a running stream's writer, and only while nobody observes it: an observer copies
    // confirmed records under the lock, which the writer reuses.
    if (!started_ || readers_ != mandatory_.size() || bias_.load(std::memory_order_relaxed) != nullptr) return;
    consider_bias();
}

void Ring::consider_bias() {
    const void* const me = this_thread_mark();
    if (me != last_locked_writer_) {
        last_locked_writer_ = me;
        locked_run_ = 0;
    }
    if (++locked_run_ < appends_before_bias || !process_fence_available()) return;
    // Each thread keeps its own bias record: only its owner ever marks itself inside,
    // so a record handed out again cannot be confused with an old one.
    auto it = std::find_if(biases_.begin(), biases_.end(), [&](const auto& b) { return b->owner == me; });
    if (it == biases_.end()) it = biases_.insert(biases_.end(), std::make_unique<WriterBias>(me));
    (*it)->revoked.store(false, std::memory_order_relaxed);
    bias_.store(it->get(), std::memory_order_release);
}

void Ring::revoke_bias() {
    WriterBias* bias = bias_.load(std::memory_order_relaxed);
    if (bias == nullptr) return;
    bias->revoked.store(true, std::memory_order_release);
    // The owner either sees the revocation at its next append or is seen inside here.
    process_fence();
    while (bias->inside.load(std::memory_order_acquire)) std::this_thread::yield();
    bias_.store(nullptr, std::memory_order_release);
}

void Ring::limit_bytes(std::uint64_t budget) {
    std::lock_guard lock(mutex_);
    revoke_bias();
    byte_budget_ = budget;
}

StreamRead Ring::read_latest() {
    std::lock_guard lock(mutex_);
    revoke_bias();
    StreamRead r;
    r.stream = stream_id_;
    r.generation = generation_;
    const std::uint64_t end = written_.load();
    if (!is_open_ || !error_.empty()) {
        r.status = StreamRead::gone;
    } else if (end > 0) {
        r.status = StreamRead::record;
        copy_slot(end - 1, r.bytes);
        r.sequence = r.position = end - 1;
    } else if (finished_) {
        r.status = StreamRead::finished;
    } else {
        r.position = end;
    }
    return r;
}

Result<void> Ring::replace_record(std::string_view record) {
    std::lock_guard lock(mutex_);
    if (controlled_) return infra::fail("replace is not supported on a controlled stream");
    if (!is_open_ || finished_) return infra::fail("the stream has ended");
    if (generation_ == last_sequence) return infra::fail("stream generation exhausted");
    revoke_bias();
    advance_generation();
    store_record(0, record, Fit::Exact);
    bytes_.store(record.size(), std::memory_order_relaxed);
    oldest_.store(0, std::memory_order_release);
    appended_ = 1;
    written_.store(1, std::memory_order_release);
    restart_window();
    count_write(record.size());
    wake_all();
    return {};
}

Result<ResetEffect> Ring::reset() {
    std::lock_guard lock(mutex_);
    if (!is_open_ || finished_) return infra::fail("the stream has ended; create a new stream");
    if (generation_ == last_sequence) return infra::fail("stream generation exhausted; create a new stream");
    if (controlled_) {
        // An empty reset while stages are being wired is harmless.
        if (written_ == 0) return ResetEffect::Nothing;
        fail("controlled stream reset; create a new run");
        generation_ += 1;
        wake_all();
        return infra::fail(error_);
    }
    revoke_bias();
    advance_generation();
    bytes_.store(0, std::memory_order_relaxed);
    oldest_.store(0, std::memory_order_release);
    appended_ = 0;
    written_.store(0, std::memory_order_release);
    restart_window();
    wake_all();
    return ResetEffect::Cleared;
}

Result<void> Ring::finish() {
    std::lock_guard lock(mutex_);
    if (!is_open_) return infra::fail("the stream is gone");
    if (!error_.empty()) return infra::fail(error_);
    revoke_bias();  // an append in flight lands before the end
    finished_.store(true, std::memory_order_seq_cst);
    wake_all();
    return {};
}

void Ring::close() {
    std::lock_guard lock(mutex_);
    revoke_bias();
    is_open_.store(false, std::memory_order_seq_cst);
    wake_all();
}

void Ring::resize(std::uint64_t new_capacity) {
    std::lock_guard lock(mutex_);
    if (!is_open_ || finished_) throw std::runtime_error("the stream has ended; create a new stream");
    if (generation_ == last_sequence) throw std::runtime_error("stream generation exhausted; create a new stream");
    if (controlled_) throw std::runtime_error("controlled stream capacity is fixed for its run");
    const std::uint64_t checked = checked_capacity(new_capacity);
    revoke_bias();
    advance_generation();
    make_empty_slots(checked, false);
    bytes_.store(0, std::memory_order_relaxed);
    oldest_.store(0, std::memory_order_release);
    appended_ = 0;
    written_.store(0, std::memory_order_release);
    restart_window();
    wake_all();
}

std::unique_ptr<StreamReader> Ring::open(bool at_end) {
    std::lock_guard lock(mutex_);
    revoke_bias();  // the writer looks at the presences
    const std::uint64_t cursor = at_end ? written_.load() : oldest_retained();
    readers_ += 1;
    return std::make_unique<RingReader>(shared_from_this(), 0, cursor, generation_);
}

Result<std::unique_ptr<StreamReader>> Ring::open_confirmed() {
    std::lock_guard lock(mutex_);
    if (!controlled_ || started_ || !is_open_ || finished_ || !error_.empty())
        return infra::fail("confirmed readers must join a configured stream before start");
    const std::uint64_t id = ++last_reader_id_;
    mandatory_.try_emplace(id);
    readers_ += 1;
    return std::make_unique<RingReader>(shared_from_this(), id, oldest_, generation_);
}

Result<void> Ring::configure_flow(FlowLimits limits) {
    if (limits.records == 0 || limits.bytes == 0) return infra::fail("flow limits must be positive");
    if (limits.records > max_stream_records || limits.bytes > max_flow_bytes)
        return infra::fail("flow limits are at most {} records and {} bytes; ask for less", max_stream_records,
                           max_flow_bytes);
    std::lock_guard lock(mutex_);
    if (started_ || written_ != 0 || readers_ != 0 || waiters_ != 0 || !error_.empty() || !is_open_ || finished_)
        return infra::fail("configure an empty stream before opening any readers");
    revoke_bias();
    make_empty_slots(limits.records, true);  // no reader exists to be inside a copy
    released_seen_ = 0;
    flow_cv_ = std::make_unique<std::condition_variable_any>();
    record_limit_ = limits.records;
    byte_limit_ = limits.bytes;
    controlled_ = true;
    return {};
}

Result<void> Ring::start_flow() {
    std::lock_guard lock(mutex_);
    if (!controlled_ || mandatory_.empty() || !is_open_ || finished_ || !error_.empty())
        return infra::fail("flow start requires a healthy configured stream with required readers");
    required_readers_.store(mandatory_.size(), std::memory_order_relaxed);
    started_ = true;
    wake_all();
    return {};
}

void Ring::abort_flow(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (controlled_ && error_.empty()) {
        error_ = reason.empty() ? std::string("flow aborted") : std::string(reason);
        failed_.store(true, std::memory_order_release);
    }
    wake_all();
}

std::optional<FlowState> Ring::flow_state() {
    std::lock_guard lock(mutex_);
    if (!controlled_) return std::nullopt;
    FlowState s;
    s.started = started_;
    s.finished = finished_;
    s.error = error_;
    s.subscribers = mandatory_.size();
    const std::uint64_t end = written_.load();
    std::uint64_t slowest = end;
    bool all_eof = true;
    for (const auto& [id, entry] : mandatory_) {
        slowest = std::min(slowest, entry.next.load(std::memory_order_acquire));
        all_eof = all_eof && entry.eof;
    }
    s.pending = end - slowest;
    s.bytes = bytes_.load();
    s.waiters = waiters_;
    s.record_limit = record_limit_;
    s.byte_limit = byte_limit_;
    s.drained = started_ && finished_ && error_.empty() && is_open_ && all_eof;
    return s;
}

bool Ring::write_with_bias(std::string_view record, const std::stop_token& stop, WriteResult& result) {
    WriterBias* bias = bias_.load(std::memory_order_acquire);
    if (bias == nullptr || bias->owner != this_thread_mark()) return false;
    {
        const InsideBias inside{bias->inside};
        if (bias->revoked.load(std::memory_order_acquire)) return false;
        // Every refusal but a full stream is left to the locked way, which tells it.
        if (stop.stop_requested() || !is_open_.load(std::memory_order_relaxed) ||
            failed_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed) ||
            record.size() > byte_limit_ || appended_ == last_sequence)
            return false;
        result = append_controlled(record);
    }
    if (result == WriteResult::Written) announce();
    return true;
}

WriteResult Ring::write_wait(std::string_view record, const std::stop_token& stop, clock::time_point deadline) {
    if (WriteResult biased; write_with_bias(record, stop, biased))
        if (biased == WriteResult::Written || deadline <= clock::now()) return biased;
    const WriteResult result = [&] {
        std::unique_lock lock(mutex_, std::defer_lock);
        lock_briefly(lock);
        if (!controlled_) return WriteResult::Unsupported;
        // Before each try: the bias may have gone to another writer while this one slept,
        // and its owner appends without the lock. The owner is not inside an append here.
        auto take_turn = [this] {
            if (const WriterBias* bias = bias_.load(std::memory_order_relaxed);
                bias != nullptr && bias->owner != this_thread_mark())
                revoke_bias();
        };
        take_turn();
        waiters_ += 1;
        struct Leave {
            std::uint64_t& waiters;
            ~Leave() { waiters -= 1; }
        } leave{waiters_};
        const std::uint64_t gen = generation_;
        if (stop.stop_requested()) return WriteResult::Cancelled;
        WriteResult appended = try_append(record);
        if (appended == WriteResult::Written) consider_controlled_bias();
        if (appended != WriteResult::WouldBlock) return appended;
        if (deadline <= clock::now()) return WriteResult::WouldBlock;
        // Confirmations come without the lock: counted a sleeper and past a fence before the
        // wait's first look, this writer is either seen by them or sees their room.
        sleeping_writers_.fetch_add(1);
        if (process_fence_available())
            process_fence();
        else
            full_fence();
        struct Awake {
            std::atomic<std::uint64_t>& sleeping;
            ~Awake() { sleeping.fetch_sub(1); }
        } awake{sleeping_writers_};
        const bool decided = flow_cv_->wait_until(lock, stop, deadline, [&] {
            if (stop.stop_requested()) {
                appended = WriteResult::Cancelled;
                return true;
            }
            if (generation_ != gen) {
                appended = WriteResult::Reset;
                return true;
            }
            take_turn();
            appended = try_append(record);
            return appended != WriteResult::WouldBlock;
        });
        if (decided) return appended;
        return stop.stop_requested() ? WriteResult::Cancelled : WriteResult::TimedOut;
    }();
    // Readers are woken outside the lock, so they do not wait for it at once.
    if (result == WriteResult::Written && sleepers_.load() != 0) cv_.notify_all();
    return result;
}

std::vector<std::pair<std::string, std::string>> Ring::describe() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(24);
    {
        std::lock_guard lock(mutex_);
        revoke_bias();  // the figures of one moment, not of an append half done
        const std::int64_t now = now_ns();
        const std::uint64_t end = written_.load();
        auto add = [&](const char* key, std::uint64_t v) { out.emplace_back(key, fmt::format("{}", v)); };
        add("io.records", capacity_);
        add("io.generation", generation_);
        out.emplace_back("io.state", !is_open_ ? "gone" : finished_ ? "finished" : "open");
        add("io.retained", end - oldest_retained());
        add("io.bytes", bytes_.load());
        add("io.reserved-bytes", reserved_bytes_.load());
        add("io.total-records", total_records());
        add("io.readers", readers_);
        add("io.written", end);
        add("io.written-bytes", total_bytes_.load());
        add("io.dropped", dropped_);
        if (end > 0) {
            const double t = static_cast<double>(now - window_start_.load()) / 1e9;
            if (t > 0) {
                out.emplace_back(
                    "io.rate",
                    fmt::format("{:.1f}", static_cast<double>(total_records() - window_records_.load()) / t));
                out.emplace_back(
                    "io.byte-rate",
                    fmt::format("{:.0f}", static_cast<double>(total_bytes_.load() - window_bytes_.load()) / t));
            }
            out.emplace_back("io.idle-ms", fmt::format("{}", (now - last_write_.load()) / 1'000'000));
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

std::uint64_t Ring::capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::uint64_t Ring::reader_count() {
    std::lock_guard lock(mutex_);
    return readers_;
}

std::uint64_t Ring::retained_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool Ring::healthy() {
    std::lock_guard lock(mutex_);
    return is_open_ && !finished_ && error_.empty();
}

}  // namespace infra
