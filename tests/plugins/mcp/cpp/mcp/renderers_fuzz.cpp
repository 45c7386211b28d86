// Fuzz target for every transcript renderer on arbitrary JSON: none crashes, and each
// record is empty or displayable valid UTF-8 ending with a line feed. Type errors the
// renderers raise on members of the wrong type are allowed; nothing else escapes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/plugins/mcp/cpp/mcp/fuzz_record.hpp"

namespace {

using mcp::fuzzing::require_record;
using nlohmann::json;

constexpr std::array<const char*, 13> tools{
    "zaq_console",  "zaq_control",  "zaq_execute", "zaq_job",  "zaq_stream",    "zaq_snapshot", "zaq_bootstrap",
    "zaq_document", "zaq_describe", "zaq_list",    "zaq_read", "zaq_read_many", "zaq_other"};

// A part as JSON when it parses; else the bytes as a string, invalid UTF-8 and all.
json value_of(const std::string& part) {
    json parsed = json::parse(part, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    return json(part);
}

template <typename Render>
void render(Render&& renderer) {
    try {
        require_record(renderer());
    } catch (const json::type_error&) {
        // a member of the wrong type, as the renderer's contract allows
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_at_nul(fuzz::input(data, size));
    const std::string& head = parts[0];
    const char* tool = tools[head.empty() ? 0 : static_cast<unsigned char>(head[0]) % tools.size()];
    const json arguments = value_of(parts.size() > 1 ? parts[1] : head);
    const json result = value_of(parts.size() > 2 ? parts[2] : head);
    const std::string& text = parts.back();

    render([&] { return mcp::transcript_request(tool, arguments); });
    for (bool full : {false, true}) render([&] { return mcp::transcript_result(tool, arguments, result, full); });
    render([&] { return mcp::transcript_question(arguments); });
    render([&] { return mcp::transcript_answer(result, text); });
    render([&] { return mcp::transcript_entry_line(result); });
    require_record(mcp::transcript_error(text));
    require_record(mcp::transcript_status(head, text));
    // A block only lays out lines; what goes in keeps its bytes.
    const std::string block = mcp::transcript_block(mcp::sanitize_transcript_text(text), "> ");
    fuzz::require(block.back() == '\n' && mcp::fuzzing::displayable(block));
    return 0;
}
