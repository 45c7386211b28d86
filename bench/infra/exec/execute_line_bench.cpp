// A trivial verb run from a command line (split, search path, resolution, access
// check, busy mark, invocation) next to a direct call of its handler.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/exec/busy.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using namespace infra;

std::expected<int, std::string> trivial(ExecContext&, const std::vector<std::string>& words) {
    return static_cast<int>(words.size());
}

struct Fixture {
    Root root;
    ExecContext context;

    Fixture() {
        (void)insert(path("/bin/trivial"), std::make_shared<VerbNode>("", trivial), nullptr);
        (void)mkdirp(path("/tty/bench"), nullptr, true);
        (void)insert(path("/tty/bench/busy"), make_busy_node(), nullptr);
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

void BM_RunLine(benchmark::State& state, const char* line) {
    Fixture f;
    for (auto _ : state) {
        auto status = run_line(f.context, line);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK_CAPTURE(BM_RunLine, bare_word, "trivial a");
BENCHMARK_CAPTURE(BM_RunLine, address, "/bin/trivial a");

void BM_InvokeLine(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto result = invoke_line(f.context, "trivial a");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_InvokeLine);

}  // namespace
