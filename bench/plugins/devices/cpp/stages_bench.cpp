// The record-file sink's write and the file reader's read of record files on the host,
// each against a plain buffered write or read of the same bytes in the same run (stdio
// on the host file; for reading also the node's own input stream), at 256-byte and
// 64 KiB records; and the controlled stream that feeds the sink, alone.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench/plugins/devices/cpp/host_tree.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/host/node_stream.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/record_file.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"

namespace {

using infra::path;
namespace fs = std::filesystem;

constexpr std::uint64_t run_bytes = 16u << 20;

// The test suite's smoke run only checks that each benchmark runs, on a machine its other
// tests keep busy: it moves a sixty-fourth of the bytes. There each of the 65 536 small
// records' hand-offs costs a wake-up or a share of a core, and a full run took over a minute.
std::uint64_t records_for(std::int64_t size) {
    const char* smoke = std::getenv("TAVRIN_BENCH_SMOKE");
    const std::uint64_t bytes = smoke != nullptr && smoke[0] == '1' ? run_bytes >> 6 : run_bytes;
    return std::max<std::uint64_t>(bytes / size, 64);
}

// How long any one wait of a run may take: a record, a state or room that does not come in
// this time never comes, and the run ends naming what it waited for (well inside the smoke
// run's limit, which would only say that it timed out).
constexpr std::chrono::seconds stall_limit{20};

std::chrono::steady_clock::time_point stall_deadline() { return std::chrono::steady_clock::now() + stall_limit; }

// Ends the run from any thread: a throw from a thread the run still has to join would end it
// without the message.
[[noreturn]] void stalled(const std::string& what) {
    std::fprintf(stderr, "stages bench: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string within() { return " within " + std::to_string(stall_limit.count()) + " s"; }

// One tree for the whole run, with a host directory at /mnt/host.
struct Tree : devices_bench::HostTree {
    Tree() : HostTree("tavrin-stage-bench") {}
};

Tree& tree() {
    static Tree t;
    return t;
}

path make(std::string_view kind) {
    std::string id;
    return infra::must(infra::make_instance("/stages", kind, id, path("/"), {"create"}));
}

void drop(const path& stage) { (void)infra::release_instance("/stages", std::string(stage.name())); }

void wait_for_state(const path& stage, std::string_view state) {
    const auto deadline = stall_deadline();
    while (infra::unchecked::text_or(stage / "state", "") != state) {
        if (std::chrono::steady_clock::now() > deadline)
            stalled(std::string(stage.str()) + " did not reach state " + std::string(state) + " (it is " +
                    infra::unchecked::text_or(stage / "state", "gone") + ")" + within());
        std::this_thread::yield();
    }
}

// A controlled write that waits for room at most the stall limit.
void write_or_stall(infra::StreamNode& stream, const std::string& payload, std::uint64_t i, std::string_view who) {
    const infra::WriteResult r = stream.write_wait(payload, {}, stall_deadline());
    if (r == infra::WriteResult::TimedOut)
        stalled(std::string(who) + " found no room for record " + std::to_string(i) + within());
    if (r != infra::WriteResult::Written)
        stalled(std::string(who) + " had record " + std::to_string(i) + " refused (" +
                std::string(infra::write_result_name(r)) + ")");
}

void SinkWrite(benchmark::State& state) {
    Tree& t = tree();
    const std::string payload(state.range(0), 'p');
    const std::uint64_t count = records_for(state.range(0));
    static int run = 0;  // names never reused across the sizes
    for (auto _ : state) {
        state.PauseTiming();
        const path input("/mnt/mem/in-" + std::to_string(run));
        const std::string file = "sink-" + std::to_string(run++) + ".rec";
        auto stream = infra::must(infra::unchecked::make_stream_at(input, 16, nullptr));
        (void)stream->configure_flow({16, 64u << 20});
        const path sink = make("record-file");
        (void)infra::unchecked::write(sink / "params/file", "/mnt/host/" + file);
        (void)infra::unchecked::symlink(input, sink / "src/0", nullptr);
        wait_for_state(sink, "ready");
        (void)stream->start_flow();
        state.ResumeTiming();
        for (std::uint64_t i = 0; i < count; ++i) write_or_stall(*stream, payload, i, "the sink's writer");
        (void)stream->finish_stream();
        wait_for_state(sink, "finished");
        state.PauseTiming();
        drop(sink);
        infra::must(infra::unchecked::rm(input));
        std::error_code ignored;
        fs::remove(t.dir / file, ignored);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * payload.size()));
}

void PlainWrite(benchmark::State& state) {
    Tree& t = tree();
    const std::string payload(state.range(0), 'p');
    const std::uint64_t count = records_for(state.range(0));
    // The same bytes as the sink's file: the length then the payload, through stdio's buffer.
    const std::string length = dev::record_frame(payload).substr(0, dev::record_length_bytes);
    for (auto _ : state) {
        // A new file each time, as the sink makes: truncating the last one would cost here.
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(t.dir / "plain.rec", ignored);
        state.ResumeTiming();
        FILE* file = std::fopen((t.dir / "plain.rec").c_str(), "wb");
        std::fwrite(dev::record_magic.data(), 1, dev::record_magic.size(), file);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::fwrite(length.data(), 1, length.size(), file);
            std::fwrite(payload.data(), 1, payload.size(), file);
        }
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * payload.size()));
}

// The readers of the streams below take each record into a buffer they keep, as the plain
// read's record does and the CSV sink reads: a new string a record would be the reader's
// allocation, not the stream's cost.
const std::function<bool()> never = [] { return false; };

// What the sink's input costs alone: the same records through a controlled stream with the
// same flow limit to a mandatory reader on another thread that confirms each and writes
// nothing, the floor under the sink's rate at small records.
void ControlledHandOff(benchmark::State& state) {
    const std::string payload(state.range(0), 'p');
    const std::uint64_t count = records_for(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto stream = std::make_shared<infra::StreamNode>(16);
        (void)stream->configure_flow({16, 64u << 20});
        auto cursor = infra::must(stream->open_confirmed());
        (void)stream->start_flow();
        state.ResumeTiming();
        std::thread reader([&] {
            auto deadline = stall_deadline();
            std::string record;
            for (std::uint64_t got = 0; got < count;) {
                infra::StreamRead read = cursor->read_into(record, std::chrono::milliseconds(1000), never);
                if (read.status == infra::StreamRead::none) {
                    if (std::chrono::steady_clock::now() > deadline)
                        stalled("the hand-off's reader got no record " + std::to_string(got) + within());
                    continue;
                }
                if (read.status != infra::StreamRead::record)
                    stalled("the hand-off's reader read no record " + std::to_string(got) + " (status " +
                            std::to_string(static_cast<int>(read.status)) + ")");
                benchmark::DoNotOptimize(record.data());
                if (!read.acknowledgement->accept()) stalled("the hand-off's reader could not confirm a record");
                ++got;
                deadline = stall_deadline();
            }
        });
        for (std::uint64_t i = 0; i < count; ++i) write_or_stall(*stream, payload, i, "the hand-off's writer");
        reader.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * payload.size()));
}

// The floor under a two-thread hand-off of the same records, with no stream in between:
// a queue of 16 records under a mutex, its reader woken by a condition variable when it
// sleeps and its writer when half the queue is free, each thread watching for a moment
// before it sleeps (as the stream's ends do); and a lock-free single-producer queue of
// 16 records whose ends only spin. Each record is copied in and out, as the stream does.
// How the mutex queue's reader takes records: one a lock, or every record already there
// under one lock, freeing their room together (the hand-off a batched read of a controlled
// stream would be).
enum class ReaderTakes : std::uint8_t { one_record, every_record_there };

void mutex_hand_off(benchmark::State& state, ReaderTakes takes) {
    const std::string payload(state.range(0), 'p');
    const std::uint64_t count = records_for(state.range(0));
    constexpr std::uint64_t slots = 16;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable readable, writable;
        std::vector<std::string> queue(slots);
        std::uint64_t head = 0, tail = 0;  // guarded by mutex
        std::atomic<std::uint64_t> written{0}, taken{0};
        bool reader_sleeps = false, writer_sleeps = false;
        auto watch = [](auto ready) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            for (unsigned i = 1; !ready(); ++i)
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
        };
        std::thread reader([&] {
            std::vector<std::string> batch(slots);
            for (std::uint64_t got = 0; got < count;) {
                watch([&] { return written.load(std::memory_order_acquire) > got; });
                bool wake = false;
                std::uint64_t n = 0;
                {
                    std::unique_lock lock(mutex);
                    while (tail == head) {
                        reader_sleeps = true;
                        if (readable.wait_until(lock, stall_deadline()) == std::cv_status::timeout && tail == head)
                            stalled("the mutex queue's reader was not woken for record " + std::to_string(got) +
                                    within());
                    }
                    do {
                        batch[n++].assign(queue[tail % slots]);
                        ++tail;
                    } while (takes == ReaderTakes::every_record_there && tail != head);
                    taken.store(tail, std::memory_order_release);
                    // One record a lock wakes the writer once half the queue is free.
                    wake = writer_sleeps && (takes == ReaderTakes::every_record_there || head - tail <= slots / 2);
                    if (wake) writer_sleeps = false;
                }
                for (std::uint64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(batch[i].data());
                got += n;
                if (wake) writable.notify_one();
            }
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            watch([&] { return i - taken.load(std::memory_order_acquire) < slots; });
            bool wake = false;
            {
                std::unique_lock lock(mutex);
                while (head - tail == slots) {
                    writer_sleeps = true;
                    if (writable.wait_until(lock, stall_deadline()) == std::cv_status::timeout && head - tail == slots)
                        stalled("the mutex queue's writer was not woken for room for record " + std::to_string(i) +
                                within());
                }
                queue[head % slots].assign(payload);
                ++head;
                written.store(head, std::memory_order_release);
                wake = std::exchange(reader_sleeps, false);
            }
            if (wake) readable.notify_one();
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * payload.size()));
}

void MutexHandOff(benchmark::State& state) { mutex_hand_off(state, ReaderTakes::one_record); }
void MutexBatchHandOff(benchmark::State& state) { mutex_hand_off(state, ReaderTakes::every_record_there); }

// Spins until ready, as a lock-free queue's end does, looking at the clock only now and then.
// It never yields: that is the floor it measures, and on a busy core it waits for the other
// end's share of the core, so its smoke run moves few records.
[[noreturn, gnu::noinline, gnu::cold]] void spin_stalled(const char* who, std::uint64_t record) {
    stalled(fmt::format("{} waited for record {}{}", who, record, within()));
}

template <class Ready>
void spin_until(Ready ready, const char* who, std::uint64_t record) {
    std::chrono::steady_clock::time_point deadline{};
    for (unsigned i = 1; !ready(); ++i) {
        __builtin_ia32_pause();
        if (i % 4096 != 0) continue;
        if (deadline == std::chrono::steady_clock::time_point{})
            deadline = stall_deadline();
        else if (std::chrono::steady_clock::now() > deadline)
            spin_stalled(who, record);
    }
}

void SpscHandOff(benchmark::State& state) {
    const std::string payload(state.range(0), 'p');
    const std::uint64_t count = records_for(state.range(0));
    constexpr std::uint64_t slots = 16;
    for (auto _ : state) {
        std::vector<std::string> queue(slots, std::string(payload.size(), '\0'));
        alignas(64) std::atomic<std::uint64_t> head{0};
        alignas(64) std::atomic<std::uint64_t> tail{0};
        std::thread reader([&] {
            std::string record;
            for (std::uint64_t got = 0; got < count; ++got) {
                spin_until([&] { return head.load(std::memory_order_acquire) != got; }, "the spinning queue's reader",
                           got);
                record.assign(queue[got % slots]);
                tail.store(got + 1, std::memory_order_release);
                benchmark::DoNotOptimize(record.data());
            }
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            spin_until([&] { return i - tail.load(std::memory_order_acquire) != slots; }, "the spinning queue's writer",
                       i);
            queue[i % slots].assign(payload);
            head.store(i + 1, std::memory_order_release);
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * payload.size()));
}

// A record file of the size's records on the host, written once per size.
std::string prepared(std::int64_t size) {
    Tree& t = tree();
    const std::string name = "replay-" + std::to_string(size) + ".rec";
    if (!fs::exists(t.dir / name)) {
        FILE* file = std::fopen((t.dir / name).c_str(), "wb");
        std::fwrite(dev::record_magic.data(), 1, dev::record_magic.size(), file);
        const std::string frame = dev::record_frame(std::string(size, 'r'));
        for (std::uint64_t i = 0; i < records_for(size); ++i) std::fwrite(frame.data(), 1, frame.size(), file);
        std::fclose(file);
    }
    return name;
}

// The file reader's replay of the size's record file, its output read by `read_all`, which
// returns how many records it took.
template <class ReadAll>
void replay(benchmark::State& state, ReadAll read_all, const char* how) {
    const std::string name = prepared(state.range(0));
    const std::uint64_t count = records_for(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const path reader = make("file-reader");
        (void)infra::unchecked::write(reader / "params/file", "/mnt/host/" + name);
        auto output = infra::resolve(reader / "out/records")->node;
        auto cursor = *output->open_confirmed();
        state.ResumeTiming();
        infra::must(infra::run_node(reader / "bin/start", {}));
        const std::uint64_t got = read_all(*cursor);
        if (got != count)
            stalled("the file reader delivered " + std::to_string(got) + " of " + std::to_string(count) + " records" +
                    how + within());
        state.PauseTiming();
        cursor.reset();
        drop(reader);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * state.range(0)));
}

constexpr auto reader_wait = std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit);

void ReaderRead(benchmark::State& state) {
    replay(
        state,
        [](infra::StreamReader& cursor) {
            std::uint64_t got = 0;
            std::string record;
            for (;;) {
                infra::StreamRead read = cursor.read_into(record, reader_wait, never);
                if (read.status != infra::StreamRead::record) break;
                benchmark::DoNotOptimize(record.data());
                (void)read.acknowledgement->accept();
                ++got;
            }
            return got;
        },
        "");
}

// The same replay read as the stages read a controlled input: every record already there
// under one token, confirmed together.
void ReaderBatchRead(benchmark::State& state) {
    replay(
        state,
        [](infra::StreamReader& cursor) {
            std::uint64_t got = 0;
            std::vector<infra::StreamRead> reads;
            for (bool more = true; more;) {
                std::shared_ptr<infra::StreamAck> acknowledgement = cursor.read_batch(reads, reader_wait, never);
                for (const infra::StreamRead& read : reads) {
                    if (read.status != infra::StreamRead::record) {
                        more = false;
                        break;
                    }
                    benchmark::DoNotOptimize(read.bytes.data());
                    ++got;
                }
                if (reads.empty()) more = false;
                if (acknowledgement) (void)acknowledgement->accept();
            }
            return got;
        },
        " in batches");
}

void PlainRead(benchmark::State& state) {
    const std::string name = prepared(state.range(0));
    const std::uint64_t count = records_for(state.range(0));
    for (auto _ : state) {
        FILE* file = std::fopen((tree().dir / name).c_str(), "rb");
        char magic[8];
        std::fread(magic, 1, sizeof magic, file);
        std::string record;
        std::uint64_t got = 0;
        unsigned char length[8];
        while (std::fread(length, 1, sizeof length, file) == sizeof length) {
            std::uint64_t n = 0;
            for (int i = 7; i >= 0; --i) n = (n << 8) | length[i];
            record.resize(n);
            if (std::fread(record.data(), 1, n, file) != n) break;
            benchmark::DoNotOptimize(record.data());
            ++got;
        }
        std::fclose(file);
        if (got != count) state.SkipWithError("the plain read found too few records");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * state.range(0)));
}

// The same records parsed straight from the node's input stream, without the stage.
void NodeRead(benchmark::State& state) {
    const std::string name = prepared(state.range(0));
    const std::uint64_t count = records_for(state.range(0));
    for (auto _ : state) {
        infra::ifstream in(path("/mnt/host/" + name));
        dev::RecordSource source(in, dev::RecordFormat::records, dev::default_max_record_bytes, 1);
        if (!source.check_magic()) throw std::runtime_error("the prepared file lost its magic");
        std::string record;
        std::uint64_t got = 0;
        while (source.next(record).value_or(false)) {
            benchmark::DoNotOptimize(record.data());
            ++got;
        }
        if (got != count) throw std::runtime_error("the node read found too few records");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * state.range(0)));
}

BENCHMARK(SinkWrite)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWrite)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ControlledHandOff)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MutexHandOff)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MutexBatchHandOff)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SpscHandOff)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReaderRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReaderBatchRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NodeRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
