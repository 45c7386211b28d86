// Opening a 100 000-entry archive against a bare libarchive walk over its headers, and the
// heap an opened archive holds an entry beside what the archive's own central directory
// spends on it.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "archives.hpp"
#include "infra/host/bulk_memory.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/thread_locale.hpp"
#include "zipfs/workspace.hpp"

namespace {

const std::size_t entries = zipfs_bench::scaled(100000);

const std::string& archive_bytes() {
    static const std::string bytes = zipfs_bench::many_files(entries, true);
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
        if (n != entries) state.SkipWithError("the walk did not see every header");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_BareHeaderWalk)->Unit(benchmark::kMillisecond);

void BM_OpenArchive(benchmark::State& state) {
    infra::MemValue source(archive_bytes());
    for (auto _ : state) {
        auto mount = zipfs::open_archive(source, "/bench.zip", std::make_shared<zipfs::Budget>(), {}, {}, false);
        if (!mount || (*mount)->archive()->entries != entries) state.SkipWithError("the archive did not open whole");
        benchmark::DoNotOptimize(mount);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond);

// The process's resident anonymous memory, which also counts what the heap keeps freed.
std::size_t resident_anonymous() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

// The heap's and what large arrays hold from the system beside it.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd + infra::bulk_bytes_in_use();
}

// The archive on disk, opened with --mmap so that its bytes are mapped rather than copied:
// what the heap gains is the index, and then the workspace zip open puts around it. Flat:
// f0000000 upward; nested: 100 files in each of 1 000 folders, ten to a top folder
// (d000/s00/f0000000.dat upward).
void opened_heap(benchmark::State& state, bool nested) {
    const std::size_t n = entries;
    std::vector<std::string> names;
    names.reserve(n);
    std::size_t name_bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        names.push_back(nested ? fmt::format("d{:03}/s{:02}/f{:07}.dat", i / 1000, i / 100 % 10, i)
                               : fmt::format("f{:07}", i));
        name_bytes += names.back().size();
    }
    const std::string content = "a small entry\n";
    std::vector<zipfs_bench::File> files;
    for (const std::string& name : names) files.push_back({name, content});
    const std::string bytes = zipfs_bench::write_zip(files, true);
    const auto path = std::filesystem::temp_directory_path() /
                      fmt::format("tavrin-zipfs-heap-{}-{}.zip", ::getpid(), nested ? "nested" : "flat");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto source = std::make_shared<infra::OsFile>(path, infra::HostMode::read_only);
    zipfs::Limits limits;
    limits.entries_max = 2 * n;  // the working tree counts the implied folders too
    std::size_t index = 0, held = 0, resident = 0;
    // What the archive's making freed goes back first, so that the first open's growth shows.
    ::malloc_trim(0);
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        const std::size_t resident_before = resident_anonymous();
        auto mount = zipfs::open_archive(*source, "/bench.zip", std::make_shared<zipfs::Budget>(), limits, {}, true);
        if (!mount || (*mount)->archive()->entries != n) {
            state.SkipWithError("the archive did not open whole");
            break;
        }
        index = heap_in_use() - before;
        // What zip open holds: the mount and the workspace around it.
        auto workspace = zipfs::make_workspace(*mount, infra::NodeRef(source), "/mnt/zip/bench");
        if (!workspace) {
            state.SkipWithError(workspace.error().c_str());
            break;
        }
        held = heap_in_use() - before;
        if (resident == 0) resident = resident_anonymous() - std::min(resident_before, resident_anonymous());
        benchmark::DoNotOptimize(workspace);
    }
    std::filesystem::remove(path);
    const auto per_entry = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(n); };
    state.counters["bytes_per_entry"] = per_entry(held);
    state.counters["index_bytes_per_entry"] = per_entry(index);
    state.counters["resident_bytes_per_entry"] = per_entry(resident);
    // A central directory record is 46 bytes and the name.
    state.counters["directory_bytes_per_entry"] = 46.0 + static_cast<double>(name_bytes) / static_cast<double>(n);
}

void BM_OpenedArchiveHeapFlat(benchmark::State& state) { opened_heap(state, false); }
BENCHMARK(BM_OpenedArchiveHeapFlat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenedArchiveHeapNested(benchmark::State& state) { opened_heap(state, true); }
BENCHMARK(BM_OpenedArchiveHeapNested)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
