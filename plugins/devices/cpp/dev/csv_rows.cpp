#include "plugins/devices/cpp/dev/csv_rows.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstddef>
#include <span>

#include "plugins/devices/cpp/dev/stage_source.hpp"

namespace dev {

namespace {

// Whether a cell holds a byte that would break it: sixteen bytes a step, since a cell may
// be a whole 64 KiB record (find_first_of looks each byte up in the set one at a time).
bool breaks_a_cell(std::string_view text) {
    using Lanes = char __attribute__((vector_size(16)));
    std::size_t at = 0;
    for (; at + sizeof(Lanes) <= text.size(); at += sizeof(Lanes)) {
        Lanes lanes;
        std::memcpy(&lanes, text.data() + at, sizeof lanes);
        const Lanes hits = (lanes == '\n') | (lanes == '\r') | (lanes == '"') | (lanes == ',');
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return true;
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
    }
    return false;
}

}  // namespace

bool csv_breaks_cell(std::string_view text) { return breaks_a_cell(text); }

namespace {

bool binary_byte(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f;
}

}  // namespace

// Sixteen bytes a step, as breaks_a_cell: the sink asks it of every bare record.
bool csv_is_binary(std::string_view bytes) {
    using Lanes = unsigned char __attribute__((vector_size(16)));
    std::size_t at = 0;
    for (; at + sizeof(Lanes) <= bytes.size(); at += sizeof(Lanes)) {
        Lanes lanes;
        std::memcpy(&lanes, bytes.data() + at, sizeof lanes);
        const auto control = (lanes < 0x20) & (lanes != '\t') & (lanes != '\n') & (lanes != '\r');
        const auto hits = control | (lanes == 0x7f);
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return true;
    }
    for (; at < bytes.size(); ++at)
        if (binary_byte(static_cast<unsigned char>(bytes[at]))) return true;
    return false;
}

CsvCellScan csv_scan_cell(std::string_view bytes) {
    // Sixteen bytes a step, two steps at a time, their findings gathered in two masks and
    // looked at once at the end: a record that is text is read to its end anyway, and a
    // branch and two extractions a step cost more than the compares. A control byte is one
    // whose top three bits are clear (SSE2 compares bytes as signed only).
    using Lanes = unsigned char __attribute__((vector_size(16)));
    Lanes binary{}, breaks{};
    auto step = [&](const char* at) {
        Lanes lanes;
        std::memcpy(&lanes, at, sizeof lanes);
        const Lanes line = (lanes == '\n') | (lanes == '\r');
        const Lanes control = ((lanes & 0xE0) == 0) & ~(line | (lanes == '\t'));
        binary |= control | (lanes == 0x7f);
        breaks |= line | (lanes == '"') | (lanes == ',');
    };
    std::size_t at = 0;
    for (; at + 2 * sizeof(Lanes) <= bytes.size(); at += 2 * sizeof(Lanes)) {
        step(bytes.data() + at);
        step(bytes.data() + at + sizeof(Lanes));
    }
    if (at + sizeof(Lanes) <= bytes.size()) {
        step(bytes.data() + at);
        at += sizeof(Lanes);
    }
    std::uint64_t halves[4];
    std::memcpy(halves, &binary, 16);
    std::memcpy(halves + 2, &breaks, 16);
    CsvCellScan scan{(halves[0] | halves[1]) != 0, (halves[2] | halves[3]) != 0};
    for (; at < bytes.size() && !scan.binary; ++at) {
        const char c = bytes[at];
        scan.binary = binary_byte(static_cast<unsigned char>(c));
        scan.breaks = scan.breaks || c == '\n' || c == '\r' || c == '"' || c == ',';
    }
    // A binary record is refused whatever else it holds.
    if (scan.binary) scan.breaks = true;
    return scan;
}

namespace {

// Inside quotes a line break is written as \n or \r (and a backslash as \\), so a cell
// never starts a line of its own: whoever chooses a value does not choose the file's lines.
void append_field(std::string& out, std::string_view text) {
    if (!breaks_a_cell(text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\"\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string csv_field(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_field(out, text);
    return out;
}

infra::Result<std::vector<CsvColumn>> csv_columns(const schema::StructDescriptor* descriptor, std::string_view field,
                                                  bool wide, std::string_view record) {
    std::vector<CsvColumn> columns;
    if (!descriptor) {
        columns.push_back({"value", std::string(record)});
        return columns;
    }
    const auto bytes = std::as_bytes(std::span(record.data(), record.size()));
    auto fields = INFRA_TRY(decodeFields(*descriptor, bytes));
    auto text_of = [&](std::string_view name) -> infra::Result<std::string> {
        auto found = fields.find(std::string(name));
        if (found == fields.end()) return infra::fail("{}: the record has no such field", name);
        return found->second;
    };
    if (!field.empty()) {
        columns.push_back({"value", INFRA_TRY(text_of(field))});
        return columns;
    }
    for (const auto& f : descriptor->fields) {
        if (!wide && f.count != 1) continue;
        // A repeated name reads as its first field, as the block shows it.
        columns.push_back({std::string(f.name), INFRA_TRY(text_of(f.name))});
    }
    return columns;
}

std::string csv_header(const std::vector<CsvColumn>& columns) {
    std::string line = "time";
    for (const auto& column : columns) {
        line += ',';
        line += csv_field(column.name);
    }
    line += '\n';
    return line;
}

std::string csv_row(std::string_view time, const std::vector<CsvColumn>& columns) {
    std::size_t size = time.size() + 1;
    for (const auto& column : columns) size += column.value.size() + 3;
    std::string line;
    line.reserve(size);
    line += time;
    for (const auto& column : columns) {
        line += ',';
        append_field(line, column.value);
    }
    line += '\n';
    return line;
}

std::string csv_time(std::chrono::system_clock::time_point when) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(when));
}

std::string side_file_name(std::string_view destination, std::uint64_t row) {
    const auto dot = destination.rfind('.');
    const auto slash = destination.rfind('/');
    const bool extension = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
    return fmt::format("{}-{:06}.spc", extension ? destination.substr(0, dot) : destination, row);
}

}  // namespace dev
