// use(): Lua libraries stored in nodes, found by address and cached per interpreter
// for as long as the node and its content stay the same.
#include "infra/exec/checked.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"

namespace console::lua {

namespace {

// Fails with the message left on the stack, or the fallback when it is not a string.
int fail_with_top(lua_State* L, const char* fallback) {
    std::string message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : fallback;
    lua_pop(L, 1);
    return fail(L, message);
}

// A shipped library still as shipped loads as the build compiled it, which is the text
// compiled under the same name; any other text is compiled here.
bool load_chunk(lua_State* L, const std::string& address, std::string_view text, const std::string& chunk_name) {
    const std::string_view compiled = infra::compiled_shipped_file(address, text);
    if (!compiled.empty()) {
        if (luaL_loadbufferx(L, compiled.data(), compiled.size(), chunk_name.c_str(), "b") == LUA_OK) return true;
        lua_pop(L, 1);
    }
    return luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t") == LUA_OK;
}

Answer l_use(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    auto ref = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    std::shared_ptr<infra::Node> node = ref.node;
    ref.reset();

    std::optional<std::string> text;
    std::string key = std::to_string(node->id()) + ":";
    if (auto revision = node->revision()) {
        key += "r:" + std::to_string(*revision);
    } else {
        auto read = INFRA_TRY(node->read());
        key += "s:" + read;
        text = std::move(read);
    }

    if (lua_getfield(L, LUA_REGISTRYINDEX, "console.use.cache") != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "console.use.cache");
    }
    int cache = lua_gettop(L);
    push_text(L, address);
    if (lua_rawget(L, cache) == LUA_TTABLE) {
        lua_getfield(L, -1, "loading");
        bool loading = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        if (loading) return fail(L, "cyclic use: " + address);
        lua_getfield(L, -1, "key");
        bool same = lua_type(L, -1) == LUA_TSTRING && key == lua_tostring(L, -1);
        lua_pop(L, 1);
        if (same) {
            lua_getfield(L, -1, "value");
            return 1;
        }
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 3);
    int entry = lua_gettop(L);
    lua_pushboolean(L, 1);
    lua_setfield(L, entry, "loading");
    push_text(L, address);
    lua_pushvalue(L, entry);
    lua_rawset(L, cache);

    struct Loading {
        lua_State* L;
        int entry;
        ~Loading() {
            lua_pushnil(L);
            lua_setfield(L, entry, "loading");
        }
    } loading{L, entry};

    // A shipped library as shipped is read where it lies, without a copy.
    std::optional<std::string_view> in_place;
    if (!text)
        if (const auto* value = dynamic_cast<const infra::MemValue*>(node.get())) in_place = value->static_text();
    if (!text && !in_place) text = INFRA_TRY(node->read());
    const std::string_view source = text ? std::string_view(*text) : *in_place;

    if (!infra::is_program_text(source))
        if (Engine* engine = engine_of(L)) engine->ran_other_code();
    std::string chunk_name = "@" + address;
    if (!load_chunk(L, address, source, chunk_name)) return fail_with_top(L, "syntax error");
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) return fail_with_top(L, "the library would not load");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, entry, "value");
    push_text(L, key);
    lua_setfield(L, entry, "key");
    return 1;
}

}  // namespace

const LibraryFunction library_functions[] = {
    {"use", &guarded_answer<l_use>},
    {nullptr, nullptr},
};

}  // namespace console::lua
