// The settings document of /settings (every setting's field with its declaration's kind,
// range and help) against the plain walk that lists each directory and reads each value.
#include <benchmark/benchmark.h>

#include <string>

#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "window/settings.hpp"
#include "window/ui_verbs.hpp"

namespace {

std::size_t settings_doc_bench_walk(const infra::path& directory) {
    std::size_t bytes = 0;
    for (const std::string& name : infra::unchecked::list_names(directory)) {
        const infra::path at = directory / name;
        if (infra::is_dir(at)) {
            bytes += settings_doc_bench_walk(at);
        } else if (auto text = infra::unchecked::read(at)) {
            bytes += text->size();
        }
    }
    return bytes;
}

void BM_SettingsDoc(benchmark::State& state) {
    infra::Root root;
    window::declareSettings();
    for (auto _ : state) {
        schema::RichDoc doc = window::settingsDoc();
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_SettingsDoc)->Unit(benchmark::kMicrosecond);

// Baseline: the same settings listed and read, nothing more.
void BM_SettingsListAndRead(benchmark::State& state) {
    infra::Root root;
    window::declareSettings();
    for (auto _ : state) benchmark::DoNotOptimize(settings_doc_bench_walk(infra::path("/settings")));
}
BENCHMARK(BM_SettingsListAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace
