/*
 * Runs Lua text for a session inside one interpreter state that can be interrupted and that keeps
 * the host back from scripts below root. Engine::run prepares a run's deadline, locale and display
 * state, then goes through protected_entry twice: run_body saves and restores the global arg,
 * run_inner loads and calls the text. While Lua code executes, count_hook polls for cancellation,
 * interrupts and the cleanup deadline. open_libraries sets the state up once, replacing standard
 * functions by closures that keep the original as an upvalue; the order there matters, since a
 * wrapper can only take hold of a library already opened.
 */
#include "plugins/console/cpp/lua/engine.hpp"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "infra/exec/access.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"
#include "plugins/console/cpp/lua/settings.hpp"

namespace console::lua {

namespace {

// Lua calls the count hook after this many VM instructions. A long call inside one C function
// executes none, so it is not interrupted until it returns.
constexpr int hook_every = 5000;

// lua_pushstring copies the text, so a caller may pass a buffer it owns. The message gets no
// position in front, and protected_entry hands it on unchanged if nothing catches it.
[[noreturn]] void raise(lua_State* L, const char* text) {
    lua_pushstring(L, text);
    lua_error(L);
    std::terminate();  // lua_error does not return
}

// --- protected entry ---------------------------------------------------------------------

using Work = void (*)(lua_State*, void*);

// Lives in protected_entry's stack frame and reaches Lua as a light userdata, so it is valid just
// for the length of that lua_pcall.
struct EntryCall {
    Work work;
    void* data;
};

// The pointer is taken before the stack is cleared, so the work starts with an empty stack and may
// count on absolute indexes from 1. Results do not come back through Lua: the work writes them
// into its data.
int entry_body(lua_State* L) {
    auto* call = static_cast<EntryCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    call->work(L, call->data);
    return 0;
}

// The single way native code enters the state.
infra::Result<void> protected_entry(lua_State* L, Work work, void* data) {
    // This height is put back at the end on success and failure alike, so a nested entry leaves
    // its caller's stack as it was.
    int top = lua_gettop(L);
    if (!lua_checkstack(L, 3)) return infra::fail("not enough memory for Lua entry");
    EntryCall call{work, data};
    // What the script makes or changes is its session's.
    std::optional<infra::MakerScope> maker;
    std::optional<infra::ProgramCodeScope> code;
    // Code other than the program's makes as its session, inside the program's work too.
    std::optional<infra::ProgramMakerScope> session_makes;
    // While the constructor opens the libraries the state has no engine yet, and none of the three
    // scopes is set. Otherwise they last until this function returns and so cover the whole call.
    if (Engine* engine = engine_of(L); engine != nullptr) {
        if (engine->context() != nullptr) maker.emplace(*engine->context());
        code.emplace(engine->program_code_flag());
        if (!engine->runs_program_code()) session_makes.emplace(nullptr);
    }
    lua_pushcfunction(L, &guarded<entry_body>);
    lua_pushlightuserdata(L, &call);
    infra::Result<void> result;
    // No message handler is given, so the text carries no traceback. Only strings are passed on:
    // error({}) and error(42) both end in the fixed text below, their values being a table and a
    // number.
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        if (lua_type(L, -1) == LUA_TSTRING) {
            std::size_t n = 0;
            const char* s = lua_tolstring(L, -1, &n);
            // Copied with its length before lua_settop drops the string from the stack; zero bytes
            // inside it survive.
            result = std::unexpected(std::string(s, n));
        } else {
            result = infra::fail("Lua error without a string message");
        }
    }
    lua_settop(L, top);
    return result;
}

// --- loading -----------------------------------------------------------------------------

// A leading '#' line goes, its line feed stays so line numbers keep.
std::string_view strip_hash_line(std::string_view text) {
    // A text that is a single '#' line without a line feed becomes empty, which Lua loads as a
    // chunk that does nothing.
    if (text.empty() || text[0] != '#') return text;
    auto nl = text.find('\n');
    return nl == std::string_view::npos ? std::string_view{} : text.substr(nl);
}

int load_text(lua_State* L, std::string_view text, const char* chunk_name) {
    text = strip_hash_line(text);
    // Mode "t" makes Lua refuse precompiled chunks, whose bytecode it does not verify and which
    // could crash the interpreter. On failure the message is on top of the stack in place of the
    // function.
    return luaL_loadbufferx(L, text.data(), text.size(), chunk_name, "t");
}

// --- cancellation ------------------------------------------------------------------------

void count_hook(lua_State* L, lua_Debug*) {
    Engine* engine = engine_of(L);
    if (engine == nullptr) {
        if (infra::tasks::cancelled()) raise(L, "killed");
        return;
    }
    bool cancelled = infra::tasks::cancelled();
    // This call is also what arms the deadline, so it comes before the other raises. Once the
    // grace is over, its error takes precedence over "killed".
    if (engine->cleanup_deadline_passed()) raise(L, "interrupted: cleanup deadline exceeded");
    if (cancelled) raise(L, "killed");
    infra::ExecContext* context = engine->context();
    if (context != nullptr && context->run && context->run->is_raised()) {
        // Consumed before the error is raised, so that code catching "interrupted" can clean up
        // without meeting the same interrupt again; the armed deadline still bounds it.
        infra::consume_interrupt(*context->run);
        raise(L, "interrupted");
    }
}

void install_hook(lua_State* L) { lua_sethook(L, count_hook, LUA_MASKCOUNT, hook_every); }

void check_grace(lua_State* L) {
    Engine* engine = engine_of(L);
    if (engine != nullptr && engine->cleanup_deadline_passed()) raise(L, "interrupted: cleanup deadline exceeded");
}

// Serves both ways out of the wrapped call: guarded_call calls it directly, and Lua calls it as
// the continuation when the callee yielded and was resumed.
int guarded_call_done(lua_State* L, int, lua_KContext) {
    check_grace(L);
    return lua_gettop(L);
}

// pcall, xpcall, coroutine.resume and coroutine.close: after the grace nothing may catch.
int guarded_call(lua_State* L) {
    // Checked before the call so that no new protected call starts after the grace, and again
    // afterwards, since a pcall that has just caught the deadline error would otherwise hand it to
    // the script as an ordinary false.
    check_grace(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // With a plain lua_call, a coroutine that yields inside pcall would fail, as Lua cannot yield
    // across a C call that has no continuation.
    lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, guarded_call_done);
    return guarded_call_done(L, LUA_OK, 0);
}

// The field's current value becomes upvalue 1, where guarded_call looks for it. The table index
// must be absolute, since the pushes here would shift a negative one, and the field must exist, or
// nil would be wrapped.
void wrap_field(lua_State* L, int table, const char* name, lua_CFunction wrapper) {
    lua_getfield(L, table, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, table, name);
}

// --- what a script below root, or an agent's, may not do ------------------------------------

bool at_root(lua_State* L) {
    // Read at each call rather than when the guards are installed, so a change of level counts
    // from the next call on. Without an engine, a context or a privilege the answer is no.
    Engine* engine = engine_of(L);
    infra::ExecContext* context = engine ? engine->context() : nullptr;
    return context != nullptr && context->privilege && context->privilege->load() == infra::Privilege::root;
}

constexpr const char* host_files_refusal = "host files are for root only: below root, reach them through /mnt/os";
constexpr const char* process_refusal = "starting or ending processes is for root only: run commands with cmd or exec";
constexpr const char* native_refusal = "native libraries are for root only: load libraries with use";
// The environment can hold secrets of the process; the C locale is every thread's at once.
constexpr const char* environment_refusal = "the process's environment is for root only";
constexpr const char* locale_refusal = "the process's locale is for root only: it is every thread's at once";

// What a standard function reaches on the host, for judging it as /mnt/os would judge it.
enum class HostUse : lua_Integer {
    read_path,    // argument 1, when it is a text, is read
    open_path,    // argument 1 opened in the mode of argument 2
    output_path,  // argument 1, when it is a text, is written
    remove_path,  // argument 1 is removed
    rename_path,  // argument 1 is removed, argument 2 written
    no_path,      // a file of its own, named by nobody
    unbounded,    // processes and native code: the whole host
};

// Does nothing when the argument is neither text nor number: io.lines() without a name, or
// io.input given a file handle, opens no path. A refusal leaves as a Lua error with the policy's
// own text.
void judge_host_path(lua_State* L, const infra::ExecContext& context, int argument, infra::AccessOp op) {
    // A number names a file as its digits do.
    if (!lua_isstring(L, argument)) return;
    std::size_t length = 0;
    const char* name = lua_tolstring(L, argument, &length);
    auto allowed = infra::check_host_path(context, std::filesystem::path(std::string(name, length)), op);
    if (!allowed) raise(L, allowed.error().c_str());
}

// A session with a policy of its own (an agent's) meets it before the level's rule.
void judge_host_use(lua_State* L, const infra::ExecContext& context, HostUse use) {
    using infra::AccessOp;
    switch (use) {
    case HostUse::read_path: return judge_host_path(L, context, 1, AccessOp::read);
    case HostUse::open_path: {
        const std::string_view mode = lua_type(L, 2) == LUA_TSTRING ? string_arg(L, 2) : std::string_view("r");
        // "r" and "rb" count as reading; "w", "a" and "r+" count as writing. A missing mode is
        // "r", which is io.open's own default.
        const bool changes = mode.find_first_of("wa+") != std::string_view::npos;
        return judge_host_path(L, context, 1, changes ? AccessOp::write : AccessOp::read);
    }
    case HostUse::output_path: return judge_host_path(L, context, 1, AccessOp::write);
    case HostUse::remove_path: return judge_host_path(L, context, 1, AccessOp::remove);
    case HostUse::rename_path:
        // Both names must pass: leave to remove the source does not include leave to overwrite the
        // target.
        judge_host_path(L, context, 1, AccessOp::remove);
        return judge_host_path(L, context, 2, AccessOp::write);
    case HostUse::no_path: return;
    case HostUse::unbounded:
        // Dereferences context.access, so callers must have tested it; root_only and
        // call_standard_loadfile both do.
        if (auto allowed = context.access->check_unbounded_host(); !allowed) raise(L, allowed.error().c_str());
        return;
    }
}

// Upvalue 1: the standard function; upvalue 2: the refusal text below root; upvalue 3: its HostUse.
int root_only(lua_State* L) {
    Engine* engine = engine_of(L);
    const infra::ExecContext* context = engine ? engine->context() : nullptr;
    if (context != nullptr && context->access)
        judge_host_use(L, *context, static_cast<HostUse>(lua_tointeger(L, lua_upvalueindex(3))));
    // Asked even after the policy has agreed: a policy adds to the level's rule and does not
    // replace it.
    if (!at_root(L)) {
        lua_pushvalue(L, lua_upvalueindex(2));
        return lua_error(L);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// Replaces the function on top of the stack by its guarded form.
void guard_top(lua_State* L, const char* refusal, HostUse use) {
    // lua_pushcclosure takes the top three values as upvalues in push order, so the function
    // already there becomes the first. A change of order here needs the same change to the indexes
    // in root_only.
    lua_pushstring(L, refusal);
    lua_pushinteger(L, static_cast<lua_Integer>(use));
    lua_pushcclosure(L, root_only, 3);
}

void restrict_field(lua_State* L, int table, const char* name, const char* refusal, HostUse use) {
    lua_getfield(L, table, name);
    // A function the library lacks stays nil; guarded, it would look present to a script that
    // tests for it and fail only when called.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    guard_top(L, refusal, use);
    lua_setfield(L, table, name);
}

void restrict_host_access(lua_State* L) {
    lua_getglobal(L, "os");
    int os = lua_gettop(L);
    restrict_field(L, os, "execute", process_refusal, HostUse::unbounded);
    restrict_field(L, os, "exit", process_refusal, HostUse::unbounded);
    restrict_field(L, os, "remove", host_files_refusal, HostUse::remove_path);
    restrict_field(L, os, "rename", host_files_refusal, HostUse::rename_path);
    restrict_field(L, os, "tmpname", host_files_refusal, HostUse::no_path);
    restrict_field(L, os, "getenv", environment_refusal, HostUse::no_path);
    restrict_field(L, os, "setlocale", locale_refusal, HostUse::no_path);
    lua_pop(L, 1);
    lua_getglobal(L, "io");
    int io = lua_gettop(L);
    restrict_field(L, io, "popen", process_refusal, HostUse::unbounded);
    restrict_field(L, io, "open", host_files_refusal, HostUse::open_path);
    restrict_field(L, io, "lines", host_files_refusal, HostUse::read_path);
    restrict_field(L, io, "input", host_files_refusal, HostUse::read_path);
    restrict_field(L, io, "output", host_files_refusal, HostUse::output_path);
    restrict_field(L, io, "tmpfile", host_files_refusal, HostUse::no_path);
    lua_pop(L, 1);
    lua_getglobal(L, "package");
    int package = lua_gettop(L);
    if (lua_istable(L, package)) {
        restrict_field(L, package, "loadlib", native_refusal, HostUse::unbounded);
        lua_getfield(L, package, "searchers");
        int searchers = lua_gettop(L);
        if (lua_istable(L, searchers)) {
            // 1 is the preload searcher; the others read host files or native code along
            // search paths that lead anywhere.
            lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, searchers));
            for (lua_Integer i = 2; i <= n; ++i) {
                lua_rawgeti(L, searchers, i);
                // A searcher receives a module name, not a path, so there is no single path to
                // judge and the use counts as unbounded. The guard raises instead of reporting
                // "not found", so below root require of a module neither loaded nor preloaded ends
                // in the refusal text.
                guard_top(L, i == 2 ? host_files_refusal : native_refusal, HostUse::unbounded);
                lua_rawseti(L, searchers, i);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void ran_other_code(lua_State* L) {
    // This goes one way: the engine's flag starts true and is only ever set to false, after which
    // Engine::run sends program text to a fresh engine.
    if (Engine* engine = engine_of(L)) engine->ran_other_code();
}

// load() of text only, like every other loader. Upvalue 1: the standard load. What it
// loads is a text from anywhere, never the program's own code.
int text_load(lua_State* L) {
    ran_other_code(L);
    int n = lua_gettop(L);
    if (!lua_isnoneornil(L, 3)) {
        std::string_view mode = string_arg(L, 3);
        if (mode.find('t') == std::string_view::npos) return fail(L, "load accepts text chunks only");
    }
    // Counted, not tested for nil: load(s, name, "t", nil) gives the chunk a nil environment,
    // while leaving the argument out gives it the globals.
    const bool has_env = n >= 4;
    // Fixes the height at 4, so that results start at index 5. A successful load leaves 5 values
    // and returns 5 - 4 = 1; a failed one leaves 6 and returns nil and the message.
    lua_settop(L, 4);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    // The caller's mode is not passed on: "bt" gets past the check above and still loads text
    // only.
    lua_pushliteral(L, "t");
    if (has_env) lua_pushvalue(L, 4);
    lua_call(L, has_env ? 4 : 3, LUA_MULTRET);
    return lua_gettop(L) - 4;
}

// --- namespace loadfile and dofile --------------------------------------------------------

int call_standard_loadfile(lua_State* L) {
    ran_other_code(L);
    Engine* engine = engine_of(L);
    const infra::ExecContext* context = engine ? engine->context() : nullptr;
    if (context != nullptr && context->access) judge_host_use(L, *context, HostUse::read_path);
    if (!at_root(L)) raise(L, host_files_refusal);
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// The first character decides: "/lib/a.lua" is read from the tree through the session's context,
// while "a.lua", or no name at all, goes to the standard loadfile.
Answer ns_loadfile(lua_State* L) {
    const bool has_env = lua_gettop(L) >= 3;
    if (lua_isnoneornil(L, 1)) return call_standard_loadfile(L);
    std::string_view name = string_arg(L, 1);
    if (name.empty() || name[0] != '/') return call_standard_loadfile(L);
    infra::ExecContext& context = context_of(L);
    std::string address = infra::normalize_path_text(name);
    auto text = INFRA_TRY(infra::checked::read(context, infra::path(address)));
    std::string_view mode = luaL_optstring(L, 2, "t");
    if (mode.find('t') == std::string_view::npos) return fail(L, "namespace loadfile accepts text only");
    // Marked when the text is loaded, not when it runs, since the caller is free to call the
    // returned chunk at any later time.
    if (!infra::is_program_text(text)) ran_other_code(L);
    std::string chunk_name = "=" + address;
    if (load_text(L, text, chunk_name.c_str()) != LUA_OK) {
        // Fails as the standard loadfile does, with nil and the message; ns_dofile relies on nil
        // being the first of the two.
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    if (has_env) {
        lua_pushvalue(L, 3);
        // The first upvalue of a loaded main chunk is its _ENV. lua_setupvalue pops the value only
        // when it succeeds, hence the pop by hand when it returns null.
        if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
    }
    return 1;
}

// Upvalue 1: the namespace loadfile.
int ns_dofile(lua_State* L) {
    // Must be read before lua_settop, which pads a missing argument with nil and would make
    // dofile() look like dofile(nil).
    bool given = !lua_isnone(L, 1);
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    if (given) lua_pushvalue(L, 1);
    lua_call(L, given ? 1 : 0, 2);
    // Exactly two results were asked for. After a failure the message is on top, where lua_error
    // takes it; after a success the top is a padding nil, popped next.
    if (lua_isnil(L, -2)) return lua_error(L);
    lua_pop(L, 1);
    // Slot 1 holds the argument or its padding and slot 2 the chunk, so base is 1. A chunk
    // returning three values leaves a height of 4, and 4 - 1 = 3 are returned.
    int base = lua_gettop(L) - 1;
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

// Runs from package.preload, which the unguarded first searcher reads, so require("curses") meets
// no root guard on the way. The global use is looked up when the module is required, not when this
// is installed.
int preload_curses(lua_State* L) {
    lua_getglobal(L, "use");
    lua_pushliteral(L, "/scripts/lib/curses");
    lua_call(L, 1, 1);
    return 1;
}

// --- opening the libraries ---------------------------------------------------------------

void open_libraries(lua_State* L, void* data) {
    auto* engine = static_cast<Engine*>(data);
    lua_settop(L, 0);
    install_warnings(L);
    *static_cast<Engine**>(lua_getextraspace(L)) = engine;
    lua_pushlightuserdata(L, engine);
    lua_setfield(L, LUA_REGISTRYINDEX, "console.engine");

    // luaL_requiref also leaves each module on the stack, so the height is reset before absolute
    // indexes are used. The debug library is not opened here: debug.sethook could remove
    // count_hook, and debug.getupvalue could fetch standard functions out of their guards.
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
    lua_settop(L, 0);

    lua_pushglobaltable(L);
    wrap_field(L, 1, "pcall", guarded_call);
    wrap_field(L, 1, "xpcall", guarded_call);
    lua_getglobal(L, "coroutine");
    wrap_field(L, 2, "resume", guarded_call);
    wrap_field(L, 2, "close", guarded_call);
    lua_settop(L, 0);

    luaL_requiref(L, LUA_LOADLIBNAME, luaopen_package, 1);
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 1);
    luaL_requiref(L, LUA_IOLIBNAME, luaopen_io, 1);
    lua_settop(L, 0);

    lua_getglobal(L, "loadfile");
    lua_pushcclosure(L, &guarded_answer<ns_loadfile>, 1);
    // dofile keeps its own reference to the closure, so a script that replaces the global loadfile
    // does not change what dofile uses.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "loadfile");
    lua_pushcclosure(L, ns_dofile, 1);
    lua_setglobal(L, "dofile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, text_load, 1);
    lua_setglobal(L, "load");
    // A library opened after this point would keep its functions unguarded.
    restrict_host_access(L);

    install_print(L);

    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "preload");
        if (lua_istable(L, -1)) {
            lua_pushcfunction(L, preload_curses);
            lua_setfield(L, -2, "curses");
        }
    }
    lua_settop(L, 0);

    install_hook(L);
    install_library(L);
    lua_settop(L, 0);
}

// Number formatting and parsing inside Lua use '.', whatever other threads do.
class NumericLocale {
public:
    // uselocale switches the calling thread alone. Under a locale with a decimal comma Lua would
    // format 1.5 as "1,5". If newlocale fails, c_ stays null, nothing is switched and the
    // destructor has nothing to undo.
    NumericLocale() {
        c_ = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
        if (c_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(c_);
    }
    ~NumericLocale() {
        if (c_ == static_cast<locale_t>(nullptr)) return;
        // The previous locale goes back first, because freeing one the thread still uses is
        // undefined.
        uselocale(previous_);
        freelocale(c_);
    }
    NumericLocale(const NumericLocale&) = delete;
    NumericLocale& operator=(const NumericLocale&) = delete;

private:
    locale_t c_ = static_cast<locale_t>(nullptr);
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

// --- run ---------------------------------------------------------------------------------

struct RunCall {
    Engine* engine;
    std::string_view source;
    const std::vector<std::string>* args;
    int mode;
    int status = 0;
};

void run_inner(lua_State* L, void* data) {
    auto* call = static_cast<RunCall*>(data);
    lua_pushglobaltable(L);
    lua_pushliteral(L, "arg");
    // For the arguments "job", "a", "b", arg[0] is "job", arg[1] is "a" and #arg is 2. The one
    // hash slot is for index 0, which lies outside a Lua array.
    lua_createtable(L, static_cast<int>(call->args->size()), 1);
    for (std::size_t i = 0; i < call->args->size(); ++i) {
        push_text(L, (*call->args)[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i));
    }
    lua_rawset(L, -3);
    lua_settop(L, 0);

    install_hook(L);
    if (load_text(L, call->source, "=stdin") != LUA_OK) lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    int results = lua_gettop(L);

    if (call->mode == 1) {
        luaL_checkstack(L, 20, "formatting results");
        if (results == 0) return;
        std::string line;
        for (int i = 1; i <= results; ++i) {
            if (i > 1) line += '\t';
            line += to_text(L, i);
        }
        line += '\n';
        infra::ExecContext* context = call->engine->context();
        if (context != nullptr && context->out && context->out->node) (void)context->out->node->write(line);
        return;
    }
    // Numeric text counts too: 3, 3.0 and "3" all give status 3. 2.5 and 2^31 raise the error
    // below, while nil, true or no result leave 0.
    if (results >= 1 && lua_isnumber(L, 1)) {
        int exact = 0;
        lua_Integer value = lua_tointegerx(L, 1, &exact);
        if (!exact || value < INT32_MIN || value > INT32_MAX)
            raise(L, "return status must be an integer within the platform int range");
        call->status = static_cast<int>(value);
    }
}

void run_body(lua_State* L, void* data) {
    lua_settop(L, 0);
    lua_pushglobaltable(L);
    lua_pushliteral(L, "arg");
    lua_rawget(L, -2);
    // Kept in the registry so that a nested run, which sets an arg of its own, gives the outer
    // script its table back. If there was no arg, luaL_ref returns LUA_REFNIL, for which
    // lua_rawgeti yields nil and luaL_unref does nothing.
    int saved = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, 0);
    // A protected call of its own, so that arg is put back after an error as well; the error's
    // text is raised again below.
    auto inner = protected_entry(L, run_inner, data);
    lua_pushglobaltable(L);
    lua_pushliteral(L, "arg");
    lua_rawgeti(L, LUA_REGISTRYINDEX, saved);
    lua_rawset(L, -3);
    luaL_unref(L, LUA_REGISTRYINDEX, saved);
    lua_settop(L, 0);
    if (!inner) {
        push_text(L, inner.error());
        lua_error(L);
    }
}

struct GlobalKindCall {
    std::string_view name;
    int kind = 0;
};

void global_kind_body(lua_State* L, void* data) {
    auto* call = static_cast<GlobalKindCall*>(data);
    lua_pushglobaltable(L);
    push_text(L, call->name);
    // Raw, so an __index metamethod on the global table neither runs nor counts: a name that it
    // alone supplies gives 0.
    int type = lua_rawget(L, -2);
    call->kind = type == LUA_TNIL ? 0 : type == LUA_TFUNCTION ? 2 : 1;
}

}  // namespace

// A new coroutine starts with a copy of the main thread's extra space, so this works from
// coroutines as well.
Engine* engine_of(lua_State* L) noexcept { return *static_cast<Engine**>(lua_getextraspace(L)); }

// For example 5 gives 10, 1500.9 gives 1500 and 45000 gives 30000. The range tests precede the
// cast, as converting a double that does not fit is undefined.
std::int64_t clamp_grace(double ms) noexcept {
    if (!std::isfinite(ms)) return 2000;
    if (ms < 10) return 10;
    if (ms > 30000) return 30000;
    return static_cast<std::int64_t>(ms);
}

Engine::Engine() {
    state_ = luaL_newstate();
    // The object then exists without a state, which check, run and global_kind each test for.
    if (state_ == nullptr) return;
    *static_cast<Engine**>(lua_getextraspace(state_)) = nullptr;
    auto opened = protected_entry(state_, open_libraries, this);
    if (!opened) {
        // The destructor does not run for an object whose constructor throws, so the state is
        // closed here.
        lua_close(state_);
        state_ = nullptr;
        throw std::runtime_error("Lua initialization: " + opened.error());
    }
}

Engine::~Engine() {
    // lua_close runs pending finalizers, which can still reach this engine through engine_of; its
    // members are destroyed only after this body.
    if (state_ != nullptr) lua_close(state_);
}

infra::ScriptCheck Engine::check(std::string_view source) {
    if (state_ == nullptr) return {infra::ScriptStatus::error, "no interpreter"};
    NumericLocale locale;
    int top = lua_gettop(state_);
    // Needs no protected_entry: the Lua loader reports syntax and memory errors as a status
    // instead of raising them. The chunk is never called.
    int status = load_text(state_, source, "=stdin");
    infra::ScriptCheck result;
    if (status != LUA_OK) {
        std::string message;
        if (lua_type(state_, -1) == LUA_TSTRING) message = lua_tostring(state_, -1);
        constexpr std::string_view eof = "<eof>";
        // Lua ends the message this way when the text stops too early: "for i = 1, 3 do" is
        // incomplete, while "x = = 1" names the second '=' and is an error.
        if (status == LUA_ERRSYNTAX && message.size() >= 5 && message.ends_with(eof))
            result = {infra::ScriptStatus::incomplete, ""};
        else
            result = {infra::ScriptStatus::error, std::move(message)};
    }
    lua_settop(state_, top);
    return result;
}

infra::Result<int> Engine::run(std::string_view source, const std::vector<std::string>& args, int mode) {
    if (state_ == nullptr) return infra::fail("no interpreter");
    if (context_ == nullptr) return infra::fail("the interpreter is not attached to a session");
    // A typed line is the person's; a script is the program's own only by its text.
    const bool program_text = mode != 1 && infra::is_program_text(source);
    if (program_text && !runs_program_code()) {
        // Once this interpreter has run other code, whose globals and libraries the
        // program's own code would take on trust, that code runs in an interpreter of its own.
        try {
            // The new engine's flag starts true, which keeps its run from taking this branch
            // again. It works on the same context but shares no globals, and is gone when the run
            // ends.
            Engine own;
            own.attach(context_);
            return own.run(source, args, mode);
        } catch (const std::exception& e) {
            return infra::fail(e.what());
        }
    }
    if (!program_text) ran_other_code();
    NumericLocale locale;
    infra::ExecContext& context = *context_;
    infra::BusyGuard busy(context);

    struct Depth {
        std::int32_t& depth;
        ~Depth() { --depth; }
    } depth{depth_};
    // Nested runs on this engine share the outermost run's generation, deadline and grace, so
    // starting one inside a script does not gain it a new grace.
    if (depth_++ == 0) {
        run_generation_ = context.run ? context.run->count.load() : 0;
        deadline_armed_ = false;
        grace_ms_ = clamp_grace(infra::setting_number(cancel_grace));
    }

    // Puts the dialog and draw states back when the run ends, failed or not. Either pointer may be
    // null and is then skipped.
    struct Presentation {
        std::shared_ptr<std::atomic<infra::Dialog>> dialog;
        std::shared_ptr<std::atomic<infra::Draw>> draw;
        infra::Dialog saved_dialog{};
        infra::Draw saved_draw{};
        ~Presentation() {
            if (dialog) dialog->store(saved_dialog);
            if (draw) draw->store(saved_draw);
        }
    } presentation{context.presentation.dialog, context.presentation.draw};
    if (presentation.dialog) presentation.saved_dialog = presentation.dialog->load();
    if (presentation.draw) presentation.saved_draw = presentation.draw->load();

    RunCall call{this, source, &args, mode};
    INFRA_TRY(protected_entry(state_, run_body, &call));
    return call.status;
}

int Engine::global_kind(std::string_view name) {
    if (state_ == nullptr) return 0;
    GlobalKindCall call{name};
    if (!protected_entry(state_, global_kind_body, &call)) return 0;
    return call.kind;
}

bool Engine::cleanup_deadline_passed() {
    if (depth_ == 0 || context_ == nullptr) return false;
    auto now = std::chrono::steady_clock::now();
    // The first call that sees a stop arms the deadline and, the grace being at least 10 ms, still
    // gives false. With a grace of 2000, a stop seen at 500 ms gives true from 2500 ms on. Later
    // stops do not move it; the next outermost run disarms it.
    if (!deadline_armed_) {
        bool stop = infra::tasks::cancelled();
        if (const auto& run = context_->run) {
            // A count that differs from the one at the start of the run is a stop too, even when
            // the flag is no longer raised because count_hook has consumed the interrupt.
            stop = stop || run->is_raised() || run->count.load() != run_generation_;
        }
        if (!stop) return false;
        deadline_ = now + std::chrono::milliseconds(grace_ms_);
        deadline_armed_ = true;
    }
    return now >= deadline_;
}

}  // namespace console::lua
