#pragma once
// Text rules the transcript renderers share; not for use outside them. They append to
// the record being built, so a record costs few allocations.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::transcript {

// Whether a line feed in the text keeps its line or is shown as "?" inside one line.
enum class Lines : bool { kept, joined };

void append_sanitized(std::string& out, std::string_view text, Lines lines);
// A field that sits inside one line: sanitized, and a line feed shown as "?".
std::string one_line(std::string_view text);
// The member text of value[name], as a one-line field.
void append_field(std::string& out, const nlohmann::json& value, std::string_view name);
// value[name] is a string equal to `text`, or its member text is.
bool member_is(const nlohmann::json& value, std::string_view name, std::string_view text);

// The text laid out under the prefix as transcript_block does, sanitized on the way.
void append_block(std::string& out, std::string_view text, std::string_view prefix);

// A serialisation kept to its first bytes, with the size of the whole.
struct Serialized {
    std::string kept;
    std::size_t whole = 0;
};
enum class Layout : bool { compact, pretty };
// Invalid UTF-8 replaced; only the first most + 1 bytes are kept, enough to cut at `most`.
Serialized serialize(const nlohmann::json& value, Layout layout, std::size_t most);
// At most `most` bytes on a character boundary, with the note of what was shown.
std::string cut_text(std::string text, std::size_t most);
std::string cut_text(Serialized text, std::size_t most);
// The record as it leaves a renderer: valid UTF-8.
std::string finished(std::string record);

}  // namespace mcp::transcript
