// Saving the settings file with 1000 settings, half of them changed from their
// default, against writing the same bytes through the same atomic replace.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "infra/host/fs.hpp"
#include "infra/plugins/setting_groups.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting_meta.hpp"

namespace {

// Measures what a settings save costs beyond putting its bytes on disk. Both benchmarks publish
// the same values, bind a file in a scratch directory with persist_to and read that file back
// before timing. The baseline then stops the settings and rewrites the captured text through
// write_host_file, while the other keeps them bound and calls save_now in each iteration.
constexpr int settings_count = 1000;

std::filesystem::path scratch_dir() {
    // The process id in the name keeps two runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("tavrin-settings-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// 20 groups of 50 values; every other one differs from its declared default.
void publish_settings() {
    // 1000 / 50 gives 20 groups, group-00 to group-19, so settings_count should stay a multiple of
    // 50 or the remainder is dropped.
    for (int group = 0; group < settings_count / 50; ++group) {
        infra::path dir = infra::path("/settings/bench") / fmt::format("group-{:02}", group);
        (void)infra::unchecked::mkdirp(dir, nullptr, true);
        for (int i = 0; i < 50; ++i) {
            // Even i holds the default text and odd i holds, say, "changed 7": 25 changed values
            // per group, 500 in all.
            infra::path at = dir / fmt::format("setting-{:02}", i);
            (void)infra::unchecked::mkvalue(at, i % 2 == 0 ? "default" : fmt::format("changed {}", i), nullptr);
            infra::Meta meta;
            infra::set_setting_meta(meta, infra::SettingMeta::default_value, "default");
            (void)infra::unchecked::set_meta(at, std::move(meta));
        }
    }
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BM_AtomicWriteOfTheSameBytes(benchmark::State& state) {
    infra::Root root;
    publish_settings();
    auto dir = scratch_dir();
    auto file = dir / "settings";
    if (!infra::settings::persist_to(file)) state.SkipWithError("the settings file could not be bound");
    // The text has to be captured before the loop, since it is both the payload of every write and
    // the byte count behind the throughput.
    std::string text = slurp(file);
    infra::settings::stop();
    for (auto _ : state) {
        auto written = infra::write_host_file(
            file, [&text](const infra::HostFileSink& sink) { return sink(text); }, infra::ReplaceExisting::yes,
            infra::NewFileAccess::owner_only);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMicrosecond);

void BM_SaveThousandSettings(benchmark::State& state) {
    infra::Root root;
    publish_settings();
    auto dir = scratch_dir();
    auto file = dir / "settings";
    if (!infra::settings::persist_to(file)) state.SkipWithError("the settings file could not be bound");
    // Read once, outside the timing; the loop changes no setting, so this size stands for each
    // save.
    std::size_t size = slurp(file).size();
    for (auto _ : state) {
        auto saved = infra::settings::save_now();
        if (!saved) state.SkipWithError(saved.error().c_str());
        benchmark::DoNotOptimize(saved);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    // Unbinding comes before remove_all, because the bound file lives in the directory being
    // deleted.
    infra::settings::stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveThousandSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
