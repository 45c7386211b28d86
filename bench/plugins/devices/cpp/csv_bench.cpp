// The CSV sink's rows per second on a 16-field status block, and on bare 256-byte and
// 64 KiB records (one value column), each against a buffered stdio fwrite of the same
// lines to the same kind of host file, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/plugins/devices/cpp/host_tree.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/csv_rows.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"

namespace {

using infra::path;
using schema::FieldType;
namespace fs = std::filesystem;

constexpr std::uint64_t batch = 1024;

// Sixteen scalars, as an instrument's status block has them.
struct StatusBlock {
    StatusBlock() {
        const FieldType types[] = {FieldType::f32, FieldType::u16, FieldType::i32, FieldType::u8};
        const std::uint64_t sizes[] = {4, 2, 4, 1};
        std::uint64_t offset = 0;
        for (int i = 0; i < 16; ++i) {
            names.push_back("field_" + std::to_string(i));
            fields.push_back({.type = types[i % 4], .offset = offset, .size = sizes[i % 4]});
            offset += sizes[i % 4];
        }
        for (int i = 0; i < 16; ++i) fields[i].name = names[i];
        descriptor = {.name = "Status", .role = schema::Role::status, .size = offset, .fields = fields};
        for (std::uint64_t r = 0; r < batch; ++r) {
            std::string record(offset, '\0');
            for (std::uint64_t b = 0; b < offset; ++b) record[b] = static_cast<char>((r * 7 + b) & 0x3f);
            records.push_back(std::move(record));
        }
    }
    std::vector<std::string> names;
    std::vector<schema::FieldDescriptor> fields;
    schema::StructDescriptor descriptor;
    std::vector<std::string> records;
};

struct Tree : devices_bench::HostTree {
    Tree() : HostTree("tavrin-csv-bench") {
        block = dev::StructNode::construct_plain(status.descriptor);
        // Room for a whole batch, so the producer never overruns the sink's cursor.
        block->stream()->resize(4 * batch);
        if (!infra::unchecked::insert(path("/mnt/mem/status"), block, nullptr))
            throw std::runtime_error("cannot hang the block");
    }
    StatusBlock status;
    std::shared_ptr<dev::StructNode> block;
};

Tree& tree() {
    static Tree t;
    return t;
}

// The bytes of a row past its time column and comma, and without its line feed.
std::uint64_t line_payload(const std::string& line) { return line.size() > 21 ? line.size() - 21 : 0; }

// Waits until the sink shows `rows`, woken by the change of its rows node: the sink's time
// to show its rows counts, the bench's own polling does not. Each wake looks again, and
// so does a lapse of a few milliseconds, so no change can be missed.
class RowsShown {
public:
    explicit RowsShown(const path& stage) : stage_(stage) {
        auto rows = infra::must(infra::resolve(stage / "rows")).node;
        watch_ = rows->add_watch(
            [this](const infra::Event&) {
                {
                    std::lock_guard lock(mutex_);
                    ++changes_;
                }
                changed_.notify_one();
            },
            infra::WatchFilter{.kinds = {infra::event_kind::written}, .with_data = false});
    }
    ~RowsShown() { watch_.cancel(); }

    void wait_for(std::uint64_t rows) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::string want = std::to_string(rows);
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::uint64_t seen = changes_;
            lock.unlock();
            if (infra::unchecked::text_or(stage_ / "rows", "") == want) return;
            if (std::chrono::steady_clock::now() > deadline ||
                infra::unchecked::text_or(stage_ / "state", "") != "recording")
                throw std::runtime_error(stage_.str() +
                                         " stopped short: " + infra::unchecked::text_or(stage_ / "said", ""));
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return changes_ != seen; });
        }
    }

private:
    const path stage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    infra::Watch watch_;
};

void CsvSinkRows(benchmark::State& state) {
    Tree& t = tree();
    std::string id;
    const path sink = infra::must(
        infra::make_instance("/stages", "sink", id, path("/"), {"create", "/mnt/host/sink.csv"}));
    if (!infra::unchecked::symlink(path("/mnt/mem/status"), sink / "src/0", nullptr))
        throw std::runtime_error("cannot link");
    const auto& stream = t.block->stream();
    RowsShown shown(sink);
    std::uint64_t rows = 0;
    for (auto _ : state) {
        for (const auto& record : t.status.records)
            if (!stream->write(record)) state.SkipWithError("the block's stream refused a record");
        rows += batch;
        shown.wait_for(rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    (void)infra::release_instance("/stages", id);
    std::error_code ignored;
    fs::remove(t.dir / "sink.csv", ignored);
}

// The lines written with stdio's buffered fwrite to a host file kept open, the file
// the sink would write; bytes and rows counted as the sink's are.
void fwrite_lines(benchmark::State& state, const std::vector<std::string>& lines, const char* name) {
    Tree& t = tree();
    FILE* file = std::fopen((t.dir / name).c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot make the baseline file");
    std::fputs("time,value\n", file);
    std::uint64_t rows = 0, bytes = 0;
    for (auto _ : state) {
        for (const auto& line : lines)
            if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) state.SkipWithError("fwrite failed");
        rows += lines.size();
        bytes += lines.size() * line_payload(lines.front());
    }
    std::fclose(file);
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    std::error_code ignored;
    fs::remove(t.dir / name, ignored);
}

void FwriteStatusRows(benchmark::State& state) {
    Tree& t = tree();
    // The lines the sink writes for the same records, formed outside the timing.
    std::vector<std::string> lines;
    for (const auto& record : t.status.records) {
        const auto columns = infra::must(dev::csv_columns(&t.status.descriptor, {}, false, record));
        lines.push_back(dev::csv_row(dev::csv_time(std::chrono::system_clock::now()), columns));
    }
    fwrite_lines(state, lines, "fwrite-status.csv");
}

// Rows per batch of bare records: a quarter of the ring that feeds the sink.
std::uint64_t value_batch(std::int64_t size) { return size >= 65536 ? 64 : 1024; }

std::vector<std::string> value_records(std::int64_t size) {
    std::vector<std::string> out;
    for (std::uint64_t r = 0; r < value_batch(size); ++r)
        out.push_back(std::string(static_cast<std::size_t>(size), static_cast<char>('a' + r % 26)));
    return out;
}

void CsvSinkValues(benchmark::State& state) {
    Tree& t = tree();
    const auto records = value_records(state.range(0));
    static int run = 0;
    const std::string name = "values-" + std::to_string(run++);
    auto ring = std::make_shared<infra::StreamNode>(4 * records.size());
    if (!infra::unchecked::insert(path("/mnt/mem/" + name), ring, nullptr))
        throw std::runtime_error("cannot hang the stream");
    std::string id;
    const path sink = infra::must(
        infra::make_instance("/stages", "sink", id, path("/"), {"create", "/mnt/host/" + name + ".csv"}));
    if (!infra::unchecked::symlink(path("/mnt/mem/" + name), sink / "src/0", nullptr))
        throw std::runtime_error("cannot link");
    RowsShown shown(sink);
    std::uint64_t rows = 0;
    for (auto _ : state) {
        for (const auto& record : records)
            if (!ring->write(record)) state.SkipWithError("the stream refused a record");
        rows += records.size();
        shown.wait_for(rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(rows * records.front().size()));
    (void)infra::release_instance("/stages", id);
    (void)infra::unchecked::rm(path("/mnt/mem/" + name));
    std::error_code ignored;
    fs::remove(t.dir / (name + ".csv"), ignored);
}

void FwriteValues(benchmark::State& state) {
    std::vector<std::string> lines;
    for (const auto& record : value_records(state.range(0)))
        lines.push_back(dev::csv_row(dev::csv_time(std::chrono::system_clock::now()), {{"value", record}}));
    fwrite_lines(state, lines, "fwrite-values.csv");
}

}  // namespace

BENCHMARK(FwriteStatusRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvSinkRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FwriteValues)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvSinkValues)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
