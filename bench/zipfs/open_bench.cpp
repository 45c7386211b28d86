// Opening a 100 000-entry archive against a bare libarchive walk over its headers.

#include <benchmark/benchmark.h>

#include "archives.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/thread_locale.hpp"

namespace {

const std::string& archive_bytes() {
    static const std::string bytes = zipfs_bench::many_files(zipfs_bench::scaled(100000), true);
    return bytes;
}

void BM_BareHeaderWalk(benchmark::State& state) {
    (void)archive_bytes();         // made before the timing starts
    zipfs::ThreadUtf8Locale utf8;  // the library reads names under the same locale as zipfs
    for (auto _ : state) {
        zipfs_bench::BareReader reader(archive_bytes());
        archive_entry* entry = nullptr;
        std::size_t n = 0;
        while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
            benchmark::DoNotOptimize(archive_entry_pathname_utf8(entry));
            archive_read_data_skip(reader.a);
            ++n;
        }
        if (n != 100000) state.SkipWithError("the walk did not see every header");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_BareHeaderWalk)->Unit(benchmark::kMillisecond);

void BM_OpenArchive(benchmark::State& state) {
    infra::MemValue source(archive_bytes());
    for (auto _ : state) {
        auto mount = zipfs::open_archive(source, "/bench.zip", std::make_shared<zipfs::Budget>(), {}, {}, false);
        if (!mount || (*mount)->archive()->entries != 100000) state.SkipWithError("the archive did not open whole");
        benchmark::DoNotOptimize(mount);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond);

}  // namespace
