#pragma once
// Words and addresses as error messages quote them: data never reaches a terminal as
// a control sequence.

#include <string>
#include <string_view>

namespace infra {

// The text with every control byte (C0, DEL, and the C1 controls as UTF-8 writes them)
// shown as \xNN; everything else, other UTF-8 included, unchanged.
std::string printable(std::string_view text);
// Whether printable would escape anything in the text.
bool has_control(std::string_view text) noexcept;

// The printable text between single quotes, as messages quote a word: 'word'. (Not
// `quoted`: std::quoted would win the call for a std::string by argument lookup.)
std::string in_quotes(std::string_view text);

}  // namespace infra
