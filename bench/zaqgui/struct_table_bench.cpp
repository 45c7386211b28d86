// The struct table filling 300 fields, and reacting to one write of a 300-field block,
// against QTableWidget given the same texts directly.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "bench/alternating.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/presentation.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")

namespace {

constexpr int struct_table_bench_fields = 300;

QApplication& struct_table_bench_app() {
    static int argc = 1;
    static char name[] = "struct_table_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals go first at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// 300 u32 fields in ten sections, built once: the block keeps pointers into it.
const schema::StructDescriptor& struct_table_bench_descriptor() {
    static std::deque<std::string> texts;
    static std::vector<schema::FieldDescriptor> fields;
    static schema::StructDescriptor descriptor;
    if (fields.empty()) {
        for (int i = 0; i < struct_table_bench_fields; ++i) {
            const std::string& name = texts.emplace_back("field" + std::to_string(i));
            const std::string& caption = texts.emplace_back("Field number " + std::to_string(i));
            const std::string& section = texts.emplace_back("Section " + std::to_string(i / 30));
            fields.push_back({.name = name,
                              .caption = caption,
                              .section = section,
                              .unit = "mV",
                              .type = schema::FieldType::u32,
                              .offset = static_cast<std::uint64_t>(4 * i),
                              .size = 4});
        }
        descriptor = {.name = "Bench",
                      .caption = "Bench block",
                      .role = schema::Role::status,
                      .size = 4 * struct_table_bench_fields,
                      .fields = fields};
    }
    return descriptor;
}

struct StructTableBenchTree {
    StructTableBenchTree() {
        (void)infra::unchecked::mkdirp(infra::path("/mnt/mem/dev"), nullptr, true);
        block = dev::StructNode::construct_device_side(struct_table_bench_descriptor());
        (void)infra::unchecked::insert(infra::path("/mnt/mem/dev/status"), block, nullptr);
    }
    infra::Root root;
    std::shared_ptr<dev::StructNode> block;
};

// The baseline's texts: each field's caption and value as the struct table shows them.
std::vector<std::pair<QString, QString>> captions_and_values(const schema::RichDoc& doc) {
    std::vector<std::pair<QString, QString>> texts;
    for (const auto& field : doc.fields)
        texts.emplace_back(QString::fromStdString(field.caption), QString::fromStdString(schema::display_value(field)));
    return texts;
}

// The baseline's fill: the same texts put into a plain table.
void fill_plain(QTableWidget& table, const std::vector<std::pair<QString, QString>>& texts) {
    table.clearContents();
    table.setRowCount(static_cast<int>(texts.size()));
    for (int row = 0; row < static_cast<int>(texts.size()); ++row) {
        table.setItem(row, 0, new QTableWidgetItem(texts[row].first));
        table.setItem(row, 1, new QTableWidgetItem(texts[row].second));
    }
    benchmark::DoNotOptimize(table.rowCount());
}

void BM_StructTableFill(benchmark::State& state) {
    struct_table_bench_app();
    StructTableBenchTree tree;
    const schema::RichDoc doc = zaqgui::describeBlock(infra::path("/mnt/mem/dev/status"));
    zaqgui::StructTable table(infra::path("/"));
    table.show();
    for (auto _ : state) {
        table.fill(doc);
        benchmark::DoNotOptimize(table.rowCount());
    }
}
BENCHMARK(BM_StructTableFill)->Unit(benchmark::kMicrosecond);

// Baseline: the same captions and value texts put into a plain table.
void BM_QTableWidgetSetItem(benchmark::State& state) {
    struct_table_bench_app();
    StructTableBenchTree tree;
    const schema::RichDoc doc = zaqgui::describeBlock(infra::path("/mnt/mem/dev/status"));
    const std::vector<std::pair<QString, QString>> texts = captions_and_values(doc);
    QTableWidget table(0, 2);
    table.show();
    for (auto _ : state) {
        fill_plain(table, texts);
    }
}
BENCHMARK(BM_QTableWidgetSetItem)->Unit(benchmark::kMicrosecond);

// The two above in turn, one fill of each in every iteration (counter "times"): they run
// a second apart, and this host's speed drifts within that by more than a change shows.
void BM_StructTableFillAgainstQTableWidget(benchmark::State& state) {
    struct_table_bench_app();
    StructTableBenchTree tree;
    const schema::RichDoc doc = zaqgui::describeBlock(infra::path("/mnt/mem/dev/status"));
    const std::vector<std::pair<QString, QString>> texts = captions_and_values(doc);
    QTableWidget plain(0, 2);
    plain.show();
    zaqgui::StructTable table(infra::path("/"));
    table.show();
    bench::alternate(
        state, 1, [&] { fill_plain(plain, texts); },
        [&] {
            table.fill(doc);
            benchmark::DoNotOptimize(table.rowCount());
        });
}
BENCHMARK(BM_StructTableFillAgainstQTableWidget)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One field written, then what the table's tick does about it.
void BM_StructTableReactsToAWrite(benchmark::State& state) {
    struct_table_bench_app();
    StructTableBenchTree tree;
    zaqgui::StructTable table(infra::path("/mnt/mem/dev/status"));
    table.show();
    std::uint64_t n = 0;
    for (auto _ : state) {
        (void)infra::unchecked::write(infra::path("/mnt/mem/dev/status/field7"), std::to_string(++n % 1000));
        table.reload();
        benchmark::DoNotOptimize(table.rowCount());
    }
}
BENCHMARK(BM_StructTableReactsToAWrite)->Unit(benchmark::kMicrosecond);

// Baseline: the same write, then every value cell given its text again.
void BM_QTableWidgetItemSetText300(benchmark::State& state) {
    struct_table_bench_app();
    StructTableBenchTree tree;
    QTableWidget table(struct_table_bench_fields, 2);
    for (int row = 0; row < struct_table_bench_fields; ++row) table.setItem(row, 1, new QTableWidgetItem());
    table.show();
    std::vector<QString> texts;
    for (int row = 0; row < struct_table_bench_fields; ++row) texts.push_back(QString("%1 mV").arg(row));
    std::uint64_t n = 0;
    for (auto _ : state) {
        (void)infra::unchecked::write(infra::path("/mnt/mem/dev/status/field7"), std::to_string(++n % 1000));
        for (int row = 0; row < struct_table_bench_fields; ++row) table.item(row, 1)->setText(texts[row]);
        benchmark::DoNotOptimize(table.rowCount());
    }
}
BENCHMARK(BM_QTableWidgetItemSetText300)->Unit(benchmark::kMicrosecond);

}  // namespace
