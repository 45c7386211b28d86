// Records of what the agent asked: tool calls, console questions and answers, errors and
// finished jobs.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/mcp/cpp/mcp/transcript/text_rules.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

using nlohmann::json;
using transcript::finished;
using transcript::one_line;

// Turns what the agent asked, and how a job or question ended, into transcript text. Each function
// reads JSON members as text, with a missing or null member read as empty and a non-string one as
// compact JSON. Text that may span lines is sanitized and laid out by transcript_block, and short
// values are folded by one_line. Most records then pass through finished, which replaces invalid
// UTF-8. An empty result means the call leaves no record.
std::string member_text(const json& value, std::string_view name) { return transcript_member_text(value, name); }
std::string field(const json& value, std::string_view name) { return one_line(member_text(value, name)); }

// The language looked up with its default: present with another type, it raises.
bool is_lua(const json& arguments) {
    if (!arguments.is_object() || !arguments.contains("language")) return false;
    return arguments.at("language").get<std::string>() == "lua";
}

// Picks the wording by tool name, then by action. Job id "7" with action "cancel" gives "agent>
// job 7 cancel". A tool not named here falls through to the compact JSON of its arguments at the
// end.
std::string request_record(std::string_view tool, const json& arguments) {
    const std::string action = member_text(arguments, "action");
    if (tool == "zaq_console") {
        if (action == "execute")
            return transcript_block(sanitize_transcript_text(member_text(arguments, "text")),
                                    is_lua(arguments) ? "agent> lua: " : "agent> ");
        if (action == "cancel") return "agent> cancel\n";
        // Other console actions leave no record, so the caller gets an empty string.
        return {};
    }
    if (tool == "zaq_execute")
        return transcript_block(sanitize_transcript_text(member_text(arguments, "text")),
                                is_lua(arguments) ? "agent> job lua: " : "agent> job: ");
    if (tool == "zaq_job") {
        if (action == "status") return {};
        return fmt::format("agent> job {} {}\n", field(arguments, "id"), one_line(action));
    }
    if (tool == "zaq_control") return fmt::format("agent> control {}\n", one_line(action));
    if (tool == "zaq_bootstrap") return "agent> bootstrap\n";
    if (tool == "zaq_list") return fmt::format("agent> list {}\n", field(arguments, "path"));
    if (tool == "zaq_read") {
        std::string line = "agent> read " + field(arguments, "path");
        // Presence decides, not the value, so an offset of 0 is still written as " from 0".
        if (arguments.is_object() && arguments.contains("offset")) line += " from " + field(arguments, "offset");
        return line + "\n";
    }
    if (tool == "zaq_describe") return fmt::format("agent> describe {}\n", field(arguments, "path"));
    if (tool == "zaq_document") {
        std::string named = member_text(arguments, "path");
        // The path wins; the name is used when the path is missing, null or empty.
        if (named.empty()) named = member_text(arguments, "name");
        return fmt::format("agent> document {}\n", one_line(named));
    }
    if (tool == "zaq_stream") {
        std::string line = "agent> stream " + one_line(action);
        if (std::string at = field(arguments, "path"); !at.empty()) line += " " + at;
        return line + "\n";
    }
    // Compact JSON holds no raw line feed; sanitizing it changes no length, so it is cut first.
    std::string line = "agent> " + one_line(tool) + " ";
    // serialize keeps one byte more than the limit but counts them all, so cut_text can see
    // whether the cut falls inside a character. 1000 bytes of ASCII arguments end in "[400 of 1000
    // bytes shown]" when no token is redacted.
    transcript::append_sanitized(
        line, transcript::cut_text(transcript::serialize(arguments, transcript::Layout::compact, 400), 400),
        transcript::Lines::joined);
    return line + "\n";
}

// The choices looked up with their default: present with another type, they raise.
std::vector<json> choices_of(const json& question) {
    // A null list counts as no choices, the same as a missing one.
    if (!question.is_object() || !question.contains("choices") || question.at("choices").is_null()) return {};
    return question.at("choices").get<std::vector<json>>();
}

}  // namespace

std::string transcript_request(std::string_view tool, const json& arguments) {
    return finished(request_record(tool, arguments));
}

std::string transcript_question(const json& question) {
    std::string record = transcript_block(sanitize_transcript_text(member_text(question, "text")), "? ");
    // Compared as text below, so a numeric initial 3 still matches a choice whose id is the string
    // "3".
    const std::string initial = member_text(question, "initial");
    if (member_text(question, "type") == "choice") {
        for (const json& choice : choices_of(question)) {
            const std::string id = member_text(choice, "id");
            // Ids are right-aligned to two columns so that 9 and 10 line up; the preset choice
            // carries the mark.
            record += fmt::format("  {} {:>2}  {}\n", id == initial ? "\u276F" : " ", one_line(id),
                                  field(choice, "text"));
        }
    } else if (!initial.empty()) {
        record += "  [" + one_line(initial) + "]\n";
    }
    return finished(std::move(record));
}

// Tries the most telling wording first: a known choice with its label, then the preset for an
// empty answer, then the answer as given. An id that matches no choice therefore still gets
// recorded, and with duplicate ids the first label is used.
std::string transcript_answer(const json& question, std::string_view answer) {
    if (member_text(question, "type") == "choice" && !answer.empty()) {
        for (const json& choice : choices_of(question))
            if (member_text(choice, "id") == answer)
                return finished(fmt::format("agent> answer {}  ({})\n", one_line(answer), field(choice, "text")));
    }
    if (const std::string initial = member_text(question, "initial"); answer.empty() && !initial.empty())
        return finished("agent> answer (preset " + one_line(initial) + ")\n");
    return finished("agent> answer " + one_line(answer) + "\n");
}

std::string transcript_error(std::string_view message) {
    return finished(transcript_block(sanitize_transcript_text(message), "zaq< error: "));
}

std::string transcript_status(std::string_view status, std::string_view error) {
    // Success needs both an empty error and status "0" or none; status "0" with an error text is
    // recorded as failed. This line is built from fixed text only, so it needs no UTF-8 repair.
    if (error.empty() && (status == "0" || status.empty()))
        return fmt::format("zaq< done, status {}\n", status.empty() ? "?" : "0");
    return finished(
        transcript_block(sanitize_transcript_text(fmt::format("failed, status {}: {}", status, error)), "zaq< "));
}

}  // namespace mcp
