#pragma once
// Installing the script library into a state, one piece per group of functions.

struct lua_State;

namespace console::lua {

// The warning buffer and the warning function (output.cpp).
void install_warnings(lua_State* L);
// The global print (output.cpp).
void install_print(lua_State* L);
// The userdata metatables, the global ns and every library function (library.cpp).
void install_library(lua_State* L);

// Metatables of each group's userdata types.
void install_node_type(lua_State* L);
void install_publish_types(lua_State* L);
void install_watcher_type(lua_State* L);
void install_reader_type(lua_State* L);
void install_key_type(lua_State* L);
void install_bar_type(lua_State* L);
void install_lock_types(lua_State* L);
void install_command_type(lua_State* L);

}  // namespace console::lua
