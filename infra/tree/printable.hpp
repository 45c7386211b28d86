#pragma once
// Words and addresses as error messages quote them: data never reaches a terminal as
// a control sequence.

#include <string>
#include <string_view>

namespace infra {

// Whether a text shown keeps its line feeds and tabs: a value of several lines (an
// instrument's identity record, a file) reads as lines, a name or a word never breaks one.
enum class LineBreaks { escaped, kept };

// The text as a terminal or a window may show it: every control byte (C0, DEL, and the
// C1 controls raw or as UTF-8 writes them) and every byte that is not part of valid UTF-8
// shown as \xNN; valid UTF-8 unchanged. Nodes keep their bytes; this is only for showing.
std::string printable(std::string_view text, LineBreaks breaks = LineBreaks::escaped);
// Whether the text holds a control character (what a name may not hold); invalid UTF-8
// alone is not one.
bool has_control(std::string_view text) noexcept;

// The printable text between single quotes, as messages quote a word: 'word'. (Not
// `quoted`: std::quoted would win the call for a std::string by argument lookup.)
std::string in_quotes(std::string_view text);

}  // namespace infra
