#include "shipped/header.hpp"

#include <deque>
#include <string>

#include "infra/plugins/declarations.hpp"

namespace shipped {
namespace {

// One line without its ending (a carriage return before the newline included).
std::string_view take_line(std::string_view& rest) {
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

bool is_command(std::string_view path) {
    std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return false;
    std::string_view dir = path.substr(0, last);
    std::size_t before = dir.rfind('/');
    return (before == std::string_view::npos ? dir : dir.substr(before + 1)) == "bin";
}

// Records built here must outlive every publication: they are never freed.
struct Held {
    std::string help;
    infra::ShippedFile record;
};

std::deque<Held>& held() {
    static auto* records = new std::deque<Held>();
    return *records;
}

}  // namespace

CommandHeader read_command_header(std::string_view content) {
    constexpr std::string_view usage_tag = "-- usage:";
    constexpr std::string_view help_tag = "-- help:";
    CommandHeader header;
    std::string_view rest = content;
    std::string_view line = take_line(rest);
    if (!line.starts_with(usage_tag)) return header;
    header.usage = trim(line.substr(usage_tag.size()));
    line = take_line(rest);
    if (trim(line) == "--[[ help") {
        // A long comment keeps the help's lines as they stand, up to its closing "]]".
        while (!rest.empty()) {
            line = take_line(rest);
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
        if (!line.starts_with("-- ") || line.starts_with(usage_tag)) break;
        std::string_view more = trim(line.substr(3));
        if (more.empty()) break;
        if (!header.help.empty()) header.help += ' ';
        header.help += more;
        rest = next;
    }
    return header;
}

std::size_t declare_all(const Embedded* files, const Compiled* compiled, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Embedded& file = files[i];
        std::string_view content(reinterpret_cast<const char*>(file.bytes), file.size);
        Held& entry = held().emplace_back();
        entry.record.path = file.path;
        entry.record.content = content;
        entry.record.compiled = std::string_view(reinterpret_cast<const char*>(compiled[i].bytes), compiled[i].size);
        if (is_command(file.path)) {
            CommandHeader header = read_command_header(content);
            entry.help = std::move(header.help);
            entry.record.usage = header.usage;
            entry.record.help = entry.help;
        } else {
            // A library or family script may say how it is called; its help is the command's.
            entry.record.usage = read_command_header(content).usage;
        }
        infra::declare_shipped_file(entry.record);
    }
    return count;
}

}  // namespace shipped
