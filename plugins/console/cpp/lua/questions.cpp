// Questions, keys and the screen: ask for a line, choose one of several, the session's
// presentation wishes, whether anyone can answer, the session address, raw drawing and
// single key presses.
#include <chrono>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "infra/exec/choose.hpp"
#include "infra/exec/keys.hpp"
#include "infra/exec/presentation.hpp"
#include "infra/exec/question.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/library.hpp"

namespace console::lua {

namespace {

// Lets scripts ask the user something, draw raw bytes and read single keys, all by way of the
// session's ExecContext. A question goes through infra::ask or the frontend's own means, and fails
// when nobody can answer. Presentation words are parsed in one place, so a wish for a single
// choice and a stored change of the session's presentation accept the same four words. Key reading
// hands the script a userdata holding a shared key source, which stays open until it is closed or
// collected.
std::optional<infra::PresentationOverride> parse_presentation_word(std::string_view word) {
    if (word == "ui") return infra::PresentationOverride{infra::Dialog::ui, std::nullopt};
    if (word == "cli") return infra::PresentationOverride{infra::Dialog::cli, std::nullopt};
    if (word == "cursor") return infra::PresentationOverride{std::nullopt, infra::Draw::cursor};
    if (word == "plain") return infra::PresentationOverride{std::nullopt, infra::Draw::plain};
    return std::nullopt;
}

std::string not_a_presentation_word(std::string_view word) {
    return fmt::format("'{}' is not one of `ui`, `cli`, `cursor`, `plain`", word);
}

// When the context can ask, the prompt, the initial text and the display word all go to
// infra::ask. Otherwise only the prompt reaches the frontend's read_line, and arguments 2 and 3
// are not looked at.
Answer l_ask(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string prompt = absent(L, 1) ? std::string() : std::string(string_arg(L, 1));
    if (context.can_ask()) {
        std::string initial = absent(L, 2) ? std::string() : std::string(string_arg(L, 2));
        std::string display = absent(L, 3) ? std::string("plain") : std::string(string_arg(L, 3));
        auto answer = INFRA_TRY(infra::ask(context, {std::move(prompt), {}, std::move(initial), std::move(display)}));
        push_text(L, answer);
        return 1;
    }
    if (!context.frontend.read_line) return fail(L, "no one can answer here");
    auto line = context.frontend.read_line(prompt);
    // No line at all becomes nil, which a script can tell from an empty line, pushed as an empty
    // string.
    if (!line) {
        lua_pushnil(L);
        return 1;
    }
    push_text(L, *line);
    return 1;
}

int l_choose(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string title = lua_isnoneornil(L, 1) ? std::string() : std::string(string_arg(L, 1));
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_Integer n = luaL_len(L, 2);
    if (n <= 0) return fail(L, "nothing to choose from");
    std::vector<std::string> options;
    options.reserve(static_cast<std::size_t>(n));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, i);
        options.push_back(to_text(L, -1));
        lua_pop(L, 1);
    }
    // Any one of these four is enough to go on. The test comes before the optional arguments are
    // read, so without anyone to answer a bad argument 3, 4 or 5 is not reported.
    if (!context.frontend.read_line && !context.frontend.choose_dialog && !context.frontend.cursor_handler &&
        !context.can_ask())
        return fail(L, "no one can answer here");
    std::size_t initial = 0;
    if (!absent(L, 3)) {
        lua_Integer wanted = luaL_checkinteger(L, 3);
        // Scripts count from 1, infra::choose from 0. With n = 3, a wanted 3 becomes 2, while 0 or
        // 5 is out of range and quietly leaves the first option selected.
        if (wanted >= 1 && wanted <= n) initial = static_cast<std::size_t>(wanted - 1);
    }
    infra::PresentationOverride wish;
    if (!absent(L, 4)) {
        std::string_view word = string_arg(L, 4);
        auto parsed = parse_presentation_word(word);
        if (!parsed) return fail(L, not_a_presentation_word(word));
        wish = *parsed;
    }
    // Headings by the index of the option they stand above: { [5] = "Sensor", ... }.
    std::vector<infra::ChoiceHeading> headings;
    if (!absent(L, 5)) {
        luaL_checktype(L, 5, LUA_TTABLE);
        // Looks up each option's index instead of walking the table, so headings come out in
        // ascending order and keys outside 1..n are ignored. With six options, [5] = "Sensor" is
        // stored with index 4; with four options it is never seen.
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, 5, i);
            if (!lua_isnil(L, -1)) headings.push_back({static_cast<std::size_t>(i - 1), to_text(L, -1)});
            lua_pop(L, 1);
        }
    }
    std::string error;
    auto picked = infra::choose(context, title, options, initial, wish, &error, headings);
    if (!picked) return fail(L, error);
    // Back to the script's counting: a pick of index 0 is returned as 1.
    lua_pushinteger(L, static_cast<lua_Integer>(*picked + 1));
    return 1;
}

// Stores the word, if there is one, before working out the three results, so they are read from
// the changed state. Called without arguments it only reports.
int l_asking(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    // Only a missing argument skips the change; an explicit nil still goes to string_arg.
    if (!lua_isnone(L, 1)) {
        std::string_view word = string_arg(L, 1);
        auto parsed = parse_presentation_word(word);
        if (!parsed) return fail(L, not_a_presentation_word(word));
        // A word carries either a dialog or a draw, so "cli" leaves the draw setting as it was. If
        // the context has no place to store that half, the word is accepted and nothing changes.
        if (parsed->dialog && context.presentation.dialog) context.presentation.dialog->store(*parsed->dialog);
        if (parsed->draw && context.presentation.draw) context.presentation.draw->store(*parsed->draw);
    }
    lua_pushstring(L, infra::choice_style_name(infra::choice_style(context)));
    lua_pushstring(L, infra::dialog_in_force(context) == infra::Dialog::cli ? "cli" : "ui");
    lua_pushstring(L, infra::draw_in_force(context) == infra::Draw::plain ? "plain" : "cursor");
    return 3;
}

int l_questions(lua_State* L) {
    lua_pushboolean(L, context_of(L).can_ask());
    return 1;
}

int l_session(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    if (context.session.empty())
        lua_pushnil(L);
    else
        push_text(L, context.session);
    return 1;
}

int l_draw(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string_view bytes = string_arg(L, 1);
    // Without an output node the bytes are dropped silently, and the result of the write is
    // ignored as well, so a script learns nothing about failed drawing.
    if (context.out && context.out->node) (void)context.out->node->write(bytes);
    return 0;
}

// --- single key presses -------------------------------------------------------------------

using KeySource = std::shared_ptr<infra::Keys>;

// Returns a reference into the userdata itself, so a reset through it empties the script's object.
// A value of another type raises a Lua error in luaL_checkudata.
KeySource& key_self(lua_State* L) { return *static_cast<KeySource*>(luaL_checkudata(L, 1, "console.keys")); }

int l_keys(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    // A frontend without an opener and an opener that yields nothing look the same to the script:
    // nil, not an error.
    if (!context.frontend.open_keys) {
        lua_pushnil(L);
        return 1;
    }
    KeySource keys = context.frontend.open_keys();
    if (!keys) {
        lua_pushnil(L);
        return 1;
    }
    void* memory = lua_newuserdatauv(L, sizeof(KeySource), 0);
    // The slot must hold a constructed, empty pointer before the metatable goes on, because __gc
    // calls reset on whatever is there.
    auto* slot = new (memory) KeySource();
    luaL_setmetatable(L, "console.keys");
    *slot = std::move(keys);
    return 1;
}

// Waits in slices of at most 20 ms, so a kill or an interrupt ends the wait promptly.
int keys_next(lua_State* L) {
    // A copy, not a reference: it keeps the key source alive for the whole wait even if the slot
    // is emptied meanwhile.
    KeySource keys = key_self(L);
    if (!keys) {
        lua_pushnil(L);
        return 1;
    }
    std::optional<double> timeout;
    if (!absent(L, 2)) {
        double seconds = luaL_checknumber(L, 2);
        if (!std::isfinite(seconds) || seconds > max_wait_seconds)
            luaL_argerror(L, 2, "timeout must be finite and within the clock range");
        // A negative timeout leaves the optional empty, which means the same as no argument: wait
        // until a key or a stop comes.
        if (seconds >= 0) timeout = seconds;
    }
    infra::ExecContext& context = context_of(L);
    Engine& engine = *engine_of(L);
    constexpr double slice = 0.02;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (Stop why = kill_or_interrupt(engine, context); why != Stop::none) return stopped(L, why, context);
        double wait = slice;
        if (timeout) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The last slice is cut to the time left: a timeout of 0.05 waits about 0.02, 0.02 and
            // 0.01 seconds. The lower bound of 0 covers a deadline that has already passed.
            wait = std::min(slice, std::max(0.0, *timeout - elapsed));
        }
        if (auto key = keys->next(wait)) {
            push_text(L, *key);
            return 1;
        }
        // Tested after the poll, so a timeout of 0 still asks once for a key that is already there
        // before it returns nil.
        if (timeout && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *timeout) {
            lua_pushnil(L);
            return 1;
        }
    }
}

// Rows first, then columns; a closed object reports 0 and 0.
int keys_size(lua_State* L) {
    const KeySource& keys = key_self(L);
    lua_pushinteger(L, keys ? static_cast<lua_Integer>(keys->rows()) : 0);
    lua_pushinteger(L, keys ? static_cast<lua_Integer>(keys->columns()) : 0);
    return 2;
}

// Dropping the last reference gives the terminal back to line input.
int keys_close(lua_State* L) {
    key_self(L).reset();
    return 0;
}

// Columns come first here, the reverse of size: 24 rows by 80 columns show as keys(80×24).
int keys_tostring(lua_State* L) {
    const KeySource& keys = key_self(L);
    std::uint64_t columns = keys ? keys->columns() : 0;
    std::uint64_t rows = keys ? keys->rows() : 0;
    push_text(L, fmt::format("keys({}×{})", columns, rows));
    return 1;
}

}  // namespace

// __close, __gc and close share one function, since resetting an already empty pointer does
// nothing. A script may therefore close early and leave the object to the collector.
void install_key_type(lua_State* L) {
    const luaL_Reg meta[] = {{"__close", &guarded<keys_close>},
                             {"__gc", &guarded<keys_close>},
                             {"__tostring", &guarded<keys_tostring>},
                             {nullptr, nullptr}};
    const luaL_Reg methods[] = {{"next", &guarded<keys_next>},
                                {"size", &guarded<keys_size>},
                                {"close", &guarded<keys_close>},
                                {nullptr, nullptr}};
    define_type(L, "console.keys", true, meta, methods);
}

// ask is the one entry under guarded_answer, because it returns an Answer that INFRA_TRY can leave
// with an error; the others return a plain result count.
const LibraryFunction question_functions[] = {
    {"ask", &guarded_answer<l_ask>},      {"choose", &guarded<l_choose>},
    {"asking", &guarded<l_asking>},       {"keys", &guarded<l_keys>},
    {"draw", &guarded<l_draw>},           {"session", &guarded<l_session>},
    {"questions", &guarded<l_questions>}, {nullptr, nullptr},
};

}  // namespace console::lua
