#pragma once
// The byte forms of hexcat and hexwrite, for their tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"

namespace commands {

// "hexdump -C -v" lines: offset, sixteen cells in two halves, the printable bytes.
std::string hex_dump(std::string_view bytes, std::uint64_t base);
// The bytes the hex digits of the words spell; separators and 0x prefixes are skipped.
infra::Result<std::string> parse_hex_words(std::span<const std::string> words);

}  // namespace commands
