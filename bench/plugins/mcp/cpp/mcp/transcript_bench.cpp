// Transcript records against dump() of the same result, the cost the protocol pays anyway
// to send it: the request and summary records, and the request with full detail. And the
// sanitizer over 64 KiB of console output against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/memcpy_baseline.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace {

using nlohmann::json;

struct Call {
    const char* tool;
    json arguments;
    json result;
};

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string console_text(std::size_t size) {
    std::string text;
    while (text.size() < size)
        text += "12:00:01 [pump] [info] frame 0x1f from 42\tlen 17\tcrc ok, \xc3\xa9t\xc3\xa9 ready\n";
    text.resize(size);
    return text;
}

Call make_call(int which) {
    switch (which) {
    case 0: {
        json entries = json::array();
        for (int i = 0; i < 45; ++i)
            entries.push_back(
                {{"name", "entry-" + std::to_string(i)},
                 {"node", {{"kind", i % 3 ? "value" : "directory"}, {"caption", "Entry " + std::to_string(i)}}}});
        return {"zaq_list",
                {{"path", "/dev/m1/params"}},
                {{"entries", entries},
                 {"nextOffset", nullptr},
                 {"snapshot", false},
                 {"directoryId", "77"},
                 {"schemaVersion", 1}}};
    }
    case 1:
        return {"zaq_read",
                {{"path", "/log/pump"}, {"encoding", "utf8"}},
                {{"encoding", "utf8"},
                 {"data", console_text(400)},
                 {"bytes", 400},
                 {"node", {{"kind", "value"}}},
                 {"schemaVersion", 1}}};
    case 2:
        return {"zaq_read",
                {{"path", "/dev/m1/raw"}, {"offset", 0}},
                {{"encoding", "hex"},
                 {"data", hex_of(console_text(2048))},
                 {"bytes", 2048},
                 {"node", {{"kind", "region"}}},
                 {"schemaVersion", 1}}};
    default: {
        json records = json::array();
        while (records.dump().size() < 2000)
            records.push_back({{"sequence", "1234"}, {"text", "sample 12.5 mV"}, {"lost", "0"}});
        return {"zaq_stream",
                {{"action", "read"}, {"id", "9"}},
                {{"records", records}, {"cursor", 42}, {"pending", 0}, {"schemaVersion", 1}}};
    }
    }
}

const char* case_name(int which) {
    static const char* names[] = {"list of 45", "400 B text", "4 KiB hex", "2 KiB generic JSON"};
    return names[which];
}

void BM_DumpResult(benchmark::State& state) {
    const Call call = make_call(static_cast<int>(state.range(0)));
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(call.result.dump());
}
BENCHMARK(BM_DumpResult)->DenseRange(0, 3);

// The request record and the result's, in summary or with full detail.
void BM_Records(benchmark::State& state, bool full_detail) {
    const Call call = make_call(static_cast<int>(state.range(0)));
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(mcp::transcript_request(call.tool, call.arguments));
        benchmark::DoNotOptimize(mcp::transcript_result(call.tool, call.arguments, call.result, full_detail));
    }
}
BENCHMARK_CAPTURE(BM_Records, summary, false)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_Records, full, true)->DenseRange(0, 3);

constexpr std::size_t sanitized_bytes = 64 * 1024;

// The copy between line-aligned buffers (bench/memcpy_baseline.hpp); glibc copies 64 KiB
// with rep movsb, so this is run also with its threshold raised, and the faster is the
// baseline.
void BM_Memcpy64KiB(benchmark::State& state) {
    const std::string text = console_text(sanitized_bytes);
    bench::CopyLayout layout(text.size(), 0);
    std::memcpy(layout.source(), text.data(), text.size());
    for (auto _ : state) {
        std::memcpy(layout.destination(), layout.source(), text.size());
        benchmark::DoNotOptimize(layout.destination());
        benchmark::ClobberMemory();
    }
    state.SetLabel(bench::copy_label(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy64KiB);

void BM_Sanitize64KiB(benchmark::State& state) {
    const std::string text = console_text(sanitized_bytes);
    for (auto _ : state) benchmark::DoNotOptimize(mcp::sanitize_transcript_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sanitize64KiB);

// The same output with a colour sequence on every line, which the sanitizer takes out.
void BM_Sanitize64KiBColoured(benchmark::State& state) {
    std::string text;
    while (text.size() < sanitized_bytes) text += "\x1b[32mok\x1b[0m frame 0x1f from 42\tlen 17\r\n";
    text.resize(sanitized_bytes);
    for (auto _ : state) benchmark::DoNotOptimize(mcp::sanitize_transcript_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sanitize64KiBColoured);

}  // namespace
