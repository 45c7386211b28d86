// The CSV sink's rows per second on a 16-field status block, against the same row lines
// appended to the same kind of host file with infra::append alone, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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
        if (!infra::insert(path("/mnt/mem/status"), block, nullptr)) throw std::runtime_error("cannot hang the block");
    }
    StatusBlock status;
    std::shared_ptr<dev::StructNode> block;
};

Tree& tree() {
    static Tree t;
    return t;
}

void wait_for_rows(const path& stage, std::uint64_t rows) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string want = std::to_string(rows);
    while (infra::text_or(stage / "rows", "") != want) {
        if (std::chrono::steady_clock::now() > deadline || infra::text_or(stage / "state", "") != "recording")
            throw std::runtime_error(stage.str() + " stopped short: " + infra::text_or(stage / "said", ""));
        // A nap rather than a spin, so the waiting takes nothing from the sink's thread.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void CsvSinkRows(benchmark::State& state) {
    Tree& t = tree();
    std::string id;
    auto made = infra::make_instance("/stages", "sink", id, path("/"), {"create", "/mnt/host/sink.csv"});
    if (!made) throw std::runtime_error(made.error());
    const path sink = *made;
    if (!infra::symlink(path("/mnt/mem/status"), sink / "src/0", nullptr)) throw std::runtime_error("cannot link");
    const auto& stream = t.block->stream();
    std::uint64_t rows = 0;
    for (auto _ : state) {
        for (const auto& record : t.status.records)
            if (!stream->write(record)) state.SkipWithError("the block's stream refused a record");
        rows += batch;
        wait_for_rows(sink, rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    (void)infra::release_instance("/stages", id);
    std::error_code ignored;
    fs::remove(t.dir / "sink.csv", ignored);
}

void AppendRows(benchmark::State& state) {
    Tree& t = tree();
    // The lines the sink writes for the same records, formed outside the timing.
    std::vector<std::string> lines;
    for (const auto& record : t.status.records) {
        auto columns = dev::csv_columns(&t.status.descriptor, {}, false, record);
        if (!columns) throw std::runtime_error(columns.error());
        lines.push_back(dev::csv_row(dev::csv_time(std::chrono::system_clock::now()), *columns));
    }
    const path file("/mnt/host/append.csv");
    if (!infra::mkvalue(file, "time\n", nullptr)) throw std::runtime_error("cannot make the baseline file");
    std::uint64_t rows = 0;
    for (auto _ : state) {
        for (const auto& line : lines)
            if (!infra::append(file, line)) state.SkipWithError("the append was refused");
        rows += batch;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    std::error_code ignored;
    fs::remove(t.dir / "append.csv", ignored);
}

}  // namespace

BENCHMARK(AppendRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvSinkRows)->Unit(benchmark::kMillisecond)->UseRealTime();
