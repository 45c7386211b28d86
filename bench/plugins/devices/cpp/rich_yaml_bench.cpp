// Reading and writing the rich YAML document of a typical 115-field block, against
// splitting the same text into lines and copying it, in the same run.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/rich_writer.hpp"
#include "tests/plugins/devices/cpp/typical_block.hpp"

namespace {

// Times four loops over one shared text: block() builds the sample once, text() writes it out
// once, and the loops split, parse or copy that string, or write it anew from the same block. The
// split is the floor for the reader, the copy for the writer. Each loop ends in set_bytes(), so
// the four rates count the same bytes and compare directly.
const schema_test::TypicalBlock& block() {
    static const schema_test::TypicalBlock typical;
    return typical;
}

const std::string& text() {
    static const std::string written = schema::write_rich_yaml(block().descriptor, block().record.data());
    return written;
}

// Called after the timed loop, when iterations() holds the full count.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_SplitIntoLines(benchmark::State& state) {
    for (auto _ : state) {
        std::string_view rest = text();
        std::size_t lines = 0;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            benchmark::DoNotOptimize(line.data());
            // A last line without a line feed gives npos, and npos + 1 would wrap to 0 and loop
            // for ever, so the whole rest goes. For "a\nb", 2 characters go, then 1.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    set_bytes(state);
}
BENCHMARK(BM_SplitIntoLines);

void BM_ReadRichYaml(benchmark::State& state) {
    for (auto _ : state) {
        schema::RichDoc doc = schema::read_rich_yaml(text());
        benchmark::DoNotOptimize(doc.fields.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_ReadRichYaml);

void BM_CopyText(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = text();
        benchmark::DoNotOptimize(copy.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_CopyText);

void BM_WriteRichYaml(benchmark::State& state) {
    std::size_t grew = 0;
    std::string reserved;
    // 115 fields ask for 11040 characters; the string may round that up, so results are compared
    // with its actual capacity.
    reserved.reserve(96 * block().fields.size());
    for (auto _ : state) {
        std::string written = schema::write_rich_yaml(block().descriptor, block().record.data());
        grew += written.capacity() != reserved.capacity();  // the 96 characters a field did not hold
        benchmark::DoNotOptimize(written.data());
    }
    set_bytes(state);
    state.counters["characters_per_field"] = static_cast<double>(text().size()) /
                                             static_cast<double>(block().fields.size());
    // A total over the iterations, not a share: 0 when no result's capacity differed.
    state.counters["reallocating_runs"] = static_cast<double>(grew);
}
BENCHMARK(BM_WriteRichYaml);

}  // namespace
