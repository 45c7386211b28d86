// The motor controller's status table against what the node layer does alone, in the same
// run: a record written into the block until the table shows it, against a bare watcher on
// the same record seeing the write; and a refresh while the block takes a record every
// 10 ms, against reading the same fields without a table.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "ui/bldc_status_view.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")

namespace {

QApplication& status_bench_app() {
    static int argc = 1;
    static char name[] = "status_view_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// The drive's status fields the table shows, four bytes each; `pass` last.
const schema::StructDescriptor& status_bench_descriptor() {
    static const char* const names[] = {
        "focState",        "focFault",      "focRegType",    "velRegMode",  "error",          "drvFaultRegs",
        "modulation",      "targetTorque",  "qCurrent",      "dCurrent",    "targetThrottle", "appliedThrottle",
        "targetVelocity",  "shaftVelocity", "targetPress",   "press",       "dcVoltage",      "totalCurrent",
        "phaseCurrent",    "setCurrent",    "busLimitScale", "extCtrlMode", "ssMode",         "rampedVelocity",
        "targetVoltage",   "mtpaMode",      "mtpaOverride",  "dReference",  "qReference",     "faultCntr",
        "directCutout",    "startStage",    "startIOffset",  "startURatio", "startUnbalance", "startLag",
        "startOffsetCorr", "startEcc",      "startLambda",   "hallAngle",   "shaftAngle",     "elAngle",
        "hallRawU",        "hallRawV",      "btn1",          "btn2",        "extIn1",         "extIn2",
        "extOut1",         "captureState",  "drvStatus",     "spare1",      "spare2",         "pass"};
    static std::deque<std::string> captions;
    static std::vector<schema::FieldDescriptor> fields;
    static schema::StructDescriptor descriptor;
    if (fields.empty()) {
        std::uint64_t offset = 0;
        for (const char* name : names) {
            const std::string& caption = captions.emplace_back(std::string("The ") + name);
            const bool word = std::strstr(name, "Fault") || std::strstr(name, "error") ||
                              std::strcmp(name, "pass") == 0;
            fields.push_back({.name = name,
                              .caption = caption,
                              .unit = word ? "" : "A",
                              .type = word ? schema::FieldType::u32 : schema::FieldType::f32,
                              .offset = offset,
                              .size = 4});
            offset += 4;
        }
        descriptor = {.name = "BenchStatus",
                      .caption = "Drive status",
                      .role = schema::Role::status,
                      .size = offset,
                      .fields = fields};
    }
    return descriptor;
}

// One drive's status block and direction in the tree.
struct StatusBenchDevice {
    explicit StatusBenchDevice(infra::path at) : device(std::move(at)) {
        (void)infra::unchecked::mkdirp(device / "params", nullptr, true);
        (void)infra::unchecked::mkvalue(device / "params" / "RotDir", "cw", nullptr);
        block = dev::StructNode::construct_device_side(status_bench_descriptor());
        (void)infra::unchecked::insert(device / "status", block, nullptr);
        bytes.assign(status_bench_descriptor().size, std::byte{0});
    }
    // The next record: only `pass` moves, as between two snapshots of an idle drive.
    void writeNext() {
        const std::uint32_t pass = ++count;
        std::memcpy(bytes.data() + bytes.size() - 4, &pass, 4);
        (void)block->write_raw(bytes);
    }
    // The fields the table reads, RotDir last.
    std::vector<infra::path> shownFields() const {
        std::vector<infra::path> fields;
        for (const schema::FieldDescriptor& field : status_bench_descriptor().fields)
            fields.push_back(device / "status" / field.name);
        fields.push_back(device / "params" / "RotDir");
        return fields;
    }
    infra::path device;
    std::shared_ptr<dev::StructNode> block;
    std::vector<std::byte> bytes;
    std::uint32_t count = 0;
};

struct StatusBenchRoot {
    infra::Root root;
};

// The tree first, then a drive in it.
struct StatusBenchTree : StatusBenchRoot, StatusBenchDevice {
    StatusBenchTree() : StatusBenchDevice(infra::path("/mnt/mem/drive")) {}
};

void BM_StatusTableShowsABlockWrite(benchmark::State& state) {
    status_bench_app();
    StatusBenchTree tree;
    ui::StatusView view(tree.device);
    view.show();
    QTableWidget* table = view.table();
    for (auto _ : state) {
        tree.writeNext();
        const QString wanted = QString::number(tree.count);
        const int last = table->rowCount() - 1;
        while (table->item(last, 1)->text() != wanted) QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_StatusTableShowsABlockWrite)->Unit(benchmark::kMicrosecond);

// The composition alone: the same refresh called directly on a view that is never painted.
void BM_StatusTableRefillUnpainted(benchmark::State& state) {
    status_bench_app();
    StatusBenchTree tree;
    ui::StatusView view(tree.device);
    for (auto _ : state) {
        tree.writeNext();
        view.fillTable();
        benchmark::DoNotOptimize(view.table()->rowCount());
    }
}
BENCHMARK(BM_StatusTableRefillUnpainted)->Unit(benchmark::kMicrosecond);

// Baseline: the same write seen by a watcher on the raw record, nothing read or shown.
void BM_WatcherSeesABlockWrite(benchmark::State& state) {
    status_bench_app();
    StatusBenchTree tree;
    infra::qt::Watcher watcher(tree.device / "status" / "raw");
    std::uint64_t seen = 0;
    QObject::connect(&watcher, &infra::qt::Watcher::changed, [&] { ++seen; });
    for (auto _ : state) {
        const std::uint64_t before = seen;
        tree.writeNext();
        while (seen == before) QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_WatcherSeesABlockWrite)->Unit(benchmark::kMicrosecond);

// Both in turn, one of each an iteration, so that the two see the same moments of a loaded
// machine: a write into one drive's block until its shown table has the pass, and a write
// into a second drive's block until a bare watcher on that block's raw record sees it.
void BM_StatusTableAgainstWatcher(benchmark::State& state) {
    status_bench_app();
    StatusBenchTree shown;
    StatusBenchDevice watched(infra::path("/mnt/mem/watched"));
    ui::StatusView view(shown.device);
    view.show();
    QTableWidget* table = view.table();
    infra::qt::Watcher watcher(watched.device / "status" / "raw");
    std::uint64_t seen = 0;
    QObject::connect(&watcher, &infra::qt::Watcher::changed, [&] { ++seen; });
    QCoreApplication::processEvents();
    using clock = std::chrono::steady_clock;
    clock::duration table_time{}, watcher_time{};
    for (auto _ : state) {
        const auto start = clock::now();
        const std::uint64_t before = seen;
        watched.writeNext();
        while (seen == before) QCoreApplication::processEvents();
        // Each side ends with the GUI thread's events done: the table's include its repaint.
        QCoreApplication::processEvents();
        const auto between = clock::now();
        shown.writeNext();
        const QString wanted = QString::number(shown.count);
        const int last = table->rowCount() - 1;
        while (table->item(last, 1)->text() != wanted) QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const auto end = clock::now();
        watcher_time += between - start;
        table_time += end - between;
    }
    const auto us = [&](clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    if (state.iterations() == 0 || watcher_time == clock::duration{}) return;
    state.counters["table_us"] = us(table_time);
    state.counters["watcher_us"] = us(watcher_time);
    state.counters["ratio"] = us(table_time) / us(watcher_time);
}
BENCHMARK(BM_StatusTableAgainstWatcher)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A running drive's records at 100 Hz from a thread of their own: every field moves.
class StatusStream {
public:
    explicit StatusStream(StatusBenchDevice& tree) : tree_(tree), bytes_(tree.bytes) {
        writer_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t n = 1; !stop_.load(); ++n) {
                for (std::size_t at = 0; at + 4 <= bytes_.size(); at += 4) {
                    const float value = static_cast<float>(n % 1000) / 10.0f + static_cast<float>(at);
                    std::memcpy(bytes_.data() + at, &value, 4);
                }
                (void)tree_.block->write_raw(bytes_);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~StatusStream() {
        stop_.store(true);
        writer_.join();
    }

private:
    StatusBenchDevice& tree_;
    std::vector<std::byte> bytes_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

std::size_t read_fields(const std::vector<infra::path>& fields) {
    std::size_t total = 0;
    for (const infra::path& field : fields) total += infra::unchecked::read_or_empty(field).size();
    return total;
}

// A refresh of the table while the stream runs, against the reads of the fields it shows,
// one of each an iteration so that both see the same moments of the machine.
void BM_StatusTableRefreshUnderStream(benchmark::State& state) {
    status_bench_app();
    StatusBenchTree tree;
    ui::StatusView view(tree.device);
    view.show();
    QCoreApplication::processEvents();
    const std::vector<infra::path> fields = tree.shownFields();
    StatusStream stream(tree);
    using clock = std::chrono::steady_clock;
    clock::duration table_time{}, read_time{};
    for (auto _ : state) {
        const auto start = clock::now();
        benchmark::DoNotOptimize(read_fields(fields));
        const auto between = clock::now();
        view.fillTable();
        const auto end = clock::now();
        read_time += between - start;
        table_time += end - between;
    }
    const auto us = [&](clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    if (state.iterations() == 0 || read_time == clock::duration{}) return;
    state.counters["table_us"] = us(table_time);
    state.counters["reads_us"] = us(read_time);
    state.counters["ratio"] = us(table_time) / us(read_time);
}
BENCHMARK(BM_StatusTableRefreshUnderStream)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
