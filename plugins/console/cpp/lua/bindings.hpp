#pragma once
// Each binding group's library functions, for the one place that installs them.

#include <expected>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/path.hpp"

namespace infra {
class Owner;
}

namespace console::lua {

struct LibraryFunction {
    const char* name;
    lua_CFunction function;
};

// Each list ends with a null name.
extern const LibraryFunction node_functions[];      // nodes.cpp
extern const LibraryFunction typed_functions[];     // typed.cpp
extern const LibraryFunction command_functions[];   // commands.cpp
extern const LibraryFunction library_functions[];   // libraries.cpp
extern const LibraryFunction publish_functions[];   // publish.cpp
extern const LibraryFunction watcher_functions[];   // watchers.cpp
extern const LibraryFunction reader_functions[];    // readers.cpp
extern const LibraryFunction lock_functions[];      // locks.cpp
extern const LibraryFunction progress_functions[];  // progress.cpp
extern const LibraryFunction stage_functions[];     // stages.cpp
extern const LibraryFunction question_functions[];  // questions.cpp
extern const LibraryFunction maker_functions[];     // makers.cpp

// An owner argument: a console.owner, or none when absent (nodes.cpp).
infra::Owner* owner_arg(lua_State* L, int arg);

// A console.node for the absolute address.
void push_node(lua_State* L, std::string_view address);

// A command trusted() found, held for exec and run_role to run in place of its address
// (makers.cpp). Its owner is not pinned while a script keeps it: only while it runs.
struct HeldCommand {
    std::string address;
    std::shared_ptr<infra::Node> node;
    infra::Privilege made = infra::Privilege::root;

    infra::TrustedCommand trusted() const;
};
// The held command at the argument, or null for any other value.
const HeldCommand* held_command(lua_State* L, int arg);

}  // namespace console::lua
