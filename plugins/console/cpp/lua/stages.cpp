// Stage ports from scripts: optimistic binding against the src identity a script read,
// and the check a script makes before activating a stage.
#include "infra/exec/ports.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"

namespace console::lua {

namespace {

// Binds a stage's named ports to addresses and checks a stage's ports on request. The caller
// passes the src identity it saw before editing, which goes on to infra::bind_ports with the whole
// set of bindings. The table is read completely first, so a bad entry fails before anything is
// bound.
Answer l_bind_ports(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string stage = resolve_text(L, string_arg(L, 1));
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_Integer src_id = luaL_checkinteger(L, 3);
    if (src_id < 1) return fail(L, "bind_ports needs the src directory identity observed before editing");
    infra::PortBindings bindings;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        // The types are tested before lua_tostring, which would turn a numeric key into a string
        // in place and confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING) {
            // Drops both key and value, as the walk ends here.
            lua_pop(L, 2);
            return fail(L, "bind_ports expects named ports and string addresses");
        }
        std::string port = lua_tostring(L, -2);
        bindings[port] = infra::path(resolve_text(L, lua_tostring(L, -1)));
        lua_pop(L, 1);
    }
    auto bound = INFRA_TRY(
        infra::bind_ports(context, infra::path(stage), bindings, static_cast<std::uint64_t>(src_id)));
    lua_pushinteger(L, static_cast<lua_Integer>(bound));
    return 1;
}

int l_validate_ports(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string stage = resolve_text(L, string_arg(L, 1));
    auto valid = infra::validate_ports(context, infra::path(stage));
    return ok_or_fail(L, valid);
}

}  // namespace

const LibraryFunction stage_functions[] = {
    {"bind_ports", &guarded_answer<l_bind_ports>},
    {"validate_ports", &guarded<l_validate_ports>},
    {nullptr, nullptr},
};

}  // namespace console::lua
