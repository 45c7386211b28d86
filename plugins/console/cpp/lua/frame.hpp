#pragma once
// What every function of the script library shares: the exception boundary, the way to
// the session, address arguments, returned failures, the shared table formats and the
// stop conditions of native waits. Internal to the engine's sources.

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/result.hpp"

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "plugins/console/cpp/lua/engine.hpp"

namespace console::lua {

// The attached session is the calling thread's for one library call, so that a node a
// script reaches can tell who acts (an instrument's pipe, a task's controls).
class CallSession {
public:
    explicit CallSession(lua_State* L) noexcept;
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

private:
    std::string_view previous_;
    bool swapped_ = false;
};

// Runs a library function; an exception from our own code becomes a Lua error with its
// text, because an exception escaping into the interpreter would lose it.
template <lua_CFunction F>
int guarded(lua_State* L) {
    std::string message;
    try {
        return F(L);
    } catch (const std::exception& e) {
        message = e.what();
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

// guarded, for a function that changes nodes: the session is the thread's meanwhile.
template <lua_CFunction F>
int guarded_as_session(lua_State* L) {
    std::string message;
    {
        CallSession call(L);
        try {
            return F(L);
        } catch (const std::exception& e) {
            message = e.what();
        }
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

// nil and the message: two results.
int fail(lua_State* L, std::string_view message);

// What a library function that can fail answers: how many results it pushed, or the
// message a script gets as nil and the message.
using Answer = infra::Result<int>;

template <Answer (*F)(lua_State*)>
int answered(lua_State* L) {
    Answer done = F(L);
    return done ? *done : fail(L, done.error());
}

// guarded, for a function that answers its failures (INFRA_TRY passes them up to here).
template <Answer (*F)(lua_State*)>
int guarded_answer(lua_State* L) {
    return guarded<answered<F>>(L);
}
// guarded_as_session, for a function that answers its failures.
template <Answer (*F)(lua_State*)>
int guarded_answer_as_session(lua_State* L) {
    return guarded_as_session<answered<F>>(L);
}

// The attached context; raises "the interpreter is not attached to a session" without one.
infra::ExecContext& context_of(lua_State* L);

// The address a console.node value carries; nothing for any other value.
std::optional<std::string> node_address(lua_State* L, int index);
// A node value's address, or a text (a number counts) resolved against the current directory.
std::string address_arg(lua_State* L, int arg);
inline std::string address_arg1(lua_State* L) { return address_arg(L, 1); }
// Argument 1 as a written address only.
std::string text_address_arg1(lua_State* L);
// A text resolved against the context's current directory.
std::string resolve_text(lua_State* L, std::string_view text);
// text_address_arg1 as an address, normalised once.
infra::path text_path_arg1(lua_State* L);

std::optional<std::string> field_text(lua_State* L, int table, const char* key);
infra::Meta meta_from_table(lua_State* L, int table);
// The metadata table; the identity fields come from the record (see infra::node_info).
void push_meta(lua_State* L, const infra::Meta& meta);
void push_stream_identity(lua_State* L, const infra::StreamRead& read);
void push_decimal(lua_State* L, std::uint64_t value);
std::optional<std::int32_t> event_kind(std::string_view word) noexcept;

// Non-empty decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;

// true: one result.
int ok(lua_State* L);
// true, or nil and the message.
template <typename T>
int ok_or_fail(lua_State* L, const infra::Result<T>& done) {
    return done ? ok(L) : fail(L, done.error());
}

// A userdata metatable registered under its name: metamethods, methods as __index, and
// with `locked` a __metatable that keeps scripts from replacing or reading it.
void define_type(lua_State* L, const char* name, bool locked, const luaL_Reg* meta, const luaL_Reg* methods);
inline void push_text(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }
// The value converted the way tostring does (honouring __tostring and __name).
std::string to_text(lua_State* L, int index);
// A string argument of any bytes (a number counts).
inline std::string_view string_arg(lua_State* L, int arg) {
    std::size_t n = 0;
    const char* s = luaL_checklstring(L, arg, &n);
    return {s, n};
}
inline bool absent(lua_State* L, int arg) { return lua_isnoneornil(L, arg); }

// Why a native wait stops.
enum class Stop { none, killed, interrupted };

// Killed when the grace is over or the task is cancelled, interrupted on an interrupt request.
Stop kill_or_interrupt(Engine& engine, infra::ExecContext& context) noexcept;
// Throws std::runtime_error "killed" or "interrupted" (consuming the interrupt) when the
// script must stop.
void check_cancelled(lua_State* L);
// The predicate native waits poll; it never consumes the interrupt.
inline bool plain_stop(Engine& engine, infra::ExecContext& context) noexcept {
    return kill_or_interrupt(engine, context) != Stop::none;
}
// The result of a stopped wait: nil and "killed", or nil and "interrupted" (consumed).
int stopped(lua_State* L, Stop why, infra::ExecContext& context);

// A wait's timeout in whole milliseconds: finite, not negative, at most 2^61 ns.
std::int64_t timeout_arg(lua_State* L, int arg, double fallback);
inline constexpr double max_wait_seconds = 2305843009.213694;

// Lua's own type-error text for an argument of the wrong type.
[[noreturn]] void type_error(lua_State* L, int arg, const char* expected);

}  // namespace console::lua
