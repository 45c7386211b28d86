// Who made a node, and the program's own work: made_at, trusted, run_role, as_program,
// as_edit, may_change_instrument and keep_to_program.
#include <new>
#include <optional>
#include <string_view>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

constexpr const char* command_type = "console.command";

// made_at(address): the level with the fewest rights that made the node there or a link on
// the way to it; "root" for the program's own. Given what trusted() held, that of the held node.
int l_made_at(lua_State* L) {
    context_of(L);
    if (const HeldCommand* held = held_command(L, 1)) {
        push_text(L, infra::privilege_name(held->node ? infra::fewest_rights(held->made, held->node->made_at())
                                                      : held->made));
        return 1;
    }
    auto found = infra::resolve_made(infra::path(address_arg1(L)));
    if (!found) return fail(L, found.error());
    found->node.reset();
    push_text(L, infra::privilege_name(found->made));
    return 1;
}

// trusted(address): the command, held, when this session may run what it found in a list:
// exec and run_role run that very node. Else nil, why not, and whether that is the first
// time this level is told.
int l_trusted(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    auto trusted = infra::trusted_command(context, address_arg1(L));
    if (!trusted) {
        const bool first = infra::first_told(context, trusted.error());
        lua_pushnil(L);
        push_text(L, trusted.error());
        lua_pushboolean(L, first ? 1 : 0);
        return 3;
    }
    void* memory = lua_newuserdatauv(L, sizeof(HeldCommand), 0);
    new (memory) HeldCommand{std::move(trusted->address), std::move(trusted->node.node), trusted->made};
    trusted->node.reset();
    luaL_setmetatable(L, command_type);
    return 1;
}

// run_role(run, role, script, args...): starts the role through the instance's bin/run at
// `run` with the script as trusted() found it; the role's result directory, or nil and why not.
infra::Result<int> l_run_role(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const std::string run = address_arg(L, 1);
    const std::string role(string_arg(L, 2));
    const HeldCommand* script = held_command(L, 3);
    if (script == nullptr) return infra::fail("run_role takes the script as trusted() gives it");
    std::vector<std::string> arguments;
    for (int i = 4, top = lua_gettop(L); i <= top; ++i) arguments.push_back(to_text(L, i));
    const auto answer = INFRA_TRY(
        infra::tasks::run_trusted(context, run, role, script->trusted(), std::move(arguments)));
    push_text(L, answer.str());
    return 1;
}

int command_gc(lua_State* L) {
    static_cast<HeldCommand*>(luaL_checkudata(L, 1, command_type))->~HeldCommand();
    return 0;
}

int command_tostring(lua_State* L) {
    push_text(L, static_cast<HeldCommand*>(luaL_checkudata(L, 1, command_type))->address);
    return 1;
}

// as_program(f, ...): f's results; what f makes on this thread is the program's, for as long
// as this interpreter runs only the program's own code.
int l_as_program(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    Engine* engine = engine_of(L);
    if (engine == nullptr || !engine->runs_program_code())
        return fail(L, "only the program's own code makes nodes as the program");
    const int arguments = lua_gettop(L) - 1;
    int status = LUA_OK;
    {
        infra::ProgramMakerScope program(engine->program_code_flag());
        status = lua_pcall(L, arguments, LUA_MULTRET, 0);
    }
    if (status != LUA_OK) return lua_error(L);
    return lua_gettop(L);
}

// as_edit(record, f, ...): f's results. When the record is a block's edit checked where it
// was made and the program's own code calls (a device's edits role), what f sends that
// changes the instrument goes out as that check allowed, whatever level the role runs at.
int l_as_edit(lua_State* L) {
    std::size_t size = 0;
    const char* record = luaL_checklstring(L, 1, &size);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    Engine* engine = engine_of(L);
    const bool granted = engine != nullptr && engine->runs_program_code() &&
                         infra::take_change_grant(std::string_view(record, size));
    lua_remove(L, 1);
    const int arguments = lua_gettop(L) - 1;
    int status = LUA_OK;
    {
        std::optional<infra::CheckedChangeScope> checked;
        if (granted) checked.emplace();
        status = lua_pcall(L, arguments, LUA_MULTRET, 0);
    }
    if (status != LUA_OK) return lua_error(L);
    return lua_gettop(L);
}

// may_change_instrument(what): true when this session may change an instrument; else nil and
// the refusal, "<what> changes the instrument and needs poweruser — su poweruser".
int l_may_change_instrument(lua_State* L) {
    context_of(L);
    std::size_t size = 0;
    const char* what = luaL_checklstring(L, 1, &size);
    auto allowed = infra::may_change_instrument(std::string_view(what, size));
    if (!allowed) return fail(L, allowed.error());
    lua_pushboolean(L, 1);
    return 1;
}

// keep_to_program(address[, keep]): from now on the folder there takes new entries only from
// the program's own work or root (a shipped profile's bin/, which a root session runs by name
// and a face runs by address); with keep false, from anyone its rule lets again (the device
// went to a profile a session registered). Only the program's own work keeps a folder so.
int l_keep_to_program(lua_State* L) {
    context_of(L);
    if (!infra::program_makes()) return fail(L, "only the program's own work keeps a folder to itself");
    const infra::path address(address_arg1(L));
    auto found = infra::resolve(address);
    if (!found) return fail(L, found.error());
    infra::Node& folder = *found->node;
    if (folder.kind() != infra::NodeKind::directory) return fail(L, address.str() + ": not a folder");
    if (folder.kept() != infra::Kept::none && folder.kept() != infra::Kept::entries)
        return fail(L, address.str() + ": the program keeps it already");
    const bool keep = lua_isnoneornil(L, 2) || lua_toboolean(L, 2) != 0;
    folder.set_kept(keep ? infra::Kept::entries : infra::Kept::none);
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

infra::TrustedCommand HeldCommand::trusted() const {
    return {address, node ? infra::NodeRef(node) : infra::NodeRef(), made};
}

const HeldCommand* held_command(lua_State* L, int arg) {
    return static_cast<const HeldCommand*>(luaL_testudata(L, arg, command_type));
}

void install_command_type(lua_State* L) {
    const luaL_Reg meta[] = {
        {"__gc", &guarded<command_gc>}, {"__tostring", &guarded<command_tostring>}, {nullptr, nullptr}};
    define_type(L, command_type, true, meta, nullptr);
}

const LibraryFunction maker_functions[] = {
    {"made_at", &guarded<l_made_at>},
    {"trusted", &guarded<l_trusted>},
    {"run_role", &guarded_answer<l_run_role>},
    {"as_program", &l_as_program},
    {"as_edit", &l_as_edit},
    {"may_change_instrument", &guarded<l_may_change_instrument>},
    {"keep_to_program", &guarded<l_keep_to_program>},
    {nullptr, nullptr},
};

}  // namespace console::lua
