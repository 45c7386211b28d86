// Fuzz target for the transcript sanitizer: what comes out holds no control byte but tab
// and line feed, is never longer than what went in, and sanitizing it again changes
// nothing. Token redaction leaves no copy of the token behind, whatever bytes the token holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/plugins/mcp/cpp/mcp/fuzz_record.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input(data, size);
    const std::string once = mcp::sanitize_transcript_text(input);
    require(mcp::fuzzing::displayable(once));
    require(once.size() <= input.size());
    require(mcp::sanitize_transcript_text(once) == once);

    const std::string valid = mcp::valid_utf8(input);
    require(mcp::valid_utf8(valid) == valid);

    const auto parts = fuzz::split_at_nul(input);
    if (parts.size() >= 2 && parts[0].size() >= 2) {
        const std::string redacted = mcp::redact_token(parts[1], parts[0]);
        require(redacted.find(parts[0]) == std::string::npos);
    }
    return 0;
}
