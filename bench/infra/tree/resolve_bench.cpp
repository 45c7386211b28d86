// Resolution costs, each next to its physical baseline in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using namespace infra;

// A tree with `mounts` mount points besides the root and a six-level chain
// /m3/s1/s2/s3/s4/s5/leaf below one of them.
struct Fixture {
    Root root;
    std::vector<std::shared_ptr<MemDir>> mounted;

    explicit Fixture(int mounts, int owners = 0) {
        for (int i = 0; i < mounts; ++i) {
            auto dir = std::make_shared<MemDir>();
            // The same directory is mounted at two addresses, so the chain below it answers to
            // both /m3/s1 and /mnt/deep/m3/s1, and the tree holds twice as many mount points as
            // the argument says.
            mount(path("/m" + std::to_string(i)), dir);
            mount(path("/mnt/deep/m" + std::to_string(i)), dir);
            mounted.push_back(dir);
        }
        // 0: no owners; 1: one owner publishes every level; more: one owner per level.
        for (int i = 0; i < owners; ++i) owners_.push_back(std::make_unique<Owner>("level"));
        // Index 3 matches the /m3 in the benchmarks' addresses only from four mounts up; with two,
        // the chain would hang below /m1. Zero would divide by zero.
        Node* current = mounted.at(3 % mounts).get();
        for (int level = 1; level <= 5; ++level) {
            auto dir = std::make_shared<MemDir>();
            std::string name = "s" + std::to_string(level);
            // With five owners, levels 1 to 5 take owners 0 to 4; with one, each level takes owner
            // 0. The test also keeps the modulo away from zero. The leaf below is inserted without
            // an owner in either case.
            if (owners > 0)
                (void)owners_[static_cast<std::size_t>((level - 1) % owners)]->publish(*current, name, dir);
            else
                (void)current->insert(name, dir);
            current = dir.get();
        }
        (void)current->insert("leaf", std::make_shared<MemValue>("x"));
    }
    // Declared last and so destroyed first: the owners go while the directories they published
    // into are still held by mounted.
    std::vector<std::unique_ptr<Owner>> owners_;
};

void BM_ResolveSixSegmentsThroughMounts(benchmark::State& state) {
    Fixture tree(static_cast<int>(state.range(0)));
    // Built once outside the loop, so that parsing the address is not timed with the lookups.
    path address("/m3/s1/s2/s3/s4/s5");
    for (auto _ : state) {
        auto found = resolve(address);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ResolveSixSegmentsThroughMounts)->Arg(8)->Arg(64);

// The physical baseline: six lookups in ordered maps holding shared nodes.
void BM_SixStdMapLookups(benchmark::State& state) {
    struct Level {
        // The transparent comparator lets find take a string_view without building a string for
        // each lookup.
        std::map<std::string, std::shared_ptr<Level>, std::less<>> children;
    };
    auto top = std::make_shared<Level>();
    const char* names[] = {"m3", "s1", "s2", "s3", "s4", "s5"};
    Level* current = top.get();
    for (const char* name : names) {
        // Eight siblings beside the real name, such as m3x0 to m3x7, give each map nine entries to
        // search. Their null pointers are never followed.
        for (int i = 0; i < 8; ++i) current->children.emplace(std::string(name) + "x" + std::to_string(i), nullptr);
        auto next = std::make_shared<Level>();
        current->children.emplace(name, next);
        current = next.get();
    }
    for (auto _ : state) {
        std::shared_ptr<Level> at = top;
        for (const char* name : names) at = at->children.find(std::string_view(name))->second;
        benchmark::DoNotOptimize(at);
    }
}
BENCHMARK(BM_SixStdMapLookups);

void BM_NormaliseJoinResolveDeepPath(benchmark::State& state) {
    Fixture tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Built inside the loop, so joining is timed too. The pieces come to /mnt/deep/m3/s1, then
        // s1/s2/s3, then dot-dot takes s3 off before s3/s4 is added, ending at
        // /mnt/deep/m3/s1/s2/s3/s4/s5/leaf.
        path address = path("/mnt/./deep//m3/x/../s1") / "s2/s3" / "../s3/s4" / "s5/leaf";
        auto found = resolve(address);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_NormaliseJoinResolveDeepPath)->Arg(8)->Arg(64)->Arg(256);

void BM_ResolveWithOwnerPins(benchmark::State& state) {
    Fixture tree(8, static_cast<int>(state.range(0)));
    path address("/m3/s1/s2/s3/s4/s5/leaf");
    for (auto _ : state) {
        auto found = resolve(address);
        benchmark::DoNotOptimize(found);
    }
    // One more resolve after the timed loop, just to report how many pins the result carries for
    // this number of owners.
    state.counters["pins"] = static_cast<double>(resolve(address)->pins.size());
}
BENCHMARK(BM_ResolveWithOwnerPins)->Arg(0)->Arg(1)->Arg(5);

}  // namespace
