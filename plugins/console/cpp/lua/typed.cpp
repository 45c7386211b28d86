// Node values and texts read as text, number, integer or flag, with the system's own
// conversions so scripts and native code read a value alike.
#include "infra/exec/checked.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"

namespace console::lua {

namespace {

// The node's text; nothing when no node is there; a message when it cannot be read.
infra::Result<std::optional<std::string>> read_text(lua_State* L, const std::string& address) {
    infra::ExecContext& context = context_of(L);
    // Looked up first: no node there is an answer of its own, not a refusal.
    auto found = INFRA_TRY(infra::try_resolve(infra::path(address)));
    if (!found) return std::optional<std::string>{};
    infra::NodeRef ref = std::move(*found);
    INFRA_TRY(infra::checked::allow(context, *ref.node, infra::AccessOp::read));
    auto text = INFRA_TRY(ref.node->read());
    return std::optional<std::string>(std::move(text));
}

Answer l_text(lua_State* L) {
    std::string address = address_arg1(L);
    std::size_t n = 0;
    const char* fallback = luaL_optlstring(L, 2, "", &n);
    auto text = INFRA_TRY(read_text(L, address));
    if (!text)
        lua_pushlstring(L, fallback, n);
    else
        push_text(L, *text);
    return 1;
}

Answer l_number(lua_State* L) {
    std::string address = address_arg1(L);
    lua_Number fallback = luaL_optnumber(L, 2, 0);
    auto text = INFRA_TRY(read_text(L, address));
    double value = fallback;
    if (text) value = infra::as_number(*text).value_or(fallback);
    lua_pushnumber(L, value);
    return 1;
}

Answer l_integer(lua_State* L) {
    std::string address = address_arg1(L);
    lua_Integer fallback = luaL_optinteger(L, 2, 0);
    auto text = INFRA_TRY(read_text(L, address));
    lua_pushinteger(L, text ? infra::as_integer(*text, fallback) : fallback);
    return 1;
}

Answer l_flag(lua_State* L) {
    std::string address = address_arg1(L);
    bool fallback = lua_toboolean(L, 2) != 0;
    auto text = INFRA_TRY(read_text(L, address));
    lua_pushboolean(L, text ? infra::as_flag(*text, fallback) : fallback);
    return 1;
}

int l_as_number(lua_State* L) {
    std::string_view text = string_arg(L, 1);
    auto value = infra::as_number(text);
    if (!absent(L, 2)) {
        lua_Number fallback = luaL_checknumber(L, 2);
        lua_pushnumber(L, value.value_or(fallback));
        return 1;
    }
    if (value)
        lua_pushnumber(L, *value);
    else
        lua_pushnil(L);
    return 1;
}

int l_as_integer(lua_State* L) {
    std::string_view text = string_arg(L, 1);
    lua_Integer fallback = luaL_optinteger(L, 2, 0);
    lua_pushinteger(L, infra::as_integer(text, fallback));
    return 1;
}

int l_as_flag(lua_State* L) {
    std::string_view text = string_arg(L, 1);
    lua_pushboolean(L, infra::as_flag(text, lua_toboolean(L, 2) != 0));
    return 1;
}

// printable(text [, "lines"]): outside text as a terminal may show it, control bytes and
// invalid UTF-8 as \xNN; "lines" keeps line feeds and tabs.
int l_printable(lua_State* L) {
    std::size_t n = 0;
    const char* text = luaL_tolstring(L, 1, &n);
    const bool lines = lua_type(L, 2) == LUA_TSTRING && std::string_view(lua_tostring(L, 2)) == "lines";
    const std::string shown = infra::printable(std::string_view(text, n),
                                               lines ? infra::LineBreaks::kept : infra::LineBreaks::escaped);
    push_text(L, shown);
    return 1;
}

}  // namespace

const LibraryFunction typed_functions[] = {
    {"printable", &guarded<l_printable>},    {"text", &guarded_answer<l_text>}, {"number", &guarded_answer<l_number>},
    {"integer", &guarded_answer<l_integer>}, {"flag", &guarded_answer<l_flag>}, {"as_number", &guarded<l_as_number>},
    {"as_integer", &guarded<l_as_integer>},  {"as_flag", &guarded<l_as_flag>},  {nullptr, nullptr},
};

}  // namespace console::lua
