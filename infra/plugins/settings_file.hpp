#pragma once
// The settings file's text: "path = value" lines, sorted, after a comment header;
// "@hex:" encodes values that would not survive a line. Reading and writing the file
// and what its entries mean belong to infra/plugins/settings.hpp.

#include <map>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"

namespace infra::settings {

// Relative setting path to value.
using Entries = std::map<std::string, std::string>;

// The entries the text holds, or the message for its first bad line. Blank lines
// and lines starting with "#" are skipped; a later line for a path wins.
infra::Result<Entries> parse_file_text(std::string_view text);
// The whole text of a settings file holding these entries.
std::string file_text(const Entries& entries);

// The file's text rules, shared by the reader and the writer.
bool valid_relative_path(std::string_view path) noexcept;
std::string encode_value(std::string_view value);

}  // namespace infra::settings
