#include "plugins/devices/cpp/dev/csv_rows.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstddef>
#include <span>

#include "plugins/devices/cpp/dev/stage_source.hpp"

namespace dev {

std::string csv_field(std::string_view text) {
    if (text.find_first_of("\n\r\",") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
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
    std::string line(time);
    for (const auto& column : columns) {
        line += ',';
        line += csv_field(column.value);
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
