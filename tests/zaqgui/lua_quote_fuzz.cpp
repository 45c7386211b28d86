// The Lua quoter on any bytes: the quoted text is one Lua string that the interpreter
// compiles and that evaluates to the very bytes, and a block-edit line made of such
// strings compiles too, whatever the values hold.

#include <cstddef>
#include <cstdint>
#include <string>

#include <lua.hpp>

#include "tests/fuzz/fuzz_input.hpp"
#include "zaqgui/block/block_edit.hpp"

namespace {

using fuzz::require;

struct LuaState {
    LuaState() : L(luaL_newstate()) {}
    ~LuaState() { lua_close(L); }
    lua_State* L;
};

bool lua_quote_compiles(lua_State* L, const std::string& chunk) {
    const bool ok = luaL_loadbuffer(L, chunk.data(), chunk.size(), "=line") == LUA_OK;
    lua_settop(L, 0);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input(data, size);
    static LuaState lua;
    lua_State* L = lua.L;

    const std::string chunk = "return " + zaqgui::luaQuote(text);
    require(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=quoted") == LUA_OK);
    require(lua_pcall(L, 0, 1, 0) == LUA_OK);
    std::size_t length = 0;
    const char* back = lua_tolstring(L, -1, &length);
    require(back != nullptr && std::string_view(back, length) == text);
    lua_settop(L, 0);

    // Both line forms with the bytes as names and values.
    const auto parts = fuzz::split_at_nul(text);
    zaqgui::BlockEdit edit;
    edit.block = "/mnt/mem/block";
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) edit.fields.emplace_back(parts[i], parts[i + 1]);
    if (!edit.fields.empty()) {
        // A field name only joins the block's address in the write form; the value is free.
        require(lua_quote_compiles(L, zaqgui::blockEditLine(edit)));
        edit.verbArgs = {"/mnt/mem/block/bin/edit", "1", "2"};
        require(lua_quote_compiles(L, zaqgui::blockEditLine(edit)));
    }
    return 0;
}
