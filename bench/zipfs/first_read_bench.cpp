// The first read of an entry: a 64 MiB deflated entry against a bare libarchive
// archive_read_data_block loop over the same buffer, and the first read of the last of
// many entries, which the central directory's offsets take straight to its header.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "archives.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/thread_locale.hpp"

namespace {

const std::size_t entry_bytes = zipfs_bench::scaled(std::size_t{64} << 20);

const std::string& deflated_archive() {
    static const std::string text = zipfs_bench::words(entry_bytes);
    static const std::string bytes = zipfs_bench::write_zip({{"big.txt", text}}, false);
    return bytes;
}

void BM_BareDataBlockLoop(benchmark::State& state) {
    (void)deflated_archive();  // made before the timing starts
    zipfs::ThreadUtf8Locale utf8;
    for (auto _ : state) {
        zipfs_bench::BareReader reader(deflated_archive());
        archive_entry* entry = nullptr;
        archive_read_next_header(reader.a, &entry);
        const void* block = nullptr;
        std::size_t length = 0, total = 0;
        la_int64_t offset = 0;
        while (archive_read_data_block(reader.a, &block, &length, &offset) == ARCHIVE_OK) total += length;
        if (total != entry_bytes) state.SkipWithError("short entry");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry_bytes));
}
BENCHMARK(BM_BareDataBlockLoop)->Unit(benchmark::kMillisecond);

// The first read of the last entry of a fresh archive, which is opened outside the timing.
void first_read(benchmark::State& state, const std::string& bytes, std::uint64_t processed) {
    // As the program does at its start: with TZ unset the C library reads the zone file
    // again for every header's time.
    ::setenv("TZ", ":/etc/localtime", 0);
    infra::MemValue source(bytes);
    for (auto _ : state) {
        state.PauseTiming();
        auto mount = zipfs::open_archive(source, "/bench.zip", std::make_shared<zipfs::Budget>(), {}, {}, false);
        if (!mount) {
            state.SkipWithError(mount.error().c_str());
            break;
        }
        auto archive = (*mount)->archive();
        const auto& entry = archive->entry_of(archive->levels[archive->children_of(archive->levels[0]).back()]);
        state.ResumeTiming();
        auto cached = archive->materialize(entry, {});
        benchmark::DoNotOptimize(cached);
        state.PauseTiming();
        cached.reset();
        mount->reset();
        archive.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * processed));
}

void BM_FirstRead64MiBDeflated(benchmark::State& state) { first_read(state, deflated_archive(), entry_bytes); }
BENCHMARK(BM_FirstRead64MiBDeflated)->Unit(benchmark::kMillisecond);

void BM_FirstReadOfTheLastOf(benchmark::State& state) {
    const std::string bytes = zipfs_bench::many_files(static_cast<std::size_t>(state.range(0)), false);
    first_read(state, bytes, 14);
}
// A fixed count: each read takes microseconds and the open before it, outside the timing,
// a hundred milliseconds, so the library's own choice of count ran for many minutes.
BENCHMARK(BM_FirstReadOfTheLastOf)->Arg(100)->Arg(10000)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
