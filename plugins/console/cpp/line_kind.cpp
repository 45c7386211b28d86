#include "plugins/console/cpp/line_kind.hpp"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/root.hpp"

namespace console {

namespace {

constexpr std::string_view expression_prefix = "return ";
// The words typed after a global function's name are its arguments. Its results print as the
// same call written with parentheses prints them (`read /settings/log/level` shows the value);
// a nil and a message is raised, without a position, so the loop shows it as an error.
constexpr std::string_view call_prefix =
    "return (function(...) local said, why = ...; "
    "if said == nil and type(why) == 'string' then error(why, 0) end; return ... end)(";
constexpr std::string_view call_suffix = "))";

std::optional<std::vector<std::string>> words_of(const std::string& text) {
    auto words = infra::split_command_line(text);
    if (!words) return std::nullopt;
    return std::move(*words);
}

bool on_search_path(const std::string& word) {
    if (word.empty()) return false;
    for (const auto& dir : infra::command_search_path()) {
        // Unchecked: this only tells a command line from Lua; running the line is checked.
        auto found = infra::resolve(infra::path(dir) / word);
        if (found && found->node && found->node->executable()) return true;
    }
    return false;
}

bool is_name(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (text.empty() || !letter(text.front())) return false;
    for (char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// A Lua string literal of the word: quotes and backslashes escaped, control bytes as
// three-digit escapes, so a word with a line break or a terminal sequence still makes
// one literal and the text shows no raw control byte.
void append_literal(std::string& out, std::string_view word) {
    out += '"';
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\{:03d}", byte);
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Lua gives a call one register per argument and has about 250; past this many the
// words go as one table, unpacked into the same arguments.
constexpr std::size_t direct_arguments = 200;

std::string call_text(const std::vector<std::string>& words) {
    std::string call(call_prefix);
    if (is_name(words.front())) {
        call += words.front();
    } else {
        // A global whose name is not a Lua name is still reached, by its text.
        call += "_ENV[";
        append_literal(call, words.front());
        call += ']';
    }
    call += '(';
    const bool packed = words.size() - 1 > direct_arguments;
    if (packed) call += "table.unpack({";
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) call += ", ";
        append_literal(call, words[i]);
    }
    if (packed) call += fmt::format("}}, 1, {})", words.size() - 1);
    call += call_suffix;
    return call;
}

// A line opening with one of these is Lua whatever follows, so an unfinished one asks for
// more and a broken one shows Lua's own complaint.
bool opens_with_lua_keyword(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    std::size_t end = 0;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    const std::string_view word = text.substr(0, end);
    for (std::string_view keyword : {"function", "local", "for", "while", "if", "repeat", "return", "do"})
        if (word == keyword) return true;
    return false;
}

Classified more(const std::string& text, std::string& pending) {
    pending = text + "\n";
    return {LineKind::more, {}};
}

}  // namespace

Classified classify_line(infra::Script* engine, const std::string& text, std::string& pending) {
    if (text.starts_with('=')) {
        if (!engine) return {LineKind::command, text};
        return {LineKind::lua, std::string(expression_prefix) + text.substr(1)};
    }
    if (text.starts_with('!')) return {LineKind::command, text.substr(1)};
    if (!engine) return {LineKind::command, text};

    auto first = engine->check(text);
    if (opens_with_lua_keyword(text))
        return first.status == infra::ScriptStatus::incomplete ? more(text, pending) : Classified{LineKind::lua, text};
    if (first.status == infra::ScriptStatus::complete) {
        // A chunk that is also an expression (a call) runs as the expression, so its
        // results print, as Lua's own interpreter does; `x = 1` stays a chunk.
        auto expression = std::string(expression_prefix) + text;
        if (engine->check(expression).status == infra::ScriptStatus::complete)
            return {LineKind::lua, std::move(expression)};
        return {LineKind::lua, text};
    }

    auto words = words_of(text);
    if (words && !words->empty() && on_search_path(words->front())) return {LineKind::command, text};
    if (!words)
        return first.status == infra::ScriptStatus::incomplete ? more(text, pending)
                                                               : Classified{LineKind::command, text};

    int global = words->empty() ? 0 : engine->global_kind(words->front());
    if (global == 2) return {LineKind::lua, call_text(*words)};

    auto second = engine->check(std::string(expression_prefix) + text);
    if (second.status != infra::ScriptStatus::complete)
        return first.status == infra::ScriptStatus::incomplete ? more(text, pending)
                                                               : Classified{LineKind::command, text};
    if (is_name(text) && global == 0) return {LineKind::command, text};
    return {LineKind::lua, std::string(expression_prefix) + text, words->front()};
}

}  // namespace console
