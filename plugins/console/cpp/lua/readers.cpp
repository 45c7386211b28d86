// Stream readers: a cursor on a ring stream, re-checked before every use so a withdrawn
// stream or a revoked read right ends the reading.
#include <new>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

// Gives scripts a cursor on a stream node, with calls that wait for a record, poll for one or ask
// about the cursor's state. Opening resolves the address with the read right and then stores the
// cursor beside a weak reference to its node. The weak reference keeps the reader from holding the
// node alive, and lets later calls notice that it is gone. Calls that touch the cursor first test
// that it is still there, then run reader_check.
struct Reader {
    std::unique_ptr<infra::StreamReader> cursor;
    std::weak_ptr<infra::Node> stream;
};

Reader* reader_self(lua_State* L) { return static_cast<Reader*>(luaL_checkudata(L, 1, "console.reader")); }

// Nothing when the stream may still be read; else why not.
std::optional<std::string> reader_check(infra::ExecContext& context, const Reader& r) {
    auto node = r.stream.lock();
    // Both a destroyed node and one whose owner is closing are reported as "gone", so reading
    // stops before the owner has finished closing.
    if (!node) return std::string("gone");
    if (auto owner = node->owner(); owner && owner->closing()) return std::string("gone");
    if (auto allowed = infra::checked::allow(context, *node, infra::AccessOp::read); !allowed) return allowed.error();
    return std::nullopt;
}

int push_record(lua_State* L, const infra::StreamRead& read) {
    push_text(L, read.bytes);
    lua_pushinteger(L, static_cast<lua_Integer>(read.dropped));
    push_stream_identity(L, read);
    return 3;
}

// Callers deal with record and none themselves, so only the statuses that end or interrupt the
// stream should arrive here.
int push_end(lua_State* L, const infra::StreamRead& read) {
    switch (read.status) {
    case infra::StreamRead::cleared: return fail(L, "cleared");
    case infra::StreamRead::gone: return fail(L, "gone");
    case infra::StreamRead::finished: return fail(L, "finished");
    default: return fail(L, "?");
    }
}

Answer l_reader(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    std::string_view seek = luaL_optstring(L, 2, "new");
    // "old" and "oldest" mean the same: both open with newest false. Leaving the argument out
    // means "new".
    bool newest = seek == "new";
    if (!newest && seek != "old" && seek != "oldest") luaL_argerror(L, 2, "seek must be old, oldest or new");
    auto ref = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    auto cursor = ref.node->open(newest);
    if (!cursor) return fail(L, fmt::format("{}: not a stream — there is no cursor to open", address));
    // The Reader is constructed empty and gets its metatable before it takes the cursor, so from
    // then on __gc finds a valid object to destroy.
    auto* r = new (lua_newuserdatauv(L, sizeof(Reader), 0)) Reader();
    luaL_setmetatable(L, "console.reader");
    r->cursor = std::move(cursor);
    r->stream = ref.node;
    return 1;
}

// Waits up to the given time for a record. The reasons a wait can end are kept apart: a lost
// stream or right, a kill or interrupt, a timeout, or an end state of the stream.
int reader_next(lua_State* L) {
    std::int64_t ms = timeout_arg(L, 2, 1.0);
    Reader* r = reader_self(L);
    if (!r->cursor) return fail(L, "closed");
    infra::ExecContext& context = context_of(L);
    if (auto problem = reader_check(context, *r)) return fail(L, *problem);
    Engine& engine = *engine_of(L);
    Stop why = Stop::none;
    std::optional<std::string> problem;
    // Handed to the blocking read as its stop test. It notes the cause in why or problem, because
    // the read's own result does not tell them apart.
    auto stop = [&] {
        why = kill_or_interrupt(engine, context);
        if (why != Stop::none) return true;
        problem = reader_check(context, *r);
        return problem.has_value();
    };
    infra::StreamRead read = r->cursor->read(std::chrono::milliseconds(ms), stop);
    if (problem) return fail(L, *problem);
    if (why != Stop::none) return stopped(L, why, context);
    // The right may have been revoked between the last stop test and the arrival of the record, so
    // it is checked once more before any bytes reach the script.
    if (auto again = reader_check(context, *r)) return fail(L, *again);
    if (read.status == infra::StreamRead::record) return push_record(L, read);
    if (read.status == infra::StreamRead::none) return fail(L, "timeout");
    return push_end(L, read);
}

// Never waits, and answers nil when nothing is there, where next fails with "timeout".
int reader_try_next(lua_State* L) {
    Reader* r = reader_self(L);
    if (!r->cursor) return fail(L, "closed");
    if (auto problem = reader_check(context_of(L), *r)) return fail(L, *problem);
    infra::StreamRead read = r->cursor->read();
    if (read.status == infra::StreamRead::record) return push_record(L, read);
    if (read.status == infra::StreamRead::none) {
        lua_pushnil(L);
        return 1;
    }
    return push_end(L, read);
}

// A closed reader has 0 pending and counts as not attached, without an error; next and try_next
// fail with "closed" instead.
int reader_pending(lua_State* L) {
    Reader* r = reader_self(L);
    if (!r->cursor) {
        lua_pushinteger(L, 0);
        return 1;
    }
    if (auto problem = reader_check(context_of(L), *r)) return fail(L, *problem);
    lua_pushinteger(L, static_cast<lua_Integer>(r->cursor->pending()));
    return 1;
}

int reader_attached(lua_State* L) {
    Reader* r = reader_self(L);
    if (!r->cursor) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (auto problem = reader_check(context_of(L), *r)) return fail(L, *problem);
    lua_pushboolean(L, r->cursor->alive());
    return 1;
}

// Leaves a valid, empty Reader behind, since the script can still hold and call the object.
// Closing twice is harmless.
int reader_close(lua_State* L) {
    Reader* r = reader_self(L);
    r->cursor.reset();
    r->stream.reset();
    return 0;
}

// Lua frees only the raw memory of a userdata, so the destructor must be called by hand. It
// belongs here alone: after it the object may not be used again.
int reader_gc(lua_State* L) {
    Reader* r = reader_self(L);
    r->~Reader();
    return 0;
}

int reader_tostring(lua_State* L) {
    lua_pushstring(L, reader_self(L)->cursor ? "reader" : "reader (closed)");
    return 1;
}

}  // namespace

// __close must stay on reader_close and not reader_gc, because the collector still visits the
// object later and would destroy it a second time. read is another name for next.
void install_reader_type(lua_State* L) {
    const luaL_Reg meta[] = {{"__close", &guarded<reader_close>},
                             {"__gc", &guarded<reader_gc>},
                             {"__tostring", &guarded<reader_tostring>},
                             {nullptr, nullptr}};
    const luaL_Reg methods[] = {{"try_next", &guarded<reader_try_next>},
                                {"next", &guarded<reader_next>},
                                {"read", &guarded<reader_next>},
                                {"pending", &guarded<reader_pending>},
                                {"attached", &guarded<reader_attached>},
                                {"close", &guarded<reader_close>},
                                {nullptr, nullptr}};
    define_type(L, "console.reader", true, meta, methods);
}

const LibraryFunction reader_functions[] = {
    {"reader", &guarded_answer<l_reader>},
    {nullptr, nullptr},
};

}  // namespace console::lua
