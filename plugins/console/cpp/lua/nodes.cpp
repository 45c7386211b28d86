// Node functions: values and streams (read, write, snapshots), the console.node userdata
// and inspection (meta, access, fields), and shaping the tree (makers, links, rm).
#include <fmt/format.h>
#include <cstring>

#include "infra/exec/access.hpp"
#include "infra/exec/checked.hpp"
#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/snapshot.hpp"
#include "infra/tree/structure.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

constexpr const char* size_range = "size or offset must be nonnegative and fit this platform";

// Raises a Lua argument error for a negative value and otherwise returns it unchanged. Callers
// cast the result to unsigned types, where -1 would become 18446744073709551615.
lua_Integer nonnegative(lua_State* L, int arg, lua_Integer value) {
    if (value < 0) luaL_argerror(L, arg, size_range);
    return value;
}

// --- values and streams ------------------------------------------------------------------

// A script that polls a few addresses walks to each once: from an address's second read
// on, the node is kept while the structure generation stands. An address read once takes
// the walk alone. The access check is made at every read.
infra::Result<infra::NodeRef> resolve_for_read(lua_State* L, const infra::ExecContext& context,
                                               const infra::path& address) {
    Engine::RecentReads& recent = engine_of(L)->recent_reads();
    Engine::LastRead* found_last = recent.find(address.str());
    // An address not in the table takes the oldest entry's place and is resolved with the access
    // check in one go, keeping no node. Its second read finds the entry with nothing to recall and
    // goes on to the walk below, which may keep the node.
    if (found_last == nullptr) {
        recent.replace_oldest(address.str());
        return infra::checked::resolve(context, address, infra::AccessOp::read);
    }
    Engine::LastRead& last = *found_last;
    infra::NodeRef found;
    if (last.node.recall(found) != infra::KeptNode::Recall::found) {
        // The generation is taken before the walk. If the tree changes during the walk, the node
        // is kept under the older generation and will not pass for current. Taken afterwards, it
        // could mark a stale node as fresh.
        const std::uint64_t generation = infra::structure_generation();
        bool tracked = false;
        auto walked = infra::resolve_tracked(address.str(), tracked);
        if (!walked) return std::unexpected(std::move(walked.error()));
        // A walk that does not come back as tracked is used for this read alone, and the next read
        // walks again.
        if (tracked) last.node.keep(*walked, generation);
        found = std::move(*walked);
    }
    // Neither recall nor resolve_tracked is given the context, so this is where rights are checked
    // on both ways to the node. A session whose rights have changed is thus judged anew even when
    // the node was kept.
    INFRA_TRY(infra::check_access(context, *found.node, infra::AccessOp::read, address.str()));
    return found;
}

// With an address alone the whole text is returned. With an offset it is a window of at most size
// bytes, 65536 unless given: read(a, 10, 4) asks for 4 bytes from byte 10 and returns 3 if the
// node fills only 3. Without an offset the size is not looked at.
Answer l_read(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(resolve_for_read(L, context, text_path_arg1(L)));
    if (absent(L, 2)) {
        push_text(L, INFRA_TRY(ref.node->read()));
        return 1;
    }
    lua_Integer offset = nonnegative(L, 2, luaL_checkinteger(L, 2));
    lua_Integer size = nonnegative(L, 3, luaL_optinteger(L, 3, 65536));
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const std::uint64_t count = INFRA_TRY(ref.node->read_into(
        std::as_writable_bytes(std::span(buffer.data(), buffer.size())), static_cast<std::uint64_t>(offset)));
    // The count comes from the node and is checked before the resize. A larger one would grow the
    // string with zero bytes that the node never supplied, and the script would take them for
    // data.
    if (count > buffer.size()) return infra::fail("provider returned more bytes than the read buffer");
    buffer.resize(count);
    push_text(L, buffer);
    return 1;
}

// Without an offset the text is written as the node's value, and the node is created when there is
// none. With an offset nothing is created: the address must resolve to an existing region that the
// session may write.
Answer l_write(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    std::string text = to_text(L, 2);
    if (absent(L, 3)) {
        INFRA_TRY(infra::checked::write_creating(context, infra::path(address), text));
        return ok(L);
    }
    lua_Integer offset = nonnegative(L, 3, luaL_checkinteger(L, 3));
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(address), infra::AccessOp::write));
    if (dynamic_cast<infra::RegionNode*>(ref.node.get()) == nullptr)
        return infra::fail("only a region can be written at an offset");
    // Through the node, so the region's watchers see the write.
    INFRA_TRY(ref.node->write_at(static_cast<std::uint64_t>(offset), text));
    return ok(L);
}

Answer l_append(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    std::string text = to_text(L, 2);
    INFRA_TRY(infra::checked::append_creating(context, infra::path(address), text));
    return ok(L);
}

// Does the work of the three functions below: which 1 finishes the stream, another value resets
// it. Write access is checked in both cases.
Answer stream_change(lua_State* L, const std::string& address, int which) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(address), infra::AccessOp::write));
    INFRA_TRY(which == 1 ? ref.node->finish_stream() : ref.node->reset_stream());
    return ok(L);
}

// Makes the same change as reset_stream. The two differ only in how the address argument is read,
// address_arg1 here and text_address_arg1 there.
Answer l_truncate(lua_State* L) {
    context_of(L);
    return stream_change(L, address_arg1(L), 0);
}
Answer l_reset_stream(lua_State* L) {
    context_of(L);
    return stream_change(L, text_address_arg1(L), 0);
}
Answer l_finish_stream(lua_State* L) {
    context_of(L);
    return stream_change(L, text_address_arg1(L), 1);
}

// A node that reports no size gives nil as an ordinary answer, with no message beside it. Scripts
// have to tell that nil from a size of 0.
Answer l_size(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(text_address_arg1(L)), infra::AccessOp::read));
    auto size = ref.node->size();
    if (size)
        lua_pushinteger(L, static_cast<lua_Integer>(*size));
    else
        lua_pushnil(L);
    return 1;
}

// Adds a third result to the two that fail leaves on the stack. The flag tells the script whether
// the write had been reached when things went wrong, so it can tell a refusal beforehand from a
// failed write.
int fail3(lua_State* L, std::string_view message, bool reached) {
    fail(L, message);
    lua_pushboolean(L, reached);
    return 3;
}

// Writes only if the node at the address still has the id the script learnt earlier, so a reply
// cannot land in a node that has since taken the same name. The third result on failure is false
// up to the write itself and true once the write was tried.
int l_write_identity(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    auto id = parse_decimal(string_arg(L, 2));
    if (!id || *id == 0) return fail3(L, "write_identity needs the decimal id reported by meta", false);
    std::string_view value = string_arg(L, 3);
    // Looked up first: a replaced output is told as such before any refusal.
    auto ref = infra::resolve(infra::path(address));
    if (!ref) return fail3(L, ref.error(), false);
    if (ref->node->id() != *id) return fail3(L, "the output was replaced; establish a new exchange", false);
    // The check is made on the node whose id was just compared, and the write below uses that same
    // reference. Resolving the address again could reach a different node.
    if (auto allowed = infra::checked::allow(context, *ref->node, infra::AccessOp::write); !allowed)
        return fail3(L, allowed.error(), false);
    auto written = ref->node->write(value);
    if (!written) return fail3(L, written.error(), true);
    return ok(L);
}

// The text, id and revision come from a single read_snapshot call, so they belong together. The
// table can be given back to write_if as it is.
Answer l_read_snapshot(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(text_address_arg1(L)), infra::AccessOp::read));
    const auto snapshot = INFRA_TRY(ref.node->read_snapshot());
    lua_createtable(L, 0, 3);
    push_text(L, snapshot.text);
    lua_setfield(L, -2, "value");
    // Ids and revisions are unsigned 64-bit numbers and travel as decimal text. Lua integers are
    // signed, so a value above 9223372036854775807 would turn negative on the way. write_if
    // accepts only strings for the same fields.
    push_decimal(L, snapshot.id);
    lua_setfield(L, -2, "id");
    push_decimal(L, snapshot.revision);
    lua_setfield(L, -2, "revision");
    return 1;
}

// Reads one field of a snapshot table. A missing field, a Lua number or text that does not parse
// gives an empty optional, which write_if refuses.
std::optional<std::uint64_t> decimal_field(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::optional<std::uint64_t> value;
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        // Parsed before the pop, because s points into the Lua string and is only sure to stay
        // valid while that string is on the stack.
        value = parse_decimal({s, n});
    }
    lua_pop(L, 1);
    return value;
}

// Guards an edit in two steps: the id shows whether the node was replaced since the snapshot, and
// the revision, passed on to the node's write_if, covers changes to the same node. Without the id
// test, a new node that happened to have the same revision could be overwritten.
Answer l_write_if(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    if (!lua_istable(L, 2)) return infra::fail("write_if: pass the table returned by read_snapshot");
    auto id = decimal_field(L, 2, "id");
    auto revision = decimal_field(L, 2, "revision");
    if (!id || *id == 0 || !revision) return infra::fail("write_if: snapshot id and revision must be decimal strings");
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(address), infra::AccessOp::write));
    if (ref.node->id() != *id) return infra::fail("the node was replaced; read a fresh snapshot before editing");
    std::string text = to_text(L, 3);
    INFRA_TRY(ref.node->write_if(*revision, text));
    return ok(L);
}

// Returns a table whatever the stream's status is, with the stream's identity fields where there
// are any, a state word, and the value when there is a record. Only a failed lookup or read is
// reported as an error.
Answer l_read_latest(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(text_address_arg1(L)), infra::AccessOp::read));
    const auto latest = INFRA_TRY(ref.node->read_latest());
    push_stream_identity(L, latest);
    // push_stream_identity may leave nil instead of a table. A new table then takes its place,
    // since setting state on nil would raise an error.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
    }
    // Stands for each status the switch does not name.
    const char* state = "empty";
    switch (latest.status) {
    case infra::StreamRead::record: state = "record"; break;
    case infra::StreamRead::cleared: state = "cleared"; break;
    case infra::StreamRead::gone: state = "gone"; break;
    case infra::StreamRead::finished: state = "finished"; break;
    default: break;
    }
    // The value is set only for a record, so a record of no bytes has value "" while an empty
    // stream has no value field. Scripts should go by state.
    if (latest.status == infra::StreamRead::record) {
        push_text(L, latest.bytes);
        lua_setfield(L, -2, "value");
    }
    lua_pushstring(L, state);
    lua_setfield(L, -2, "state");
    return 1;
}

Answer l_replace_record(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(text_address_arg1(L)), infra::AccessOp::write));
    std::string_view record = string_arg(L, 2);
    INFRA_TRY(ref.node->replace_record(record));
    return ok(L);
}

// Collects values into one table of address keys and text. The callback is asked about each node
// that snapshot_values offers it, and wants the list right for a folder and the read right for
// other kinds.
Answer l_snapshot_values(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    const auto values = INFRA_TRY(infra::snapshot_values(infra::path(address), [&context](infra::Node& node) {
        auto op = node.kind() == infra::NodeKind::directory ? infra::AccessOp::list : infra::AccessOp::read;
        return infra::checked::allow(context, node, op);
    }));
    lua_createtable(L, 0, static_cast<int>(values.size()));
    for (const auto& [key, value] : values) {
        push_text(L, key);
        push_text(L, value);
        // Takes the key and the value off the stack, which leaves the table on top for the next
        // pair. The raw form skips metamethods, and a fresh table has none.
        lua_rawset(L, -3);
    }
    return 1;
}

// --- console.node ------------------------------------------------------------------------

std::string node_self(lua_State* L) {
    // lua_error does not return, so the dereference at the end is reached only with an address
    // present.
    auto address = node_address(L, 1);
    if (!address) {
        lua_pushliteral(L, "not a node");
        lua_error(L);
    }
    return *address;
}

// Lua passes the key as argument 2 to both __index and __newindex, so one helper serves them. The
// address grows by one step for each index: ns.config on the root node gives "/config".
std::string child_address(lua_State* L) {
    std::string address = node_self(L);
    return infra::normalize_path_text(infra::join_path_text(address, to_text(L, 2)));
}

// Decides what ns.a.b means at each step: a folder, stream or other non-value comes back as a node
// to index further, and a plain value as its text. A name that does not resolve is a failure, not
// a node.
Answer node_index(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = child_address(L);
    // Looked up first: what is not a plain value comes back as a node, read by nobody yet.
    const infra::NodeRef ref = INFRA_TRY(infra::resolve(infra::path(address)));
    infra::NodeKind kind = ref.node->kind();
    // An executable value is returned as a node as well, so that the script can call it through
    // __call. Reading it here would hand over its text instead.
    if (kind != infra::NodeKind::value || ref.node->executable()) {
        push_node(L, address);
        return 1;
    }
    // The read right is asked for on the node already in hand, so the check and the read concern
    // the same node.
    INFRA_TRY(infra::checked::allow(context, *ref.node, infra::AccessOp::read));
    push_text(L, INFRA_TRY(ref.node->read()));
    return 1;
}

int node_newindex(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = child_address(L);
    std::string text = to_text(L, 3);
    auto written = infra::checked::write_creating(context, infra::path(address), text);
    // An assignment in Lua has no results that could carry a failure, so it is raised as an error.
    // The other node operations return theirs.
    if (!written) {
        push_text(L, written.error());
        return lua_error(L);
    }
    return 0;
}

// Runs the command at the node's address. Argument 1 is the node itself and supplies the first
// word, as a program name does; the call's own arguments start at 2. ns.bin.tool("a", 2) invokes
// with the words "/bin/tool", "a" and "2", and returns the integer that invoke gives.
Answer node_call(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = node_self(L);
    std::vector<std::string> words{address};
    int n = lua_gettop(L);
    for (int i = 2; i <= n; ++i) words.push_back(to_text(L, i));
    lua_pushinteger(L, INFRA_TRY(infra::checked::invoke(context, infra::path(address), words)));
    return 1;
}

// Falls back to "?" where node_self would raise, so printing a userdata without an address does
// not stop a script.
int node_tostring(lua_State* L) {
    auto address = node_address(L, 1);
    push_text(L, address ? *address : std::string("?"));
    return 1;
}

// #node is the number of entries in the folder as checked::list returns them to this session, not
// a length in bytes. A node that cannot be listed is a failure, not 0.
Answer node_len(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const auto entries = INFRA_TRY(infra::checked::list(context, infra::path(node_self(L))));
    lua_pushinteger(L, static_cast<lua_Integer>(entries.size()));
    return 1;
}

// --- inspection --------------------------------------------------------------------------

int l_node(lua_State* L) {
    context_of(L);
    // The address is not resolved here, so a node can be made for a place where nothing exists
    // yet. A missing target only shows when the node is used.
    push_node(L, text_address_arg1(L));
    return 1;
}

// The entry itself (a link not followed), as far as the session may see it: a hidden
// node does not exist for those it is hidden from.
infra::NodeKind seen_kind(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    // The last argument, false, keeps a link from being followed, so a link whose target is gone
    // still exists and has the kind of a link.
    auto entry = infra::checked::resolve_entry(context, infra::path(address_arg1(L)), infra::AccessOp::show, false);
    // A refused lookup and a missing entry both become none. exists() then says false and kind()
    // nil, and neither tells the script which of the two it was.
    return entry ? infra::reported_kind(*entry->node) : infra::NodeKind::none;
}

int l_exists(lua_State* L) {
    lua_pushboolean(L, seen_kind(L) != infra::NodeKind::none);
    return 1;
}

int l_kind(lua_State* L) {
    const infra::NodeKind kind = seen_kind(L);
    if (kind == infra::NodeKind::none)
        lua_pushnil(L);
    else
        lua_pushstring(L, infra::kind_name(kind));
    return 1;
}

// Returns an array with one table per entry: its description, name, address and kind, and for a
// readable plain value also its text. It saves a script a separate call for each entry.
Answer l_fields(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    const auto entries = INFRA_TRY(infra::checked::list(context, infra::path(address)));
    lua_newtable(L);
    lua_Integer index = 0;
    for (const auto& entry : entries) {
        // An entry this session may not read is still listed, with its name, address and kind but
        // without description or value. One closed entry therefore does not fail the whole
        // listing.
        bool readable = infra::checked::allow(context, *entry.node, infra::AccessOp::read).has_value();
        if (readable)
            push_meta(L, infra::node_info(*entry.node));
        else
            lua_newtable(L);
        // name, at and kind are set after push_meta has filled the table, so they replace
        // description fields of the same names.
        push_text(L, entry.name);
        lua_setfield(L, -2, "name");
        push_text(L, infra::join_path_text(address, entry.name));
        lua_setfield(L, -2, "at");
        const infra::NodeKind kind = infra::reported_kind(*entry.node);
        lua_pushstring(L, infra::kind_name(kind));
        lua_setfield(L, -2, "kind");
        if (kind == infra::NodeKind::value && readable) {
            // A value whose read fails simply has no value field; the error is dropped and the
            // listing goes on.
            if (auto text = entry.node->read()) {
                push_text(L, *text);
                lua_setfield(L, -2, "value");
            }
        }
        // The index is raised first, so the array starts at 1 as Lua expects. The call also takes
        // the entry's table off the stack, leaving the array on top.
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

// A context without a privilege counts as not root. The level is loaded afresh on each call, so a
// session that changes level is judged by its present one.
bool is_root(const infra::ExecContext& context) {
    return context.privilege && context.privilege->load() == infra::Privilege::root;
}

// Without a table in argument 2 it returns the node's description; with one it sets it. Argument 3
// says whether a link at the address is followed. It is when the argument is left out, and false
// reaches the link's own description.
Answer l_meta(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = text_address_arg1(L);
    bool follow = absent(L, 3) ? true : lua_toboolean(L, 3) != 0;
    bool setting = !absent(L, 2);
    if (setting) luaL_checktype(L, 2, LUA_TTABLE);
    auto op = setting ? infra::AccessOp::write : infra::AccessOp::read;
    const infra::NodeRef ref = INFRA_TRY(infra::checked::resolve_entry(context, infra::path(address), op, follow));
    if (!setting) {
        push_meta(L, infra::node_info(*ref.node));
        return 1;
    }
    // Built from the script's table alone, not merged with what the node has. A lock left out of
    // the table therefore counts as taken away in the comparison below.
    infra::Meta meta = meta_from_table(L, 2);
    if (!is_root(context)) {
        // Below root a description may add protections, never take them away.
        infra::Meta now = ref.node->meta();
        // Stays true only if each present lock is found in the new list; added locks do not
        // matter. With locks a and b now, a table holding b and c is refused because a is missing,
        // while a, b and c pass.
        bool keeps_locks = true;
        for (const auto& lock : now.locks)
            keeps_locks = keeps_locks && std::find(meta.locks.begin(), meta.locks.end(), lock) != meta.locks.end();
        if ((now.readonly && !meta.readonly) || !keeps_locks)
            return infra::fail("clearing readonly or locks needs root: keep them in the table, or ask root to do it");
    }
    ref.node->set_meta(std::move(meta));
    return ok(L);
}

// The position is the AccessOp value: l_access casts the index straight to the enum. A new or
// moved operation has to change here in the same order, along with the two loops that count to 7.
constexpr const char* op_names[] = {"read", "write", "exec", "remove", "create", "list", "show"};

// The node whose rule access() reads or sets: a command trusted() held is asked as it is held.
infra::Result<infra::NodeRef> access_subject(lua_State* L, infra::AccessOp op) {
    infra::ExecContext& context = context_of(L);
    if (const HeldCommand* held = held_command(L, 1)) {
        // The held node itself is asked, not the address, where another node may stand by now.
        // When there is no node to refer to, the caller is told to look it up again.
        infra::NodeRef ref = held->node ? infra::NodeRef(held->node) : infra::NodeRef();
        if (!ref) return infra::fail("{}: gone since it was looked up — look for it again", held->address);
        INFRA_TRY(infra::checked::allow(context, *ref.node, op));
        return ref;
    }
    return infra::checked::resolve(context, infra::path(text_address_arg1(L)), op);
}

// Without a table it returns the level needed for each operation, by name. With one it changes the
// levels named there, which takes both the write right on the node and root.
Answer l_access(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    bool setting = !absent(L, 2);
    if (setting) luaL_checktype(L, 2, LUA_TTABLE);
    auto op = setting ? infra::AccessOp::write : infra::AccessOp::read;
    const infra::NodeRef ref = INFRA_TRY(access_subject(L, op));
    // This is a copy, and set_access runs only after the whole table was read. One bad word
    // therefore leaves the node's rule as it was, even if earlier fields were fine.
    infra::Access rule = ref.node->access();
    if (!setting) {
        lua_createtable(L, 0, 7);
        for (int i = 0; i < 7; ++i) {
            const std::string_view name = infra::privilege_name(rule.level(static_cast<infra::AccessOp>(i)));
            lua_pushlstring(L, name.data(), name.size());
            lua_setfield(L, -2, op_names[i]);
        }
        return 1;
    }
    if (!is_root(context)) return infra::fail("changing an access rule needs root: ask root to change it");
    for (int i = 0; i < 7; ++i) {
        int type = lua_getfield(L, 2, op_names[i]);
        // An operation the table does not mention keeps its present level, so a script can pass
        // only what it wants to change.
        if (type == LUA_TNIL) {
            lua_pop(L, 1);
            continue;
        }
        // The type is tested first because lua_tostring gives null for a table or a boolean, and a
        // std::string cannot be built from null. The word is then copied before the pop, after
        // which Lua may free its own string.
        if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(L, 2, "access levels are words");
        std::string word = lua_tostring(L, -1);
        lua_pop(L, 1);
        const std::optional<infra::Privilege> level = infra::parse_privilege(word);
        if (!level) return infra::fail("'{}' is not a level — say factory, service or operator", word);
        rule.set(static_cast<infra::AccessOp>(i), *level);
    }
    ref.node->set_access(rule);
    return ok(L);
}

// --- shaping the tree --------------------------------------------------------------------

Answer l_ls(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const auto entries = INFRA_TRY(infra::checked::list(context, infra::path(address_arg1(L))));
    lua_createtable(L, static_cast<int>(entries.size()), 0);
    lua_Integer index = 0;
    for (const auto& entry : entries) {
        push_text(L, entry.name);
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

Answer l_mkdir(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    infra::Owner* owner = owner_arg(L, 2);
    INFRA_TRY(infra::checked::mkdir(context, infra::path(address), owner));
    return ok(L);
}

Answer l_mkvalue(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    // A missing text makes a node with an empty value; string_arg is asked only when there is
    // something to read.
    std::string text = absent(L, 2) ? std::string() : std::string(string_arg(L, 2));
    infra::Owner* owner = owner_arg(L, 3);
    INFRA_TRY(infra::checked::mkvalue(context, infra::path(address), text, owner));
    return ok(L);
}

Answer l_mkstream(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    lua_Integer budget = luaL_optinteger(L, 2, 65536);
    // The record size defaults to a sixteenth of the budget: 65536 gives 4096 and 32 gives 2.
    // Below 32 it is 1, since a budget under 16 would divide to 0 and be refused two lines on. A
    // negative budget also gets 1 here and is then refused for itself.
    lua_Integer record = absent(L, 3) ? (budget >= 32 ? budget / 16 : 1) : luaL_checkinteger(L, 3);
    infra::Owner* owner = owner_arg(L, 4);
    if (budget <= 0 || record <= 0) return infra::fail("a budget and a record size are both bytes, above zero");
    INFRA_TRY(infra::checked::mkstream(context, infra::path(address), static_cast<std::uint64_t>(budget),
                                       static_cast<std::uint64_t>(record), owner));
    return ok(L);
}

// Numeric text such as "64" is not a word, because lua_isnumber accepts strings that convert to
// numbers. The region makers use this to tell a backing name from an owner in the same place.
bool is_word(lua_State* L, int arg) { return lua_type(L, arg) == LUA_TSTRING && !lua_isnumber(L, arg); }

// A Lua number is a count of bytes, and one with a fraction raises a Lua error. Text, even "1024",
// goes to parse_byte_size, which also takes units. The sign is tested before the cast, which would
// turn a negative size into a huge one.
infra::Result<std::uint64_t> region_size(lua_State* L, int arg) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
        lua_Integer size = luaL_checkinteger(L, arg);
        if (size < 0) return infra::fail("a region's size is bytes, not below zero");
        return static_cast<std::uint64_t>(size);
    }
    std::string_view text = string_arg(L, arg);
    auto size = infra::parse_byte_size(text);
    if (!size) return infra::fail("that is not a size — say 6G, 64M, 1024, or auto");
    return *size;
}

// Looks in two places because the owner before the backing may be left out: both mkregion(a, n,
// "file") and mkregion(a, n, owner, "file") work. The first word found decides, an unknown word
// raises an argument error, and with no word the choice is automatic.
infra::RegionBacking backing_arg(lua_State* L, int first, int second) {
    for (int arg : {first, second}) {
        if (!is_word(L, arg)) continue;
        std::string_view word = string_arg(L, arg);
        if (word == "file") return infra::RegionBacking::file;
        if (word == "memory") return infra::RegionBacking::memory;
        if (word == "auto") return infra::RegionBacking::automatic;
        luaL_argerror(L, arg, "backing must be file, memory or auto");
    }
    return infra::RegionBacking::automatic;
}

Answer l_mkregion(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    const std::uint64_t size = INFRA_TRY(region_size(L, 2));
    // A word in this place is the backing. It must not go to owner_arg, which accepts only a
    // console.owner userdata and would raise an error.
    infra::Owner* owner = is_word(L, 3) ? nullptr : owner_arg(L, 3);
    // make_region is not given the context, so the session's right to create is settled here
    // beforehand. The address that comes back, not the one the script passed, is what the region
    // is made at.
    const infra::path at = INFRA_TRY(infra::checked::creation_address(context, infra::path(address)));
    infra::RegionBacking backing = backing_arg(L, 3, 4);
    INFRA_TRY(infra::make_region(at, size, owner, backing));
    return ok(L);
}

// Works like mkregion with the count put in front of the size, so the owner and backing sit one
// place later, at 4 and 5. The count is tested before its cast to unsigned.
Answer l_mkregions(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    lua_Integer count = luaL_checkinteger(L, 2);
    if (count <= 0) return infra::fail("a ring of nought regions holds nothing");
    const std::uint64_t size = INFRA_TRY(region_size(L, 3));
    infra::Owner* owner = is_word(L, 4) ? nullptr : owner_arg(L, 4);
    const infra::path at = INFRA_TRY(infra::checked::creation_address(context, infra::path(address)));
    infra::RegionBacking backing = backing_arg(L, 4, 5);
    INFRA_TRY(infra::make_region_ring(at, static_cast<std::uint64_t>(count), size, owner, backing));
    return ok(L);
}

// Resolves argument 1 with the right the caller names, read for region and write for seal, and
// fails for a node of another type. The shared pointer it returns keeps the node alive once ref is
// gone.
infra::Result<std::shared_ptr<infra::RegionNode>> region_node(lua_State* L, infra::AccessOp op) {
    infra::ExecContext& context = context_of(L);
    auto ref = INFRA_TRY(infra::checked::resolve(context, infra::path(text_address_arg1(L)), op));
    auto region = std::dynamic_pointer_cast<infra::RegionNode>(ref.node);
    if (!region) return infra::fail("that is not a region");
    return region;
}

Answer l_region(lua_State* L) {
    const auto node = INFRA_TRY(region_node(L, infra::AccessOp::read));
    // The status is taken once, so the fields below describe one answer. Separate calls could mix
    // two moments while the region is being filled.
    infra::RegionStatus status = node->region()->status();
    lua_createtable(L, 0, 7);
    auto set_integer = [L](const char* key, std::uint64_t value) {
        lua_pushinteger(L, static_cast<lua_Integer>(value));
        lua_setfield(L, -2, key);
    };
    // Two of the names scripts see differ from the status members: bytes is size, and available is
    // received_prefix.
    set_integer("bytes", status.size);
    set_integer("filled", status.filled);
    set_integer("available", status.received_prefix);
    set_integer("holes", status.holes);
    push_text(L, infra::region_state_name(status.state));
    lua_setfield(L, -2, "state");
    // The path field exists only for a region backed by a file. An empty backing path is what
    // marks one held in memory.
    if (!status.backing_path.empty()) {
        lua_pushliteral(L, "file");
        lua_setfield(L, -2, "backing");
        push_text(L, status.backing_path.string());
        lua_setfield(L, -2, "path");
    } else {
        lua_pushliteral(L, "memory");
        lua_setfield(L, -2, "backing");
    }
    return 1;
}

// Answers with the name of the state that seal() returns, not with a plain success, so the script
// sees what the region became.
Answer l_seal(lua_State* L) {
    const auto node = INFRA_TRY(region_node(L, infra::AccessOp::write));
    push_text(L, infra::region_state_name(node->region()->seal()));
    return 1;
}

Answer l_symlink(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string target;
    // The target may be a node or text, and text is passed on as the script wrote it, while the
    // link's own address goes through address_arg. Another type leaves the target empty and is
    // refused below.
    if (auto address = node_address(L, 1))
        target = *address;
    else if (lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER)
        target = lua_tostring(L, 1);
    std::string address = address_arg(L, 2);
    infra::Owner* owner = owner_arg(L, 3);
    if (target.empty()) return infra::fail("symlink needs a target address");
    INFRA_TRY(infra::checked::symlink(context, infra::path(target), infra::path(address), owner));
    return ok(L);
}

// Serves read_symlink, which returns the text as the link holds it, and link_target, which
// resolves it against the link's folder. For a link /a/b holding "c" the first gives "c" and the
// second "/a/c".
Answer link_text(lua_State* L, bool resolved) {
    infra::ExecContext& context = context_of(L);
    infra::path address(address_arg1(L));
    infra::path parent = address.parent();
    // The directory is only looked up to pin the name to it; the link itself is checked.
    const infra::NodeRef parent_ref = INFRA_TRY(infra::resolve(parent));
    // The name is looked up in the folder just found, even if another folder takes that address in
    // between. The root has no name within a parent, so its address is used as it is.
    infra::path bound = address.is_root() ? address : infra::bind(parent, parent_ref) / address.name();
    const infra::NodeRef ref = INFRA_TRY(infra::checked::resolve_entry(context, bound, infra::AccessOp::read, false));
    if (ref.node->kind() != infra::NodeKind::link) return infra::fail("that is not a link");
    const std::string text = INFRA_TRY(ref.node->read());
    push_text(L, resolved ? infra::resolve_path_text(parent.str(), text) : text);
    return 1;
}

Answer l_read_symlink(lua_State* L) { return link_text(L, false); }
Answer l_link_target(lua_State* L) { return link_text(L, true); }

Answer l_rm(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    // Lua counts everything but nil and false as true, so rm(a, 0) is recursive as well.
    bool recursive = lua_toboolean(L, 2) != 0;
    // Zero stands for no identity given, which is why a script passing 0 is refused below: it
    // would otherwise pass for a removal that names no particular node.
    std::uint64_t expected = 0;
    if (!absent(L, 3)) {
        auto id = parse_decimal(string_arg(L, 3));
        if (!id || *id == 0) return infra::fail("rm expected identity must be the decimal id from meta");
        expected = *id;
    }
    INFRA_TRY(infra::checked::remove(context, infra::path(address), recursive, expected));
    return ok(L);
}

// Counts the readers of a stream; a node of another type is an error, not a count of 0.
Answer l_readers(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(address_arg1(L)), infra::AccessOp::read));
    auto* stream = dynamic_cast<infra::StreamNode*>(ref.node.get());
    if (stream == nullptr) return infra::fail("only a stream has readers");
    lua_pushinteger(L, static_cast<lua_Integer>(stream->reader_count()));
    return 1;
}

// Without a second argument it counts the node's subscribers. With an event name it counts those
// interested in that event.
Answer l_subscribers(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    const infra::NodeRef ref = INFRA_TRY(
        infra::checked::resolve(context, infra::path(text_address_arg1(L)), infra::AccessOp::read));
    if (absent(L, 2)) {
        lua_pushinteger(L, static_cast<lua_Integer>(ref.node->watchers().subscribers()));
        return 1;
    }
    std::optional<std::int32_t> kind;
    // Only a string is looked up. A number, or a name event_kind does not know, leaves kind empty
    // and ends in the failure below instead of a count for the wrong event.
    if (lua_type(L, 2) == LUA_TSTRING) kind = event_kind(lua_tostring(L, 2));
    if (!kind) return infra::fail("subscribers: use a known event name, such as written or metadata");
    lua_pushinteger(L, static_cast<lua_Integer>(ref.node->watchers().interested(static_cast<unsigned>(*kind), false)));
    return 1;
}

}  // namespace

// A missing owner is null, which the makers accept. Otherwise the pointer inside the userdata is
// returned as a plain pointer and the userdata keeps its own, so nothing changes hands here. An
// argument of another type raises a Lua error.
infra::Owner* owner_arg(lua_State* L, int arg) {
    if (absent(L, arg)) return nullptr;
    auto* slot = static_cast<infra::Owner**>(luaL_checkudata(L, arg, "console.owner"));
    return *slot;
}

// The userdata has no bytes of its own; the address is a Lua string in its one user value. The
// collector therefore handles it alone, and the type needs no __gc. The address is not resolved
// here.
void push_node(lua_State* L, std::string_view address) {
    lua_newuserdatauv(L, 0, 1);
    push_text(L, address);
    lua_setiuservalue(L, -2, 1);
    luaL_setmetatable(L, "console.node");
}

// The type has no method table, because __index is a function that takes each key as a child's
// name. A method would hide a child of the same name. Operations on nodes are global functions
// instead, or metamethods.
void install_node_type(lua_State* L) {
    const luaL_Reg meta[] = {
        {"__index", &guarded_answer<node_index>}, {"__newindex", &guarded<node_newindex>},
        {"__call", &guarded_answer<node_call>},   {"__tostring", &guarded<node_tostring>},
        {"__len", &guarded_answer<node_len>},     {nullptr, nullptr},
    };
    define_type(L, "console.node", false, meta, nullptr);
}

// The wrapper has to fit the function's return type: the guarded_answer forms take those returning
// Answer, the guarded forms those returning int. install_library stops at the null entry, so new
// functions go above it.
const LibraryFunction node_functions[] = {
    {"snapshot_values", &guarded_answer<l_snapshot_values>},
    {"replace_record", &guarded_answer_as_session<l_replace_record>},
    {"read_latest", &guarded_answer<l_read_latest>},
    {"reset_stream", &guarded_answer_as_session<l_reset_stream>},
    {"finish_stream", &guarded_answer_as_session<l_finish_stream>},
    {"read_snapshot", &guarded_answer<l_read_snapshot>},
    {"write_if", &guarded_answer_as_session<l_write_if>},
    {"write_identity", &guarded_as_session<l_write_identity>},
    {"read", &guarded_answer<l_read>},
    {"write", &guarded_answer_as_session<l_write>},
    {"append", &guarded_answer_as_session<l_append>},
    {"ls", &guarded_answer<l_ls>},
    {"size", &guarded_answer<l_size>},
    {"meta", &guarded_answer<l_meta>},
    {"node", &guarded<l_node>},
    {"access", &guarded_answer<l_access>},
    {"subscribers", &guarded_answer<l_subscribers>},
    {"link_target", &guarded_answer<l_link_target>},
    {"read_symlink", &guarded_answer<l_read_symlink>},
    {"mkdir", &guarded_answer_as_session<l_mkdir>},
    {"mkvalue", &guarded_answer_as_session<l_mkvalue>},
    {"mkstream", &guarded_answer_as_session<l_mkstream>},
    {"mkregion", &guarded_answer<l_mkregion>},
    {"mkregions", &guarded_answer<l_mkregions>},
    {"region", &guarded_answer<l_region>},
    {"seal", &guarded_answer<l_seal>},
    {"exists", &guarded<l_exists>},
    {"kind", &guarded<l_kind>},
    {"fields", &guarded_answer<l_fields>},
    {"rm", &guarded_answer_as_session<l_rm>},
    {"symlink", &guarded_answer_as_session<l_symlink>},
    {"truncate", &guarded_answer_as_session<l_truncate>},
    {"readers", &guarded_answer<l_readers>},
    {nullptr, nullptr},
};

}  // namespace console::lua
