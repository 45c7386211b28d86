// Records of what came back: a summary in words per tool, compact JSON for the rest, and
// with full detail the reply itself, bounded.
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "plugins/mcp/cpp/mcp/transcript/text_rules.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

using nlohmann::json;
using namespace transcript;

// Turns a tool's result into transcript text. transcript_result has append_summary choose a writer
// by tool name, and with full detail adds the indented JSON of the result below it. The writers
// append to one shared string and clean each value as it goes in, and finished repairs invalid
// UTF-8 once at the end. Long values go through cut_text, which also redacts the token held by a
// TranscriptToken on this thread, so that object must be alive during the call.
constexpr std::size_t listed_entries = 40;
constexpr std::size_t line_bytes = 400;
constexpr std::size_t appendix_bytes = 16384;
// Must stay equal to the 24 written out in the format string of append_entry_line, or ASCII and
// wide names stop lining up.
constexpr std::size_t caption_column = 24;
// Limit for each value of zaq_read_many, counted in bytes before sanitizing.
constexpr std::size_t value_bytes = 120;

// Tells whether bytes and columns are the same number, so that padding can be computed from the
// length.
bool ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The member, or null when the value is no object or lacks it; `or_null` keeps a null member.
const json* member_at(const json* value, std::string_view name, bool or_null = false) {
    // A null pointer is accepted so that lookups can be chained: the result of one call can go
    // into the next unchecked.
    if (value == nullptr || !value->is_object()) return nullptr;
    auto found = value->find(name);
    if (found == value->end() || (found->is_null() && !or_null)) return nullptr;
    return &*found;
}

// The member text of a member found by member_at, without a copy for a string.
std::string_view text_of(const json* member, std::string& scratch) {
    // The view points into the JSON string or into scratch, so both must outlive it, and views
    // used together need a scratch each.
    if (member == nullptr) return {};
    if (member->is_string()) return member->get_ref<const std::string&>();
    scratch = member->dump(-1, ' ', false, json::error_handler_t::replace);
    return scratch;
}

// Writes one indented line: name, a slash for a directory, then the caption in its own column. The
// entry's own kind and caption win over those of its node. For directory "src" the label "src/" is
// 4 wide, so 20 spaces and one separator come before the caption.
void append_entry_line(std::string& out, const json& entry) {
    std::string name_scratch, kind_scratch, caption_scratch;
    const json* node = member_at(&entry, "node", true);
    const std::string_view name = text_of(member_at(&entry, "name"), name_scratch);
    const json* kind_member = member_at(&entry, "kind");
    const std::string_view kind = text_of(kind_member != nullptr ? kind_member : member_at(node, "kind"), kind_scratch);
    const json* own_caption = member_at(&entry, "caption");
    const std::string_view caption = text_of(own_caption != nullptr ? own_caption : member_at(node, "caption"),
                                             caption_scratch);

    out += "    ";
    // An offset rather than a pointer, since appending may move the buffer.
    const std::size_t label = out.size();
    append_sanitized(out, name, Lines::joined);
    if (kind == "directory") out += '/';
    // A caption that only repeats the name is left out, and the padding with it.
    if (!caption.empty() && caption != name) {
        const std::size_t width = out.size() - label;
        if (ascii(std::string_view(out).substr(label))) {
            // A label of 24 columns or more gets no padding, just the single space below.
            if (width < caption_column) out.append(caption_column - width, ' ');
        } else {
            // Wide characters count two columns, as text formatting counts them.
            const std::string text = out.substr(label);
            // The label is copied first, then taken off and written again with its padding.
            out.resize(label);
            fmt::format_to(std::back_inserter(out), "{:<24}", text);
        }
        out += ' ';
        append_sanitized(out, caption, Lines::joined);
    }
    out += '\n';
}

void append_listing(std::string& out, const json& arguments, const json& result) {
    // Static, so the reference chosen below can bind to it without copying the real entries.
    static const json empty = json::array();
    const json& entries = result.is_object() && result.contains("entries") ? result.at("entries") : empty;
    // A lone value counts as one entry and null as none, as the JSON library iterates them.
    const std::size_t count = entries.size();
    fmt::format_to(std::back_inserter(out), "zaq< {} entr{} in ", count, count == 1 ? "y" : "ies");
    append_field(out, arguments, "path");
    out += '\n';
    std::size_t shown = 0;
    for (const json& entry : entries) {
        // With 41 entries, 40 lines are written and the loop stops at the last; the line after the
        // loop then says 1 more.
        if (shown++ == listed_entries) break;
        append_entry_line(out, entry);
    }
    if (count > listed_entries) fmt::format_to(std::back_inserter(out), "    \u2026 {} more\n", count - listed_entries);
    // member_is with an empty text is true for a missing, null or empty member, so this line
    // appears only when there is an offset to give. An offset of 0 would be shown.
    if (!member_is(result, "nextOffset", "")) {
        out += "    (more after offset ";
        append_field(out, result, "nextOffset");
        out += ")\n";
    }
}

// Each value beside the path it answers: the answer names no path, the call does.
void append_values(std::string& out, const json& arguments, const json& result) {
    // Items and paths are matched by position: item 2 answers path 2. When there are fewer paths
    // than items, the extra values are written without a path.
    const json* paths = member_at(&arguments, "paths");
    const json* items = member_at(&result, "items");
    const std::size_t count = items != nullptr ? items->size() : 0;
    fmt::format_to(std::back_inserter(out), "zaq< {} value{}\n", count, count == 1 ? "" : "s");
    if (items == nullptr) return;
    std::size_t index = 0;
    for (const json& item : *items) {
        if (index == listed_entries) break;
        std::string scratch;
        out += "    ";
        if (paths != nullptr && paths->is_array() && index < paths->size())
            append_sanitized(out, text_of(&(*paths)[index], scratch), Lines::joined);
        ++index;
        // An error takes the place of the value; a null error counts as none.
        if (const json* error = member_at(&item, "error")) {
            out += ": ";
            append_field(out, *error, "message");
        } else {
            out += " = ";
            // An item may be a bare string or an object with a data member; a missing one leaves
            // nothing after the equals sign.
            const json* data = item.is_string() ? &item : member_at(&item, "data");
            append_sanitized(out, cut_text(std::string(text_of(data, scratch)), value_bytes), Lines::joined);
            if (member_at(&item, "encoding") != nullptr) {
                out += " (";
                append_field(out, item, "encoding");
                out += ')';
            }
        }
        out += '\n';
    }
    if (count > listed_entries) fmt::format_to(std::back_inserter(out), "    \u2026 {} more\n", count - listed_entries);
}

// Any control byte other than tab, line feed and carriage return makes the data binary, escape
// included, so text with colour sequences counts as binary too. DEL and bytes from 0x80 up do not.
bool binary(std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F)) return true;
    }
    return false;
}

// Base64 data is described by type and size, never shown. Any encoding but utf8, a missing one
// included, is read as hex.
void append_data_summary(std::string& out, const json& result) {
    if (member_is(result, "encoding", "base64")) {
        out += "zaq< ";
        append_field(out, result, "mimeType");
        out += " image, ";
        append_field(out, result, "bytes");
        out += " bytes\n";
        return;
    }
    const std::string data = transcript_member_text(result, "data");
    // Hex decoding stops at the first pair that is not hex and drops an odd last digit: "4869zz"
    // gives "Hi".
    const std::string bytes = member_is(result, "encoding", "utf8") ? data : decode_hex_prefix(data);
    if (bytes.empty()) {
        out += "zaq< (empty)\n";
    } else if (binary(bytes)) {
        fmt::format_to(std::back_inserter(out), "zaq< {} bytes of binary data\n", bytes.size());
    } else {
        // Sanitized first, so removed colour sequences do not use up the limit; laid out last, so
        // the continuation prefixes do not count towards it.
        out += transcript_block(limit_transcript_text(sanitize_transcript_text(bytes)), "zaq< ");
    }
}

void append_description(std::string& out, const json& result) {
    out += "zaq< ";
    append_field(out, result, "kind");
    if (!member_is(result, "caption", "")) {
        out += " \"";
        append_field(out, result, "caption");
        out += '"';
    }
    if (!member_is(result, "unit", "")) {
        out += ", unit ";
        append_field(out, result, "unit");
    }
    // value raises when the result is no object or the member is present but not a boolean, a null
    // one included.
    if (result.value("readonly", false)) out += ", read-only";
    if (result.value("exec", false)) out += ", executable";
    if (result.contains("documentation")) {
        out += ", guide ";
        append_field(out, result.at("documentation"), "path");
    }
    out += '\n';
}

void append_document(std::string& out, const json& result) {
    const std::string text = transcript_member_text(result, "text");
    out += "zaq< document ";
    append_field(out, result, "path");
    fmt::format_to(std::back_inserter(out), ": {} bytes \u2014 ", text.size());
    // Only the first line is shown while the size covers the whole text: "Title\nBody" gives 10
    // bytes and "Title". Without a line feed, find returns npos and substr takes everything.
    append_sanitized(out, std::string_view(text).substr(0, text.find('\n')), Lines::joined);
    out += '\n';
}

// Empty for a tool that gets no record.
void append_summary(std::string& out, std::string_view tool, const json& arguments, const json& result) {
    // The zaq_console branch further down is empty; without it console replies would reach the
    // final branch and be written as JSON.
    if (tool == "zaq_bootstrap") {
        out += "zaq< runtime ";
        append_field(out, result, "runtimeVersion");
        out += ", access ";
        append_field(out, result, "access");
        out += ", privilege ";
        append_field(out, result, "privilege");
        out += ", session ";
        append_field(out, result, "session");
        out += '\n';
    } else if (tool == "zaq_control") {
        out += "zaq< control: ";
        append_field(out, result, "state");
        out += '\n';
    } else if (tool == "zaq_execute") {
        out += "zaq< job ";
        append_field(out, result, "id");
        out += " started, output ";
        append_field(out, result, "output");
        out += '\n';
    } else if (tool == "zaq_console") {
    } else if (tool == "zaq_list") {
        append_listing(out, arguments, result);
    } else if (tool == "zaq_read_many") {
        append_values(out, arguments, result);
    } else if (tool == "zaq_read") {
        append_data_summary(out, result);
    } else if (tool == "zaq_describe") {
        append_description(out, result);
    } else if (tool == "zaq_document") {
        append_document(out, result);
    } else {
        // Compact JSON holds no raw line feed; sanitizing it changes no length, so it is cut first.
        out += "zaq< ";
        append_sanitized(out, cut_text(serialize(result, Layout::compact, line_bytes), line_bytes), Lines::joined);
        out += '\n';
    }
}

// Image bytes never reach the transcript.
void append_appendix(std::string& out, const json& result) {
    Serialized pretty;
    if (member_is(result, "encoding", "base64")) {
        // The result is const, so the data member is dropped from a copy. Erasing by key needs an
        // object, which the encoding test above has already established.
        json copy = result;
        copy.erase("data");
        pretty = serialize(copy, Layout::pretty, appendix_bytes);
    } else {
        pretty = serialize(result, Layout::pretty, appendix_bytes);
    }
    // The prefix matches the one append_block puts before later lines, so the whole appendix is
    // indented alike.
    append_block(out, cut_text(std::move(pretty), appendix_bytes), "       | ");
}

}  // namespace

std::string transcript_result(std::string_view tool, const json& arguments, const json& result, bool full_detail) {
    std::string record;
    append_summary(record, tool, arguments, result);
    // An empty summary means no record, so full detail must not add an appendix to it.
    if (full_detail && !record.empty()) append_appendix(record, result);
    return finished(std::move(record));
}

// Gives one entry the same line as in a listing, its line feed included.
std::string transcript_entry_line(const json& entry) {
    std::string line;
    append_entry_line(line, entry);
    return finished(std::move(line));
}

}  // namespace mcp
