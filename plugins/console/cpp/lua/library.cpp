/*
 * Fills a Lua state with the script library as globals. The metatables of the userdata types go in
 * first, because push_node attaches the one named "console.node" to the root node that becomes ns.
 * Then each group table is walked and its functions become globals under their table names.
 */
#include "plugins/console/cpp/lua/library.hpp"

#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"

namespace console::lua {

void install_library(lua_State* L) {
    install_node_type(L);
    install_publish_types(L);
    install_watcher_type(L);
    install_reader_type(L);
    install_lock_types(L);
    install_key_type(L);
    install_bar_type(L);
    install_command_type(L);
    push_node(L, "/");
    lua_setglobal(L, "ns");
    for (const LibraryFunction* group :
         {node_functions, typed_functions, command_functions, library_functions, publish_functions, watcher_functions,
          reader_functions, lock_functions, progress_functions, stage_functions, question_functions, maker_functions}) {
        // A null name ends each table, so a table lacking that last entry would be read past its
        // end. If two tables share a name, the later one wins.
        for (const LibraryFunction* f = group; f->name != nullptr; ++f) {
            lua_pushcfunction(L, f->function);
            lua_setglobal(L, f->name);
        }
    }
}

}  // namespace console::lua
