#pragma once
// Whether a console line is a command line or Lua, and the text to run for it.

#include <cstdint>
#include <string>

namespace infra {
class Script;
}

namespace console {

enum class LineKind : std::uint8_t { command = 0, lua = 1, more = 2 };

struct Classified {
    LineKind kind = LineKind::command;
    std::string text;  // empty for `more`
    // The first word, where the line runs as Lua only because no command has that name:
    // a failure then says both.
    std::string unknown_word{};
};

// `pending` is written only for `more`: the text and a line feed, to be continued.
Classified classify_line(infra::Script* engine, const std::string& text, std::string& pending);

}  // namespace console
