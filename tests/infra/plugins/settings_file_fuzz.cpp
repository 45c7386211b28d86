// Fuzz target for the settings file's text. Whatever the bytes: read as a file they
// give entries or one message, and those entries written and read again are the same;
// read as paths and values, the entries with a valid path written and read again are
// the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/plugins/settings_file.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

void require_round_trip(const infra::settings::Entries& entries) {
    const std::string text = infra::settings::file_text(entries);
    auto again = infra::settings::parse_file_text(text);
    require(again.has_value());
    require(*again == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);
    // The bytes as a file.
    if (auto entries = infra::settings::parse_file_text(bytes))
        require_round_trip(*entries);
    else
        require(!entries.error().empty());

    // The bytes as path NUL value NUL path NUL value ...
    const auto parts = fuzz::split_at_nul(bytes);
    infra::settings::Entries entries;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        if (infra::settings::valid_relative_path(parts[i])) entries[parts[i]] = parts[i + 1];
    require_round_trip(entries);
    return 0;
}
