// A script reading a value node: C++ calls into Lua, Lua calls the library, the library
// reads the node. Baselines in the same run: the same read done in C++, and a Lua call
// of a bare C function that does nothing.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "infra/exec/access.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/engine.hpp"

namespace {

class Sink final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view) override { return {}; }
};

struct Setup {
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::ExecContext context;
    console::lua::Engine engine;
    int function = LUA_NOREF;

    explicit Setup(const char* body, const char* prelude = "") {
        (void)infra::unchecked::ensure_root_dir("b", true);
        (void)infra::unchecked::mkvalue(infra::path("/b/v"), "1500", nullptr);
        (void)infra::unchecked::mkvalue(infra::path("/b/w"), "1501", nullptr);
        context.out = std::make_shared<infra::Out>(std::make_shared<Sink>());
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        engine.attach(&context);
        lua_State* L = engine.state();
        lua_pushcfunction(L, [](lua_State* s) -> int {
            lua_pushinteger(s, 1);
            return 1;
        });
        lua_setglobal(L, "bare");
        (void)engine.run(std::string(prelude) + "\nprobe = function() return " + body + " end", {}, 0);
        lua_getglobal(L, "probe");
        function = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~Setup() { engine.attach(nullptr); }

    void call() {
        lua_State* L = engine.state();
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) std::abort();
        benchmark::DoNotOptimize(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
};

void LuaReadsValue(benchmark::State& state) {
    Setup s("read('/b/v')");
    for (auto _ : state) s.call();
}
BENCHMARK(LuaReadsValue);

// Two addresses in turn, so that no read finds the node the one before it found: the walk
// of every read (two reads an iteration, against two bare calls).
void LuaReadsTwoValuesInTurn(benchmark::State& state) {
    Setup s("read('/b/v'), read('/b/w')");
    for (auto _ : state) s.call();
}
BENCHMARK(LuaReadsTwoValuesInTurn);

void LuaCallsBareFunctionTwice(benchmark::State& state) {
    Setup s("bare(), bare()");
    for (auto _ : state) s.call();
}
BENCHMARK(LuaCallsBareFunctionTwice);

void LuaCallsBareFunction(benchmark::State& state) {
    Setup s("bare()");
    for (auto _ : state) s.call();
}
BENCHMARK(LuaCallsBareFunction);

void CppReadsValue(benchmark::State& state) {
    Setup s("0");
    for (auto _ : state) {
        auto ref = infra::resolve(infra::path("/b/v"));
        if (!ref || !infra::check_access(s.context, *ref->node, infra::AccessOp::read)) std::abort();
        auto text = ref->node->read();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(CppReadsValue);

// Asking a watcher whose queue is empty: against the bare call above, what the question
// itself costs (it must not wait).
void LuaTryNextOnEmptyQueue(benchmark::State& state) {
    Setup s("w:try_next()", "w = watcher('/b/v')");
    for (auto _ : state) s.call();
}
BENCHMARK(LuaTryNextOnEmptyQueue);

}  // namespace
