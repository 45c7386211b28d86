// Region write and read throughput in 64 KiB pieces, each beside its physical
// baseline: memcpy for memory-backed regions, pwrite/pread for file-backed ones. The
// memcpy baselines copy between line-aligned buffers (bench/memcpy_baseline.hpp); glibc
// copies 64 KiB with rep movsb, several times slower here than its vector loop, so run
// this also with GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2000000
// (bench/medians.py runs both) and compare with the faster of the two.

#include "infra/host/os_file_io.hpp"
#include "infra/host/region.hpp"

#include "bench/memcpy_baseline.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t piece = 64 * 1024;
constexpr std::size_t region_bytes = 16u << 20;
constexpr std::size_t pieces = region_bytes / piece;

std::span<const std::byte> chunk() {
    static const std::vector<std::byte> bytes(piece, std::byte{0x5a});
    return bytes;
}

// A file of region_bytes beside the scratch files, removed afterwards.
struct BaselineFile {
    BaselineFile() : path(infra::scratch_path()) {
        file = std::move(infra::os::create_exclusive(path, infra::os::Access::read_write, 0600).value());
        (void)infra::os::set_length(file.fd(), region_bytes);
    }
    ~BaselineFile() {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::filesystem::path path;
    infra::os::File file;
};

void BM_MemcpyWrite(benchmark::State& state) {
    // Pieces of a line-aligned capture, from one line-aligned piece.
    bench::CopyLayout layout(region_bytes, 0);
    std::memcpy(layout.source(), chunk().data(), piece);
    std::size_t i = 0;
    for (auto _ : state) {
        std::memcpy(layout.destination() + (i++ % pieces) * piece, layout.source(), piece);
        benchmark::ClobberMemory();
    }
    state.SetLabel(bench::copy_label(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_MemcpyWrite);

void BM_PwriteWrite(benchmark::State& state) {
    BaselineFile f;
    std::size_t i = 0;
    for (auto _ : state) {
        auto ec = infra::os::pwrite_all(f.file.fd(), chunk(), (i++ % pieces) * piece);
        benchmark::DoNotOptimize(ec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_PwriteWrite);

// Sequential capture: each write continues the last received interval.
void region_write(benchmark::State& state, infra::RegionBacking backing) {
    auto region = std::make_shared<infra::Region>(region_bytes, std::filesystem::path{}, backing);
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == pieces) {
            state.PauseTiming();
            region->seal();
            (void)region->acquire();
            i = 0;
            state.ResumeTiming();
        }
        auto r = region->write(i++ * piece, chunk());
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
void BM_RegionWriteMemory(benchmark::State& state) { region_write(state, infra::RegionBacking::memory); }
void BM_RegionWriteFile(benchmark::State& state) { region_write(state, infra::RegionBacking::file); }
BENCHMARK(BM_RegionWriteMemory);
BENCHMARK(BM_RegionWriteFile);

void BM_MemcpyRead(benchmark::State& state) {
    // Pieces of a line-aligned capture into one line-aligned piece.
    bench::CopyLayout layout(region_bytes, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        std::memcpy(layout.destination(), layout.source() + (i++ % pieces) * piece, piece);
        benchmark::ClobberMemory();
    }
    state.SetLabel(bench::copy_label(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_MemcpyRead);

void BM_PreadRead(benchmark::State& state) {
    BaselineFile f;
    std::vector<std::byte> out(piece);
    std::size_t i = 0;
    for (auto _ : state) {
        auto n = infra::os::pread_some(f.file.fd(), out, (i++ % pieces) * piece);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_PreadRead);

// Pinned reads of a complete capture through a view.
void region_read(benchmark::State& state, infra::RegionBacking backing) {
    auto region = std::make_shared<infra::Region>(region_bytes, std::filesystem::path{}, backing);
    for (std::size_t i = 0; i < pieces; ++i) (void)region->write(i * piece, chunk());
    region->seal();
    auto s = region->status();
    auto view = region->view({s.region_id, s.generation}, 0);
    if (!view) {
        state.SkipWithError(view.error().c_str());
        return;
    }
    std::vector<std::byte> out(piece);
    std::size_t i = 0;
    for (auto _ : state) {
        auto n = view->read_at(out, (i++ % pieces) * piece);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
void BM_RegionReadMemory(benchmark::State& state) { region_read(state, infra::RegionBacking::memory); }
void BM_RegionReadFile(benchmark::State& state) { region_read(state, infra::RegionBacking::file); }
BENCHMARK(BM_RegionReadMemory);
BENCHMARK(BM_RegionReadFile);

// Out-of-order pieces: each write is a binary search and one pass over the intervals.
void BM_RegionWriteScattered(benchmark::State& state) {
    auto region = std::make_shared<infra::Region>(region_bytes, std::filesystem::path{}, infra::RegionBacking::memory);
    const auto small = chunk().first(256);
    const std::size_t slots = region_bytes / 512;
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == slots) {
            state.PauseTiming();
            region->seal();
            (void)region->acquire();
            i = 0;
            state.ResumeTiming();
        }
        // every other 256-byte slot, from the top down, so no interval ever continues the last
        auto r = region->write((slots - 1 - i++) * 512, small);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegionWriteScattered);

}  // namespace
