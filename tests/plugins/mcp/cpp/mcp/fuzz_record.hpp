#pragma once
// What every transcript text must be, whatever went in.

#include <string_view>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace mcp::fuzzing {

// No control byte but tab and line feed.
inline bool displayable(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
    }
    return true;
}

// A rendered record: empty, or displayable valid UTF-8 lines each ending with a line feed.
inline void require_record(std::string_view record) {
    if (record.empty()) return;
    fuzz::require(record.back() == '\n');
    fuzz::require(displayable(record));
    fuzz::require(mcp::valid_utf8(record) == record);
}

}  // namespace mcp::fuzzing
