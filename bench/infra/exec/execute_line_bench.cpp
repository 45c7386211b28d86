// A trivial verb run from a command line (split, search path, resolution, access
// check, busy mark, invocation) next to a direct call of its handler. The line
// benchmarks report `x_direct`: their time per line over that of the direct call
// with fresh words, measured in the same process just before them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using namespace infra;

infra::Result<int> trivial(ExecContext&, const std::vector<std::string>& words) {
    return static_cast<int>(words.size());
}

struct Fixture {
    Root root;
    ExecContext context;
    // Publishes `/bin/owned` as a module publishes its verbs: its lines pin the owner.
    Owner module{"bench"};

    Fixture() {
        (void)infra::unchecked::insert(path("/bin/trivial"), std::make_shared<VerbNode>("", trivial), nullptr);
        (void)infra::unchecked::insert(path("/bin/owned"), std::make_shared<VerbNode>("", trivial), &module);
        (void)infra::unchecked::mkdirp(path("/tty/bench"), nullptr, true);
        (void)infra::unchecked::insert(path("/tty/bench/busy"), make_busy_node(), nullptr);
        context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
        context.session = "/tty/bench";
    }
};

void BM_DirectHandlerCall(benchmark::State& state) {
    Fixture f;
    std::vector<std::string> words{"trivial", "a"};
    for (auto _ : state) {
        auto status = trivial(f.context, words);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_DirectHandlerCall);

// The handler called with the words a split line gives, as a line executor must make them.
void BM_DirectHandlerCallWithFreshWords(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        std::vector<std::string> words{"trivial", "a"};
        auto status = trivial(f.context, words);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_DirectHandlerCallWithFreshWords);

// Nanoseconds per direct call with fresh words, over about 50 ms.
double direct_call_ns(Fixture& f) {
    using clock = std::chrono::steady_clock;
    std::int64_t calls = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(50)) {
        for (int i = 0; i < 1000; ++i) {
            std::vector<std::string> words{"trivial", "a"};
            auto status = trivial(f.context, words);
            benchmark::DoNotOptimize(status);
        }
        calls += 1000;
        now = clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

// Runs `body` once per iteration and reports its time per iteration over the direct call's.
template <typename Body>
void against_direct_call(benchmark::State& state, Fixture& f, Body body) {
    const double direct = direct_call_ns(f);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0 && direct > 0)
        state.counters["x_direct"] = elapsed / static_cast<double>(state.iterations()) / direct;
}

void BM_RunLine(benchmark::State& state, const char* line) {
    Fixture f;
    against_direct_call(state, f, [&] {
        auto status = run_line(f.context, line);
        benchmark::DoNotOptimize(status);
    });
}
BENCHMARK_CAPTURE(BM_RunLine, bare_word, "trivial a");
BENCHMARK_CAPTURE(BM_RunLine, address, "/bin/trivial a");
BENCHMARK_CAPTURE(BM_RunLine, owned_address, "/bin/owned a");

void BM_InvokeLine(benchmark::State& state) {
    Fixture f;
    against_direct_call(state, f, [&] {
        auto result = invoke_line(f.context, "trivial a");
        benchmark::DoNotOptimize(result);
    });
}
BENCHMARK(BM_InvokeLine);

}  // namespace
