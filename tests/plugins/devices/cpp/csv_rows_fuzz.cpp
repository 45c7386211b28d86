// Fuzz target for the CSV sink's rows. The input's NUL-separated parts are a reading's
// cells: a CSV reader takes the header and the row back cell for cell, each cell is quoted
// exactly when it would break, and a row is one line: no line break of a cell is in it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/devices/cpp/dev/csv_rows.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

// RFC 4180 as Python's csv module reads it, with \\, \n and \r taken back inside quotes: one
// record ending in LF; false on a broken one.
bool read_record(std::string_view line, std::vector<std::string>& cells) {
    cells.assign(1, std::string());
    std::size_t i = 0;
    bool quoted = false;
    bool at_start = true;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\n' || c == '\r') return false;
            if (c == '\\') {
                if (++i == line.size()) return false;
                const char escaped = line[i];
                if (escaped != '\\' && escaped != 'n' && escaped != 'r') return false;
                cells.back() += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : '\\';
                continue;
            }
            if (c != '"') {
                cells.back() += c;
                continue;
            }
            if (i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
                continue;
            }
            quoted = false;
            continue;
        }
        if (c == '"' && at_start) {
            quoted = true;
            at_start = false;
            continue;
        }
        if (c == ',') {
            cells.emplace_back();
            at_start = true;
            continue;
        }
        if (c == '\n') break;
        if (c == '"' || c == '\r') return false;
        // Outside quotes a backslash is itself: only a quoted cell was escaped.
        cells.back() += c;
        at_start = false;
    }
    return !quoted && i + 1 == line.size() && line.back() == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_at_nul(fuzz::input(data, size));
    std::vector<dev::CsvColumn> columns;
    for (std::size_t i = 0; i < parts.size(); ++i) columns.push_back({"c" + std::to_string(i), parts[i]});

    for (const auto& part : parts) {
        const std::string field = dev::csv_field(part);
        require(dev::csv_breaks_cell(part) == (field != part));
        // The sixteen-byte steps against the byte-wise meaning, and the one pass against both.
        const bool binary = std::any_of(part.begin(), part.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f;
        });
        require(dev::csv_is_binary(part) == binary);
        const dev::CsvCellScan scan = dev::csv_scan_cell(part);
        require(scan.binary == binary && (binary || scan.breaks == (field != part)));
        if (field != part) require(field.size() >= part.size() + 2 && field.front() == '"' && field.back() == '"');
    }

    std::vector<std::string> cells;
    const std::string header = dev::csv_header(columns);
    require(read_record(header, cells) && cells.size() == columns.size() + 1 && cells[0] == "time");
    for (std::size_t i = 0; i < columns.size(); ++i) require(cells[i + 1] == columns[i].name);

    const std::string time = "2025-03-04 05:06:07";
    const std::string row = dev::csv_row(time, columns);
    require(read_record(row, cells) && cells.size() == columns.size() + 1 && cells[0] == time);
    for (std::size_t i = 0; i < columns.size(); ++i) require(cells[i + 1] == columns[i].value);

    // A record without a descriptor is one value column holding its bytes.
    auto one = dev::csv_columns(nullptr, "", false, parts[0]);
    require(one.has_value() && one->size() == 1 && (*one)[0].name == "value" && (*one)[0].value == parts[0]);
    return 0;
}
