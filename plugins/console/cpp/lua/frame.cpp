/*
 * Moves values between the Lua stack and C++: it finds the session context behind a Lua state,
 * turns arguments into addresses, metadata and timeouts, and pushes records and failures back as
 * Lua values. Written addresses and the cancellation check go through context_of, which raises a
 * Lua error when no context is attached, so the code after it uses the context untested. Functions
 * that read a value pop whatever they pushed; those that push leave their result on top.
 * kill_or_interrupt just looks at the stop conditions, while check_cancelled and stopped also
 * consume the interrupt they report.
 */
#include "plugins/console/cpp/lua/frame.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "infra/exec/interrupt.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/path.hpp"

namespace console::lua {

CallSession::CallSession(lua_State* L) noexcept {
    Engine* engine = engine_of(L);
    infra::ExecContext* context = engine ? engine->context() : nullptr;
    // With no context, an unnamed session or the session already current, swapped_ stays false and
    // the destructor leaves the thread's session alone. Nested calls for one session therefore
    // swap once, in the outermost.
    if (!context || context->session.empty() || context->session == infra::current_session()) return;
    previous_ = infra::current_session();
    infra::restore_current_session(context->session);
    swapped_ = true;
}

CallSession::~CallSession() {
    if (swapped_) infra::restore_current_session(previous_);
}

infra::ExecContext& context_of(lua_State* L) {
    Engine* engine = engine_of(L);
    infra::ExecContext* context = engine ? engine->context() : nullptr;
    if (context == nullptr) {
        lua_pushliteral(L, "the interpreter is not attached to a session");
        // lua_error does not return, so the dereference below is reached with a context in hand.
        lua_error(L);
    }
    return *context;
}

std::optional<std::string> node_address(lua_State* L, int index) {
    if (luaL_testudata(L, index, "console.node") == nullptr) return std::nullopt;
    // The address sits in the userdata's first user value. If that is neither a string nor a
    // number, lua_tolstring gives null and the root "/" stands in.
    lua_getiuservalue(L, index, 1);
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // Copied before the pop, since Lua may collect the string once it is off the stack.
    std::string address = s ? std::string(s, n) : std::string("/");
    lua_pop(L, 1);
    return address;
}

std::string resolve_text(lua_State* L, std::string_view text) {
    return infra::resolve_path_text(*context_of(L).cwd, text);
}

std::string address_arg(lua_State* L, int arg) {
    // A node's address is used as it stands; the current directory plays a part just for text.
    if (auto address = node_address(L, arg)) return *address;
    std::string_view text = string_arg(L, arg);
    return resolve_text(L, text);
}

std::string text_address_arg1(lua_State* L) {
    std::string_view text = string_arg(L, 1);
    return resolve_text(L, text);
}

infra::path text_path_arg1(lua_State* L) {
    std::string_view text = string_arg(L, 1);
    const std::string& cwd = *context_of(L).cwd;
    // Empty text means the current directory, a leading '/' ignores it, and anything else is
    // joined to it. The join goes straight into infra::path rather than through resolve_text, to
    // normalise just once.
    if (text.empty()) return infra::path(cwd);
    if (text.front() == '/') return infra::path(text);
    return infra::path(infra::join_path_text(cwd, text));
}

std::optional<std::string> field_text(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::optional<std::string> text;
    int type = lua_type(L, -1);
    // The type is tested first so that a boolean, table or missing field gives nullopt instead of
    // a null pointer. A number is converted in its stack slot, so the table keeps the number.
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        std::size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        text = std::string(s, n);
    }
    lua_pop(L, 1);
    return text;
}

infra::Meta meta_from_table(lua_State* L, int table) {
    // The pushes below would shift a relative index such as -1 onto another value, so it is made
    // absolute first.
    table = lua_absindex(L, table);
    infra::Meta meta;
    meta.caption = field_text(L, table, "caption").value_or("");
    meta.hint = field_text(L, table, "hint").value_or("");
    meta.section = field_text(L, table, "section").value_or("");
    meta.unit = field_text(L, table, "unit").value_or("");
    meta.format = field_text(L, table, "format").value_or("");
    lua_getfield(L, table, "readonly");
    meta.readonly = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    lua_getfield(L, table, "locks");
    // Anything but a table leaves the locks empty. Elements that are neither strings nor numbers
    // are dropped without leaving a gap: {"a", true, "b"} gives two locks.
    if (lua_istable(L, -1)) {
        lua_Integer n = luaL_len(L, -1);
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_geti(L, -1, i);
            int type = lua_type(L, -1);
            if (type == LUA_TSTRING || type == LUA_TNUMBER) meta.locks.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    static constexpr std::string_view known[] = {"caption", "hint", "section", "unit", "format", "readonly", "locks"};
    // The second pass collects custom fields. Names handled above, reserved names and non-string
    // keys are passed over, as are values that are not strings, numbers or booleans. Each round
    // must pop the value and leave the key on top, because lua_next continues from it.
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            std::size_t kn = 0;
            const char* ks = lua_tolstring(L, -2, &kn);
            std::string key(ks, kn);
            bool builtin = false;
            for (auto k : known) builtin = builtin || key == k;
            if (!builtin && !infra::is_reserved_meta_key(key)) {
                int type = lua_type(L, -1);
                if (type == LUA_TSTRING) {
                    std::size_t vn = 0;
                    const char* vs = lua_tolstring(L, -1, &vn);
                    meta.extra[key] = std::string(vs, vn);
                } else if (type == LUA_TNUMBER) {
                    lua_pushvalue(L, -1);  // converting a copy keeps lua_next's key intact
                    meta.extra[key] = lua_tostring(L, -1);
                    lua_pop(L, 1);
                } else if (type == LUA_TBOOLEAN) {
                    // false is kept as "0", so it stays distinct from a field that was not given.
                    meta.extra[key] = lua_toboolean(L, -1) ? "1" : "0";
                }
            }
        }
        lua_pop(L, 1);
    }
    return meta;
}

void push_decimal(lua_State* L, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 bytes suffice and to_chars cannot fail. The
    // number goes out as text because a Lua integer is signed and could not hold values from 2^63
    // up.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    lua_pushlstring(L, buffer, static_cast<std::size_t>(end - buffer));
}

void push_meta(lua_State* L, const infra::Meta& meta) {
    lua_newtable(L);
    auto set = [&](const char* key, const std::string& value) {
        // Empty texts are left out, so a script sees nil for them rather than "".
        if (value.empty()) return;
        push_text(L, value);
        lua_setfield(L, -2, key);
    };
    set("caption", meta.caption);
    set("hint", meta.hint);
    set("section", meta.section);
    set("unit", meta.unit);
    set("format", meta.format);
    if (meta.readonly) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "readonly");
    }
    if (!meta.locks.empty()) {
        lua_createtable(L, static_cast<int>(meta.locks.size()), 0);
        for (std::size_t i = 0; i < meta.locks.size(); ++i) {
            push_text(L, meta.locks[i]);
            // Lua arrays start at 1, so locks[0] becomes element 1.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setfield(L, -2, "locks");
    }
    for (const auto& [key, value] : meta.extra) {
        if (value.empty() || infra::is_reserved_meta_key(key)) continue;
        push_text(L, key);
        push_text(L, value);
        lua_rawset(L, -3);
    }
    // An id of 0 counts as no identity and is omitted, as is an unset revision; metadata_revision
    // is pushed even when it is 0.
    if (meta.id != 0) {
        push_decimal(L, meta.id);
        lua_setfield(L, -2, "id");
    }
    if (meta.revision) {
        push_decimal(L, *meta.revision);
        lua_setfield(L, -2, "revision");
    }
    push_decimal(L, meta.metadata_revision);
    lua_setfield(L, -2, "metadata_revision");
}

void push_stream_identity(lua_State* L, const infra::StreamRead& read) {
    // Three zeros mean there is no stream position, and the script gets nil. One nonzero part is
    // enough for the full table.
    if (read.stream == 0 && read.generation == 0 && read.sequence == 0) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, 0, 3);
    push_decimal(L, read.stream);
    lua_setfield(L, -2, "id");
    push_decimal(L, read.generation);
    lua_setfield(L, -2, "generation");
    push_decimal(L, read.sequence);
    lua_setfield(L, -2, "seq");
}

std::optional<std::int32_t> event_kind(std::string_view word) noexcept {
    // The position in this list is the returned kind, so "deleted" gives 2; reordering the names
    // changes the numbers.
    static constexpr std::string_view names[] = {"created", "written", "deleted", "opened", "cleared", "metadata"};
    for (std::int32_t i = 0; i < 6; ++i)
        if (names[i] == word) return i;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflow is refused, not clipped: "18446744073709551616", one past the maximum, gives
    // nullopt, while "007" gives 7.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int fail(lua_State* L, std::string_view message) {
    lua_pushnil(L);
    push_text(L, message);
    return 2;
}

int ok(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

// Methods are set last, so a methods table replaces any __index given in meta. Pass null for
// methods to keep that one.
void define_type(lua_State* L, const char* name, bool locked, const luaL_Reg* meta, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    if (locked) {
        lua_pushliteral(L, "locked");
        lua_setfield(L, -2, "__metatable");
    }
    if (meta != nullptr) luaL_setfuncs(L, meta, 0);
    if (methods != nullptr) {
        lua_newtable(L);
        luaL_setfuncs(L, methods, 0);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
}

std::string to_text(lua_State* L, int index) {
    std::size_t n = 0;
    // luaL_tolstring pushes its result, which must be copied before the pop.
    const char* s = luaL_tolstring(L, index, &n);
    std::string text(s, n);
    lua_pop(L, 1);
    return text;
}

Stop kill_or_interrupt(Engine& engine, infra::ExecContext& context) noexcept {
    // A kill is tested before an interrupt, so when both are pending the wait reports killed and
    // the interrupt stays raised.
    if (engine.cleanup_deadline_passed() || infra::tasks::cancelled()) return Stop::killed;
    if (context.run && context.run->is_raised()) return Stop::interrupted;
    return Stop::none;
}

void check_cancelled(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    // context_of has already raised if there was no engine, so this dereference holds.
    Engine& engine = *engine_of(L);
    // Thrown as a C++ exception so that destructors run; guarded turns it into a Lua error with
    // the same text.
    if (engine.cleanup_deadline_passed() || infra::tasks::cancelled()) throw std::runtime_error("killed");
    if (context.run && context.run->is_raised()) {
        infra::consume_interrupt(*context.run);
        throw std::runtime_error("interrupted");
    }
}

// Expects a why other than none: whatever is not killed is reported as interrupted.
int stopped(lua_State* L, Stop why, infra::ExecContext& context) {
    if (why == Stop::killed) return fail(L, "killed");
    if (context.run) infra::consume_interrupt(*context.run);
    return fail(L, "interrupted");
}

std::int64_t timeout_arg(lua_State* L, int arg, double fallback) {
    double seconds = luaL_optnumber(L, arg, fallback);
    // The range check comes before the cast, because converting NaN or an oversized double to an
    // integer is undefined. Fractions of a millisecond are cut off: 1.5 gives 1500, 0.0004 gives
    // 0.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > max_wait_seconds)
        luaL_argerror(L, arg, "timeout must be a finite nonnegative duration within the clock range");
    return static_cast<std::int64_t>(seconds * 1000.0);
}

void type_error(lua_State* L, int arg, const char* expected) {
    luaL_typeerror(L, arg, expected);
    // luaL_typeerror raises and does not come back; terminate keeps the [[noreturn]] promise for
    // the compiler.
    std::terminate();
}

}  // namespace console::lua
