// Records of what came back: a summary in words per tool, compact JSON for the rest, and
// with full detail the reply itself, bounded.
#include <string>

#include <fmt/format.h>

#include "plugins/mcp/cpp/mcp/transcript/text_rules.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

using nlohmann::json;
using transcript::one_line;

constexpr std::size_t listed_entries = 40;
constexpr std::size_t appendix_bytes = 16384;

std::string member(const json& value, std::string_view name) { return transcript_member_text(value, name); }
std::string field(const json& value, std::string_view name) { return one_line(member(value, name)); }

std::string listing(const json& arguments, const json& result) {
    const json empty = json::array();
    const json& entries = result.is_object() && result.contains("entries") ? result.at("entries") : empty;
    // A lone value counts as one entry and null as none, as the JSON library iterates them.
    const std::size_t count = entries.size();
    std::string record = fmt::format("zaq< {} entr{} in {}\n", count, count == 1 ? "y" : "ies",
                                     field(arguments, "path"));
    std::size_t shown = 0;
    for (const json& entry : entries) {
        if (shown == listed_entries) break;
        record += transcript_entry_line(entry);
        ++shown;
    }
    if (count > listed_entries) record += fmt::format("    \u2026 {} more\n", count - listed_entries);
    if (std::string next = field(result, "nextOffset"); !next.empty())
        record += "    (more after offset " + next + ")\n";
    return record;
}

bool binary(std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F)) return true;
    }
    return false;
}

std::string data_summary(const json& result) {
    const std::string encoding = member(result, "encoding");
    if (encoding == "base64")
        return fmt::format("zaq< {} image, {} bytes\n", field(result, "mimeType"), field(result, "bytes"));
    const std::string data = member(result, "data");
    const std::string bytes = encoding == "utf8" ? data : decode_hex_prefix(data);
    if (bytes.empty()) return "zaq< (empty)\n";
    if (binary(bytes)) return fmt::format("zaq< {} bytes of binary data\n", bytes.size());
    return transcript_block(limit_transcript_text(sanitize_transcript_text(bytes)), "zaq< ");
}

std::string description(const json& result) {
    std::string line = "zaq< " + field(result, "kind");
    if (std::string caption = field(result, "caption"); !caption.empty()) line += " \"" + caption + "\"";
    if (std::string unit = field(result, "unit"); !unit.empty()) line += ", unit " + unit;
    if (result.value("readonly", false)) line += ", read-only";
    if (result.value("exec", false)) line += ", executable";
    if (result.contains("documentation")) line += ", guide " + field(result.at("documentation"), "path");
    return line + "\n";
}

std::string document(const json& result) {
    const std::string text = member(result, "text");
    return fmt::format("zaq< document {}: {} bytes \u2014 {}\n", field(result, "path"), text.size(),
                       one_line(std::string_view(text).substr(0, text.find('\n'))));
}

std::string summary(std::string_view tool, const json& arguments, const json& result) {
    if (tool == "zaq_bootstrap")
        return fmt::format("zaq< runtime {}, access {}, privilege {}, session {}\n", field(result, "runtimeVersion"),
                           field(result, "access"), field(result, "privilege"), field(result, "session"));
    if (tool == "zaq_control") return "zaq< control: " + field(result, "state") + "\n";
    if (tool == "zaq_execute")
        return fmt::format("zaq< job {} started, output {}\n", field(result, "id"), field(result, "output"));
    if (tool == "zaq_console") return {};
    if (tool == "zaq_list") return listing(arguments, result);
    if (tool == "zaq_read") return data_summary(result);
    if (tool == "zaq_describe") return description(result);
    if (tool == "zaq_document") return document(result);
    return "zaq< " + limit_transcript_text(one_line(transcript::compact(result))) + "\n";
}

// Image bytes never reach the transcript.
std::string appendix(const json& result) {
    std::string pretty;
    if (member(result, "encoding") == "base64") {
        json copy = result;
        copy.erase("data");
        pretty = copy.dump(2, ' ', false, json::error_handler_t::replace);
    } else {
        pretty = result.dump(2, ' ', false, json::error_handler_t::replace);
    }
    return transcript_block(transcript::cut_text(sanitize_transcript_text(pretty), appendix_bytes), "       | ");
}

}  // namespace

std::string transcript_result(std::string_view tool, const json& arguments, const json& result, bool full_detail) {
    std::string record = summary(tool, arguments, result);
    if (full_detail && !record.empty()) record += appendix(result);
    return transcript::finished(std::move(record));
}

std::string transcript_entry_line(const json& entry) {
    const std::string name = member(entry, "name");
    const json none;
    const json& node = entry.is_object() && entry.contains("node") ? entry.at("node") : none;
    std::string label = one_line(name);
    if (member(node, "kind") == "directory") label += "/";
    if (const std::string caption = member(node, "caption"); !caption.empty() && caption != name)
        label = fmt::format("{:<24} {}", label, one_line(caption));
    return transcript::finished("    " + label + "\n");
}

}  // namespace mcp
