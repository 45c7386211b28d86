// Reading a host file through a node input stream (64 KiB windows, one open per
// window) beside plain positioned reads of the same file on one descriptor.

#include "infra/host/node_stream.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/host/os_file_io.hpp"
#include "infra/host/region.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// Times two ways of reading the same 8 MiB from front to back. Each benchmark creates its own
// HostFile, reads it whole once per iteration and reports bytes per second. The baseline keeps one
// descriptor open throughout, while the other inserts the file as a node under a Root and
// constructs a new stream per iteration, so that cost is timed too.
constexpr std::size_t file_bytes = 8u << 20;

struct HostFile {
    HostFile() : path(infra::scratch_path()) {
        std::vector<std::byte> bytes(file_bytes, std::byte{0x33});
        auto f = infra::os::create_exclusive(path, infra::os::Access::write_only, 0600).value();
        (void)infra::os::write_all(f.fd(), bytes);
    }
    ~HostFile() {
        std::error_code ignored;
        // The error_code overload reports failure through its argument, so a file that is already
        // gone cannot make the destructor throw.
        std::filesystem::remove(path, ignored);
    }
    std::filesystem::path path;
};

void BM_PreadWholeFile(benchmark::State& state) {
    HostFile file;
    auto f = infra::os::open_existing(file.path, infra::os::Access::read_only).value();
    std::vector<std::byte> window(64 * 1024);
    for (auto _ : state) {
        std::uint64_t offset = 0;
        for (;;) {
            auto n = infra::os::pread_some(f.fd(), window, offset);
            // With full windows a pass takes 8 MiB / 64 KiB = 128 reads, then one returning 0 at
            // the end.
            if (!n || *n == 0) break;
            offset += *n;
        }
        benchmark::DoNotOptimize(offset);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BM_PreadWholeFile);

void BM_NodeStreamWholeFile(benchmark::State& state) {
    HostFile file;
    infra::Root root;
    (void)infra::unchecked::mkdirp(infra::path("/b"), nullptr, true);
    (void)infra::unchecked::insert(infra::path("/b/f"),
                                   std::make_shared<infra::OsFile>(file.path, infra::HostMode::read_only), nullptr);
    std::vector<char> sink(64 * 1024);
    for (auto _ : state) {
        infra::ifstream in(infra::path("/b/f"));
        std::size_t total = 0;
        // A short last read fails the stream but still has its bytes in gcount; the read after it
        // yields 0 and ends the loop.
        while (in.read(sink.data(), static_cast<std::streamsize>(sink.size())) || in.gcount() > 0)
            total += static_cast<std::size_t>(in.gcount());
        if (total != file_bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BM_NodeStreamWholeFile);

}  // namespace
