/*
 * Reads the usage and help from the comment lines that open a script. The content is consumed line
 * by line through a shrinking view, and reading ends at the first line that doesn't fit, so the
 * script's body is normally left alone.
 */
#include "shipped/header.hpp"

namespace shipped {
namespace {

// One line without its ending (a carriage return before the newline included).
std::string_view take_line(std::string_view& rest) {
    // Without a newline `end` is npos and the whole remainder is the line; "a\r\nb" gives "a" and
    // leaves "b".
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

CommandHeader read_command_header(std::string_view content) {
    constexpr std::string_view usage_tag = "-- usage:";
    constexpr std::string_view help_tag = "-- help:";
    CommandHeader header;
    std::string_view rest = content;
    std::string_view line = take_line(rest);
    if (!line.starts_with(usage_tag)) return header;
    // A view into `content`, which must outlive the header; help is a string of its own.
    header.usage = trim(line.substr(usage_tag.size()));
    line = take_line(rest);
    if (trim(line) == "--[[ help") {
        // A long comment keeps the help's lines as they stand, up to its closing "]]".
        while (!rest.empty()) {
            line = take_line(rest);
            // Compared untrimmed, so an indented "]]" stays in the help; with no closing line the
            // help runs to the end of the content.
            if (line == "]]") break;
            header.help += line;
            header.help += '\n';
        }
        return header;
    }
    if (!line.starts_with(help_tag)) return header;
    header.help = trim(line.substr(help_tag.size()));
    while (!rest.empty()) {
        std::string_view next = rest;
        line = take_line(next);
        // "-- help: a" followed by "-- b" gives "a b".
        if (!line.starts_with("-- ") || line.starts_with(usage_tag)) break;
        std::string_view more = trim(line.substr(3));
        if (more.empty()) break;
        if (!header.help.empty()) header.help += ' ';
        header.help += more;
        rest = next;
    }
    return header;
}

}  // namespace shipped
