// Running commands from scripts: cmd, exec, return_address, options and quote_word.
#include <cstring>

#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/output.hpp"

namespace console::lua {

namespace {

// Runs a whole command line given as text. Arguments 2 and 3 are read for truth, so leaving them
// out means false.
int l_cmd(lua_State* L) {
    context_of(L);
    std::string_view given = string_arg(L, 1);
    // The line ends at the first zero byte, whatever length Lua gives for the string. The lambda
    // below holds its own copy.
    std::string line(given.data(), strnlen(given.data(), given.size()));
    bool capture = lua_toboolean(L, 2) != 0;
    bool report = lua_toboolean(L, 3) != 0;
    return run_and_push(
        L, [line](infra::ExecContext& context) { return infra::run_line(context, line); }, capture, report,
        FailedWith::nil);
}

// words must not be empty: its first entry is both the address to invoke and word zero of the
// call. l_exec sees to that.
infra::Result<int> exec_words(infra::ExecContext& context, const std::vector<std::string>& words) {
    return infra::checked::invoke(context, infra::path(words[0]), words);
}

// A bare word that names nothing in the current directory is a command name, looked
// up along the search path as a command line would: `bg cp …` hands exec "cp".
std::string exec_address(lua_State* L, std::string_view word) {
    std::string here = resolve_text(L, word);
    // A word with a slash is an address and is not looked up on the search path; for a bare word,
    // a node in the current directory comes before a command of that name.
    if (word.find('/') != std::string_view::npos || infra::exists(infra::path(here))) return here;
    for (const std::string& dir : infra::command_search_path()) {
        std::string candidate = infra::join_path_text(dir, word);
        if (infra::exists(infra::path(candidate))) return candidate;
    }
    // Nothing matched, so the address in the current directory is what gets invoked.
    return here;
}

// exec with a command trusted() found: that very node runs, its address is not looked up again.
int exec_held(lua_State* L, const HeldCommand& held) {
    // Holds only what follows the command, unlike the words in l_exec, whose entry 0 is the
    // address.
    std::vector<std::string> arguments;
    bool capture = false;
    bool report = false;
    if (lua_istable(L, 1)) {
        auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
        // Entry 1 is the held command itself: {held, "a", "b"} gives "a" and "b".
        for (lua_Integer i = 2; i <= n; ++i) {
            lua_geti(L, 1, i);
            arguments.push_back(to_text(L, -1));
            lua_pop(L, 1);
        }
        capture = lua_toboolean(L, 2) != 0;
        report = lua_toboolean(L, 3) != 0;
    } else {
        // In this form each further argument is a word for the command, so capture and report stay
        // false.
        for (int i = 2, top = lua_gettop(L); i <= top; ++i) arguments.push_back(to_text(L, i));
    }
    return run_and_push(
        L,
        [held, arguments](infra::ExecContext& context) {
            return infra::invoke_trusted(context, held.trusted(), arguments);
        },
        capture, report);
}

// Takes either a table of words followed by the two flags, or the words as plain arguments. A held
// command in first place goes to exec_held; anything else there is turned into an address and
// invoked through exec_words.
int l_exec(lua_State* L) {
    context_of(L);
    if (lua_istable(L, 1)) {
        lua_geti(L, 1, 1);
        const HeldCommand* held = held_command(L, -1);
        // Copied while the value is still on the stack, which keeps it from being collected; after
        // the pop the pointer is only compared with null.
        const HeldCommand copy = held != nullptr ? *held : HeldCommand{};
        lua_pop(L, 1);
        if (held != nullptr) return exec_held(L, copy);
    } else if (const HeldCommand* held = held_command(L, 1)) {
        return exec_held(L, HeldCommand(*held));
    }
    std::vector<std::string> words;
    bool capture = false;
    bool report = false;
    if (lua_istable(L, 1)) {
        auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
        // Without this test words[0] below would read from an empty vector.
        if (n == 0) return fail(L, "exec needs a verb address as its first argument");
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_geti(L, 1, i);
            words.push_back(to_text(L, -1));
            lua_pop(L, 1);
        }
        words[0] = exec_address(L, words[0]);
        capture = lua_toboolean(L, 2) != 0;
        report = lua_toboolean(L, 3) != 0;
    } else {
        words.push_back(exec_address(L, string_arg(L, 1)));
        int top = lua_gettop(L);
        for (int i = 2; i <= top; ++i) words.push_back(to_text(L, i));
    }
    return run_and_push(
        L, [words](infra::ExecContext& context) { return exec_words(context, words); }, capture, report);
}

// Resolves the text to an address and hands it to the running context as its answer; the script
// itself gets no value back.
int l_return_address(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string address = resolve_text(L, string_arg(L, 1));
    context.answer(infra::path(address));
    return 0;
}

// Appends the table's strings and numbers to the list and stops with false at the first other
// value, a hole included. Entries added before that stay in the list, so the caller must not use
// it after false.
bool word_list(lua_State* L, int table, std::vector<std::string>& into) {
    auto n = static_cast<lua_Integer>(lua_rawlen(L, table));
    for (lua_Integer i = 1; i <= n; ++i) {
        int type = lua_rawgeti(L, table, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            lua_pop(L, 1);
            return false;
        }
        std::size_t len = 0;
        // A number is converted in its stack copy, so the script's table is unchanged. The length
        // is kept so that zero bytes survive.
        const char* s = lua_tolstring(L, -1, &len);
        into.emplace_back(s, len);
        lua_pop(L, 1);
    }
    return true;
}

// Builds one result table: "bare" holds the plain words, each option found sits under its own name
// with a single value, and "all" maps that name to the list of its values. Options that take no
// value appear as true.
Answer l_options(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TTABLE);
    std::vector<std::string> words{"script"};
    std::vector<std::string> declarations;
    if (!word_list(L, 1, words) || !word_list(L, 2, declarations))
        return fail(L, "options expects arrays of words and declarations");
    // These views point into declarations, which must stay unchanged while they are in use.
    std::vector<std::string_view> declared(declarations.begin(), declarations.end());
    auto args = INFRA_TRY(infra::parse_args(words, declared));
    lua_createtable(L, 0, 2);
    lua_createtable(L, static_cast<int>(args.words.size()), 0);
    for (std::size_t i = 0; i < args.words.size(); ++i) {
        push_text(L, args.words[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "bare");
    lua_newtable(L);  // all
    for (const std::string& declaration : declarations) {
        // A trailing = marks an option with a value: "out=" is looked up as "out", while "v" is a
        // plain switch.
        bool takes_value = declaration.ends_with('=');
        std::string name = takes_value ? declaration.substr(0, declaration.size() - 1) : declaration;
        const std::string* first = args.find(name);
        // An option that was not given leaves no key, so a script reads nil for it.
        if (first == nullptr) continue;
        push_text(L, name);
        if (takes_value)
            push_text(L, *first);
        else
            lua_pushboolean(L, 1);
        // The stack here is result, all, name, value, so -4 is the result table; the rawset after
        // the value list finds "all" at -3.
        lua_rawset(L, -4);
        std::vector<std::string> values = args.all(name);
        push_text(L, name);
        lua_createtable(L, static_cast<int>(values.size()), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (takes_value)
                push_text(L, values[i]);
            else
                lua_pushboolean(L, 1);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "all");
    return 1;
}

int l_quote_word(lua_State* L) {
    push_text(L, infra::quote_word(string_arg(L, 1)));
    return 1;
}

}  // namespace

// options returns an Answer rather than an int, so it is wrapped by guarded_answer instead of
// guarded.
const LibraryFunction command_functions[] = {
    {"exec", &guarded<l_exec>},
    {"cmd", &guarded<l_cmd>},
    {"return_address", &guarded<l_return_address>},
    {"quote_word", &guarded<l_quote_word>},
    {"options", &guarded_answer<l_options>},
    {nullptr, nullptr},
};

}  // namespace console::lua
