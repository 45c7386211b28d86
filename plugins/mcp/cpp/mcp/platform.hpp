#pragma once
// The little the MCP server needs of the operating system: random session ids and a
// token file read without trusting what the path names.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mcp {

// 32 bytes of the kernel's random source as 64 lowercase hex digits; throws
// std::runtime_error when the source fails.
std::string random_session_id();

enum class PrivateFileError { unopenable, not_private };

// At most `most` bytes of a regular file of this user that no group or other may touch.
// The open never waits (a FIFO is refused, not hung on).
std::expected<std::string, PrivateFileError> read_private_file(const std::string& file, std::size_t most);

}  // namespace mcp
