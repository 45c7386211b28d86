// Watchers and waits: a queue armed at once (watcher) or a single wait armed at the call
// (sleep_until_change), both filtered through the session's current read rights.
#include <new>

#include "infra/exec/checked.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_at.hpp"
#include "infra/watch/watch_tree.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

// Lets scripts wait for changes to a node or its subtree, either through a lasting watcher or for
// one call. Both first resolve the address with the read right, build an access check and arm a
// queue, and both take events out through wait_once. Rights are tested when an event is taken, not
// when it is queued, so a right revoked in between still hides it. The access check refers to the
// ExecContext, which must therefore outlive the watcher.
constexpr std::uint64_t queue_capacity = 256;
// Bounds the work of one call when many events are refused: after 256 of them the call ends with
// "timeout", even if time is left.
constexpr int examined_per_wait = 256;

using EventCheck = std::function<bool(const infra::EventCopy&)>;

// access goes with the address and node the queue was armed for. Once open is false, queue and
// access are empty and must not be used.
struct Watcher {
    infra::WatchQueue queue;
    EventCheck access;
    bool open = true;
};

// Passes only events the session may see and read now: the watched node itself, and
// for a subtree the node the event came from.
EventCheck event_access(infra::ExecContext& context, const std::string& address,
                        const std::shared_ptr<infra::Node>& node) {
    // Weak, so a watcher does not keep its node alive. Once the node is destroyed, the check
    // refuses whatever is still queued.
    std::weak_ptr<infra::Node> watched = node;
    return [&context, address, watched](const infra::EventCopy& event) {
        auto root = watched.lock();
        if (!root || !infra::checked::allow(context, *root, infra::AccessOp::read)) return false;
        // The event concerns the watched node itself, whose read right was tested just above, so
        // no second lookup is needed.
        if (event.path.empty() || event.id == root->id()) return true;
        auto from = infra::resolve(infra::path(infra::join_path_text(address, event.path)));
        if (!from) return true;  // gone since; the event itself is all there is to read
        return infra::checked::visible(context, *from->node) &&
               infra::checked::allow(context, *from->node, infra::AccessOp::read).has_value();
    };
}

// The filter applies only to a subtree. Nothing is lost for a single node: l_watcher reads a
// filter only from a table, which also counts as a true subtree argument, and l_sleep_until_change
// passes an empty one.
infra::WatchQueue arm(lua_State* L, const std::string& address, bool subtree, const infra::WatchFilter& filter) {
    check_cancelled(L);
    if (subtree) return infra::watch_queue(infra::path(address), queue_capacity, filter);
    return infra::node_watch_queue(infra::path(address), queue_capacity);
}

// Returns four values: the kind, the data or else the name, the path, and a table of identities.
// An id or child_id of 0 means there is none and its field is left out; revision is left out only
// when it is absent, so a revision of 0 is kept.
int push_event(lua_State* L, const infra::EventCopy& event) {
    lua_pushstring(L, infra::event_kind_name(event.kind));
    push_text(L, event.data.empty() ? event.name : event.data);
    push_text(L, event.path);
    lua_createtable(L, 0, 3);
    if (event.id != 0) {
        push_decimal(L, event.id);
        lua_setfield(L, -2, "id");
    }
    if (event.child_id != 0) {
        push_decimal(L, event.child_id);
        lua_setfield(L, -2, "child_id");
    }
    if (event.revision) {
        push_decimal(L, *event.revision);
        lua_setfield(L, -2, "revision");
    }
    return 4;
}

// One wait for an event the session may read, within one deadline.
int wait_once(lua_State* L, infra::WatchQueue& queue, const EventCheck& access, std::int64_t milliseconds) {
    infra::ExecContext& context = context_of(L);
    Engine& engine = *engine_of(L);
    Stop why = Stop::none;
    // Records the cause in why as well as answering, so the code after the loop can tell a stop
    // from a timeout.
    auto stop = [&] {
        why = kill_or_interrupt(engine, context);
        return why != Stop::none;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // An interrupt or a cancel of the run (which raises it) ends the wait at once.
    const infra::InterruptWake wake(context.run.get(), [&queue] { queue.wake(); });
    for (int examined = 0; examined < examined_per_wait; ++examined) {
        // The time left shrinks with each refused event, so refusals do not extend the wait. It is
        // cut to whole milliseconds and can turn negative, hence the lower bound of 0 below.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stop()) break;
        // No wait at all asks only what is queued: a wait on a deadline already passed
        // still sleeps on the condition variable.
        auto event = milliseconds <= 0 ? queue.try_pop() : queue.pop_for(std::max<std::int64_t>(left.count(), 0), stop);
        // pop_for may have run stop itself. A stop takes precedence over an event that came with
        // it.
        if (why != Stop::none) break;
        if (!event) break;
        // A refused event is already out of the queue and is dropped; the loop goes on to the next
        // one.
        if (access(*event)) return push_event(L, *event);
    }
    if (why != Stop::none) return stopped(L, why, context);
    return fail(L, "timeout");
}

// Turns the option table at the given stack index into a filter. The first bad option ends the
// walk with a message, and unknown keys are errors, so a misspelt option is not silently ignored.
infra::Result<infra::WatchFilter> read_filter(lua_State* L, int table) {
    infra::WatchFilter filter;
    // Expects the list on top of the stack and leaves it there on each way out, which the lua_next
    // walk relies on.
    auto list = [&](const std::string& name, std::vector<std::string>& into) -> infra::Result<void> {
        if (!lua_istable(L, -1) || lua_rawlen(L, -1) < 1)
            return std::unexpected("watcher: " + name + " must be a nonempty list");
        auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; ++i) {
            int type = lua_rawgeti(L, -1, i);
            if (type != LUA_TSTRING) {
                lua_pop(L, 1);
                return std::unexpected("watcher: " + name + " entries must be strings");
            }
            std::size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            // Copied by length, so an embedded zero byte survives and can be refused by the path
            // check.
            into.emplace_back(s, len);
            lua_pop(L, 1);
        }
        return {};
    };
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        std::string key;
        // Only real strings are converted, since lua_tostring would change a numeric key in place
        // and upset lua_next. Other keys stay empty and end up as an unknown option.
        if (lua_type(L, -2) == LUA_TSTRING) key = lua_tostring(L, -2);
        // An expected, so despite its name it is true while all is well and false once an error is
        // stored.
        infra::Result<void> problem;
        if (key == "paths") {
            std::vector<std::string> paths;
            problem = list("paths", paths);
            for (const auto& p : paths) {
                if (!problem) break;
                // "a/b" and "" pass here, while "/a", "a/" and "a//b" are refused.
                if (p.find('\0') != std::string::npos || p.starts_with('/') || p.ends_with('/') ||
                    p.find("//") != std::string::npos) {
                    problem = infra::fail("watcher: paths must be relative; use an empty string for the root");
                    break;
                }
                for (auto segment : infra::split_path(p)) {
                    if (segment == "." || segment == ".." ||
                        (segment.find('*') != std::string_view::npos && segment != "*")) {
                        problem = infra::fail("watcher: use literal path components or a whole component '*'");
                        // Leaves only the loop over segments; the loop over paths stops at its own
                        // test of problem.
                        break;
                    }
                }
            }
            if (problem) filter.names = std::move(paths);
        } else if (key == "events") {
            std::vector<std::string> names;
            problem = list("events", names);
            for (const auto& name : names) {
                if (!problem) break;
                auto kind = event_kind(name);
                if (!kind)
                    problem = std::unexpected("watcher: unknown event '" + name + "'");
                else
                    filter.kinds.push_back(*kind);
            }
        } else if (key == "values") {
            if (!lua_isboolean(L, -1))
                problem = infra::fail("watcher: values must be true or false");
            else
                filter.with_data = lua_toboolean(L, -1) != 0;
        } else if (key == "metadata") {
            if (lua_type(L, -1) != LUA_TSTRING)
                problem = infra::fail("watcher: metadata must be an extra metadata key");
            else
                filter.key = lua_tostring(L, -1);
        } else {
            problem = std::unexpected("watcher: unknown option '" + key + "'");
        }
        // Removes the value and keeps the key for lua_next. On an error the key is popped as well,
        // which leaves the stack as it was found.
        lua_pop(L, 1);
        if (!problem) {
            lua_pop(L, 1);
            return std::unexpected(std::move(problem.error()));
        }
    }
    return filter;
}

infra::Result<std::shared_ptr<infra::Node>> readable(infra::ExecContext& context, const std::string& address) {
    auto ref = INFRA_TRY(infra::checked::resolve(context, infra::path(address), infra::AccessOp::read));
    return ref.node;
}

Watcher* watcher_self(lua_State* L) { return static_cast<Watcher*>(luaL_checkudata(L, 1, "console.watcher")); }

// Gives up the queue and the check at once instead of waiting for the collector. Running it again
// is harmless, so __gc can follow an explicit close.
void close_watcher(Watcher& w) {
    w.queue = infra::WatchQueue();
    w.access = nullptr;
    w.open = false;
}

Answer l_watcher(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    bool subtree = lua_toboolean(L, 2) != 0;
    infra::WatchFilter filter;
    // A plain true asks for the subtree without a filter; a table asks for the subtree with one.
    if (lua_istable(L, 2)) {
        filter = INFRA_TRY(read_filter(L, 2));
    }
    auto node = INFRA_TRY(readable(context, address));
    // Constructed and given its metatable before the queue is armed, so __gc can destroy the
    // Watcher if arming does not succeed.
    auto* w = new (lua_newuserdatauv(L, sizeof(Watcher), 0)) Watcher();
    luaL_setmetatable(L, "console.watcher");
    w->access = event_access(context, address, node);
    w->queue = arm(L, address, subtree, filter);
    return 1;
}

int watcher_next(lua_State* L) {
    std::int64_t ms = timeout_arg(L, 2, 1.0);
    Watcher* w = watcher_self(L);
    if (!w->open) return fail(L, "this watcher is closed");
    return wait_once(L, w->queue, w->access, ms);
}

// A time of 0 makes wait_once take only what is already queued. An empty queue therefore gives the
// failure "timeout", not nil as a reader's try_next does.
int watcher_try_next(lua_State* L) {
    lua_settop(L, 1);
    Watcher* w = watcher_self(L);
    if (!w->open) return fail(L, "this watcher is closed");
    return wait_once(L, w->queue, w->access, 0);
}

// Counts queued events before the access check, so it can be above 0 while try_next finds nothing
// the session may read.
int watcher_pending(lua_State* L) {
    Watcher* w = watcher_self(L);
    if (!w->open) return fail(L, "this watcher is closed");
    lua_pushinteger(L, static_cast<lua_Integer>(w->queue.pending()));
    return 1;
}

int watcher_dropped(lua_State* L) {
    Watcher* w = watcher_self(L);
    if (!w->open) return fail(L, "this watcher is closed");
    lua_pushinteger(L, static_cast<lua_Integer>(w->queue.dropped()));
    return 1;
}

int watcher_close(lua_State* L) {
    close_watcher(*watcher_self(L));
    return 0;
}

// Lua releases only the memory block, so the destructor has to be run here, and nowhere else.
int watcher_gc(lua_State* L) {
    Watcher* w = watcher_self(L);
    close_watcher(*w);
    w->~Watcher();
    return 0;
}

int watcher_tostring(lua_State* L) {
    lua_pushliteral(L, "watcher");
    return 1;
}

// Arms a new queue on each call and drops it on return, so a change between two calls goes
// unreported; a watcher kept open would hold it.
Answer l_sleep_until_change(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = address_arg1(L);
    std::int64_t ms = timeout_arg(L, 2, 1.0);
    bool subtree = lua_toboolean(L, 3) != 0;
    auto node = INFRA_TRY(readable(context, address));
    EventCheck access = event_access(context, address, node);
    infra::WatchQueue queue = arm(L, address, subtree, {});
    return wait_once(L, queue, access, ms);
}

}  // namespace

// __close and close only empty the Watcher, while __gc also destroys it, because a closed object
// can still be called by the script.
void install_watcher_type(lua_State* L) {
    const luaL_Reg meta[] = {{"__close", &guarded<watcher_close>},
                             {"__gc", &guarded<watcher_gc>},
                             {"__tostring", &guarded<watcher_tostring>},
                             {nullptr, nullptr}};
    const luaL_Reg methods[] = {{"next", &guarded<watcher_next>},       {"try_next", &guarded<watcher_try_next>},
                                {"pending", &guarded<watcher_pending>}, {"dropped", &guarded<watcher_dropped>},
                                {"close", &guarded<watcher_close>},     {nullptr, nullptr}};
    define_type(L, "console.watcher", true, meta, methods);
}

const LibraryFunction watcher_functions[] = {
    {"sleep_until_change", &guarded_answer<l_sleep_until_change>},
    {"watcher", &guarded_answer<l_watcher>},
    {nullptr, nullptr},
};

}  // namespace console::lua
