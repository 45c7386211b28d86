/*
 * Splits a command line into words and quotes a word for the way back. The two functions depend on
 * each other: quote_word escapes just the two characters that split_command_line treats specially
 * inside double quotes, so a change to one needs the other checked.
 */
#include "infra/command_line.hpp"

#include <stdexcept>

namespace infra {
namespace {

constexpr bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: `a "" b` gives three words, while repeated
  // spaces add none.
  bool started = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && quote != '\'') {
      if (i + 1 == line.size()) throw std::invalid_argument("unfinished command escape; quote a literal backslash");
      word += line[++i];
      started = true;
    } else if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (is_separator(c)) {
      if (started) {
        words.push_back(std::move(word));
        word.clear();
        started = false;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else {
      word += c;
      started = true;
    }
  }
  if (quote != 0) throw std::invalid_argument("unfinished command quote; close the quoted argument");
  if (started) words.push_back(std::move(word));
  return words;
}

std::string quote_word(std::string_view word) {
  if (word.empty()) return "\"\"";
  if (word.find_first_of(std::string_view("\\\t\n\r \"'", 7)) == std::string_view::npos) return std::string(word);
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '"';
  for (char c : word) {
    // The word a"b comes out as "a\"b"; tabs and line breaks need only the surrounding quotes.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace infra
