// Locks and interruption: an instance's native mutex held by a guard, and an interrupt
// control published for the running script below an address of its choosing.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "infra/exec/checked.hpp"
#include "infra/exec/interruptible.hpp"
#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

using Guard = infra::InstanceMutex::Guard;

using InterruptScope = infra::InterruptScope;

// The userdata holds a pointer to a heap Guard, null before it is filled and after release, so
// callers test it before use. An argument of another type raises a Lua error here.
Guard** guard_self(lua_State* L) { return static_cast<Guard**>(luaL_checkudata(L, 1, "console.instance_guard")); }

// Checks write access on the instance, finds its "mutex" child, waits for it until the deadline
// and returns the held guard as a userdata. The timeout defaults to one second.
Answer l_instance_lock(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string at = resolve_text(L, string_arg(L, 1));
    double seconds = luaL_optnumber(L, 2, 1);
    // Written as a negation so that NaN is refused too, since both comparisons are false for it.
    // The upper limit also keeps the nanosecond product, at most 3.6e12, well inside 64 bits.
    if (!(seconds > 0 && seconds <= 3600)) return fail(L, "use a positive lock timeout, at most 3600 seconds");
    // Taking turns at an instance is a change to it.
    INFRA_TRY(infra::checked::resolve(context, infra::path(at), infra::AccessOp::write));
    auto ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(infra::join_path_text(at, "mutex")), infra::AccessOp::read));
    auto mutex = std::dynamic_pointer_cast<infra::InstanceMutex>(ref.node);
    if (!mutex) return fail(L, "this instance has no native mutex");
    // The node reference is let go before the wait, which may be long. The shared pointer in mutex
    // keeps the object alive meanwhile.
    ref.reset();
    Engine& engine = *engine_of(L);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    auto held = INFRA_TRY(mutex->acquire(deadline, [&] { return plain_stop(engine, context); }));
    // The slot is set to null before the metatable is attached, because __gc runs guard_release on
    // whatever the slot holds, and fresh userdata memory is not cleared. The Guard itself comes
    // last, so a throwing allocation leaves a null slot behind.
    auto** slot = static_cast<Guard**>(lua_newuserdatauv(L, sizeof(Guard*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, "console.instance_guard");
    *slot = new Guard(std::move(held));

    return 1;
}

// Serves close(), __close and __gc alike. One guard can meet several of them, so the slot is
// nulled after the delete, and a second call deletes null, which does nothing.
int guard_release(lua_State* L) {
    Guard** slot = guard_self(L);
    delete *slot;
    *slot = nullptr;
    return 0;
}

// Sets close on the held guard until complete() clears it. A guard released between the two calls
// is therefore destroyed with close still true. On a released guard both calls do nothing.
int guard_expect_completion(lua_State* L) {
    if (Guard* guard = *guard_self(L)) guard->close = true;
    return 0;
}

int guard_complete(lua_State* L) {
    if (Guard* guard = *guard_self(L)) guard->close = false;
    return 0;
}

InterruptScope** scope_self(lua_State* L) {
    return static_cast<InterruptScope**>(luaL_checkudata(L, 1, "console.interruptible"));
}

// Follows the same rule as guard_release: the nulled slot makes a later close or collection
// harmless.
int scope_close(lua_State* L) {
    InterruptScope** slot = scope_self(L);
    delete *slot;
    *slot = nullptr;
    return 0;
}

// The userdata is complete, with a null slot, before the scope is built. When the constructor
// throws, the script gets the message as a failure, and the unused userdata is collected with
// nothing to delete.
int l_interruptible(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string at = address_arg1(L);
    auto** slot = static_cast<InterruptScope**>(lua_newuserdatauv(L, sizeof(InterruptScope*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, "console.interruptible");
    try {
        *slot = new InterruptScope(context, infra::path(at));
    } catch (const std::exception& e) {
        return fail(L, e.what());
    }
    return 1;
}

}  // namespace

void install_lock_types(lua_State* L) {
    const luaL_Reg guard_meta[] = {
        {"__close", &guarded<guard_release>}, {"__gc", &guarded<guard_release>}, {nullptr, nullptr}};
    const luaL_Reg guard_methods[] = {{"close", &guarded<guard_release>},
                                      {"expect_completion", &guarded<guard_expect_completion>},
                                      {"complete", &guarded<guard_complete>},
                                      {nullptr, nullptr}};
    define_type(L, "console.instance_guard", false, guard_meta, guard_methods);
    const luaL_Reg scope_meta[] = {
        {"__close", &guarded<scope_close>}, {"__gc", &guarded<scope_close>}, {nullptr, nullptr}};
    const luaL_Reg scope_methods[] = {{"close", &guarded<scope_close>}, {nullptr, nullptr}};
    define_type(L, "console.interruptible", false, scope_meta, scope_methods);
}

// The wrapper follows the return type: guarded_answer for a function returning Answer, guarded for
// one returning int.
const LibraryFunction lock_functions[] = {
    {"instance_lock", &guarded_answer<l_instance_lock>},
    {"interruptible", &guarded<l_interruptible>},
    {nullptr, nullptr},
};

}  // namespace console::lua
