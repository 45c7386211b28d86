#pragma once
// The byte forms of hexcat and hexwrite, for their tests.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace commands {

// "hexdump -C -v" lines: offset, sixteen cells in two halves, the printable bytes.
std::string hex_dump(std::string_view bytes, std::uint64_t base);
// The bytes the hex digits of the words spell; separators and 0x prefixes are skipped.
std::expected<std::string, std::string> parse_hex_words(std::span<const std::string> words);

}  // namespace commands
