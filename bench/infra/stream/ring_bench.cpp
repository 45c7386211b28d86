// Ring streams against the physical baseline: a plain memcpy of the same bytes, which
// bench/memcpy_baseline.hpp lays out away from glibc's slow rep movsb case; run it also
// with GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2000000 (bench/medians.py does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/alternating.hpp"
#include "bench/infra/allocation_count.hpp"
#include "bench/memcpy_baseline.hpp"
#include "infra/stream/ring.hpp"
#include "infra/stream/stream.hpp"

namespace {

// The memcpy baseline (bench/memcpy_baseline.hpp says how it is laid out and run): the
// destination at range(1) bytes from the source's alignment, 0 for the full-speed layout
// and 16 (what two plain allocations often give) for glibc's slow rep movsb case.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto skew = static_cast<std::size_t>(state.range(1));
    bench::CopyLayout layout(size, skew);
    char* src = layout.source();
    char* dst = layout.destination();
    for (auto _ : state) {
        std::memcpy(dst, src, size);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetLabel(bench::copy_label(skew));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Args({64, 0})->Args({4096, 0})->Args({4096, 16});

// The floor under a write and a read: the record's two copies as the ring makes them, from
// the same kind of string into one of range(1) line-aligned slots and out into a reused
// string, in pieces below glibc's rep movsb threshold, with none of the ring's own work.
void copy_in_pieces(char* to, const char* from, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        std::size_t n = std::min<std::size_t>(size - done, 2048);
        benchmark::DoNotOptimize(n);  // a known size would be inlined as rep movsq
        std::memcpy(to + done, from + done, n);
        done += n;
    }
}

struct TwoCopies {
    explicit TwoCopies(const benchmark::State& state)
        : size(static_cast<std::size_t>(state.range(0))),
          count(static_cast<std::size_t>(state.range(1))),
          stride((size + 63) / 64 * 64),
          arena(count * stride + 64),
          slots(reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(arena.data()) + 63) & ~std::uintptr_t{63})),
          record(size, 'x'),
          buffer(size, 'y') {}
    void step() {
        char* slot = slots + at * stride;
        at = at + 1 == count ? 0 : at + 1;
        copy_in_pieces(slot, record.data(), size);
        benchmark::ClobberMemory();
        copy_in_pieces(buffer.data(), slot, size);
        benchmark::ClobberMemory();
    }
    const std::size_t size, count, stride;
    std::vector<char> arena;
    char* const slots;
    const std::string record;
    std::string buffer;
    std::size_t at = 0;
};

void BM_TwoCopiesThroughSlots(benchmark::State& state) {
    TwoCopies copies(state);
    const auto size = copies.size;
    for (auto _ : state) copies.step();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_TwoCopiesThroughSlots)->Args({64, 1024})->Args({4096, 1024})->Args({4096, 16});

// The floor against memcpy at full speed, each in turn (counter "speed"): what the ring's
// write and read could reach against memcpy if the ring did nothing but its two copies.
// With BM_RingWriteReadAgainstMemcpy and BM_RingWriteReadAgainstTwoCopies it splits the
// ring's ratio to memcpy into the floor's and the ring's own work, each in the same moment.
void BM_TwoCopiesAgainstMemcpy(benchmark::State& state) {
    TwoCopies copies(state);
    for (int i = 0; i < 2048; ++i) copies.step();
    bench::alternate_with_memcpy(state, copies.size, 100, [&] { copies.step(); });
}
BENCHMARK(BM_TwoCopiesAgainstMemcpy)->Args({4096, 16})->UseManualTime();

// A ring of range(1) slots and its reader, every slot and the buffer written and read
// once and again before the timing. 1024 slots of 4 KiB no longer fit the caches the
// memcpy baseline works in; 16 do.
struct WriteRead {
    explicit WriteRead(const benchmark::State& state)
        : ring(std::make_shared<infra::Ring>(static_cast<std::uint64_t>(state.range(1)), 1)),
          reader(ring->open(false)),
          record(static_cast<std::size_t>(state.range(0)), 'x') {
        for (int i = 0; i < 2048; ++i) step();
    }
    void step() {
        ring->push_record(record);
        auto r = reader->read_step(buffer);
        benchmark::DoNotOptimize(r.position);
    }
    std::shared_ptr<infra::Ring> ring;
    std::unique_ptr<infra::StreamReader> reader;
    const std::string record;
    std::string buffer;
};

// One thread writes a record and reads it back through a cursor: the ring's
// own cost per record, with the copy into and out of the slot.
void BM_RingWriteRead(benchmark::State& state) {
    WriteRead ring(state);
    const auto before = allocations.load();
    for (auto _ : state) ring.step();
    state.counters["allocs/record"] = static_cast<double>(allocations.load() - before) /
                                      static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingWriteRead)->Args({64, 1024})->Args({4096, 1024})->Args({4096, 16});

// The write and read against memcpy at full speed, each in turn (counter "speed").
void BM_RingWriteReadAgainstMemcpy(benchmark::State& state) {
    WriteRead ring(state);
    bench::alternate_with_memcpy(state, ring.record.size(), 100, [&] { ring.step(); });
}
BENCHMARK(BM_RingWriteReadAgainstMemcpy)->Args({4096, 1024})->Args({4096, 16})->UseManualTime();

// The write and read against their floor, the two copies through slots, each in turn
// (counter "speed": the floor's time over the ring's).
void BM_RingWriteReadAgainstTwoCopies(benchmark::State& state) {
    WriteRead ring(state);
    TwoCopies copies(state);
    for (int i = 0; i < 2048; ++i) copies.step();
    bench::alternate(
        state, 100, [&] { copies.step(); }, [&] { ring.step(); });
}
BENCHMARK(BM_RingWriteReadAgainstTwoCopies)->Args({4096, 16})->UseManualTime();

// One writer thread and one reader thread; the writer never waits (a plain
// ring), so records the reader misses are counted as dropped.
void BM_RingWriterReader(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr std::uint64_t batch = 1 << 16;
    const std::string record(size, 'x');
    auto ring = std::make_shared<infra::Ring>(static_cast<std::uint64_t>(state.range(1)), 1);
    auto reader = ring->open(false);
    std::string buffer;
    std::uint64_t received = 0, dropped = 0, written = 0;
    for (int i = 0; i < state.range(1) * 2; ++i) {  // warm every slot
        ring->push_record(record);
        reader->read_into(buffer);
        ++written;
    }
    const auto before = allocations.load();
    for (auto _ : state) {
        const std::uint64_t end = written + batch;
        std::thread writer([&] {
            for (std::uint64_t i = 0; i < batch; ++i) ring->push_record(record);
        });
        for (;;) {
            // range(2): 0 polls without waiting, 1 waits on the ring when caught up
            auto r = state.range(2) ? reader->read_into(buffer, std::chrono::milliseconds(1000), {})
                                    : reader->read_into(buffer);
            if (r.status != infra::StreamRead::record) continue;
            ++received;
            dropped += r.dropped;
            if (r.sequence + 1 == end) break;
        }
        writer.join();
        written = end;
    }
    const auto total = static_cast<double>(state.iterations() * batch);
    state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["dropped%"] = 100.0 * static_cast<double>(dropped) / total;
    state.counters["allocs/record"] = static_cast<double>(allocations.load() - before) / total;
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RingWriterReader)
    ->Args({64, 4096, 0})
    ->Args({64, 4096, 1})
    ->Args({4096, 64, 0})
    ->Args({4096, 64, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline for one writer and one reader: a lock-free single-producer,
// single-consumer queue of the same records in reused string slots.
void put_record(std::string& slot, std::string_view record) { slot.assign(record); }
void take_record(const std::string& slot, std::string& out) { out.assign(slot); }

// The floor under both: each 64-byte record inside a cache line of its own, so a record
// crosses between the cores as one line with nothing to follow to it. The string slots
// and the ring keep a record behind a pointer in a line the writer also writes: two lines
// the reader fetches one after the other.
struct alignas(64) OneLineSlot {
    std::array<char, 64> bytes;
};
void put_record(OneLineSlot& slot, std::string_view record) {
    std::memcpy(slot.bytes.data(), record.data(), std::min(record.size(), slot.bytes.size()));
}
void take_record(const OneLineSlot& slot, std::string& out) { out.assign(slot.bytes.data(), slot.bytes.size()); }

template <class Slot>
class SpscQueue {
public:
    explicit SpscQueue(std::size_t capacity) : slots_(capacity) {}

    bool push(std::string_view record) {
        const auto tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_cache_ == slots_.size()) {
            head_cache_ = head_.load(std::memory_order_acquire);
            if (tail - head_cache_ == slots_.size()) return false;
        }
        put_record(slots_[tail % slots_.size()], record);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    bool pop(std::string& out) {
        const auto head = head_.load(std::memory_order_relaxed);
        if (head == tail_cache_) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (head == tail_cache_) return false;
        }
        take_record(slots_[head % slots_.size()], out);
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::vector<Slot> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    std::size_t tail_cache_ = 0;
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t head_cache_ = 0;
};

// What the writer thread watches between its batches, on a line of its own: it reads it
// without a pause, and a reader's buffer or counters beside it on the stack made every
// record's store to them wait for the line (the ring's two threads ran at 7-8 M/s in one
// build and 18-30 M/s in another, with nothing changed but the bench's code around them).
struct alignas(64) BatchControl {
    std::atomic<std::uint64_t> go{0};
    std::atomic<bool> to_second{false};
    std::atomic<bool> quit{false};
};
// The reader's buffer, whose length it writes for every record, on a line of its own too.
struct alignas(64) ReaderBuffer {
    std::string bytes;
};

// The writer thread's loop: waits for each batch the reader asks for and writes it with
// `write_batch(record)`, from a record on the thread's own stack; ends on quit.
template <class WriteBatch>
std::thread start_writer(BatchControl& control, std::size_t size, WriteBatch write_batch) {
    return std::thread([&control, size, write_batch]() mutable {
        alignas(64) std::array<char, 4096> bytes;
        bytes.fill('x');
        const std::string_view record(bytes.data(), size);
        std::uint64_t done = 0;
        for (;;) {
            std::uint64_t target;
            while ((target = control.go.load(std::memory_order_acquire)) == done)
                if (control.quit.load(std::memory_order_relaxed)) return;
            write_batch(record);
            done = target;
        }
    });
}

// One writer thread, kept for the whole run, writes a batch that fits the ring while the
// benchmark thread reads it: the reader keeps up, so nothing may be dropped. The writer's
// record lives on its own stack, so no line it reads on every record can sit next to the
// reader's buffer on the heap. polls/record counts the reads made, found or not.
template <class Queue>
void run_batches(benchmark::State& state, Queue& queue, std::size_t batch) {
    const auto size = static_cast<std::size_t>(state.range(0));
    BatchControl control;
    auto& go = control.go;
    auto& quit = control.quit;
    std::thread writer = start_writer(control, size, [&queue, batch](std::string_view record) {
        for (std::size_t i = 0; i < batch; ++i)
            while (!queue.push(record)) {}
    });
    ReaderBuffer reader_buffer;
    std::string& buffer = reader_buffer.bytes;
    std::uint64_t dropped = 0, batches = 0, polls = 0;
    for (int warm = 0; warm < 2; ++warm) {  // the slots and the buffer reach their size
        go.fetch_add(1, std::memory_order_release);
        for (std::size_t got = 0; got < batch;) got += queue.pop(buffer, dropped);
    }
    dropped = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        go.fetch_add(1, std::memory_order_release);
        for (std::size_t got = 0; got < batch; ++polls) got += queue.pop(buffer, dropped);
        ++batches;
    }
    const auto after = allocations.load();
    quit = true;
    writer.join();
    const auto total = static_cast<double>(batches * batch);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["allocs/record"] = static_cast<double>(after - before) / total;
    state.counters["polls/record"] = static_cast<double>(polls) / total;
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.range(0));
}

constexpr std::size_t keep_up_batch = 4096;

template <class Slot>
struct SpscSide {
    SpscQueue<Slot> queue{keep_up_batch};
    bool push(std::string_view r) { return queue.push(r); }
    std::size_t pop(std::string& out, std::uint64_t&) { return queue.pop(out) ? 1 : 0; }
};

struct alignas(64) RingSide {
    std::shared_ptr<infra::Ring> ring = std::make_shared<infra::Ring>(keep_up_batch, 1);
    std::unique_ptr<infra::StreamReader> reader = ring->open(false);
    bool wait = false;
    bool push(std::string_view r) { return ring->push_record(r); }
    std::size_t pop(std::string& out, std::uint64_t& dropped) {
        if (wait) {
            auto r = reader->read_into(out, std::chrono::milliseconds(1000), {});
            if (r.status != infra::StreamRead::record) return 0;
            dropped += r.dropped;
            return 1;
        }
        const infra::StreamStep r = reader->read_step(out);
        if (r.status != infra::StreamRead::record) return 0;
        dropped += r.dropped;
        return 1;
    }
};

void BM_SpscTwoThreads(benchmark::State& state) {
    SpscSide<std::string> side;
    run_batches(state, side, keep_up_batch);
}
BENCHMARK(BM_SpscTwoThreads)->Arg(64)->Arg(4096)->UseRealTime();

void BM_SpscOneLineTwoThreads(benchmark::State& state) {
    SpscSide<OneLineSlot> side;
    run_batches(state, side, keep_up_batch);
}
BENCHMARK(BM_SpscOneLineTwoThreads)->Arg(64)->UseRealTime();

// range(1): 0 polls with read_into, 1 waits on the ring when caught up.
void BM_RingTwoThreadsKeepingUp(benchmark::State& state) {
    RingSide side;
    side.wait = state.range(1) != 0;
    run_batches(state, side, keep_up_batch);
}
BENCHMARK(BM_RingTwoThreadsKeepingUp)->Args({64, 0})->Args({64, 1})->Args({4096, 0})->Args({4096, 1})->UseRealTime();

// The ring's two threads against the one-line queue's, a batch of each in turn in the same
// iteration (counters "times", the ring's time over the queue's, and "speed", its inverse):
// this host's speed drifts by half within a minute, so two benchmarks a second apart can
// differ by more than the ring and the queue do. One writer thread serves both, so no
// idle writer spins beside the two that work.
template <class First, class Second>
void alternate_batches(benchmark::State& state, First& first, Second& second, std::size_t batch) {
    using clock = std::chrono::steady_clock;
    const auto size = static_cast<std::size_t>(state.range(0));
    BatchControl control;
    // The writer's own time for each side's batches, written by the writer thread alone and
    // read after it ends.
    struct alignas(64) WriterTimes {
        clock::duration first{}, second{};
    } writing;
    auto& go = control.go;
    auto& to_second = control.to_second;
    auto& quit = control.quit;
    std::thread writer = start_writer(control, size, [&](std::string_view record) {
        const auto started = clock::now();
        const bool is_second = to_second.load(std::memory_order_relaxed);
        if (is_second) {
            for (std::size_t i = 0; i < batch; ++i)
                while (!second.push(record)) {}
        } else {
            for (std::size_t i = 0; i < batch; ++i)
                while (!first.push(record)) {}
        }
        (is_second ? writing.second : writing.first) += clock::now() - started;
    });
    ReaderBuffer reader_buffer;
    std::string& buffer = reader_buffer.bytes;
    std::uint64_t dropped = 0;
    auto run = [&](auto& side, bool is_second) {
        to_second.store(is_second, std::memory_order_relaxed);
        go.fetch_add(1, std::memory_order_release);
        for (std::size_t got = 0; got < batch;) got += side.pop(buffer, dropped);
    };
    for (int warm = 0; warm < 2; ++warm) {
        run(first, false);
        run(second, true);
    }
    dropped = 0;
    clock::duration first_time{}, second_time{};
    for (auto _ : state) {
        const auto started = clock::now();
        run(first, false);
        const auto between = clock::now();
        run(second, true);
        const auto ended = clock::now();
        first_time += between - started;
        second_time += ended - between;
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    }
    quit = true;
    writer.join();
    const double times = std::chrono::duration<double>(second_time).count() /
                         std::chrono::duration<double>(first_time).count();
    state.counters["times"] = times;
    state.counters["speed"] = 1.0 / times;
    // Which side bounds a batch: the second's writer over the first's, and each writer's
    // time as a share of its batch (near 1: the writer is the slower; lower: the reader).
    auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["writer_times"] = seconds(writing.second) / seconds(writing.first);
    state.counters["first_writer_share"] = seconds(writing.first) / seconds(first_time);
    state.counters["second_writer_share"] = seconds(writing.second) / seconds(second_time);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * batch));
}

void BM_RingTwoThreadsAgainstOneLine(benchmark::State& state) {
    SpscSide<OneLineSlot> queue;
    RingSide ring;
    alternate_batches(state, queue, ring, keep_up_batch);
}
BENCHMARK(BM_RingTwoThreadsAgainstOneLine)->Arg(64)->UseManualTime();

// The least a ring whose writer never waits must do: each record of up to 64 bytes in a
// line of its own behind a line with its stamp, written between an odd stamp and its even
// one and kept by the reader only when the stamp is the record's before and after its copy
// (a lapped reader skips ahead). No pointer to follow, no counters, no generation: what is
// left against the one-line queue is the stamp's line, which a record crosses between the
// cores with, and the stamp's looks.
class StampedRing {
public:
    explicit StampedRing(std::size_t capacity) : slots_(capacity) {}

    bool push(std::string_view record) {
        Slot& slot = slots_[written_ % slots_.size()];
        const std::size_t size = std::min(record.size(), slot.bytes.size());
        slot.stamp.store(2 * written_ + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(slot.bytes.data(), record.data(), size);
        slot.size.store(size, std::memory_order_relaxed);
        slot.stamp.store(2 * written_ + 2, std::memory_order_release);
        ++written_;
        return true;
    }

    std::size_t pop(std::string& out, std::uint64_t& dropped) {
        const Slot& slot = slots_[read_ % slots_.size()];
        const std::uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
        if (stamp != 2 * read_ + 2) {
            // Odd or below: not written yet. Above: lapped, so the ring's worth before the
            // record the slot now takes is gone.
            if (stamp < 2 * read_ + 2) return 0;
            const std::uint64_t taking = (stamp - 1) / 2;
            const std::uint64_t next = taking + 1 > slots_.size() ? taking + 1 - slots_.size() : read_ + 1;
            dropped += next - read_;
            read_ = next;
            return 0;
        }
        const std::size_t size = std::min<std::size_t>(slot.size.load(std::memory_order_relaxed), slot.bytes.size());
        out.resize_and_overwrite(size, [&](char* to, std::size_t) {
            std::memcpy(to, slot.bytes.data(), size);
            return size;
        });
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.stamp.load(std::memory_order_relaxed) != stamp) return 0;
        ++read_;
        return 1;
    }

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint64_t> size{0};
        alignas(64) std::array<char, 64> bytes{};
    };
    std::vector<Slot> slots_;
    alignas(64) std::uint64_t written_ = 0;  // the writer's
    alignas(64) std::uint64_t read_ = 0;     // the reader's
};

struct StampedSide {
    StampedRing ring{keep_up_batch};
    bool push(std::string_view r) { return ring.push(r); }
    std::size_t pop(std::string& out, std::uint64_t& dropped) { return ring.pop(out, dropped); }
};

// The stamped ring against the one-line queue, and the ring against the stamped ring, each
// in turn (counter "speed"): the floor a ring's record with its stamp has against the
// queue's, and the ring's own work above that floor, measured in the same moment.
void BM_StampedAgainstOneLine(benchmark::State& state) {
    SpscSide<OneLineSlot> queue;
    StampedSide stamped;
    alternate_batches(state, queue, stamped, keep_up_batch);
}
BENCHMARK(BM_StampedAgainstOneLine)->Arg(64)->UseManualTime();

void BM_RingTwoThreadsAgainstStamped(benchmark::State& state) {
    StampedSide stamped;
    RingSide ring;
    alternate_batches(state, stamped, ring, keep_up_batch);
}
BENCHMARK(BM_RingTwoThreadsAgainstStamped)->Arg(64)->UseManualTime();

// A stream node's write with nobody watching: the ring plus one atomic load.
void BM_StreamNodeWriteRead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto stream = std::make_shared<infra::StreamNode>(1024);
    auto reader = stream->open(false);
    const std::string record(size, 'x');
    std::string buffer;
    for (int i = 0; i < 2048; ++i) {
        (void)stream->write(record);
        reader->read_into(buffer);
    }
    const auto before = allocations.load();
    for (auto _ : state) {
        (void)stream->write(record);
        auto r = reader->read_into(buffer);
        benchmark::DoNotOptimize(r.status);
    }
    state.counters["allocs/record"] = static_cast<double>(allocations.load() - before) /
                                      static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_StreamNodeWriteRead)->Arg(64)->Arg(4096);

// A controlled stream: accept one record, read it, confirm it.
void BM_ControlledWriteConfirm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto ring = std::make_shared<infra::Ring>(1, 1);
    (void)ring->configure_flow({64, 1 << 20});
    auto reader = std::move(*ring->open_confirmed());
    (void)ring->start_flow();
    const std::string record(size, 'x');
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::time_point::max();
    const auto before = allocations.load();
    for (auto _ : state) {
        if (ring->write_wait(record, {}, deadline) != infra::WriteResult::Written) {
            state.SkipWithError("write refused");
            break;
        }
        auto r = reader->read_into(buffer);
        if (!r.acknowledgement || !r.acknowledgement->accept()) {
            state.SkipWithError("confirmation refused");
            break;
        }
    }
    state.counters["allocs/record"] = static_cast<double>(allocations.load() - before) /
                                      static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ControlledWriteConfirm)->Arg(64)->Arg(4096);

}  // namespace
