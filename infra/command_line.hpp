#pragma once
// Command-line words: splitting a line the way the console reads it, and quoting
// a word so that it survives the round trip.

#include <string>
#include <string_view>
#include <vector>

namespace infra {

// Words are separated by space, tab, line feed or carriage return; double and single
// quotes group; a backslash outside single quotes takes the next byte literally.
// Throws std::invalid_argument for an unfinished escape or quote.
std::vector<std::string> split_command_line(std::string_view line);

// The word written so that split_command_line gives it back unchanged.
std::string quote_word(std::string_view word);

}  // namespace infra
