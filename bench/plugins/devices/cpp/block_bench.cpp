// Record application of a 120-byte record against a plain stream write of the same bytes,
// and the read of a formatted f32 field against formatting the same double, in one run.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/stream/stream.hpp"
#include "plugins/devices/cpp/dev/record.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;

// Thirty fields of 4 bytes give the 120-byte record; offsets, descriptor size and record contents
// all follow from this count.
constexpr std::size_t field_count = 30;

// Thirty f32 fields, a status record of 120 bytes.
const std::array<FieldDescriptor, field_count>& fields() {
    // The lambda runs once, on the first call. names is static as well, so text that a descriptor
    // refers to stays in place as long as the table does.
    static const auto table = [] {
        static std::array<std::string, field_count> names;
        std::array<FieldDescriptor, field_count> out{};
        for (std::size_t i = 0; i < field_count; ++i) {
            names[i] = fmt::format("value_{:02}", i);
            // For i = 7 this gives the name value_07 at offset 28, covering bytes 28 to 31.
            out[i] = {.name = names[i], .format = ".2f", .type = FieldType::f32, .offset = 4 * i, .size = 4};
        }
        return out;
    }();
    return table;
}

const schema::StructDescriptor& status() {
    static const schema::StructDescriptor descriptor{
        .name = "Status", .role = schema::Role::status, .size = 4 * field_count, .fields = fields()};
    return descriptor;
}

// Field i holds 1.25 * i, so field 7 is 8.75. These values are exact in a float, and the copy
// places each at the offset that fields() declares.
std::vector<std::byte> record() {
    std::vector<std::byte> bytes(status().size);
    for (std::size_t i = 0; i < field_count; ++i) {
        float v = 1.25f * static_cast<float>(i);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return bytes;
}

void BM_StreamWrite(benchmark::State& state) {
    infra::StreamNode stream(64);
    const std::vector<std::byte> bytes = record();
    // A view of the record's bytes without a copy, so bytes must outlive the loop.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (auto _ : state) benchmark::DoNotOptimize(stream.write(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StreamWrite);

// The argument is how many fields have a watcher that wants values.
void BM_ApplyRecord(benchmark::State& state) {
    // The argument indexes fields(), so it must not exceed field_count. With 16, fields 0 to 15
    // are watched and the other 14 are not; with 0 the loop measures the application alone.
    auto node = dev::StructNode::construct_plain(status());
    std::vector<infra::Watch> watches;
    std::size_t heard = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        watches.push_back(node->fields()[static_cast<std::size_t>(i)]->add_watch(
            [&](const infra::Event& e) { heard += e.data.size(); },
            infra::WatchFilter{.kinds = {infra::event_kind::written}}));
    const std::vector<std::byte> bytes = record();
    for (auto _ : state) benchmark::DoNotOptimize(dev::apply_record(*node->raw(), bytes, std::nullopt));
    // Makes the sum count as used, so the compiler cannot drop the callbacks' additions.
    benchmark::DoNotOptimize(heard);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ApplyRecord)->Arg(0)->Arg(16);

void BM_FormatDouble(benchmark::State& state) {
    // The same 8.75 and the same two decimals as field 7 in BM_ReadFormattedField, so the two
    // results compare directly.
    double value = static_cast<double>(1.25f * 7);
    for (auto _ : state) {
        // Makes the compiler treat value as possibly changed on each pass, so it cannot format a
        // known constant once and reuse the text.
        benchmark::DoNotOptimize(value);
        std::string text = fmt::format("{:.2f}", value);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FormatDouble);

void BM_ReadFormattedField(benchmark::State& state) {
    auto node = dev::StructNode::construct_plain(status());
    // The record must be in place before the loop, so that field 7 formats 8.75 and not whatever a
    // new node holds.
    if (!node->write_raw(record())) state.SkipWithError("the record was refused");
    auto& field = *node->fields()[7];
    for (auto _ : state) {
        auto text = field.read();
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_ReadFormattedField);

}  // namespace
