#pragma once
// Entry names: which names of an archive may become nodes, and the texts around them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zipfs {

inline constexpr std::size_t max_name_bytes = 255;
inline constexpr std::size_t max_depth = 128;

// The components of a safe relative entry name (one trailing "/" allowed), or nothing:
// never absolute, no ":" or "\", no empty, "." or ".." component, none over 255 bytes,
// no control byte, at most 128 levels.
std::optional<std::vector<std::string>> split_entry_path(std::string_view name);
// Exactly one safe component: a name a directory entry can carry as it is.
bool is_one_safe_name(std::string_view name);

bool is_valid_utf8(std::string_view text) noexcept;
// Bytes read as code page 437, the ZIP rule for names without the UTF-8 flag.
std::string cp437_to_utf8(std::string_view bytes);
// The text with bytes outside valid UTF-8, and control bytes, written as \xNN.
std::string escape_bytes(std::string_view text);

}  // namespace zipfs
