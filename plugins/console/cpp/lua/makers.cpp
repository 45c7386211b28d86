// Who made a node, and the program's own work: made_at, trusted, as_program, as_edit,
// may_change_instrument and keep_to_program.
#include <optional>
#include <string_view>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/lua/frame.hpp"

namespace console::lua {

namespace {

// made_at(address): the level with the fewest rights that made the node there or the
// entry that leads to it; "root" for the program's own.
int l_made_at(lua_State* L) {
    context_of(L);
    const infra::path address(address_arg1(L));
    auto found = infra::resolve(address);
    if (!found) return fail(L, found.error());
    infra::Privilege made = found->node->made_at();
    if (auto entry = infra::resolve_entry(address, false);
        entry && static_cast<unsigned>(entry->node->made_at()) > static_cast<unsigned>(made))
        made = entry->node->made_at();
    found->reset();
    push_text(L, infra::privilege_name(made));
    return 1;
}

// trusted(address): true when this session may run the command it found in a list; else
// nil, why not, and whether that is the first time this level is told.
int l_trusted(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    auto untrusted = infra::untrusted_command(context, address_arg1(L));
    if (!untrusted) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    push_text(L, untrusted->reason);
    lua_pushboolean(L, untrusted->first ? 1 : 0);
    return 3;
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

const LibraryFunction maker_functions[] = {
    {"made_at", &guarded<l_made_at>},
    {"trusted", &guarded<l_trusted>},
    {"as_program", &l_as_program},
    {"as_edit", &l_as_edit},
    {"may_change_instrument", &guarded<l_may_change_instrument>},
    {"keep_to_program", &guarded<l_keep_to_program>},
    {nullptr, nullptr},
};

}  // namespace console::lua
