#pragma once
// Text rules the transcript renderers share; not for use outside them.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::transcript {

// A field that sits inside one line: sanitized, and a line feed shown as "?".
std::string one_line(std::string_view text);
// At most `most` bytes on a character boundary, with the note of what was shown.
std::string cut_text(std::string text, std::size_t most);
// Compact JSON with invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);
// The record as it leaves a renderer: valid UTF-8.
std::string finished(std::string record);

}  // namespace mcp::transcript
