// A script's read of a random value in one directory of 10 000 and of 1 000 000 values:
// the child lookup should not slow with the directory's size, so the larger tree's read
// is measured against the smaller's in the same run (counter "times" of ReadRandomAgainst).
// The addresses come from a Lua table made before the timing, in a random order, so no
// read finds the node the one before it found.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/alternating.hpp"
#include "infra/exec/access.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/lua/engine.hpp"

namespace {

class Sink final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view) override { return {}; }
};

// The test suite's smoke run makes a hundredth of the values.
std::size_t scaled(std::size_t full) {
    const char* smoke = std::getenv("TAVRIN_BENCH_SMOKE");
    return smoke != nullptr && smoke[0] == '1' ? full / 100 : full;
}

constexpr int addresses = 4096;

// One root for the run, with /small/<i> and /large/<i> made once.
struct Tree {
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    const std::size_t small = scaled(10000);
    const std::size_t large = scaled(1000000);
    Tree() {
        fill("small", small);
        fill("large", large);
    }
    static void fill(const char* name, std::size_t count) {
        if (!infra::unchecked::ensure_root_dir(name, true)) std::abort();
        auto dir = std::dynamic_pointer_cast<infra::MemDir>(infra::resolve(infra::path("/") / name)->node);
        if (!dir) std::abort();
        for (std::size_t i = 0; i < count; ++i)
            dir->put_child(std::to_string(i), std::make_shared<infra::MemValue>(std::to_string(i * 7)));
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// A Lua state whose `reads(n)` reads n of the directory's values, in the order of a
// table of random addresses made here.
struct Script {
    infra::ExecContext context;
    console::lua::Engine engine;
    int function = LUA_NOREF;

    Script(const char* dir, std::size_t count) {
        context.out = std::make_shared<infra::Out>(std::make_shared<Sink>());
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        engine.attach(&context);
        lua_State* L = engine.state();
        std::mt19937_64 random(count);
        lua_createtable(L, addresses, 0);
        for (int i = 1; i <= addresses; ++i) {
            const std::string at = std::string("/") + dir + "/" + std::to_string(random() % count);
            lua_pushlstring(L, at.data(), at.size());
            lua_rawseti(L, -2, i);
        }
        lua_setglobal(L, "at");
        (void)engine.run("n = 0\nprobe = function() n = n % #at + 1 return read(at[n]) end", {}, 0);
        lua_getglobal(L, "probe");
        function = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~Script() { engine.attach(nullptr); }

    void call() {
        lua_State* L = engine.state();
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK || lua_isnil(L, -1)) std::abort();
        benchmark::DoNotOptimize(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
};

void ReadRandomOf10000(benchmark::State& state) {
    Script s("small", tree().small);
    for (auto _ : state) s.call();
}
BENCHMARK(ReadRandomOf10000);

void ReadRandomOf1000000(benchmark::State& state) {
    Script s("large", tree().large);
    for (auto _ : state) s.call();
}
BENCHMARK(ReadRandomOf1000000);

// The large tree's read against the small's, a block of each in turn.
void ReadRandomOf1000000AgainstOf10000(benchmark::State& state) {
    Script small("small", tree().small);
    Script large("large", tree().large);
    bench::alternate(
        state, 1000, [&] { small.call(); }, [&] { large.call(); });
}
BENCHMARK(ReadRandomOf1000000AgainstOf10000)->UseManualTime();

// The same walk from C++: resolve, the access check and the read, without the script.
void CppReadRandomOf1000000(benchmark::State& state) {
    Tree& t = tree();
    infra::ExecContext context;
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    std::mt19937_64 random(t.large);
    std::vector<infra::path> at;
    for (int i = 0; i < addresses; ++i) at.emplace_back("/large/" + std::to_string(random() % t.large));
    std::size_t n = 0;
    for (auto _ : state) {
        auto ref = infra::resolve(at[n]);
        n = (n + 1) % at.size();
        if (!ref || !infra::check_access(context, *ref->node, infra::AccessOp::read)) std::abort();
        auto text = ref->node->read();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(CppReadRandomOf1000000);

}  // namespace
