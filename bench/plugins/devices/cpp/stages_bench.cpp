// The record-file sink's write and the file reader's read of record files on the host,
// each against a plain buffered write or read of the same bytes in the same run (stdio
// on the host file; for reading also the node's own input stream), at 256-byte and
// 64 KiB records; and the controlled stream that feeds the sink, alone.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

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

std::uint64_t records_for(std::int64_t size) { return std::max<std::uint64_t>(run_bytes / size, 64); }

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (infra::text_or(stage / "state", "") != state) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string(stage.str()) + " never reached " + std::string(state));
        std::this_thread::yield();
    }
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
        for (std::uint64_t i = 0; i < count; ++i)
            if (stream->write_wait(payload, {}, std::chrono::steady_clock::time_point::max()) !=
                infra::WriteResult::Written)
                state.SkipWithError("the sink refused a record");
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
            for (std::uint64_t got = 0; got < count;) {
                infra::StreamRead read = cursor->read(std::chrono::milliseconds(1000), [] { return false; });
                if (read.status != infra::StreamRead::record) continue;
                benchmark::DoNotOptimize(read.bytes.data());
                (void)read.acknowledgement->accept();
                ++got;
            }
        });
        for (std::uint64_t i = 0; i < count; ++i)
            if (stream->write_wait(payload, {}, std::chrono::steady_clock::time_point::max()) !=
                infra::WriteResult::Written)
                state.SkipWithError("the stream refused a record");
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
                        readable.wait(lock);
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
                    writable.wait(lock);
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
                while (head.load(std::memory_order_acquire) == got) __builtin_ia32_pause();
                record.assign(queue[got % slots]);
                tail.store(got + 1, std::memory_order_release);
                benchmark::DoNotOptimize(record.data());
            }
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            while (i - tail.load(std::memory_order_acquire) == slots) __builtin_ia32_pause();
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

void ReaderRead(benchmark::State& state) {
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
        std::uint64_t got = 0;
        std::string buffer;
        for (;;) {
            infra::StreamRead read = cursor->read(std::chrono::milliseconds(10000), [] { return false; });
            if (read.status != infra::StreamRead::record) break;
            benchmark::DoNotOptimize(read.bytes.data());
            (void)read.acknowledgement->accept();
            ++got;
        }
        if (got != count) throw std::runtime_error("the reader delivered too few records");
        state.PauseTiming();
        cursor.reset();
        drop(reader);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * state.range(0)));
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
BENCHMARK(PlainRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NodeRead)->Arg(256)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
