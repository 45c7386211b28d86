// mkzip --store of 256 MiB in four files against a bare libarchive write of the same
// blocks, both into memory.

#include <benchmark/benchmark.h>

#include "archives.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/thread_locale.hpp"
#include "zipfs/writer.hpp"

namespace {

// 64 MiB a file, or 1 MiB in the smoke run, where scaled() divides by 64; total_bytes follows it,
// so the reported throughput stays right in both.
const std::size_t file_bytes = zipfs_bench::scaled(std::size_t{64} << 20);
const std::size_t total_bytes = 4 * file_bytes;

// Built once, on first call, and kept until exit: the File entries of the bare write hold views
// into these strings rather than copies. Both benchmarks take their input from here, so they store
// the same bytes.
const std::vector<std::string>& contents() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) out.push_back(zipfs_bench::words(file_bytes));
        return out;
    }();
    return files;
}

void BM_BareStoreWrite(benchmark::State& state) {
    (void)contents();  // made before the timing starts
    zipfs::ThreadUtf8Locale utf8;
    std::vector<zipfs_bench::File> files;
    // Filled outside the loop, so an iteration times the archive write alone.
    for (int i = 0; i < 4; ++i) files.push_back({"part" + std::to_string(i) + ".txt", contents()[i]});
    for (auto _ : state) {
        std::string out = zipfs_bench::write_zip(files, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}
BENCHMARK(BM_BareStoreWrite)->Unit(benchmark::kMillisecond);

void BM_MkzipStore(benchmark::State& state) {
    infra::MemDir source;
    for (int i = 0; i < 4; ++i) (void)source.create_value("part" + std::to_string(i) + ".txt", contents()[i]);
    auto budget = std::make_shared<zipfs::Budget>();
    // A default Result<void> is success, so each node passes and the check adds next to nothing to
    // the timing.
    const zipfs::AccessCheck anything = [](infra::Node&) { return infra::Result<void>(); };
    for (auto _ : state) {
        auto out = zipfs::create(source, budget, {}, true, anything, [] { return false; });
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    // Counts payload, not archive size, as the bare write does, which keeps the two rates
    // comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}
BENCHMARK(BM_MkzipStore)->Unit(benchmark::kMillisecond);

}  // namespace
