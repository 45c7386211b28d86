#pragma once
// The transcript of an agent session: the records the person at the desktop reads about
// what the agent asked and what came back. Pure functions from texts and JSON values to
// one record's text; an empty text means no record. Every record is valid UTF-8 and
// holds no control byte but tab and line feed.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

// Colour sequences removed, carriage returns dropped, every other control byte but tab
// and line feed shown as "?". Other bytes pass unchanged.
std::string sanitize_transcript_text(std::string_view text);

// The text's lines under the prefix, each further one under "       | ", ending with a line feed.
std::string transcript_block(std::string_view text, std::string_view prefix);

// At most 400 bytes, cut on a character boundary, with a note of what was shown.
std::string limit_transcript_text(std::string text);

// The member as text: a string's contents, any other value as compact JSON, empty when
// the value is no object, lacks the member or holds null there.
std::string transcript_member_text(const nlohmann::json& value, std::string_view name);

// True when /settings/mcp/transcript/detail reads exactly "full"; read anew on each call.
bool transcript_full_detail();

std::string transcript_request(std::string_view tool, const nlohmann::json& arguments);
std::string transcript_question(const nlohmann::json& question);
std::string transcript_answer(const nlohmann::json& question, std::string_view answer);
std::string transcript_error(std::string_view message);
std::string transcript_status(std::string_view status, std::string_view error);
// Empty for zaq_console. May throw the JSON library's type error for a zaq_describe
// result whose flags are not booleans.
std::string transcript_result(std::string_view tool, const nlohmann::json& arguments, const nlohmann::json& result,
                              bool full_detail);
std::string transcript_entry_line(const nlohmann::json& entry);

// Every occurrence of the token as "[token]", so no record shows it; for each record
// written, copied output included. An empty token changes nothing.
std::string redact_token(std::string text, std::string_view token);

// While it lives, the renderers on this thread show the token as "[token]" before they cut
// a text to its limit, so no cut leaves a piece of it in a record. The token text must
// outlive the scope.
class TranscriptToken {
public:
    explicit TranscriptToken(std::string_view token);
    ~TranscriptToken();
    TranscriptToken(const TranscriptToken&) = delete;
    TranscriptToken& operator=(const TranscriptToken&) = delete;

private:
    std::string_view previous_;
};

// The bytes of leading hex digit pairs; stops at the first pair that is not one.
std::string decode_hex_prefix(std::string_view hex);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace mcp
