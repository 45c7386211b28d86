// Publishing from scripts: the task's owner, put and publish, script verbs and holds.
#include <new>

#include "infra/exec/checked.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

using HeldState = std::shared_ptr<infra::Held::State>;

// Lets scripts create values and verbs in the tree, tie them to an owner, and hold addresses. Each
// call that changes the tree checks access in the script's own context first and only then uses an
// unchecked insert or takes the hold, so the checks must stay ahead of those steps. An owner
// handle merely borrows the task's owner, while a held handle shares ownership of the hold's state
// until it is closed or collected.
int owner_tostring(lua_State* L) {
    auto* slot = static_cast<infra::Owner**>(luaL_checkudata(L, 1, "console.owner"));
    lua_pushstring(L, *slot ? "owner" : "owner (none)");
    return 1;
}

int l_owner(lua_State* L) {
    context_of(L);
    infra::Owner* owner = infra::tasks::current_owner();
    if (owner == nullptr) return fail(L, "this script is not running as a task — `run --bg` gives it an owner");
    // The userdata stores a borrowed pointer. Its type has no __gc, so collecting the handle
    // leaves the owner alone.
    auto* slot = static_cast<infra::Owner**>(lua_newuserdatauv(L, sizeof(infra::Owner*), 0));
    *slot = owner;
    luaL_setmetatable(L, "console.owner");
    return 1;
}

infra::Result<void> write_existing(infra::ExecContext& context, infra::Node& node, std::string_view text) {
    INFRA_TRY(infra::checked::allow(context, node, infra::AccessOp::write));
    return node.write(text);
}

// Writes the node if the address exists and creates it otherwise. The owner and meta count only on
// creation: publishing to an existing address with a table changes its text and leaves its meta as
// it was.
Answer put_core(lua_State* L, int owner_index, const infra::Meta* meta) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    std::string text = to_text(L, 2);
    infra::Owner* owner = owner_arg(L, owner_index);
    infra::path at(address);
    if (auto found = INFRA_TRY(infra::try_resolve(at))) {
        auto written = write_existing(context, *found->node, text);
        return ok_or_fail(L, written);
    }
    auto bound = INFRA_TRY(infra::checked::creation_address(context, infra::path(address)));
    // Unchecked: made in the directory checked for creating, through the address bound to it.
    infra::Result<void> made;
    if (meta != nullptr) {
        auto value = std::make_shared<infra::MemValue>(text);
        // Set before the insert, so the value is not visible in the tree without its meta.
        value->set_meta(*meta);
        made = infra::unchecked::insert(bound, value, owner);
    } else {
        made = infra::unchecked::mkvalue(bound, text, owner);
    }
    if (made) return ok(L);
    // Someone else may have made it in between: write the node that won.
    auto again = INFRA_TRY(infra::try_resolve(at));
    // If there is still no node, the insert failed for some other reason, and that first error is
    // the one reported.
    if (!again) return fail(L, made.error());
    // Goes through the write check again, because permission to create in the directory says
    // nothing about a node someone else made.
    auto written = write_existing(context, *again->node, text);
    return ok_or_fail(L, written);
}

Answer l_put(lua_State* L) { return put_core(L, 3, nullptr); }

Answer l_publish(lua_State* L) {
    // The owner is argument 4 whether or not argument 3 is a table, unlike put, which takes it as
    // argument 3. A third argument that is not a table is ignored.
    if (lua_istable(L, 3)) {
        infra::Meta meta = meta_from_table(L, 3);
        return put_core(L, 4, &meta);
    }
    return put_core(L, 4, nullptr);
}

Answer l_mkverb(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    std::string script(string_arg(L, 2));
    std::string usage = luaL_optstring(L, 3, "— a verb published by a script");
    infra::Owner* owner = owner_arg(L, 4);
    // A refused address returns here, before the script text is vouched for.
    auto bound = INFRA_TRY(infra::checked::creation_address(context, infra::path(address)));
    // A body the program's own scripts make (a device's commands) runs as their code does.
    infra::vouch_program_text(script);
    // Moves the text away, so vouching for it has to come earlier.
    auto verb = infra::VerbNode::script_verb(std::move(script), std::move(usage));
    // The program's verb (a shipped profile's, on a device a user's link brought) is not a
    // lower level's to take away and make again with its own code.
    if (infra::program_makes()) {
        // Works on a copy of the verb's rule so that only removal changes. It is set before the
        // insert, so the verb does not appear in the tree with the looser rule.
        infra::Access rule = verb->access();
        rule.set(infra::AccessOp::remove, infra::Privilege::root);
        verb->set_access(rule);
    }
    // Unchecked: made in the directory checked for creating, through the address bound to it.
    auto made = infra::unchecked::insert(bound, std::move(verb), owner);
    return ok_or_fail(L, made);
}

// Serves as the close method, __close and __gc, so it can run more than once; resetting an empty
// pointer does nothing. Only the script's own reference is dropped here.
int held_close(lua_State* L) {
    auto* held = static_cast<HeldState*>(luaL_checkudata(L, 1, "console.held"));
    held->reset();
    return 0;
}

Answer l_hold(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    std::string reason(string_arg(L, 2));
    infra::ExecContext& context = context_of(L);
    std::vector<infra::path> addresses;
    auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
    // Addresses are read from 1 up to the table's raw length, and each pop keeps the stack level
    // however long the list is.
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, 1, i);
        addresses.emplace_back(address_arg(L, lua_gettop(L)));
        lua_pop(L, 1);
    }
    std::uint64_t control = 0;
    // Compared by node id rather than by text, so another address leading to the same node is
    // refused too. Zero means the node was not found, and the comparison is skipped.
    if (auto ref = infra::resolve(infra::path("/tty/control"))) control = ref->node->id();
    for (const auto& address : addresses) {
        auto ref = infra::resolve(address);
        // With no node there is no access rule to check, but the address still goes to take_hold
        // with the others.
        if (!ref) continue;
        // Runtime control changes hands through the control guard alone.
        if (control != 0 && ref->node->id() == control)
            return fail(L, "a script cannot hold /tty/control: runtime control goes through the control guard");
        INFRA_TRY(infra::checked::allow(context, *ref->node, infra::AccessOp::write));
    }
    void* memory = lua_newuserdatauv(L, sizeof(HeldState), 0);
    // Constructed before the metatable is attached, since the finalizer would otherwise reset raw
    // memory. If take_hold fails, the handle stays empty and is collected without effect.
    auto* held = new (memory) HeldState();
    luaL_setmetatable(L, "console.held");
    *held = INFRA_TRY(infra::take_hold(addresses, std::string(context.session), reason));

    // Shares the state already taken instead of taking a second hold on the same addresses.
    infra::remember_hold(infra::Held(*held), context);
    return 1;
}

}  // namespace

void install_publish_types(lua_State* L) {
    const luaL_Reg owner_meta[] = {{"__tostring", &guarded<owner_tostring>}, {nullptr, nullptr}};
    define_type(L, "console.owner", false, owner_meta, nullptr);
    // With __close registered, a script can write local h <close> = ... and have the handle closed
    // when the block ends, even on an error.
    const luaL_Reg held_meta[] = {
        {"__close", &guarded<held_close>}, {"__gc", &guarded<held_close>}, {nullptr, nullptr}};
    const luaL_Reg held_methods[] = {{"close", &guarded<held_close>}, {nullptr, nullptr}};
    define_type(L, "console.held", false, held_meta, held_methods);
}

// Functions returning Answer need guarded_answer and those returning a plain int need guarded. The
// null row ends the list, so new entries go above it.
const LibraryFunction publish_functions[] = {
    {"hold", &guarded_answer<l_hold>},       {"owner", &guarded<l_owner>},
    {"mkverb", &guarded_answer<l_mkverb>},   {"put", &guarded_answer<l_put>},
    {"publish", &guarded_answer<l_publish>}, {nullptr, nullptr},
};

}  // namespace console::lua
