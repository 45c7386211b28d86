// Progress, bars and logs: task progress, progress bars aimed at a progress endpoint,
// module logs, a monotonic clock, the Modbus CRC and the task's answer directory.
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

// Gives scripts task progress, progress bars, logging, a clock, a checksum and the task's answer
// address. Most functions convert their arguments and make one call into infra, but a bar has a
// lifetime: l_bar checks write access to the endpoint, then stores an owned reporter behind a
// userdata slot. bar_to and bar_close work through that slot, and a null slot means the bar is
// closed. Collection ends a bar that the script did not close.
constexpr const char* progress_size_range = "size or offset must be nonnegative and fit this platform";

using Bar = infra::Progress;

Bar** bar_self(lua_State* L) { return static_cast<Bar**>(luaL_checkudata(L, 1, "console.bar")); }

int l_progress(lua_State* L) {
    context_of(L);
    // An absent percent stays empty rather than becoming 0, so a step can be reported without
    // claiming a position.
    std::optional<double> percent;
    if (!absent(L, 1)) percent = luaL_checknumber(L, 1);
    std::string step = absent(L, 2) ? std::string() : std::string(string_arg(L, 2));
    auto reported = infra::tasks::report_progress(percent, step);
    return ok_or_fail(L, reported);
}

int l_bar(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = absent(L, 1) ? std::string("/") : resolve_text(L, string_arg(L, 1));
    std::string label(string_arg(L, 2));
    std::optional<std::uint64_t> total;
    if (!absent(L, 3)) {
        lua_Integer n = luaL_checkinteger(L, 3);
        // A negative number would wrap in the cast below: -1 would become 18446744073709551615.
        if (n < 0) luaL_argerror(L, 3, progress_size_range);
        total = static_cast<std::uint64_t>(n);
    }
    std::string unit = absent(L, 4) ? std::string() : std::string(string_arg(L, 4));
    // The reporter writes the endpoint's values itself, so the session must be allowed to change them.
    std::string dir = address != "/"            ? address
                      : context.session.empty() ? std::string()
                                                : infra::join_path_text(context.session, "progress");
    for (const char* entry : {"what", "done", "total", "percent"}) {
        if (dir.empty()) break;
        // Looked up first: a value the endpoint lacks is left to the reporter to make.
        auto value = infra::resolve(infra::path(infra::join_path_text(dir, entry)));
        if (!value) continue;
        // The checks run before the bar exists, so a refusal raises an error with nothing yet to
        // undo.
        if (auto allowed = infra::checked::allow(context, *value->node, infra::AccessOp::write); !allowed) {
            push_text(L, allowed.error());
            return lua_error(L);
        }
    }
    // Lua leaves the new memory uninitialised, so the slot must be null before the metatable is
    // attached. If constructing the bar then throws, the finalizer finds null and deletes nothing.
    auto** slot = static_cast<Bar**>(lua_newuserdatauv(L, sizeof(Bar*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, "console.bar");
    *slot = new Bar(context, std::move(label), total, infra::path(address), std::move(unit));
    return 1;
}

int bar_to(lua_State* L) {
    Bar** slot = bar_self(L);
    // Using a closed bar is answered as a failure, while a wrong count raises an argument error.
    // The closed check comes first, so a closed bar does not look at the count.
    if (*slot == nullptr) return fail(L, "this bar has been closed");
    lua_Integer count = luaL_checkinteger(L, 2);
    if (count < 0) luaL_argerror(L, 2, progress_size_range);
    (*slot)->update(static_cast<std::uint64_t>(count));
    return ok(L);
}

int bar_close(lua_State* L) {
    Bar** slot = bar_self(L);
    // Deleting null does nothing, so closing twice, or collection after a close, has no further
    // effect.
    delete *slot;
    *slot = nullptr;
    return ok(L);
}

int bar_gc(lua_State* L) {
    // Whatever bar_close pushes is discarded by returning 0 results.
    bar_close(L);
    return 0;
}

int bar_tostring(lua_State* L) {
    lua_pushstring(L, *bar_self(L) ? "bar" : "bar (closed)");
    return 1;
}

int l_log(lua_State* L) {
    std::string_view module = string_arg(L, 1);
    std::string_view text = string_arg(L, 2);
    std::string_view word = absent(L, 3) ? std::string_view("info") : string_arg(L, 3);
    auto level = infra::parse_log_level(word);
    // luaL_argerror does not return, so level holds a value when it is read below.
    if (!level) luaL_argerror(L, 3, "expected trace, debug, info, warning or error");
    infra::log(module, text, *level);
    return ok(L);
}

int l_now(lua_State* L) {
    // Set on the first call and shared by all Lua states in the process, so the first result is
    // close to 0 and only differences mean anything. An elapsed 2500000000 nanoseconds comes back
    // as 2.5.
    static const auto origin = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin);
    lua_pushnumber(L, static_cast<double>(elapsed.count()) / 1e9);
    return 1;
}

int l_crc16(lua_State* L) {
    std::string_view bytes = string_arg(L, 1);
    std::uint16_t crc = 0xFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Works from the low bit up, with 0xA001 as the bit-reversed polynomial. From 0xFFFF a
        // zero byte's first step gives 0x7FFF ^ 0xA001 = 0xDFFE. The text "123456789" yields
        // 0x4B37, and empty input returns 0xFFFF.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    // A number from 0 to 65535, not two bytes, so the script chooses the byte order; Modbus RTU
    // sends the low byte first.
    lua_pushinteger(L, crc);
    return 1;
}

int l_answer(lua_State* L) {
    std::string_view answer = infra::tasks::current_answer();
    if (answer.empty())
        lua_pushnil(L);
    else
        push_text(L, answer);
    return 1;
}

}  // namespace

void install_bar_type(lua_State* L) {
    const luaL_Reg meta[] = {{"__gc", &guarded<bar_gc>}, {"__tostring", &guarded<bar_tostring>}, {nullptr, nullptr}};
    const luaL_Reg methods[] = {{"to", &guarded<bar_to>}, {"close", &guarded<bar_close>}, {nullptr, nullptr}};
    define_type(L, "console.bar", false, meta, methods);
}

const LibraryFunction progress_functions[] = {
    {"progress", &guarded<l_progress>},
    {"bar", &guarded<l_bar>},
    {"answer", &guarded<l_answer>},
    {"log", &guarded<l_log>},
    {"now", &guarded<l_now>},
    {"crc16", &guarded<l_crc16>},
    {nullptr, nullptr},
};

}  // namespace console::lua
