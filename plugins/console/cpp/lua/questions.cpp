// Questions and the screen: ask for a line, choose one of several, the session's
// presentation wishes, whether anyone can answer, the session address and raw drawing.
#include <charconv>

#include <fmt/format.h>

#include "infra/value_text.hpp"
#include "plugins/console/cpp/lua/bindings.hpp"
#include "plugins/console/cpp/lua/frame.hpp"
#include "plugins/console/cpp/lua/host.hpp"

namespace console::lua {

namespace {

// One presentation word: which axis it sets and to what.
struct PresentationWord {
    std::optional<infra::Dialog> dialog;
    std::optional<infra::Draw> draw;
};

std::optional<PresentationWord> parse_presentation_word(std::string_view word) {
    if (word == "ui") return PresentationWord{infra::Dialog::ui, std::nullopt};
    if (word == "cli") return PresentationWord{infra::Dialog::cli, std::nullopt};
    if (word == "cursor") return PresentationWord{std::nullopt, infra::Draw::cursor};
    if (word == "plain") return PresentationWord{std::nullopt, infra::Draw::plain};
    return std::nullopt;
}

std::string not_a_presentation_word(std::string_view word) {
    return fmt::format("'{}' is not one of `ui`, `cli`, `cursor`, `plain`", word);
}

enum class Style { dialog = 0, cursor = 1, plain = 2 };

const char* style_name(Style style) {
    switch (style) {
    case Style::dialog: return "dialog";
    case Style::cursor: return "cursor";
    default: return "plain";
    }
}

Style choice_style(const infra::ExecContext& context, const PresentationWord& wish) {
    infra::Dialog dialog = wish.dialog.value_or(
        context.presentation.dialog ? context.presentation.dialog->load() : infra::Dialog::ui);
    infra::Draw draw =
        wish.draw.value_or(context.presentation.draw ? context.presentation.draw->load() : infra::Draw::cursor);
    if (context.front == 2 && context.choose_dialog) return dialog == infra::Dialog::ui ? Style::dialog : Style::plain;
    if (context.front == 1 && draw == infra::Draw::cursor && context.cursor_handler) return Style::cursor;
    return Style::plain;
}

bool can_ask(const infra::ExecContext& context) { return static_cast<bool>(context.ask) || context.interactive; }

// A numbered list on the session's output and the number typed back.
std::expected<std::size_t, std::string> choose_plain(infra::ExecContext& context, std::string_view title,
                                                     const std::vector<std::string>& options, std::size_t initial) {
    if (!context.read_line) return std::unexpected(std::string("no one can answer here"));
    std::string text;
    if (!title.empty()) text = fmt::format("{}\n", title);
    for (std::size_t i = 0; i < options.size(); ++i)
        text += fmt::format("{} {}) {}\n", i == initial ? '>' : ' ', i + 1, options[i]);
    if (context.out && context.out->node) (void)context.out->node->write(text);
    for (;;) {
        auto line = context.read_line(fmt::format("choose 1-{} [{}]: ", options.size(), initial + 1));
        if (!line) return std::unexpected(std::string("cancelled"));
        std::string_view typed = infra::trim(*line);
        if (typed.empty()) return initial;
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), n);
        if (ec == std::errc() && end == typed.data() + typed.size() && n >= 1 && n <= options.size()) return n - 1;
        if (context.out && context.out->node)
            context.out->error(fmt::format("type a number from 1 to {}, or press enter for {}", options.size(),
                                           initial + 1));
    }
}

std::expected<std::size_t, std::string> choose(infra::ExecContext& context, std::string_view title,
                                               const std::vector<std::string>& options, std::size_t initial,
                                               const PresentationWord& wish) {
    Style style = choice_style(context, wish);
    const infra::ChoiceReader* reader = style == Style::dialog   ? &context.choose_dialog
                                        : style == Style::cursor ? &context.cursor_handler
                                                                 : nullptr;
    if (reader != nullptr && *reader) {
        auto picked = (*reader)(title, options, initial);
        if (!picked || *picked >= options.size()) return std::unexpected(std::string("cancelled"));
        return *picked;
    }
    return choose_plain(context, title, options, initial);
}

int l_ask(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string prompt = absent(L, 1) ? std::string() : std::string(string_arg(L, 1));
    if (can_ask(context)) {
        std::string initial = absent(L, 2) ? std::string() : std::string(string_arg(L, 2));
        std::string display = absent(L, 3) ? std::string("plain") : std::string(string_arg(L, 3));
        auto answer = host::ask(context, prompt, initial, display);
        if (answer) {
            push_text(L, *answer);
            return 1;
        }
        if (answer.error() != host::no_question_service) return fail(L, answer.error());
    }
    if (!context.read_line) return fail(L, "no one can answer here");
    auto line = context.read_line(prompt);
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
    if (!context.read_line && !context.choose_dialog && !context.cursor_handler && !can_ask(context))
        return fail(L, "no one can answer here");
    std::size_t initial = 0;
    if (!lua_isnone(L, 3)) {
        lua_Integer wanted = luaL_checkinteger(L, 3);
        if (wanted >= 1 && wanted <= n) initial = static_cast<std::size_t>(wanted - 1);
    }
    PresentationWord wish;
    if (!lua_isnone(L, 4)) {
        std::string_view word = string_arg(L, 4);
        auto parsed = parse_presentation_word(word);
        if (!parsed) return fail(L, not_a_presentation_word(word));
        wish = *parsed;
    }
    auto picked = choose(context, title, options, initial, wish);
    if (!picked) return fail(L, picked.error());
    lua_pushinteger(L, static_cast<lua_Integer>(*picked + 1));
    return 1;
}

int l_asking(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    if (!lua_isnone(L, 1)) {
        std::string_view word = string_arg(L, 1);
        auto parsed = parse_presentation_word(word);
        if (!parsed) return fail(L, not_a_presentation_word(word));
        if (parsed->dialog && context.presentation.dialog) context.presentation.dialog->store(*parsed->dialog);
        if (parsed->draw && context.presentation.draw) context.presentation.draw->store(*parsed->draw);
    }
    lua_pushstring(L, style_name(choice_style(context, {})));
    bool cli = context.presentation.dialog && context.presentation.dialog->load() == infra::Dialog::cli;
    bool plain = context.presentation.draw && context.presentation.draw->load() == infra::Draw::plain;
    lua_pushstring(L, cli ? "cli" : "ui");
    lua_pushstring(L, plain ? "plain" : "cursor");
    return 3;
}

int l_questions(lua_State* L) {
    lua_pushboolean(L, can_ask(context_of(L)));
    return 1;
}

int l_session(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    if (context.session.empty()) lua_pushnil(L);
    else push_text(L, context.session);
    return 1;
}

int l_draw(lua_State* L) {
    infra::ExecContext& context = context_of(L);
    std::string_view bytes = string_arg(L, 1);
    if (context.out && context.out->node) (void)context.out->node->write(bytes);
    return 0;
}

int l_keys(lua_State* L) {
    context_of(L);
    // No front end offers single key presses to scripts yet.
    lua_pushnil(L);
    return 1;
}

}  // namespace

const LibraryFunction question_functions[] = {
    {"ask", &guarded<l_ask>},
    {"choose", &guarded<l_choose>},
    {"asking", &guarded<l_asking>},
    {"keys", &guarded<l_keys>},
    {"draw", &guarded<l_draw>},
    {"session", &guarded<l_session>},
    {"questions", &guarded<l_questions>},
    {nullptr, nullptr},
};

}  // namespace console::lua
