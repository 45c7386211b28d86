#pragma once
// What the CSV sink writes: a reading's columns, the header and row lines they make,
// the quoting that keeps a cell one cell, the time column and the side files' names.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace dev {

struct CsvColumn {
    std::string name;
    std::string value;
};

// Quoted only when the text holds a line feed, carriage return, quote or comma, with inner
// quotes doubled and backslash, line feed and carriage return written \\, \n and \r; every
// other text (spaces and backslashes too) is written as it is.
std::string csv_field(std::string_view text);

// Without a descriptor the record is one `value`; with a field, that field's text is;
// otherwise one column per field of one element, or per field when `wide`.
infra::Result<std::vector<CsvColumn>> csv_columns(const schema::StructDescriptor* descriptor, std::string_view field,
                                                  bool wide, std::string_view record);

// Whether the bytes are no text: a control byte other than tab, line feed or carriage return.
bool csv_is_binary(std::string_view bytes);

// Whether the text must be quoted to stay one cell.
bool csv_breaks_cell(std::string_view text);

// Both of the above in one pass over the bytes, as the sink asks them of every record.
struct CsvCellScan {
    bool binary = false;
    bool breaks = false;
};
CsvCellScan csv_scan_cell(std::string_view bytes);

// Both end with their line feed.
std::string csv_header(const std::vector<CsvColumn>& columns);
std::string csv_row(std::string_view time, const std::vector<CsvColumn>& columns);

// UTC, down to the second: 2025-03-04 05:06:07.
std::string csv_time(std::chrono::system_clock::time_point when);

// eval.csv → eval-000001.spc; a dot before the last slash is no extension.
std::string side_file_name(std::string_view destination, std::uint64_t row);

}  // namespace dev
